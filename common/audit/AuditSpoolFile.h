// The part of the trail's spool kept on disk while the database is away:
// events appended in order to one file beside the program's state, read
// back in order when the database takes them again. The file begins with
// the offset of the first event not yet written, updated after each batch,
// so that events left in it by a program that stopped (or was killed)
// while the database was away are written by the next start, and those
// already written are not written twice (but for a batch the kill cut
// short).
//
// Thread safety: none; the trail's writer alone uses it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audit/AuditStore.h"

namespace tarn {

class AuditSpoolFile {
 public:
  // The spool at `path`; what an earlier run left in it is kept.
  explicit AuditSpoolFile(std::string path);
  ~AuditSpoolFile();
  AuditSpoolFile(const AuditSpoolFile&) = delete;
  AuditSpoolFile& operator=(const AuditSpoolFile&) = delete;

  // Appends `rows` after those already in it. False when the file cannot be
  // written (nothing appended then).
  bool Append(const std::vector<AuditRow>& rows);
  // The oldest rows not yet taken, at most `count`.
  std::vector<AuditRow> Peek(std::size_t count);
  // Marks the `count` rows Peek gave as written; when none is left, the
  // file is emptied.
  void Consume(std::size_t count);
  // Whether rows wait in it, and the bytes they take.
  bool empty() const { return read_at_ >= end_; }
  std::uint64_t bytes() const { return end_ > read_at_ ? end_ - read_at_ : 0; }

 private:
  void Reset();
  const std::string path_;
  int fd_ = -1;
  std::uint64_t read_at_ = 0;  // the offset of the first row not written
  std::uint64_t end_ = 0;
  std::vector<std::uint64_t> peeked_ends_;  // where each row Peek gave ends
};

}  // namespace tarn
