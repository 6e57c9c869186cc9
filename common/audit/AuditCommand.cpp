/*
 * Turns the audit command's arguments into a filter and prints the events or room sessions it
 * selects. RunAuditCommand parses every argument before it looks at the location, so a usage error
 * returns 2 with the store unopened; then it opens the store and hands it to RunSessions or
 * RunEvents. UsageError carries a parsing problem out of ReadRequest to RunAuditCommand or
 * ReadAuditFilter, which share that parser. FindSessions can also be called directly with a filter
 * and a store.
 */
#include "audit/AuditCommand.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <thread>

#include "audit/AuditReport.h"
#include "audit/AuditStore.h"
#include "store/PostgresLocation.h"

namespace tarn {
namespace {

// Sessions that began this long before --since are still found.
constexpr std::int64_t kSessionLookbackUs = 24LL * 3600 * 1'000'000;
// Also about the longest that a stop request goes unnoticed between rounds, because the sleep is
// not interrupted.
constexpr auto kFollowEvery = std::chrono::milliseconds(500);

// Whether `who` ("login@address:port (...)") names the login or lies in the
// address range asked for.
bool SessionMatches(const AuditSession& session, const AuditFilter& filter) {
  std::vector<std::string> people{session.host};
  people.insert(people.end(), session.viewers.begin(), session.viewers.end());
  for (const std::string& who : people) {
    const std::size_t at = who.find('@');
    const std::string login = at == std::string::npos ? std::string() : who.substr(0, at);
    std::string address = at == std::string::npos ? who : who.substr(at + 1);
    address = address.substr(0, address.find(' '));
    if (address.starts_with("[")) {
      // IPv6 is full of colons, so the brackets mark its end: in "[::1]:4000" the ']' is at 4, and
      // three characters from index 1 give "::1".
      address = address.substr(1, address.find(']') - 1);
    } else if (const std::size_t colon = address.rfind(':'); colon != std::string::npos) {
      address.resize(colon);
    }
    const bool login_ok = !filter.login_id || login == *filter.login_id;
    const std::string key = AddressKey(address);
    // Keys compare as strings and both ends of the range belong to it, so a CIDR block needs just
    // two comparisons.
    const bool address_ok =
        !filter.address_keys || (key >= filter.address_keys->first && key <= filter.address_keys->second);
    // Both tests must hold for the same person: a login on the host and an address on a viewer do
    // not add up to a match.
    if (login_ok && address_ok) return true;
  }
  return false;
}

// A type of its own, so that bad arguments can be told from store failures, which end with a
// different exit status.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Request {
  bool sessions = false;
  bool follow = false;
  AuditFormat format = AuditFormat::kTable;
  AuditFilter filter;
  std::optional<std::string> address_text;
};

// std::stoll stops quietly at the first character that is no digit, so the count it used is
// compared with the length: "12x" uses 2 of 3 and is refused.
std::int64_t ReadWhole(const std::string& option, const std::string& text, std::int64_t low, std::int64_t high) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    // Reached when there are no digits or the number overflows. A count of 0 then fails the length
    // test below, except for empty text, which has its own test.
    used = 0;
  }
  if (used != text.size() || text.empty() || value < low || value > high) {
    throw UsageError(option + ": '" + text + "' is not a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high));
  }
  return value;
}

// Reads left to right; a repeated option replaces its earlier value, except --kind, which adds to
// the list. The word "sessions" is a mode only as the first argument.
Request ReadRequest(const std::vector<std::string>& args) {
  Request request;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i == 0 && arg == "sessions") {
      request.sessions = true;
      continue;
    }
    if (arg == "--follow") {
      request.follow = true;
      continue;
    }
    std::string option = arg;
    std::string value;
    // Accepts "--room=5" and "--room 5". Only the first '=' splits, so a value may contain more of
    // them. An option that comes last without a value ends in the error below.
    if (const auto equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      option = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else if (arg.starts_with("--") && i + 1 < args.size()) {
      value = args[++i];
    } else {
      throw UsageError("unexpected argument '" + arg + "'");
    }
    AuditFilter& filter = request.filter;
    if (option == "--since" || option == "--until") {
      const auto moment = ParseAuditTime(value);
      if (!moment) throw UsageError(option + ": '" + value + "' is not a time (2027-01-05 14:00, or ISO 8601)");
      (option == "--since" ? filter.since_us : filter.until_us) = *moment;
    } else if (option == "--room") {
      // The range is checked before the cast, so narrowing to 32 bits loses nothing.
      filter.room = static_cast<std::int32_t>(ReadWhole(option, value, 1, 100));
    } else if (option == "--id") {
      filter.login_id = value;
    } else if (option == "--address") {
      filter.address_keys = AddressKeyRange(value);
      if (!filter.address_keys) throw UsageError("--address: '" + value + "' is not an address or CIDR block");
      request.address_text = value;
    } else if (option == "--kind") {
      // With "join,leave" the comma at 4 gives "join", then the missing comma becomes the length,
      // 10, and gives "leave"; start is then 11 and the loop ends. The <= makes a trailing comma
      // yield an empty name, which is looked up too.
      for (std::size_t start = 0; start <= value.size();) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const std::string name = value.substr(start, comma - start);
        const auto kind = AuditKindNamed(name);
        if (!kind) throw UsageError("--kind: '" + name + "' is not a kind of event");
        filter.kinds.push_back(*kind);
        start = comma + 1;
      }
    } else if (option == "--instance") {
      filter.instance = value;
    } else if (option == "--limit") {
      // The lowest value is 1 because 0 stands for no limit inside the filter.
      filter.limit = static_cast<std::size_t>(ReadWhole(option, value, 1, std::int64_t{1} << 40));
    } else if (option == "--format") {
      if (value == "table") {
        request.format = AuditFormat::kTable;
      } else if (value == "csv") {
        request.format = AuditFormat::kCsv;
      } else if (value == "json") {
        request.format = AuditFormat::kJson;
      } else {
        throw UsageError("--format: '" + value + "' is not table, csv or json");
      }
    } else {
      throw UsageError("unknown option '" + option + "'");
    }
  }
  // Checked after the loop, so the options may come in either order. Equal times are refused too.
  if (request.filter.since_us && request.filter.until_us && *request.filter.until_us <= *request.filter.since_us) {
    throw UsageError("--until must come after --since");
  }
  if (request.sessions && (request.follow || !request.filter.kinds.empty())) {
    throw UsageError("sessions takes neither --follow nor --kind");
  }
  return request;
}

void RunSessions(AuditStore& store, const Request& request, std::ostream& out) {
  std::vector<AuditSession> shown = FindSessions(store, request.filter);
  // The limit counts sessions, not events, so it is applied here; FindSessions does not look at
  // it.
  if (request.filter.limit > 0 && shown.size() > request.filter.limit) shown.resize(request.filter.limit);
  WriteSessions(out, request.format, shown);
}

// Takes the request by value because following changes its filter from round to round.
void RunEvents(AuditStore& store, Request request, std::ostream& out, const std::function<bool()>& stop) {
  EventWriter writer(out, request.format);
  for (;;) {
    store.Query(request.filter, [&](const AuditRow& row) {
      writer.Write(row);
      // Keeps the highest id seen, since rows need not arrive in id order; the next round starts
      // after it.
      request.filter.after_id = std::max(request.filter.after_id, row.id);
      return true;
    });
    writer.Flush();
    if (!request.follow || stop()) return;
    // From now on only what comes after the last row shown, in any order
    // of time (several instances write at once).
    request.filter.since_us.reset();
    // The limit holds for the first round only. The room, login, address, kind and --until filters
    // stay in force while following.
    request.filter.limit = 0;
    std::this_thread::sleep_for(kFollowEvery);
    if (stop()) return;
  }
}

}  // namespace

std::string AuditCommandUsage(const std::string& program) {
  return "usage: " + program +
         " audit [sessions] [--config FILE] [--since TIME] [--until TIME] [--room N] [--id LOGIN]\n"
         "         [--address ADDRESS[/BITS]] [--kind KIND[,KIND...]] [--instance NAME]\n"
         "         [--format table|csv|json] [--limit N] [--follow]\n"
         "  TIME: local time (2027-01-05 14:00[:SS]) or ISO 8601 (2027-01-05T05:00:00Z, ...+09:00)\n"
         "  sessions: one row per room session (room, host, viewers with logins and addresses,\n"
         "            start, end, duration, bytes, files)\n"
         "  KIND: connection_opened connection_closed join leave displaced room_opened room_closed\n"
         "        login file_request file_state file_transfer security operator start stop flood_summary\n";
}

int RunAuditCommand(const std::string& program, const std::vector<std::string>& args, const std::string& location,
                    std::ostream& out, std::ostream& err, const std::function<bool()>& stop) {
  Request request;
  try {
    request = ReadRequest(args);
  } catch (const UsageError& error) {
    err << "error: " << error.what() << '\n' << AuditCommandUsage(program);
    return 2;
  }
  if (location.empty()) {
    err << "error: the audit trail is off (AUDIT_DATABASE is empty)\n";
    return 1;
  }
  // A PostgreSQL location is not a file path, so only other locations are looked for on disk.
  if (!IsPostgresLocation(location) && !std::filesystem::exists(location)) {
    // Reading makes no file: a wrong path is said, not answered with nothing.
    err << "error: no audit trail at " << location << " (nothing recorded there yet)\n";
    return 1;
  }
  try {
    const std::unique_ptr<AuditStore> store = OpenAuditStore(location);
    if (request.sessions) {
      RunSessions(*store, request, out);
    } else {
      RunEvents(*store, request, out, stop);
    }
  } catch (const std::exception& error) {
    // Also catches a failure halfway through a query; rows already written to the output stay
    // there.
    err << "error: " << error.what() << '\n';
    return 1;
  }
  return 0;
}

std::vector<AuditSession> FindSessions(AuditStore& store, const AuditFilter& asked, std::size_t most_events,
                                       bool* reached) {
  // Built afresh instead of copied: filtering events by login or address here would drop the other
  // members' events and leave sessions incomplete. Those two are matched against whole sessions
  // below.
  AuditFilter filter;
  filter.kinds = SessionKinds();
  filter.room = asked.room;
  filter.instance = asked.instance;
  filter.until_us = asked.until_us;
  // With --since at 14:00, a session opened at 10:00 and closed at 15:00 keeps its opening event;
  // one that ended at 13:00 is read as well but dropped below.
  if (asked.since_us) filter.since_us = *asked.since_us - kSessionLookbackUs;
  filter.limit = most_events;
  filter.newest_first = most_events > 0;  // the newest of them, then in their order
  std::vector<AuditRow> rows;
  store.Query(filter, [&rows](const AuditRow& row) {
    rows.push_back(row);
    return true;
  });
  if (reached) *reached = most_events > 0 && rows.size() >= most_events;
  if (filter.newest_first) std::reverse(rows.begin(), rows.end());
  std::vector<AuditSession> shown;
  // A session whose end is 0 has no end to compare, so the time test lets it through instead of
  // taking it for one that ended long ago.
  for (AuditSession& session : BuildSessions(rows)) {
    // Only sessions that reach into the window asked for.
    if (asked.since_us && session.end_us != 0 && session.end_us < *asked.since_us) continue;
    if ((asked.login_id || asked.address_keys) && !SessionMatches(session, asked)) continue;
    shown.push_back(std::move(session));
  }
  return shown;
}

// Format, --follow and a leading "sessions" are checked like the rest but not passed on. The
// problem text is written only on failure.
std::optional<AuditFilter> ReadAuditFilter(const std::vector<std::string>& args, std::string& problem) {
  try {
    return ReadRequest(args).filter;
  } catch (const UsageError& error) {
    problem = error.what();
    return std::nullopt;
  }
}

}  // namespace tarn
