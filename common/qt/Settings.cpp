/*
 * Reads, writes and checks the settings kept in one INI file. The readers of single values open
 * and parse the file anew on each call, so a change on disk counts from the next read and there is
 * no cache to refresh. WriteSetting edits the file's bytes in memory and has ReplaceFile put the
 * result in place. CheckSettingsFile reads the file once and judges it by the kKnownSettings
 * table, narrowed to the program named through UseSettingsProgram, which therefore has to be
 * called first. Where ReadNumberSetting falls back to a default for a bad number, the check
 * reports an error.
 */
#include "qt/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QVariant>
#include <algorithm>
#include <asio/ip/address.hpp>
#include <cstdio>
#include <iconv.h>
#include <map>
#include <set>

#include "base/SystemLimits.h"
#include "metrics/MetricsAddress.h"
#include "limits/AddressBlock.h"
#include "qt/IniText.h"
#include "store/PostgresLocation.h"
#include "wire/CommaText.h"

namespace tarn {
namespace {

// --config's file; empty: the user's Tarnwick.conf. Set at start only.
QString& SettingsFile() {
  // A function-local static is built on first use, so it does not depend on the order in which
  // other files' globals are initialised.
  static QString file;
  return file;
}

// A file that is missing or cannot be opened counts as an empty one, so its settings read as unset
// and take their defaults.
IniText ReadIni() {
  QFile file(SettingsFilePath());
  if (!file.open(QIODevice::ReadOnly)) return IniText();
  return IniText(file.readAll());
}

// Puts `name` where `format` has its "%s". The format must contain one: without it find gives npos
// and replace throws std::out_of_range. The name is inserted as plain text, so a '%' in it has no
// effect.
std::string Quoted(const char* format, const QString& name) {
  std::string text = format;
  text.replace(text.find("%s"), 2, name.toStdString());
  return text;
}

// The text of a raw value as the programs take it, cut at its first zero
// character. Throws SettingError "Invalid data type" for one that is not
// text.
QString ValueText(const QString& name, const QByteArray& raw) {
  std::optional<QString> text = IniValueText(raw);
  if (!text) throw SettingError(Quoted("Invalid data type for '%s'", name));
  if (const auto nul = text->indexOf(QChar(0)); nul >= 0) text->truncate(nul);
  return *text;
}


// Whether `text` is an IPv4 or IPv6 address that a socket can be bound to.
bool IsListenAddress(const QString& text) {
  // The overload with an error code reports bad text without throwing. It only parses: a host name
  // such as "localhost" is refused, and whether this machine owns the address is not looked at.
  asio::error_code error;
  asio::ip::make_address(text.toStdString(), error);
  return !error;
}

// Shared by ReadListenAddress and ValueProblem, so the reader and the check word the problem
// alike.
std::string NotAnAddressText(const QString& text) {
  return "'" + text.toStdString() + "' is not an IPv4 or IPv6 address";
}

// write may take fewer bytes than offered, so the loop goes on from `done`: of 5000 bytes, a first
// call that takes 4096 leaves 904 to be written from offset 4096. Empty input succeeds without a
// call.
bool WriteAll(int descriptor, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(descriptor, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (written < 0) return false;
    done += written;
  }
  return true;
}

// Replaces the file at `path` (a symbolic link: the file it names) by
// `bytes`: a new file beside it, with the old one's mode and (where allowed)
// owner, renamed over it; where the folder cannot take a new file, the file
// is rewritten in place.
bool ReplaceFile(const QString& path, const QByteArray& bytes) {
  const QFileInfo info(path);
  // Renaming over a symbolic link would replace the link and leave the file it names as it was, so
  // the link is followed first. A link whose target is missing has no canonical path, hence the
  // test with exists().
  const QString target = info.isSymLink() && info.exists() ? info.canonicalFilePath() : path;
  if (!QDir().mkpath(QFileInfo(target).absolutePath())) return false;
  const QByteArray target_name = QFile::encodeName(target);
  struct stat old {};
  const bool existed = ::stat(target_name.constData(), &old) == 0;
  // A folder, device or pipe at the path is refused; renaming over a device or pipe would put a
  // regular file in its place.
  if (existed && !S_ISREG(old.st_mode)) return false;

  // The new file is made in the same folder because rename cannot cross file systems. mkstemp
  // writes the name it chose over the X's, so `temporary` holds the real name from then on.
  QByteArray temporary = target_name + ".XXXXXX";
  const int descriptor = ::mkstemp(temporary.data());
  if (descriptor >= 0) {
    // mkstemp creates its file with mode 0600. Mode and owner are set before the rename, so other
    // users who could read the old file can read the new one as soon as it has the name.
    if (existed) {
      ::fchmod(descriptor, old.st_mode & 07777);
      if (::fchown(descriptor, old.st_uid, old.st_gid) != 0) {
        // Not ours to give away: the file becomes ours, as any new one.
      }
    } else {
      // The mask can be read only by setting it, so it is set to 0 and put back at once. With a
      // mask of 022 the new file gets 0666 & ~022 = 0644, as if it had been created with open.
      const mode_t mask = ::umask(0);
      ::umask(mask);
      ::fchmod(descriptor, 0666 & ~mask);
    }
    // The data is flushed to disk before the rename; otherwise a crash could leave the name
    // pointing at a file whose contents were not yet stored.
    const bool ok = WriteAll(descriptor, bytes) && ::fsync(descriptor) == 0;
    ::close(descriptor);
    if (ok && ::rename(temporary.constData(), target_name.constData()) == 0) return true;
    ::unlink(temporary.constData());
    // Once a temporary file could be made, a later failure does not fall through to rewriting in
    // place: the temporary is removed and the old file keeps its contents.
    return false;
  }
  // Writing through the existing file keeps its mode and owner, so nothing is copied over here.
  // The 0666, less the umask, applies only when the open creates the file.
  const int in_place = ::open(target_name.constData(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0666);
  if (in_place < 0) return false;
  const bool ok = WriteAll(in_place, bytes);
  // close comes first in the condition so that the descriptor is released even when the write
  // failed. An error from close also counts as a failure.
  return ::close(in_place) == 0 && ok;
}

}  // namespace

// An empty `file` brings back the user's own file, since SettingsFilePath tests for emptiness.
void UseSettingsFile(const QString& file) { SettingsFile() = file; }

QString SettingsFilePath() {
  if (!SettingsFile().isEmpty()) return SettingsFile();
  // The file that QSettings' native format gives the organisation
  // "Tarnwick" with no application name.
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Tarnwick.conf");
}

// A missing key and an empty value both come back as an empty string, so callers cannot tell them
// apart. A value that is not text throws SettingError, which the callers either catch or pass on.
QString ReadSetting(const QString& name) {
  const auto raw = ReadIni().RawValue(name);
  return raw ? ValueText(name, *raw) : QString();
}

QString WithoutEnclosingQuotes(const QString& text) {
  const QString trimmed = text.trimmed();
  // `"ab"` becomes `ab"` by mid(1) and `ab` by chopped(1). The size test keeps a lone quote, which
  // is both first and last character, from being taken for a pair.
  if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"') return trimmed.mid(1).chopped(1);
  // Text without the quotes goes back untrimmed, so callers that mind blanks trim it themselves.
  return text;
}

QString ReadListSetting(const QString& name) { return WithoutEnclosingQuotes(ReadSetting(name)); }

void WriteSetting(const QString& name, const QString& value) {
  const QString path = SettingsFilePath();
  QByteArray bytes;
  if (QFileInfo(path).exists()) {
    QFile file(path);
    // An existing file that cannot be read must stop the write. Going on with empty bytes would
    // replace the whole file with one that holds just this key.
    if (!file.open(QIODevice::ReadOnly)) throw SettingError(Quoted("Failed to set data for '%s'", name));
    bytes = file.readAll();
  }
  // The value is encoded before the file is touched, so one that has no encoding leaves the file
  // as it was.
  const std::optional<QByteArray> raw = EncodeIniValue(value);
  if (!raw) throw SettingError(Quoted("Failed to set data for '%s'", name));
  IniText text(bytes);
  text.Set(name, *raw);
  if (!ReplaceFile(path, text.bytes())) throw SettingError(Quoted("Failed to set data for '%s'", name));
}

// Takes a whole number within `minimum` and `maximum`, both included. A value outside is not
// clamped: SEND_TIMEOUT=90000 exceeds 86400 and gives `fallback`, not 86400. Unset or blank gives
// `fallback` silently, other unusable values with a line on stderr. The fallback itself is not
// held against the range.
std::int64_t ReadNumberSetting(const QString& name, std::int64_t fallback, std::int64_t minimum,
                               std::int64_t maximum) {
  QString text;
  try {
    text = ReadSetting(name).trimmed();
  } catch (const SettingError& error) {
    std::fprintf(stderr, "setting %s: %s; using %lld\n", qPrintable(name), error.what(),
                 static_cast<long long>(fallback));
    return fallback;
  }
  if (text.isEmpty()) return fallback;
  bool ok = false;
  // A fraction, trailing text or a number too large for 64 bits all clear `ok`, so they end in the
  // same message as a number out of range.
  const qlonglong number = text.toLongLong(&ok);
  if (!ok || number < minimum || number > maximum) {
    std::fprintf(stderr, "setting %s: '%s' is not a whole number from %lld to %lld; using %lld\n",
                 qPrintable(name), qPrintable(text), static_cast<long long>(minimum),
                 static_cast<long long>(maximum), static_cast<long long>(fallback));
    return fallback;
  }
  return number;
}

// Starts from a default-built RelayLimits and passes its own values as fallbacks, so those
// defaults are stated in one place. MAX_CONNECTIONS and MAX_BUFFERED_BYTES fall back to computed
// defaults instead. A minimum of 0 or more and the upper bounds given here keep the numbers read
// from the file within the types they are cast to.
RelayLimits ReadRelayLimits() {
  RelayLimits limits;
  limits.max_message_bytes = static_cast<std::uint64_t>(ReadNumberSetting(
      QStringLiteral("MAX_MESSAGE_BYTES"), static_cast<std::int64_t>(limits.max_message_bytes), 0,
      std::int64_t{1} << 31));
  limits.max_text_bytes = static_cast<std::uint64_t>(ReadNumberSetting(
      QStringLiteral("MAX_TEXT_BYTES"), static_cast<std::int64_t>(limits.max_text_bytes), 0, std::int64_t{1} << 31));
  limits.send_timeout = std::chrono::seconds(ReadNumberSetting(
      QStringLiteral("SEND_TIMEOUT"), limits.send_timeout.count(), 0, 24 * 60 * 60));
  limits.max_receiver_queue_bytes = static_cast<std::uint64_t>(
      ReadNumberSetting(QStringLiteral("MAX_RECEIVER_QUEUE_BYTES"),
                        static_cast<std::int64_t>(limits.max_receiver_queue_bytes), 0, std::int64_t{1} << 40));
  limits.max_receiver_lag = std::chrono::seconds(ReadNumberSetting(
      QStringLiteral("MAX_RECEIVER_LAG_SECONDS"), limits.max_receiver_lag.count(), 0, 24 * 60 * 60));
  limits.max_viewer_holdback = std::chrono::seconds(ReadNumberSetting(
      QStringLiteral("MAX_VIEWER_HOLDBACK_SECONDS"), limits.max_viewer_holdback.count(), 0, 24 * 60 * 60));
  constexpr std::int64_t kMany = std::int64_t{1} << 40;
  limits.connections.max_connections = static_cast<std::size_t>(ReadNumberSetting(
      QStringLiteral("MAX_CONNECTIONS"), static_cast<std::int64_t>(DefaultMaxConnections()), 0, kMany));
  limits.connections.max_connections_per_address = static_cast<std::size_t>(
      ReadNumberSetting(QStringLiteral("MAX_CONNECTIONS_PER_ADDRESS"),
                        static_cast<std::int64_t>(limits.connections.max_connections_per_address), 0, kMany));
  limits.connections.max_connections_per_block = static_cast<std::size_t>(
      ReadNumberSetting(QStringLiteral("MAX_CONNECTIONS_PER_BLOCK"),
                        static_cast<std::int64_t>(limits.connections.max_connections_per_block), 0, kMany));
  limits.max_viewers_per_room = static_cast<std::uint32_t>(ReadNumberSetting(
      QStringLiteral("MAX_VIEWERS_PER_ROOM"), limits.max_viewers_per_room, 0, 1'000'000));
  // The upper bound is 2^40 * 1024 = 2^50 bytes, which still fits a signed 64-bit number.
  limits.max_buffered_bytes = static_cast<std::uint64_t>(ReadNumberSetting(
      QStringLiteral("MAX_BUFFERED_BYTES"), static_cast<std::int64_t>(DefaultMaxBufferedBytes()), 0, kMany * 1024));
  limits.join_grace = std::chrono::seconds(ReadNumberSetting(
      QStringLiteral("JOIN_GRACE_SECONDS"), limits.join_grace.count(), 0, 24 * 60 * 60));
  limits.log_lines_per_second = static_cast<std::uint32_t>(ReadNumberSetting(
      QStringLiteral("LOG_LINES_PER_SECOND"), limits.log_lines_per_second, 0, 1'000'000));
  limits.log_lines_per_second_total = static_cast<std::uint32_t>(ReadNumberSetting(
      QStringLiteral("LOG_LINES_PER_SECOND_TOTAL"), limits.log_lines_per_second_total, 0, 1'000'000));
  limits.listen_address = ReadListenAddress();
  limits.ipv6_prefix_length = static_cast<int>(ReadNumberSetting(
      QStringLiteral("IPV6_PREFIX_LENGTH"), limits.ipv6_prefix_length, kMinIpv6PrefixLength, kMaxIpv6PrefixLength));
  return limits;
}

std::string ReadListenAddress() {
  // The default comes from RelayLimits, so an unset address leaves ReadRelayLimits with the value
  // it started from.
  const std::string fallback = RelayLimits().listen_address;
  const QString name = QStringLiteral("LISTEN_ADDRESS");
  QString text;
  try {
    text = ReadSetting(name).trimmed();
  } catch (const SettingError& error) {
    std::fprintf(stderr, "setting %s: %s; using %s\n", qPrintable(name), error.what(), fallback.c_str());
    return fallback;
  }
  if (text.isEmpty()) return fallback;
  if (!IsListenAddress(text)) {
    std::fprintf(stderr, "setting %s: %s; using %s\n", qPrintable(name), NotAnAddressText(text).c_str(),
                 fallback.c_str());
    return fallback;
  }
  // The address is returned as it was typed, less the blanks around it, and not in a normalised
  // form.
  return text.toStdString();
}

// Builds one line in which each limit follows the key that sets it. LISTEN_ADDRESS and
// IPV6_PREFIX_LENGTH are read with the other limits but are not part of it.
std::string LimitsInForceLine(const RelayLimits& limits) {
  // Begins with the separator, as in ", SEND_TIMEOUT 30", which is why MAX_CONNECTIONS, the first
  // after the semicolon, is written without it. The generic parameter lets std::to_string pick the
  // overload for each limit's own type.
  const auto number = [](const char* name, auto value) { return std::string(", ") + name + " " + std::to_string(value); };
  return "limits: " + DescribeProcessLimits(ProcessLimitsAtStart()) +
         "; MAX_CONNECTIONS " + std::to_string(limits.connections.max_connections) +
         number("MAX_CONNECTIONS_PER_ADDRESS", limits.connections.max_connections_per_address) +
         number("MAX_CONNECTIONS_PER_BLOCK", limits.connections.max_connections_per_block) +
         number("MAX_VIEWERS_PER_ROOM", limits.max_viewers_per_room) +
         number("MAX_BUFFERED_BYTES", limits.max_buffered_bytes) +
         number("MAX_MESSAGE_BYTES", limits.max_message_bytes) +
         number("MAX_TEXT_BYTES", limits.max_text_bytes) +
         number("SEND_TIMEOUT", limits.send_timeout.count()) +
         number("MAX_RECEIVER_QUEUE_BYTES", limits.max_receiver_queue_bytes) +
         number("MAX_RECEIVER_LAG_SECONDS", limits.max_receiver_lag.count()) +
         number("MAX_VIEWER_HOLDBACK_SECONDS", limits.max_viewer_holdback.count()) +
         number("JOIN_GRACE_SECONDS", limits.join_grace.count()) +
         number("LOG_LINES_PER_SECOND", limits.log_lines_per_second) +
         number("LOG_LINES_PER_SECOND_TOTAL", limits.log_lines_per_second_total);
}

void ReportLimitsInForce(const RelayLimits& limits) {
  std::fprintf(stderr, "%s\n", LimitsInForceLine(limits).c_str());
}

// The name is returned without being tried; ValueProblem is where iconv is asked about it. A value
// that is not text throws SettingError to the caller, with no fallback.
std::string ReadCodePageSetting() {
  const QString code_page = ReadSetting(QStringLiteral("CODE_PAGE")).trimmed();
  return code_page.isEmpty() ? "CP949" : code_page.toStdString();
}

std::string ReadMetricsAddress(const QString& program_setting) {
  // The program's own key comes first and the shared one counts only when that is blank. A value
  // of the wrong type ends the search, so a broken key of the program's own does not quietly turn
  // into the shared address.
  for (const QString& name : {program_setting, QStringLiteral("METRICS_ADDRESS")}) {
    try {
      const QString address = ReadSetting(name).trimmed();
      if (!address.isEmpty()) return address.toStdString();
    } catch (const SettingError& error) {
      std::fprintf(stderr, "setting %s: %s; metrics off\n", qPrintable(name), error.what());
      return {};
    }
  }
  return {};
}

namespace {

// Picks the test that ValueProblem applies to a value. A new kind needs a case there, or its
// values pass unchecked.
enum class SettingKind { kText, kList, kPrefixList, kNumber, kPort, kAddress, kCodePage, kMetricsAddress, kReadableFile, kStoreLocation };

// Which program reads a setting.
enum Readers : unsigned { kServer = 1, kRelay = 2, kBoth = 3 };

// An entry that names no readers belongs to both programs. The range defaults to 0 to 0, so a
// kNumber entry without its own range would accept nothing but 0.
struct KnownSetting {
  const char* name;
  SettingKind kind;
  unsigned readers = kBoth;
  std::int64_t minimum = 0, maximum = 0;  // kNumber; kPrefixList: the largest prefix
};

// The ranges in the table have to agree with those that the readers pass. Were the table wider,
// the check would accept a value that the reader then replaces by its default. The constant of the
// same name in ReadRelayLimits has this value too.
constexpr std::int64_t kMany = std::int64_t{1} << 40;

// Every setting that either program reads from [General], who reads it, and
// the range of the numbers. A new setting gets its line here as well as its
// reader.
constexpr KnownSetting kKnownSettings[] = {
    {"SERVER_PORT", SettingKind::kPort, kServer},
    {"FILE_PORT", SettingKind::kPort, kRelay},
    {"PUBLIC_IP_URL", SettingKind::kText},
    {"CODE_PAGE", SettingKind::kCodePage, kServer},
    {"DATABASE", SettingKind::kText, kServer},
    {"DATABASE_TIMEOUT", SettingKind::kNumber, kServer, 1, 3600},
    {"MAX_MESSAGE_BYTES", SettingKind::kNumber, kBoth, 0, std::int64_t{1} << 31},
    {"MAX_TEXT_BYTES", SettingKind::kNumber, kBoth, 0, std::int64_t{1} << 31},
    {"SEND_TIMEOUT", SettingKind::kNumber, kBoth, 0, 24 * 60 * 60},
    {"MAX_RECEIVER_QUEUE_BYTES", SettingKind::kNumber, kBoth, 0, std::int64_t{1} << 40},
    {"MAX_RECEIVER_LAG_SECONDS", SettingKind::kNumber, kBoth, 0, 24 * 60 * 60},
    {"MAX_VIEWER_HOLDBACK_SECONDS", SettingKind::kNumber, kBoth, 0, 24 * 60 * 60},
    {"MAX_CONNECTIONS", SettingKind::kNumber, kBoth, 0, kMany},
    {"MAX_CONNECTIONS_PER_ADDRESS", SettingKind::kNumber, kBoth, 0, kMany},
    {"MAX_CONNECTIONS_PER_BLOCK", SettingKind::kNumber, kBoth, 0, kMany},
    {"MAX_VIEWERS_PER_ROOM", SettingKind::kNumber, kBoth, 0, 1'000'000},
    {"MAX_BUFFERED_BYTES", SettingKind::kNumber, kBoth, 0, kMany * 1024},
    {"JOIN_GRACE_SECONDS", SettingKind::kNumber, kBoth, 0, 24 * 60 * 60},
    {"LOG_LINES_PER_SECOND", SettingKind::kNumber, kBoth, 0, 1'000'000},
    {"LOG_LINES_PER_SECOND_TOTAL", SettingKind::kNumber, kBoth, 0, 1'000'000},
    {"LISTEN_ADDRESS", SettingKind::kAddress},
    {"IPV6_PREFIX_LENGTH", SettingKind::kNumber, kBoth, kMinIpv6PrefixLength, kMaxIpv6PrefixLength},
    {"LOGIN_FAILURE_LIMIT", SettingKind::kNumber, kServer, 0, 1'000'000},
    {"LOGIN_PENALTY_SECONDS", SettingKind::kNumber, kServer, 1, 15 * 60},
    {"LOGIN_PENALTY_EXEMPT", SettingKind::kList, kServer},
    {"REQUIRE_LOGIN", SettingKind::kNumber, kServer, 0, 2},
    {"LOGIN_BLOCK_FAILURE_LIMIT", SettingKind::kNumber, kServer, 0, 1'000'000},
    {"LOGIN_SUCCESSES_PER_MINUTE", SettingKind::kNumber, kServer, 0, 1'000'000},
    {"LOGIN_SHARE_IPV4_PREFIXES", SettingKind::kPrefixList, kServer, 0, 32},
    {"LOGIN_SHARE_IPV6_PREFIXES", SettingKind::kPrefixList, kServer, 0, 128},
    {"METRICS_ADDRESS", SettingKind::kMetricsAddress},
    {"SERVER_METRICS_ADDRESS", SettingKind::kMetricsAddress, kServer},
    {"FILE_METRICS_ADDRESS", SettingKind::kMetricsAddress, kRelay},
    {"CONSOLE_ADDRESS", SettingKind::kMetricsAddress},
    {"SERVER_CONSOLE_ADDRESS", SettingKind::kMetricsAddress, kServer},
    {"FILE_CONSOLE_ADDRESS", SettingKind::kMetricsAddress, kRelay},
    {"CONSOLE_CERT", SettingKind::kReadableFile},
    {"CONSOLE_KEY", SettingKind::kReadableFile},
    {"CONSOLE_PLAIN_HTTP", SettingKind::kNumber, kBoth, 0, 1},
    {"CONSOLE_SESSION_IDLE_SECONDS", SettingKind::kNumber, kBoth, 10, 86400},
    {"CONSOLE_ACCOUNTS", SettingKind::kStoreLocation},
    {"AUDIT_DATABASE", SettingKind::kStoreLocation},
    {"SERVER_AUDIT_DATABASE", SettingKind::kStoreLocation, kServer},
    {"FILE_AUDIT_DATABASE", SettingKind::kStoreLocation, kRelay},
    {"AUDIT_RETENTION_DAYS", SettingKind::kNumber, kBoth, 0, 100 * 366},
    {"AUDIT_SPOOL_BYTES", SettingKind::kNumber, kBoth, 1024 * 1024, std::int64_t{1} << 40},
    {"INSTANCE_NAME", SettingKind::kText},
};

// The program whose settings are checked, and its own checks.
struct CheckingProgram {
  // A bit mask that is tested against KnownSetting::readers with &. Until UseSettingsProgram is
  // called it is kBoth, so the settings of either program are checked.
  unsigned readers = kBoth;
  std::map<QString, ValueCheck> checks;
};

CheckingProgram& Checking() {
  static CheckingProgram program;
  return program;
}

// The comparison is exact, case included: "server_port" is not found here, and NearestKnownSetting
// then suggests SERVER_PORT for it.
const KnownSetting* FindKnown(const QString& key) {
  for (const KnownSetting& known : kKnownSettings) {
    if (key == QLatin1String(known.name)) return &known;
  }
  return nullptr;
}
// Counts the insertions, deletions and replacements that turn `a` into `b`, keeping one row of the
// usual table. Two swapped letters count as two changes: PROT to PORT is 2.
std::size_t EditDistance(const QString& a, const QString& b) {
  std::vector<std::size_t> row(static_cast<std::size_t>(b.size()) + 1);
  // The row for an empty `a`: reaching the first j characters of `b` takes j insertions.
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (qsizetype i = 1; i <= a.size(); ++i) {
    // `diagonal` keeps the previous row's value to the left, which the update of the row in place
    // would otherwise have overwritten by the time it is needed.
    std::size_t diagonal = row[0];
    row[0] = static_cast<std::size_t>(i);
    for (qsizetype j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[static_cast<std::size_t>(j)];
      row[static_cast<std::size_t>(j)] =
          std::min({above + 1, row[static_cast<std::size_t>(j - 1)] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row.back();
}

std::string UnknownKeyLine(const QString& key) {
  std::string line = "setting " + key.toStdString() + ": not a setting of Tarn, ignored";
  const QString suggestion = NearestKnownSetting(key);
  if (!suggestion.isEmpty()) line += " (did you mean " + suggestion.toStdString() + "?)";
  return line;
}

}  // namespace

QStringList KnownSettingNames() {
  QStringList names;
  for (const KnownSetting& known : kKnownSettings) names << QString::fromLatin1(known.name);
  return names;
}

QString NearestKnownSetting(const QString& key) {
  // Upper case first, so that a key written in small letters is at distance 0 from its proper
  // form.
  const QString wanted = key.trimmed().toUpper();
  QString best;
  std::size_t best_distance = 0;
  for (const KnownSetting& known : kKnownSettings) {
    const QString name = QString::fromLatin1(known.name);
    const std::size_t distance = EditDistance(wanted, name);
    // The strict comparison keeps the earlier table entry on a tie.
    if (best.isEmpty() || distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  // Near: a slip of a few letters, more in a long name.
  const std::size_t allowed = std::max<std::size_t>(2, static_cast<std::size_t>(wanted.size()) / 4);
  // "MAX_CONECTIONS" has 14 characters, so max(2, 14 / 4) = 3 changes are allowed; MAX_CONNECTIONS
  // is 1 away and is suggested. Keys under 12 characters are allowed 2.
  return best_distance <= allowed ? best : QString();
}

// A blank value gives `default_port` silently, and text that is no number gives it with a line on
// stderr. Unlike in ReadNumberSetting, a SettingError goes on to the caller.
std::int32_t ReadPortSetting(const QString& name, std::int32_t default_port) {
  const QString text = ReadSetting(name);
  if (text.trimmed().isEmpty()) return default_port;
  const auto port = ReadPortText(text.toStdString());
  if (!port) {
    std::fprintf(stderr, "setting %s: '%s' is not a whole number from 0 to 65535; using %d\n", qPrintable(name),
                 qPrintable(text), default_port);
    return default_port;
  }
  // A number outside the range is reported but not replaced: the caller gets it as it was read.
  if (*port < 0 || *port > 65535) {
    std::fprintf(stderr, "setting %s: %d is outside 0 to 65535\n", qPrintable(name), *port);
  }
  return *port;
}

void UseSettingsProgram(SettingsProgram program, std::map<QString, ValueCheck> checks) {
  // Replaces the program and its checks together, so nothing of an earlier call remains.
  Checking() = {program == SettingsProgram::kServer ? kServer : kRelay, std::move(checks)};
}

namespace {

// What is wrong with `text`, the value of `known` (not empty): empty when it
// is usable.
std::string ValueProblem(const KnownSetting& known, const QString& text) {
  const std::string quoted = "'" + text.toStdString() + "'";
  switch (known.kind) {
    case SettingKind::kText:
      return {};
    case SettingKind::kStoreLocation:  // a file's path, or PostgreSQL's: what libpq would refuse, never the value
      return IsPostgresLocation(text.toStdString()) ? ConnectionProblem(text.toStdString()) : std::string();
    case SettingKind::kPort: {
      const auto port = ReadPortText(text.toStdString());
      // An out-of-range port is an error here, although ReadPortSetting hands the number on.
      if (port && *port >= 0 && *port <= 65535) return {};
      return quoted + " is not a whole number from 0 to 65535";
    }
    case SettingKind::kNumber: {
      bool ok = false;
      const qlonglong number = text.toLongLong(&ok);
      if (ok && number >= known.minimum && number <= known.maximum) return {};
      return quoted + " is not a whole number from " + std::to_string(known.minimum) + " to " +
             std::to_string(known.maximum);
    }
    case SettingKind::kAddress:
      return IsListenAddress(text) ? std::string() : NotAnAddressText(text);
    case SettingKind::kList:
      try {
        // Parsed only for the exception that a bad list throws, whose text becomes the problem;
        // the blocks themselves are dropped.
        ParseAddressBlocks(text.toStdString());
        return {};
      } catch (const std::exception& error) {
        return error.what();
      }
    case SettingKind::kPrefixList: {
      const QStringList items = text.split(QLatin1Char(','));
      // LOGIN_SHARE_IPV4_PREFIXES, with a maximum of 32, accepts "24, 16" and refuses "24,33". An
      // empty item, as in "24,,16", is no number and fails the list too.
      bool good = items.size() <= 4;
      for (const QString& item : items) {
        bool number = false;
        const int prefix = item.trimmed().toInt(&number);
        good = good && number && prefix >= 1 && prefix <= known.maximum;
      }
      return good ? std::string()
                  : quoted + " is not a list of at most four prefix lengths from 1 to " +
                        std::to_string(known.maximum);
    }
    case SettingKind::kCodePage: {
      const iconv_t converter = ::iconv_open("UTF-8", text.toStdString().c_str());
      // iconv_open signals failure with -1 cast to its handle type, not with null. A handle that
      // did open has to be closed again, since this is only a trial.
      if (converter == reinterpret_cast<iconv_t>(-1)) return quoted + " is not a code page that iconv knows";
      ::iconv_close(converter);
      return {};
    }
    case SettingKind::kMetricsAddress:
      return ParseMetricsAddress(text.toStdString()) ? std::string()
                                                     : quoted + " is not HOST:PORT with an IPv4 address";
    case SettingKind::kReadableFile:
      // A folder fails isFile. A relative path is looked up from the current directory of the
      // process that runs the check.
      return QFileInfo(text).isFile() && QFileInfo(text).isReadable() ? std::string()
                                                                       : quoted + " is not a readable file";
  }
  return {};
}

// Whether this program reads `known`, given the file: METRICS_ADDRESS and
// CONSOLE_ADDRESS count only where the program's own key (SERVER_... or
// FILE_...) is empty.
bool ReadsSharedAddress(const IniText& ini, const KnownSetting& known) {
  const QLatin1String name(known.name);
  if (name != QLatin1String("METRICS_ADDRESS") && name != QLatin1String("CONSOLE_ADDRESS")) return true;
  const char* prefix = Checking().readers == kServer ? "SERVER_" : Checking().readers == kRelay ? "FILE_" : nullptr;
  // With no single program chosen there is no own key to look for, so the shared address is
  // checked.
  if (prefix == nullptr) return true;
  const auto raw = ini.RawValue(QString::fromLatin1(prefix) + name);
  return !raw || raw->trimmed().isEmpty();
}

}  // namespace

// Works on one parsed copy of the file, so line numbers and values belong together. Stray lines,
// unknown keys and misplaced keys become warnings, while repeated keys and unusable values become
// errors. A problem does not end the check, so one run reports them all.
SettingsProblems CheckSettingsFile() {
  SettingsProblems problems;
  const IniText ini = ReadIni();
  for (const QString& stray : ini.StrayLines()) {
    problems.warnings.push_back(stray.toStdString() + ": not KEY=VALUE, ignored");
  }
  std::map<QString, std::vector<int>> lines_of;  // top-level keys that this program reads
  std::set<QString> unknown;
  for (const IniText::KeyLine& line : ini.KeyLines()) {
    const KnownSetting* known = FindKnown(line.key);
    if (!line.top_level) {
      if (known != nullptr) {
        problems.warnings.push_back("line " + std::to_string(line.line) + ": " + line.key.toStdString() +
                                    " is outside [General], where no program reads it");
      }
      continue;
    }
    if (known == nullptr) {
      // insert tells whether the key is new to the set, so an unknown key that occurs on several
      // lines is warned of once.
      if (unknown.insert(line.key).second) problems.warnings.push_back(UnknownKeyLine(line.key));
      continue;
    }
    // Keys that belong to the other program are left out, so a repeated FILE_PORT is no error when
    // the server's settings are checked.
    if (known->readers & Checking().readers) lines_of[line.key].push_back(line.line);
  }
  for (const auto& [key, lines] : lines_of) {
    if (lines.size() > 1) {
      std::string where;
      for (const int line : lines) where += (where.empty() ? "" : ", ") + std::to_string(line);
      problems.errors.push_back("setting " + key.toStdString() + ": set on lines " + where +
                                "; only one may be, or which one counts is not clear");
    }
  }
  for (const QString& key : ini.TopLevelKeys()) {
    const KnownSetting* known = FindKnown(key);
    if (known == nullptr || !(known->readers & Checking().readers) || !ReadsSharedAddress(ini, *known)) continue;
    const std::string name = key.toStdString();
    QString text;
    try {
      text = ValueText(key, *ini.RawValue(key)).trimmed();
    } catch (const SettingError& error) {
      problems.errors.push_back("setting " + name + ": " + error.what());
      continue;
    }
    // DATABASE is of kind kText and so has to be named here by itself. The second trim removes
    // blanks that stood inside the quotes, so a value of quoted blanks counts as empty and is
    // skipped.
    if (known->kind == SettingKind::kList || known->kind == SettingKind::kStoreLocation || key == QLatin1String("DATABASE")) {
      text = WithoutEnclosingQuotes(text).trimmed();
    }
    if (text.isEmpty()) continue;
    std::string problem = ValueProblem(*known, text);
    // The program's own check runs only on a value that passed the general one, so it gets text of
    // the right form, trimmed and not empty.
    if (problem.empty()) {
      const auto check = Checking().checks.find(key);
      if (check != Checking().checks.end()) problem = check->second(text);
    }
    if (problem.empty()) continue;
    // SEND_TIMEOUT=30 ; seconds is read with the comment as part of the value and is no number, so
    // the message gains this hint. Free text is exempt, since a ';' or '#' may belong to it.
    if (known->kind != SettingKind::kText && (text.contains(" ;") || text.contains(" #"))) {
      problem += " (a ';' or '#' starts a comment only at the start of a line)";
    }
    problems.errors.push_back("setting " + name + ": " + problem);
  }
  return problems;
}

}  // namespace tarn
