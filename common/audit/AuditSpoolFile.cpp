/*
 * Keeps audit rows in one file as length-prefixed records behind an eight-byte header that holds
 * the read offset. Append writes encoded rows at end_; Peek decodes from read_at_ without moving
 * it and remembers where each row ends; Consume uses those ends to advance read_at_ and saves it
 * in the header. A caller peeks, stores the rows, then consumes, so a failed store finds the same
 * rows at the next Peek. Once nothing is left, Reset shrinks the file to its header.
 */
#include "audit/AuditSpoolFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

namespace tarn {
namespace {

constexpr std::uint64_t kHeaderBytes = 8;  // the read offset
constexpr std::uint32_t kMaxRecordBytes = 1 << 20;

// Little-endian by shifting, whatever the machine's byte order: 258 becomes 02 01 and six zero
// bytes.
void PutNumber(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
void PutText(std::string& out, const std::string& text) {
  PutNumber(out, text.size());
  out += text;
}

// Reads what PutNumber and PutText wrote; false when `in` runs short.
class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  bool Number(std::uint64_t& value) {
    if (at_ + 8 > in_.size()) return false;
    value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{static_cast<unsigned char>(in_[at_ + i])} << (8 * i);
    at_ += 8;
    return true;
  }
  bool Text(std::string& text) {
    std::uint64_t size = 0;
    if (!Number(size) || at_ + size > in_.size()) return false;
    text.assign(in_, at_, size);
    at_ += size;
    return true;
  }

 private:
  const std::string& in_;
  std::size_t at_ = 0;
};

std::string Encode(const AuditRow& row) {
  const AuditEvent& e = row.event;
  std::string out;
  PutText(out, row.instance);
  // Decode takes these ten numbers by position, so the two orders must change together. The signed
  // room is widened through int64 first: -1 becomes all ones and comes back as -1.
  for (const std::uint64_t number :
       {static_cast<std::uint64_t>(row.run), static_cast<std::uint64_t>(e.time_us), std::uint64_t{static_cast<std::uint8_t>(e.kind)},
        std::uint64_t{e.port}, e.connection, static_cast<std::uint64_t>(static_cast<std::int64_t>(e.room)),
        static_cast<std::uint64_t>(e.duration_us), e.bytes_in, e.bytes_out, e.count}) {
    PutNumber(out, number);
  }
  for (const std::string* text : {&e.address, &e.role, &e.login_id, &e.actor, &e.detail}) PutText(out, *text);
  return out;
}

bool Decode(const std::string& in, AuditRow& row) {
  Reader reader(in);
  AuditEvent& e = row.event;
  std::uint64_t n[10];
  if (!reader.Text(row.instance)) return false;
  for (std::uint64_t& number : n) {
    if (!reader.Number(number)) return false;
  }
  row.run = static_cast<std::int64_t>(n[0]);
  e.time_us = static_cast<std::int64_t>(n[1]);
  // Checked before the cast because the trail's writer uses the kind as an index into its
  // counters.
  if (n[2] >= kAuditKinds) return false;
  e.kind = static_cast<AuditKind>(n[2]);
  e.port = static_cast<std::uint16_t>(n[3]);
  e.connection = n[4];
  e.room = static_cast<std::int32_t>(static_cast<std::int64_t>(n[5]));
  e.duration_us = static_cast<std::int64_t>(n[6]);
  e.bytes_in = n[7];
  e.bytes_out = n[8];
  e.count = n[9];
  for (std::string* text : {&e.address, &e.role, &e.login_id, &e.actor, &e.detail}) {
    if (!reader.Text(*text)) return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes, std::uint64_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (wrote < 0 && errno == EINTR) continue;
    // pwrite may take fewer bytes than asked, so the loop goes on from `done`; zero counts as
    // failure, or the loop could spin.
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

bool ReadAll(int fd, std::string& bytes, std::uint64_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

AuditSpoolFile::AuditSpoolFile(std::string path) : path_(std::move(path)) {
  std::error_code ignored;
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ignored);
  // Opened without O_TRUNC, since rows of an earlier run must survive. If opening fails, both
  // offsets stay 0, so empty() is true and Append returns false.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  struct stat status {};
  ::fstat(fd_, &status);
  end_ = static_cast<std::uint64_t>(status.st_size);
  std::string header(kHeaderBytes, '\0');
  if (end_ < kHeaderBytes || !ReadAll(fd_, header, 0)) {
    Reset();
    return;
  }
  Reader reader(header);
  reader.Number(read_at_);
  if (read_at_ < kHeaderBytes || read_at_ > end_) Reset();
}

AuditSpoolFile::~AuditSpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

void AuditSpoolFile::Reset() {
  read_at_ = end_ = kHeaderBytes;
  peeked_ends_.clear();
  if (fd_ < 0) return;
  if (::ftruncate(fd_, 0) != 0) return;
  std::string header;
  // A kill between the truncation and this write leaves fewer than eight bytes, which the
  // constructor answers with another Reset.
  PutNumber(header, kHeaderBytes);
  WriteAll(fd_, header, 0);
}

bool AuditSpoolFile::Append(const std::vector<AuditRow>& rows) {
  if (fd_ < 0) return false;
  std::string bytes;
  for (const AuditRow& row : rows) {
    const std::string record = Encode(row);
    PutNumber(bytes, record.size());
    bytes += record;
  }
  if (!WriteAll(fd_, bytes, end_)) {
    // The next start takes end_ from the file's size, so whole records of the failed batch left
    // here would be read as rows, though the caller was told false.
    if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
      // What was half written stays beyond end_ and is written over next time.
    }
    return false;
  }
  end_ += bytes.size();
  return true;
}

std::vector<AuditRow> AuditSpoolFile::Peek(std::size_t count) {
  std::vector<AuditRow> rows;
  peeked_ends_.clear();
  std::uint64_t at = read_at_;
  while (rows.size() < count && at + 8 <= end_) {
    std::string size_bytes(8, '\0');
    if (!ReadAll(fd_, size_bytes, at)) break;
    std::uint64_t size = 0;
    Reader(size_bytes).Number(size);
    // Capped before allocating, so a damaged size cannot ask for a huge buffer; a size above the
    // cap then fails the first test below.
    std::string record(static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxRecordBytes)), '\0');
    AuditRow row;
    if (size > kMaxRecordBytes || at + 8 + size > end_ || !ReadAll(fd_, record, at + 8) || !Decode(record, row)) {
      end_ = at;  // a damaged tail (a write the kill cut short): dropped
      break;
    }
    at += 8 + size;
    rows.push_back(std::move(row));
    peeked_ends_.push_back(at);
  }
  return rows;
}

void AuditSpoolFile::Consume(std::size_t count) {
  if (count == 0 || count > peeked_ends_.size()) return;
  // With all texts empty a record is 128 bytes plus its 8-byte size, so two rows starting at
  // offset 8 end at 144 and 280; Consume(1) moves read_at_ to 144.
  read_at_ = peeked_ends_[count - 1];
  peeked_ends_.clear();
  if (read_at_ >= end_) {
    Reset();
    return;
  }
  std::string header;
  PutNumber(header, read_at_);
  WriteAll(fd_, header, 0);
}

}  // namespace tarn
