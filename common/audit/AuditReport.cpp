/*
 * Turns texts typed by an operator into times and address ranges, and stored rows into output.
 * Events go through EventWriter, while BuildSessions first folds rows into room sessions that
 * WriteSessions prints. CSV and JSON share one list of named fields per record; a table needs
 * every row before its first line, since its column widths depend on them all. Times inside are
 * UTC microseconds, and local time appears only where text is read or written.
 */
#include "audit/AuditReport.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <map>
#include <tuple>

#include "limits/AddressBlock.h"

namespace tarn {
namespace {

constexpr std::int64_t kMicros = 1'000'000;

// Reads exactly `digits` decimal digits at `at`.
std::optional<int> Digits(std::string_view text, std::size_t& at, std::size_t digits) {
  // On failure `at` stays where it was; it moves only once all the digits are read.
  if (at + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += digits;
  return value;
}

// Steps over `c` only if it is next, so a caller can try an optional separator and go on from the
// same place.
bool Take(std::string_view text, std::size_t& at, char c) {
  if (at < text.size() && text[at] == c) {
    ++at;
    return true;
  }
  return false;
}

// Columns a terminal gives `text`: two for the wide characters (Hangul,
// CJK), one for the others.
std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's length in UTF-8; a stray continuation byte counts as
    // one.
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    char32_t code = byte;
    if (length == 3 && i + 2 < text.size()) {
      // The bytes ED 95 9C give U+D55C, a Hangul syllable, so two columns; E0 B8 81 gives U+0E01,
      // below U+1100, so one. A character cut off at the end keeps its lead byte as code and takes
      // one column.
      code = ((byte & 0x0f) << 12) | ((text[i + 1] & 0x3f) << 6) | (text[i + 2] & 0x3f);
    }
    width += (length >= 3 && code >= 0x1100) ? 2 : 1;
    i += length;
  }
  return width;
}

// Hours, minutes and whole seconds: 3,725,000,000 microseconds become "1:02:05". Zero or less
// gives an empty cell, and part of a second is dropped.
std::string Duration(std::int64_t micros) {
  if (micros <= 0) return std::string();
  const std::int64_t seconds = micros / kMicros;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

// Zero means "none" in the table, so it is left blank there.
std::string Number(std::uint64_t value) { return value ? std::to_string(value) : std::string(); }

// The fields of an event, in the order of its CSV columns and JSON keys.
struct Field {
  // Only the pointer is kept, so the name must outlive the field; string literals do.
  const char* name;
  std::string text;
  // When true, JSON gets the text without quotes, so it must be a complete number and never empty.
  bool number;
};

// Writes one row of fields as a CSV line (the names first, once: while
// `header_written` is false) or as a JSON line.
void WriteFields(std::ostream& out, AuditFormat format, const std::vector<Field>& fields, bool& header_written) {
  std::string line;
  if (format == AuditFormat::kCsv) {
    if (!header_written) {
      std::string header;
      for (const Field& field : fields) header += (header.empty() ? "" : ",") + std::string(field.name);
      out << header << "\r\n";
      header_written = true;
    }
    // The comma depends on the line being non-empty, so the first field must always have text.
    // Both kinds of record begin with a number, which is never blank.
    for (const Field& field : fields) line += (line.empty() ? "" : ",") + CsvCell(field.text);
    out << line << "\r\n";
    return;
  }
  for (const Field& field : fields) {
    line += line.empty() ? "{" : ",";
    line += JsonString(field.name) + ":" + (field.number ? field.text : JsonString(field.text));
  }
  out << line << "}\n";
}

// Unlike the table, zeros are written out and the time is UTC, with the raw microseconds beside
// it, so a program can read the rows without knowing the local zone.
std::vector<Field> FieldsOf(const AuditRow& row) {
  const AuditEvent& e = row.event;
  return {
      {"id", std::to_string(row.id), true},
      {"time", FormatAuditTime(e.time_us, true), false},
      {"time_us", std::to_string(e.time_us), true},
      {"instance", row.instance, false},
      {"run", std::to_string(row.run), true},
      {"kind", AuditKindName(e.kind), false},
      {"address", e.address, false},
      {"port", std::to_string(e.port), true},
      {"connection", std::to_string(e.connection), true},
      {"room", std::to_string(e.room), true},
      {"role", e.role, false},
      {"login_id", e.login_id, false},
      {"actor", e.actor, false},
      {"detail", e.detail, false},
      {"duration_us", std::to_string(e.duration_us), true},
      {"bytes_in", std::to_string(e.bytes_in), true},
      {"bytes_out", std::to_string(e.bytes_out), true},
      {"count", std::to_string(e.count), true},
  };
}

void WriteTable(std::ostream& out, const std::vector<std::vector<std::string>>& table) {
  if (table.empty()) return;
  // The first row sets the number of columns; a later row must not have more cells than it.
  std::vector<std::size_t> widths(table.front().size(), 0);
  for (const auto& row : table) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  }
  for (const auto& row : table) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the widest cell plus two spaces: in a column 9 wide, "time" gets 7. The last cell
      // gets no padding, and spaces left by empty cells at the end are trimmed below.
      if (i + 1 < row.size()) line += std::string(widths[i] - DisplayWidth(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  }
}

std::string Source(const std::string& address, std::uint16_t port) {
  if (address.empty()) return std::string();
  if (port == 0) return address;
  return address.find(':') != std::string::npos ? "[" + address + "]:" + std::to_string(port)
                                                : address + ":" + std::to_string(port);
}

std::string Who(const AuditEvent& e) {
  const std::string source = Source(e.address, e.port);
  return e.login_id.empty() ? source : e.login_id + "@" + source;
}

}  // namespace

// Reads from left to right with one position, `at`, that the helpers move on. The date is
// required; the time of day, seconds, fraction and zone are each optional, and a date alone means
// midnight.
std::optional<std::int64_t> ParseAuditTime(std::string_view text) {
  std::size_t at = 0;
  std::tm parts{};
  const auto year = Digits(text, at, 4);
  if (!year || !Take(text, at, '-')) return std::nullopt;
  const auto month = Digits(text, at, 2);
  if (!month || !Take(text, at, '-')) return std::nullopt;
  const auto day = Digits(text, at, 2);
  if (!day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  parts.tm_year = *year - 1900;
  parts.tm_mon = *month - 1;
  parts.tm_mday = *day;
  std::int64_t fraction_us = 0;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    ++at;
    const auto hour = Digits(text, at, 2);
    if (!hour || !Take(text, at, ':')) return std::nullopt;
    const auto minute = Digits(text, at, 2);
    if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    if (Take(text, at, ':')) {
      const auto second = Digits(text, at, 2);
      // Second 60 is let through for leap seconds; the conversion below carries it into the next
      // minute.
      if (!second || *second > 60) return std::nullopt;
      parts.tm_sec = *second;
      if (Take(text, at, '.') || Take(text, at, ',')) {
        // Each digit is worth a tenth of the one before: ".5" gives 500000 and ".000123" gives 100
        // + 20 + 3. After six digits the scale is 0, so further digits are read but add nothing.
        std::int64_t scale = kMicros / 10;
        const std::size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
          fraction_us += (text[at] - '0') * scale;
          scale /= 10;
          ++at;
        }
        // A point or comma must have at least one digit after it.
        if (at == first) return std::nullopt;
      }
    }
  }
  // Empty means that no zone was given, so the text is local time; this differs from an offset of
  // 0, which is UTC.
  std::optional<int> offset_minutes;
  if (Take(text, at, 'Z') || Take(text, at, 'z')) {
    offset_minutes = 0;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at++] == '-' ? -1 : 1;
    const auto hours = Digits(text, at, 2);
    if (!hours) return std::nullopt;
    // The colon is optional: "+09:00" and "+0900" both give 540 minutes.
    Take(text, at, ':');
    const auto minutes = Digits(text, at, 2);
    if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    offset_minutes = sign * (*hours * 60 + *minutes);
  }
  // Anything left over makes the whole text invalid, rather than being ignored.
  if (at != text.size()) return std::nullopt;
  std::time_t seconds = 0;
  if (offset_minutes) {
    // The offset is how far local time runs ahead of UTC, so it is subtracted: 14:00+09:00 is
    // 14:00 less 540 minutes, or 05:00 UTC.
    seconds = ::timegm(&parts) - static_cast<std::time_t>(*offset_minutes) * 60;
  } else {
    // A negative value makes mktime work out whether daylight saving time applies on that date;
    // the zero left in `parts` would claim that it does not.
    parts.tm_isdst = -1;
    seconds = std::mktime(&parts);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  }
  return static_cast<std::int64_t>(seconds) * kMicros + fraction_us;
}

std::string FormatAuditTime(std::int64_t time_us, bool utc) {
  // Division rounds towards zero, so a time before 1970 with a part of a second needs one second
  // less. For -1 this gives second -1 and 999999 microseconds, which keeps the fraction from being
  // negative.
  const std::time_t seconds = static_cast<std::time_t>(time_us / kMicros - (time_us % kMicros < 0 ? 1 : 0));
  const auto micros = static_cast<long>(time_us - static_cast<std::int64_t>(seconds) * kMicros);
  std::tm parts{};
  if (utc) {
    ::gmtime_r(&seconds, &parts);
  } else {
    ::localtime_r(&seconds, &parts);
  }
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::string result(text, length);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
  result += fraction;
  if (utc) return result + "Z";
  // tm_gmtoff is in seconds east of UTC: 19800 becomes 330 minutes, printed as "+05:30".
  const int offset = static_cast<int>(parts.tm_gmtoff / 60) % (24 * 60);
  char zone[32];
  // The sign is printed apart from the absolute values, since an offset of -30 minutes has zero
  // hours and would otherwise lose its minus.
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                std::abs(offset) % 60);
  return result + zone;
}

std::optional<std::pair<std::string, std::string>> AddressKeyRange(std::string_view text) {
  const auto block = ParseAddressBlock(text);
  if (!block) return std::nullopt;
  Ipv6Address low{};
  Ipv6Address high{};
  if (block->ipv6) {
    low = block->network6;
    high = block->network6;
    // Sets every bit after the prefix, the highest bit of each byte first. With a prefix of 33,
    // byte 4 gains 0x7f and the bytes after it become 0xff; with 128 nothing is set and both ends
    // are the same.
    for (int bit = block->prefix6; bit < 128; ++bit) high[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  } else {
    const std::uint32_t first = block->network;
    const std::uint32_t last = block->network | ~block->mask;
    low[10] = high[10] = 0xff;
    low[11] = high[11] = 0xff;
    for (int i = 0; i < 4; ++i) {
      low[12 + i] = static_cast<std::uint8_t>(first >> (24 - 8 * i));
      high[12 + i] = static_cast<std::uint8_t>(last >> (24 - 8 * i));
    }
  }
  // Built from iterators, so zero bytes inside the address do not end the string.
  return std::make_pair(std::string(low.begin(), low.end()), std::string(high.begin(), high.end()));
}

std::string CsvCell(std::string_view text) {
  std::string cell(text);
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' || cell[0] == '\t' ||
                        cell[0] == '\r')) {
    // This comes before the quoting, so the apostrophe ends up inside the quotes: =A1,B1 becomes
    // "'=A1,B1".
    cell.insert(cell.begin(), '\'');
  }
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char c : cell) {
    // A quote inside a quoted cell is written twice, so that it does not end the cell.
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Must be unsigned: where char is signed, the bytes of a multi-byte character would be
    // negative and pass the test for control characters below.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        json += "\\\"";
        // Inside the switch, continue goes on to the loop's next character, so the code after the
        // switch sees only characters without a short escape.
        continue;
      case '\\':
        json += "\\\\";
        continue;
      case '\n':
        json += "\\n";
        continue;
      case '\r':
        json += "\\r";
        continue;
      case '\t':
        json += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      json += escape;
    } else {
      json += static_cast<char>(c);  // stored texts are printable UTF-8 (AuditText)
    }
  }
  return json + "\"";
}

void EventWriter::Write(const AuditRow& row) {
  if (format_ == AuditFormat::kTable) {
    // The heading is the first row, so it takes part in the widths, and its cells must match those
    // pushed below in number and order.
    if (table_.empty()) {
      table_.push_back({"time", "kind", "instance", "source", "conn", "room", "role", "login", "actor", "detail",
                        "duration", "in", "out", "count"});
    }
    const AuditEvent& e = row.event;
    // Times are in local time here, for a person to read.
    table_.push_back({FormatAuditTime(e.time_us), AuditKindName(e.kind), row.instance, Source(e.address, e.port),
                      Number(e.connection), e.room ? std::to_string(e.room) : std::string(), e.role, e.login_id,
                      e.actor, e.detail, Duration(e.duration_us), Number(e.bytes_in), Number(e.bytes_out),
                      Number(e.count)});
    return;
  }
  WriteFields(out_, format_, FieldsOf(row), header_written_);
}

void EventWriter::Flush() {
  WriteTable(out_, table_);
  // A later Write then starts a new table with its own heading, while the CSV header is not
  // repeated. If nothing was written, a table prints nothing, not even the heading.
  table_.clear();
  out_.flush();
}

// Must be kept in step with the kinds BuildSessions handles: one left out here would be missing
// from rows chosen by this list.
std::vector<AuditKind> SessionKinds() {
  return {AuditKind::kRoomOpened,  AuditKind::kRoomClosed,   AuditKind::kDisplaced, AuditKind::kJoin,
          AuditKind::kLeave,       AuditKind::kFileRequest, AuditKind::kFileTransfer, AuditKind::kStop};
}

// Makes one pass, so the rows must be oldest first. A room number is told apart by instance and
// run, because the same number can appear in several of them. Sessions come out in the order in
// which their first event was seen.
std::vector<AuditSession> BuildSessions(const std::vector<AuditRow>& rows) {
  std::vector<AuditSession> sessions;
  // The open session of each room of each run, by its index in `sessions`.
  std::map<std::tuple<std::string, std::int64_t, std::int32_t>, std::size_t> open;
  // Where each viewer's entry is, to close it at its leave.
  std::map<std::tuple<std::string, std::int64_t, std::uint64_t>, std::pair<std::size_t, std::size_t>> seats;
  const auto session_of = [&](const AuditRow& row, bool create) -> AuditSession* {
    const auto key = std::make_tuple(row.instance, row.run, row.event.room);
    const auto found = open.find(key);
    // The map holds indexes because adding a session can move the whole vector; for the same
    // reason, a pointer returned here is good only until the next session is added.
    if (found != open.end()) return &sessions[found->second];
    if (!create) return nullptr;
    AuditSession session;
    session.instance = row.instance;
    session.run = row.run;
    session.room = row.event.room;
    sessions.push_back(std::move(session));
    open[key] = sessions.size() - 1;
    return &sessions.back();
  };
  const auto close = [&](const AuditRow& row) {
    // Only the lookup entry goes; the session stays in the result, and the room's next event
    // starts another.
    open.erase(std::make_tuple(row.instance, row.run, row.event.room));
  };
  for (const AuditRow& row : rows) {
    const AuditEvent& e = row.event;
    // Handled before the room is looked at, since a stop concerns every room of its run.
    if (e.kind == AuditKind::kStop) {
      // The program stopped: every room of its run ended with it.
      for (auto it = open.begin(); it != open.end();) {
        if (std::get<0>(it->first) != row.instance || std::get<1>(it->first) != row.run) {
          ++it;
          continue;
        }
        if (sessions[it->second].end_us == 0) sessions[it->second].end_us = e.time_us;
        it = open.erase(it);
      }
      continue;
    }
    if (e.room == 0) continue;
    switch (e.kind) {
      case AuditKind::kRoomOpened: {
        // A room still open when it is opened again has no closing among the rows, so it ends at
        // the moment of the new opening.
        if (AuditSession* earlier = session_of(row, false); earlier && earlier->end_us == 0) {
          earlier->end_us = e.time_us;
        }
        close(row);
        AuditSession* session = session_of(row, true);
        session->start_us = e.time_us;
        session->host = Who(e);
        break;
      }
      case AuditKind::kJoin: {
        // If the opening came before the rows read, the join itself creates the session, and its
        // start stays 0.
        AuditSession* session = session_of(row, true);
        if (e.role == "host") {
          if (session->host.empty()) session->host = Who(e);
          break;
        }
        // The entry ends in " ~ )" until the viewer leaves; one who never does keeps the open
        // range.
        session->viewers.push_back(Who(e) + " (" + FormatAuditTime(e.time_us) + " ~ )");
        // The position is stored as two indexes, since both vectors may still grow and move their
        // items.
        seats[std::make_tuple(row.instance, row.run, e.connection)] =
            std::make_pair(static_cast<std::size_t>(session - sessions.data()), session->viewers.size() - 1);
        session->most_viewers = std::max<std::uint64_t>(session->most_viewers, session->viewers.size());
        break;
      }
      case AuditKind::kLeave: {
        // Looked up by connection rather than room, so a leave that follows the room's closing
        // still completes its entry. A leave whose join was not read changes nothing.
        const auto seat = seats.find(std::make_tuple(row.instance, row.run, e.connection));
        if (seat == seats.end() || e.role == "host") break;
        std::string& viewer = sessions[seat->second.first].viewers[seat->second.second];
        // Puts the time before the closing parenthesis, turning "(14:00 ~ )" into "(14:00 ~
        // 14:30)", with full timestamps in place of these.
        viewer.insert(viewer.size() - 1, FormatAuditTime(e.time_us));
        seats.erase(seat);
        break;
      }
      case AuditKind::kFileRequest:
        // Any request creates the session if needed, but only a granted one adds to the files.
        if (AuditSession* session = session_of(row, true); e.detail.starts_with("granted")) ++session->files;
        break;
      case AuditKind::kFileTransfer:
        ++session_of(row, true)->files;
        break;
      case AuditKind::kDisplaced:
      case AuditKind::kRoomClosed: {
        AuditSession* session = session_of(row, true);
        session->end_us = e.time_us;
        if (e.kind == AuditKind::kRoomClosed) {
          session->bytes = e.bytes_out;
          session->most_viewers = std::max(session->most_viewers, e.count);
          // Without an opening, the start is worked out from the closing: closed at second 100
          // after 40 seconds gives a start at second 60.
          if (session->start_us == 0 && e.duration_us > 0) session->start_us = e.time_us - e.duration_us;
          if (session->host.empty()) session->host = Who(e);
        }
        close(row);
        break;
      }
      default:
        break;
    }
  }
  return sessions;
}

namespace {

std::vector<Field> SessionFields(const AuditSession& s) {
  std::string viewers;
  for (const std::string& viewer : s.viewers) viewers += (viewers.empty() ? "" : "; ") + viewer;
  // Needs both ends; with either one unknown it is 0, which prints as blank.
  const std::int64_t duration = s.start_us && s.end_us ? s.end_us - s.start_us : 0;
  return std::vector<Field>{
      {"room", std::to_string(s.room), true},
      {"instance", s.instance, false},
      {"host", s.host, false},
      {"viewers", viewers, false},
      {"start", s.start_us ? FormatAuditTime(s.start_us) : std::string(), false},
      {"end", s.end_us ? FormatAuditTime(s.end_us) : std::string(), false},
      {"duration", Duration(duration), false},
      {"bytes", std::to_string(s.bytes), true},
      {"files", std::to_string(s.files), true},
      {"most_viewers", std::to_string(s.most_viewers), true},
  };
}

}  // namespace

// Takes its cells from the same fields as CSV and JSON, so their order must also match the heading
// in WriteSessions.
std::vector<std::string> SessionCells(const AuditSession& session) {
  std::vector<std::string> cells;
  for (Field& field : SessionFields(session)) cells.push_back(std::move(field.text));
  return cells;
}

void WriteSessions(std::ostream& out, AuditFormat format, const std::vector<AuditSession>& sessions) {
  if (format == AuditFormat::kTable) {
    std::vector<std::vector<std::string>> table{
        {"room", "instance", "host", "viewers", "start", "end", "duration", "bytes", "files", "most"}};
    for (const AuditSession& session : sessions) table.push_back(SessionCells(session));
    WriteTable(out, table);
    return;
  }
  // Local to the call, so each call writes its own CSV header, and only once there is a session to
  // write; a table shows its heading even with none.
  bool header = false;
  for (const AuditSession& session : sessions) {
    WriteFields(out, format, SessionFields(session), header);
  }
}

}  // namespace tarn
