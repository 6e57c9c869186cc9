// The browser console: its HTTP answers (pages, their JSON and live
// streams, the operator's actions) over the listener the metrics endpoint
// uses (ScrapeListener: one epoll thread, bounds per address and in all, a
// deadline on every request, one request a connection). Every asset comes
// from the binary (ConsoleAssets); every answer carries a strict
// Content-Security-Policy; a session is an HttpOnly, SameSite=Strict cookie
// (Secure under TLS) that ends after an idle time; every POST but the
// sign-in carries the session's CSRF token in X-CSRF-Token, and any POST
// whose Origin is not this console's is refused. A viewer may look; only an
// admin may act (end a member, change users, reload the settings).
//
// What the console reads and does in the program comes through ConsoleHooks,
// so that it knows no program, window or store.
//
// A sign-in is verified on a thread of its own (ConsoleSignIns: the relay
// logins' turns, least served network first), its answer given to the
// listener when ready, so that pages and live streams are answered while
// sign-ins wait; one beyond ConsoleSignIns::kMaxWaiting is answered 503.
//
// Thread safety: requests are answered one at a time on the listener's
// thread, which calls the hooks; a sign-in's verification runs on a
// sign-ins' thread, which calls the sign-in and audit hooks, and an import
// or an export on a thread of its own. Construct and destroy on one thread; what
// the hooks use must outlive the site.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console/ConsoleAccounts.h"
#include "console/ConsoleSessions.h"
#include "console/ConsoleSignIns.h"
#include "console/LogTail.h"
#include "metrics/MetricsAddress.h"
#include "metrics/RequestHead.h"
#include "metrics/ScrapeListener.h"
#include "metrics/TlsContext.h"
#include "stats/RelayStats.h"

namespace tarn {

// One relay user as the 사용자 page shows and edits it.
struct ConsoleUser {
  std::string user_id, allow_use, untildate, phone, email, company_name, company_code, company_address;
};

struct ConsoleUserPage {
  std::size_t total = 0;           // users matching the search
  std::vector<ConsoleUser> users;  // the page asked for
};

// What an import of a users' file did: the rows added, and each row left
// alone (1 for the file's first row, by idx) with its ID and why, in Korean.
struct ConsoleImport {
  struct Refused {
    std::size_t row = 0;
    std::string user_id, reason;
  };
  std::size_t added = 0;
  std::vector<Refused> refused;
};

using ConsoleTexts = std::vector<std::pair<std::string, std::string>>;  // label, value

// What 감사 기록 asks of the audit trail: a page of events (newest first) or
// of room sessions.
struct ConsoleAuditAsk {
  // The audit command's filter options with their values ("--room", "7",
  // "--address", "10.0.0.0/8", ...), read as the command reads them.
  std::vector<std::string> filter;
  bool sessions = false;
  std::string after;  // where the page before ended (its `next`); "": the newest
  std::size_t count = 0;
};

// A page of the trail as cells of text, ready to show.
struct ConsoleAuditPage {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::string next;  // where the next (older) page starts; "": none
  std::string note;  // what the page should say besides (a bound reached)
};

// A request the hooks cannot answer as asked (a filter that cannot be
// read): answered 400 with its message.
class ConsoleRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the console reads and does in its program. Every hook is called on
// the listener's thread (the sign-in hooks and `audit` on a sign-ins' thread
// too, so they must be thread safe); one that throws answers its request with the
// error's message (500 for a read, 400 for a change).
struct ConsoleHooks {
  std::string program;  // "Tarn_Server"
  std::string version;  // "1.4.0"
  ConsoleTexts status_fields;                    // fixed lines of 상태 (port, store, limits)
  std::function<ConsoleTexts()> status;          // live lines of 상태 (connections, rooms, rates)
  std::function<std::vector<RoomStatus>()> rooms;  // the rooms in use, copied under the room lock
  std::function<ConsoleTexts()> settings;        // the settings in force, secrets hidden
  std::function<void()> reload;                  // reads the settings file again (its line goes to the log)
  // The sign-in's protections: whether `source` is penalised, and the
  // outcome of one verification made for it.
  std::function<bool(const std::string& source)> sign_in_penalised;
  std::function<void(const std::string& source, const std::string& name, bool ok)> sign_in_result;
  // The relay's users; empty when the program has none (no 사용자 page).
  std::function<ConsoleUserPage(const std::string& search, std::size_t offset, std::size_t count)> find_users;
  std::function<void(const ConsoleUser& user, const std::string& password)> add_user;
  std::function<void(const ConsoleUser& user, const std::string& password)> change_user;  // password "": kept
  std::function<bool(const std::string& user_id)> delete_user;
  // Import and export of users' files (Remote.db, as `users import` and
  // `users export` read and write them): the users of the SQLite file
  // `file` imported in one transaction; the users `search` finds (all for
  // "") written into the new file `file`, how many returned. These two run
  // on a thread of the console's own, one transfer at a time, never on the
  // listener's; what they throw is the request's error. `stop` is asked when
  // the console stops: they end soon, having changed nothing.
  std::function<ConsoleImport(const std::string& file, std::stop_token stop)> import_users;
  std::function<std::size_t(const std::string& search, const std::string& file, std::stop_token stop)> export_users;
  // Records an operator's event in the relay's audit trail: `actor`
  // ("console:NAME") did `detail` from `address` (the caller's). Empty: the
  // console records nothing there. Called on the console's threads (the
  // listener's, a sign-in's, and a transfer's as it ends; thread safe).
  std::function<void(const std::string& actor, const std::string& detail, const std::string& address)> audit;
  // The audit trail read for 감사 기록 (any signed-in account): a page, and
  // every event the filter matches as the audit command's CSV, at most
  // `most_rows` of them (oldest first; `cut` set when there were more).
  // Empty when the program keeps no trail (the page says it is off). Throw
  // ConsoleRequestError for a filter that cannot be read.
  std::function<ConsoleAuditPage(const ConsoleAuditAsk& ask)> audit_page;
  std::function<std::string(const std::vector<std::string>& filter, std::size_t most_rows, bool& cut)> audit_csv;
};

struct ConsoleOptions {
  std::chrono::seconds session_idle{900};
};

class ConsoleSite {
 public:
  // The bounds of the console's listener.
  static constexpr std::size_t kMaxConnectionsPerAddress = 8;  // a browser opens several at once
  static constexpr std::size_t kMaxConnections = 64;
  static constexpr std::chrono::milliseconds kRequestTimeout{5000};
  static constexpr std::chrono::milliseconds kAnswerTimeout{10000};
  static constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024;
  // How often a live page gets news.
  static constexpr std::chrono::milliseconds kStreamEvery{1000};
  // How long the live pages share one copy of the rooms.
  static constexpr std::chrono::milliseconds kSnapshotReuse{500};
  static constexpr std::size_t kUsersPerPage = 50;
  static constexpr std::size_t kAuditPerPage = 100;
  // The most events one CSV export holds (about 25 MB).
  static constexpr std::size_t kAuditExportRows = 100'000;
  // What a sign-in refused for a full queue is told to wait, in seconds.
  static constexpr int kSignInRetrySeconds = 2;
  // An import's upload (an admin's only): its bound, and the time it may take.
  static constexpr std::size_t kMaxImportBytes = 128 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kImportTimeout{300'000};
  // The refused rows an import's answer lists (it counts them all).
  static constexpr std::size_t kMaxRefusedRowsShown = 1000;
  // A file's download: pieces of this size, asked for this often.
  static constexpr std::size_t kDownloadPieceBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kTransferEvery{2};

  // Listens on `address` (over TLS when `tls` is given; it must outlive the
  // site), answering from `accounts`, `log` and `hooks`. Throws
  // std::runtime_error when it cannot listen there.
  ConsoleSite(const MetricsAddress& address, const TlsContext* tls, ConsoleAccounts& accounts, LogTail& log,
              ConsoleHooks hooks, ConsoleOptions options);
  ~ConsoleSite();
  ConsoleSite(const ConsoleSite&) = delete;
  ConsoleSite& operator=(const ConsoleSite&) = delete;

  // The port listened on.
  int Port() const;

  // The answer to one request. On the listener's thread (public for tests).
  HttpReply Answer(const HttpRequest& request);
  // The sign-ins waiting for their verification. Thread safe.
  const ConsoleSignIns& SignIns() const { return sign_ins_; }

 private:
  struct Caller;
  struct Transfer;
  // The refusal of a POST from another site's page; nothing for any other.
  std::optional<std::string> ForeignOrigin(const HttpRequest& request) const;
  // The refusal of an action to an account that is no admin, logged.
  std::string RefuseAction(const HttpRequest& request, const std::string& account);
  // The refusal of a request other than the sign-in: its origin, session and
  // CSRF token; nothing when it may go on, `caller` then filled.
  std::optional<std::string> Refusal(const HttpRequest& request, Caller& caller);
  // What the listener reads of a body: an import's upload is refused on its
  // head unless an admin sends it, and may be long.
  BodyPlan PlanBody(const HttpRequest& request);
  HttpReply AnswerApi(const HttpRequest& request, const Caller& caller);
  // Queues a sign-in's verification (the answer comes when it is made).
  HttpReply SignIn(const HttpRequest& request);
  // The verification in its turn, on a sign-ins' thread.
  ConsoleSignIns::Verdict VerifySignIn(const HttpRequest& request);
  // The answer to a sign-in from a penalised source (logged and audited);
  // nothing when its source is not penalised.
  std::optional<std::string> PenaltyAnswer(const HttpRequest& request, const std::string& name);
  // An import of the body's file and an export of the search's users, each
  // on the transfer's thread; their answers follow once it is done.
  HttpReply ImportUsers(const HttpRequest& request, const Caller& caller);
  HttpReply ExportUsers(const HttpRequest& request, const Caller& caller);
  // Starts `work` on the transfer's thread; nothing when one is running.
  std::shared_ptr<Transfer> StartTransfer(std::function<void(Transfer&, std::stop_token)> work);
  std::string RoomsJson(std::vector<RoomStatus> rooms, std::chrono::steady_clock::time_point now);
  // The rooms' JSON the live pages share: made afresh when `fresh` or when
  // the last was made kSnapshotReuse ago or more, so that however many
  // pages watch, the room table is copied about once a second.
  const std::string& RoomsSnapshot(bool fresh);
  std::string Disconnect(const HttpRequest& request, const Caller& caller);
  std::string UsersJson(const HttpRequest& request);
  std::string ChangeUsers(const HttpRequest& request, const Caller& caller, const std::string& action);
  HttpReply AuditAnswer(const HttpRequest& request);
  // The operator's log line for an action from the console: "ADDRESS 콘솔 NAME: what",
  // and the same as an audit event.
  void LogAction(const HttpRequest& request, const std::string& account, const std::string& what);
  // The audit event alone: actor "console:NAME", detail `what`, the
  // caller's address.
  void Audit(const HttpRequest& request, const std::string& account, const std::string& what);
  // Security headers of every answer, and the session cookie's attributes.
  std::string Headers(bool secure) const;
  std::string Json(int status, const std::string& body, bool secure, const std::string& extra = {}) const;

  ConsoleAccounts& accounts_;
  LogTail& log_;
  const ConsoleHooks hooks_;
  ConsoleSessions sessions_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Bytes written to each member at the last look, for its rate (the
  // listener's thread only).
  struct Seen {
    std::chrono::steady_clock::time_point at;
    std::uint64_t written = 0;
    double rate = 0;
  };
  std::unordered_map<const void*, Seen> seen_;
  // The rooms' last JSON and when it was made (the listener's thread only).
  std::string rooms_json_;
  std::chrono::steady_clock::time_point rooms_made_at_;
  ConsoleSignIns sign_ins_;  // after what its checks use, ended before them
  // The import or export running, or the last (the listener's thread only),
  // and its thread, joined before the next one starts and, asked to stop,
  // at the end.
  std::shared_ptr<Transfer> transfer_;
  std::jthread transfer_thread_;
  std::unique_ptr<ScrapeListener> listener_;  // last: its thread calls the members above
};

// Text made safe inside a JSON string's quotes.
std::string JsonEscape(std::string_view text);
// The value of `name` in an application/x-www-form-urlencoded text (a body
// or a query), decoded; "" when missing.
std::string FormValue(std::string_view form, std::string_view name);

}  // namespace tarn
