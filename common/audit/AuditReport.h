// The audit trail read back for an operator: filters read from the command
// line's texts, events and room sessions written as an aligned table, CSV
// (formula injection neutralised) or JSON lines.
//
// Thread safety: pure functions, and writers that one thread uses.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "audit/AuditStore.h"

namespace tarn {

// Reads a moment: ISO 8601 ("2027-01-05T14:00:00Z", "...+09:00", fractions
// of a second allowed) or local time ("2027-01-05 14:00", "2027-01-05",
// seconds optional). Returns UTC microseconds, or nothing for any other text.
std::optional<std::int64_t> ParseAuditTime(std::string_view text);
// `time_us` as local ISO 8601 with its offset ("2027-01-05T14:00:00.000123+09:00"),
// or as UTC ("...Z") when `utc`.
std::string FormatAuditTime(std::int64_t time_us, bool utc = false);
// The lowest and highest AddressKey of an address or CIDR block ("10.0.0.0/8",
// "2001:db8::/32"), or nothing when `text` is not one.
std::optional<std::pair<std::string, std::string>> AddressKeyRange(std::string_view text);

// A CSV cell: quoted when it holds a comma, quote or line end; a leading
// apostrophe when it starts with =, +, -, @, tab or CR, so that no
// spreadsheet takes it for a formula.
std::string CsvCell(std::string_view text);
// A JSON string literal of `text` (quotes, backslashes and control
// characters escaped; bytes that are not UTF-8 as \u00XX).
std::string JsonString(std::string_view text);

enum class AuditFormat { kTable, kCsv, kJson };

// Writes events one by one in a format: a table collects its rows and writes
// them aligned at Flush; CSV writes its header first.
class EventWriter {
 public:
  EventWriter(std::ostream& out, AuditFormat format) : out_(out), format_(format) {}
  void Write(const AuditRow& row);
  // Writes what is collected (a table); every row is out after it.
  void Flush();

 private:
  std::ostream& out_;
  const AuditFormat format_;
  bool header_written_ = false;
  std::vector<std::vector<std::string>> table_;
};

// One room session: from the host's room opening to its closing (or the
// latest event seen), with everyone who took a seat in it.
struct AuditSession {
  std::string instance;
  std::int64_t run = 0;
  std::int32_t room = 0;
  std::string host;  // login@address:port
  std::vector<std::string> viewers;  // login@address:port (from .. to ..)
  std::int64_t start_us = 0;  // 0: opened before the events read
  std::int64_t end_us = 0;    // 0: still open at the last event read
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;  // file transfers granted (or, on the file relay, parties' transfers)
  std::uint64_t most_viewers = 0;
};

// Joins room events (kinds room_opened, room_closed, displaced, join, leave,
// file_request, file_transfer; a stop ends every session of its run), oldest
// first, into sessions.
std::vector<AuditSession> BuildSessions(const std::vector<AuditRow>& rows);
// The cells of a session's row in the table format: room, instance, host,
// viewers, start, end, duration, bytes, files, most viewers.
std::vector<std::string> SessionCells(const AuditSession& session);
// Writes sessions in a format.
void WriteSessions(std::ostream& out, AuditFormat format, const std::vector<AuditSession>& sessions);

// The kinds of event BuildSessions reads.
std::vector<AuditKind> SessionKinds();

}  // namespace tarn
