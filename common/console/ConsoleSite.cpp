/*
 * Answers the console's HTTP requests: pages from built-in assets, and a JSON API behind a session
 * cookie. Answer serves assets and sign-ins first, then sends the rest through Refusal, which
 * finds the session and checks the CSRF token, and on to AnswerApi, which picks the handler by
 * method and path. Sign-ins finish later on the sign-ins' threads, and imports and exports on one
 * transfer thread, whose results a reply's callback collects. Handlers throw to report an error,
 * which Answer turns into JSON. What the program itself does comes in through hooks_, and several
 * features are absent when their hook is not set.
 */
#include "console/ConsoleSite.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/Mutex.h"
#include "base/Utf8.h"
#include "console/ConsoleAssets.h"
#include "metrics/HttpAnswer.h"
#include "net/Connection.h"
#include "net/Peer.h"

namespace tarn {
namespace {

constexpr std::string_view kCookie = "tarn_console";
// What a page may load: only what this console serves, no inline script or style.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
// A member whose oldest queued frame has waited this long is marked stalled.
constexpr std::chrono::seconds kStalledAfter{2};
// The shortest span a member's rate is measured over; snapshots taken closer together repeat the
// last rate.
constexpr std::chrono::milliseconds kRateSpan{1000};
constexpr std::string_view kTransferBusy =
    "{\"error\":\"다른 가져오기나 내보내기가 진행 중입니다. 끝난 뒤에 다시 하세요.\"}";

// Gives -1 for a character that is no hex digit, which UrlDecode uses to tell a real escape from a
// stray percent sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a form or query value: "a+b%21" becomes "a b!". A percent sign without two hex digits
// after it is kept as it stands, so "5%" and "%4G" come out unchanged and malformed input is never
// an error.
std::string UrlDecode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The session token of the request's cookie; "" when none.
std::string CookieToken(const RequestHead& head) {
  std::string_view cookies = head.Header("cookie");
  while (!cookies.empty()) {
    const std::size_t end = cookies.find(';');
    std::string_view pair = cookies.substr(0, end);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The equals sign must follow the name directly, so "tarn_console2=x" is not taken for this
    // cookie. The size is tested first, as the index after the name must lie within the pair. The
    // first match wins.
    if (pair.size() > kCookie.size() && pair.substr(0, kCookie.size()) == kCookie && pair[kCookie.size()] == '=') {
      return std::string(pair.substr(kCookie.size() + 1));
    }
    if (end == std::string_view::npos) break;
    // Drops the semicolon too; the space a browser puts after it is stripped at the head of the
    // next round.
    cookies.remove_prefix(end + 1);
  }
  return {};
}

std::string Quoted(std::string_view text) { return '"' + JsonEscape(text) + '"'; }

// Writes an array of [label, value] pairs instead of an object, so the order of the texts is kept
// and a label may come twice. No texts give "[]".
std::string TextsJson(const ConsoleTexts& texts) {
  std::string json = "[";
  for (const auto& [label, value] : texts) {
    if (json.size() > 1) json += ',';
    json += "[" + Quoted(label) + "," + Quoted(value) + "]";
  }
  return json + "]";
}

// Each field goes out as a JSON string, the permission and the end date included, just as the hook
// gave it.
std::string UserJson(const ConsoleUser& user) {
  return "{\"user_id\":" + Quoted(user.user_id) + ",\"allow_use\":" + Quoted(user.allow_use) +
         ",\"untildate\":" + Quoted(user.untildate) + ",\"phone\":" + Quoted(user.phone) +
         ",\"email\":" + Quoted(user.email) + ",\"company_name\":" + Quoted(user.company_name) +
         ",\"company_code\":" + Quoted(user.company_code) + ",\"company_address\":" + Quoted(user.company_address) +
         "}";
}

// Reads a decimal number from a request without throwing. Empty text, a sign, any other character
// or more than nine digits gives the fallback; nine digits at most always fit, so std::stoul
// cannot overflow. A larger value than `most` is cut to it: with most 100, "250" gives 100.
std::size_t NumberOr(const std::string& text, std::size_t fallback, std::size_t most) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
  return std::min<std::size_t>(std::stoul(text), most);
}

// Whether a POST comes from this console's own pages (or says nothing of
// where it comes from, as a page of its own origin may not).
bool FromOwnPages(const RequestHead& head, bool secure) {
  const std::string_view origin = head.Header("origin");
  const std::string own = std::string(secure ? "https://" : "http://") + std::string(head.Header("host"));
  return origin.empty() || origin == own;
}

// Whole days, then the rest as a clock: 90061 seconds give one day and 01:01:01.
std::string Duration(std::chrono::seconds seconds) {
  const long long s = seconds.count();
  char text[64];
  std::snprintf(text, sizeof text, "%lld일 %02lld:%02lld:%02lld", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
  return text;
}

}  // namespace

std::string JsonEscape(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    // Where char is signed, the bytes of a UTF-8 character are negative and would pass for control
    // characters below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '<':
        escaped += "\\u003c";  // never an HTML tag, wherever the text lands
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", byte);
          escaped += code;
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

// Finds a field in a query or a URL-encoded body, decoding names as well as values: for "b" in
// "a=1&b=x%20y" it gives "x y". The first field of that name wins. A missing field, an empty one
// and one without an equals sign all give "", so callers cannot tell them apart.
std::string FormValue(std::string_view form, std::string_view name) {
  while (!form.empty()) {
    const std::size_t end = form.find('&');
    const std::string_view pair = form.substr(0, end);
    const std::size_t equals = pair.find('=');
    if (UrlDecode(pair.substr(0, equals)) == name) {
      return equals == std::string_view::npos ? std::string() : UrlDecode(pair.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    form.remove_prefix(end + 1);
  }
  return {};
}

// Who asks: the session, when the cookie names an open one.
struct ConsoleSite::Caller {
  std::string token;
  std::optional<ConsoleSession> session;
  // False without a session, so it can be asked before or after the session is known to exist.
  bool admin() const { return session && session->role == ConsoleRole::kAdmin; }
};

// One import or export: a temporary folder of its own (removed with the
// transfer), what its thread made of it, and whether that thread is done.
struct ConsoleSite::Transfer {
  // Owned by the Transfer object, which is shared by the working thread, the site and the reply's
  // callback; the folder stays until the last of them lets go. An export being sent therefore
  // keeps its file even after the thread is done.
  std::string folder;
  Mutex mutex;
  bool done GUARDED_BY(mutex) = false;
  std::string error GUARDED_BY(mutex);  // what the work threw; "" when it worked
  ConsoleImport imported GUARDED_BY(mutex);

  Transfer() {
    std::string name = (std::filesystem::temp_directory_path() / "tarn-console-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself with a name not yet in use, so the buffer must
    // be writable and the path is taken only afterwards.
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("임시 폴더를 만들 수 없습니다.");
    folder = name;
  }
  ~Transfer() {
    // The error goes into a variable because a destructor must not throw; a folder that cannot be
    // removed is left behind.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Once this is true the thread writes neither `error` nor `imported` again, as `done` is the
  // last thing it sets.
  bool Done() {
    MutexLock lock(mutex);
    return done;
  }
};

ConsoleSite::ConsoleSite(const MetricsAddress& address, const TlsContext* tls, ConsoleAccounts& accounts,
                         LogTail& log, ConsoleHooks hooks, ConsoleOptions options)
    : accounts_(accounts), log_(log), hooks_(std::move(hooks)), sessions_(options.session_idle) {
  const ScrapeLimits limits{.max_connections = kMaxConnections,
                            .max_connections_per_address = kMaxConnectionsPerAddress,
                            .head_timeout = kRequestTimeout,
                            .answer_timeout = kAnswerTimeout,
                            .max_head_bytes = kMaxRequestHeadBytes,
                            .max_body_bytes = kMaxBodyBytes};
  // Made in the body, when the members declared in the class are already built, because both
  // callbacks use this object. The first answers a complete request; the second decides, from the
  // head, how large a body is accepted.
  listener_ = std::make_unique<ScrapeListener>(
      address, limits, [this](const HttpRequest& request) { return Answer(request); }, tls,
      [this](const HttpRequest& request) { return PlanBody(request); });
}

ConsoleSite::~ConsoleSite() {
  if (transfer_thread_.joinable()) {  // before what its work uses goes
    // The work captures this object and logs through it, so it must have ended before the members
    // go. The stop request is passed on to the import or export hook, and the join lasts until
    // that returns.
    transfer_thread_.request_stop();
    transfer_thread_.join();
  }
}

int ConsoleSite::Port() const { return listener_->Port(); }

// The headers sent with every answer built in this class. Each line ends in CRLF, so callers can
// append their own header lines directly.
std::string ConsoleSite::Headers(bool secure) const {
  std::string headers = "Content-Security-Policy: " + std::string(kPolicy) +
                        "\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
                        "Referrer-Policy: no-referrer\r\nCache-Control: no-store\r\n";
  // Sent only over TLS, where browsers heed it; the age is 365 days in seconds.
  if (secure) headers += "Strict-Transport-Security: max-age=31536000\r\n";
  return headers;
}

std::string ConsoleSite::Json(int status, const std::string& body, bool secure, const std::string& extra) const {
  return HttpAnswer(status, "application/json; charset=utf-8", body, Headers(secure) + extra);
}

HttpReply ConsoleSite::Answer(const HttpRequest& request) {
  const RequestHead& head = request.head;
  const bool secure = request.secure;
  if (head.method == "GET") {
    const std::string path = head.path == "/" ? "/index.html" : head.path;
    // Assets are served before any session is looked for, since the sign-in page itself must load
    // for someone not signed in.
    if (const std::optional<ConsoleAsset> asset = FindConsoleAsset(path)) {
      return HttpAnswer(200, asset->content_type, asset->body, Headers(secure));
    }
  } else if (head.method != "POST") {
    return HttpTextAnswer(405, "Only GET and POST are answered here.", Headers(secure) + "Allow: GET, POST\r\n");
  }
  if (!head.path.starts_with("/api/")) return HttpTextAnswer(404, "Not found.", Headers(secure));
  if (head.method == "POST" && head.path == "/api/signin") {
    // A sign-in has no session yet and so no CSRF token to check; the origin test is the check
    // made on its source.
    if (std::optional<std::string> refusal = ForeignOrigin(request)) return *refusal;
    return SignIn(request);
  }
  Caller caller;
  if (std::optional<std::string> refusal = Refusal(request, caller)) return *refusal;
  try {
    // AnswerApi relies on caller.session being set, which holds here because Refusal answers any
    // request without one.
    return AnswerApi(request, caller);
  } catch (const std::exception& error) {
    // What handlers throw for a POST mostly concerns the fields sent, hence 400; a failing GET is
    // answered as the server's error. The message is shown to the user as it is.
    return Json(head.method == "POST" ? 400 : 500, "{\"error\":" + Quoted(error.what()) + "}", secure);
  }
}

// Only a POST can be refused here, as only POSTs change anything. An empty optional means the
// request may go on.
std::optional<std::string> ConsoleSite::ForeignOrigin(const HttpRequest& request) const {
  if (request.head.method != "POST" || FromOwnPages(request.head, request.secure)) return std::nullopt;
  return Json(403, "{\"error\":\"다른 사이트에서 온 요청은 받지 않습니다.\"}", request.secure);
}

// Keeps a trace of the attempt under the account that made it, then answers 403. Used for POST
// actions; the admin-only GETs answer 403 without a record.
std::string ConsoleSite::RefuseAction(const HttpRequest& request, const std::string& account) {
  LogAction(request, account, "거절(권한 없음) " + request.head.path);
  return Json(403, "{\"error\":\"관리자만 할 수 있습니다.\"}", request.secure);
}

// The gate for every API call but the sign-in, used by Answer and again by PlanBody. It fills
// `caller` on the way, and an empty result promises that caller.session is set. The order matters:
// the CSRF token is compared against the session, so that must be found first.
std::optional<std::string> ConsoleSite::Refusal(const HttpRequest& request, Caller& caller) {
  const RequestHead& head = request.head;
  const bool secure = request.secure;
  if (std::optional<std::string> refusal = ForeignOrigin(request)) return refusal;
  caller = Caller{.token = CookieToken(head), .session = std::nullopt};
  // The room stream is opened without touching the session. A page left open on it, reconnecting
  // by itself, thus does not keep an idle session alive.
  if (!caller.token.empty()) caller.session = sessions_.Find(caller.token, head.path != "/api/rooms/stream");
  if (!caller.session) return Json(401, "{\"error\":\"로그인이 필요합니다.\"}", secure);
  // A browser adds the cookie by itself, but only a page that was given the token by the sign-in
  // or /api/me can send this header.
  if (head.method == "POST" && !sessions_.CsrfMatches(caller.token, std::string(head.Header("x-csrf-token")))) {
    return Json(403, "{\"error\":\"요청 확인 토큰이 없거나 맞지 않습니다.\"}", secure);
  }
  return std::nullopt;
}

// Allows the large body and long timeout only for a user import by an admin, with no other
// transfer running. Any other request gets the default plan. StartTransfer tests for a running
// transfer again, because one may begin while this file is being received.
BodyPlan ConsoleSite::PlanBody(const HttpRequest& request) {
  const RequestHead& head = request.head;
  if (head.method != "POST" || head.path != "/api/users/import" || !hooks_.import_users) return {};
  // Refused here, before a byte of the file is read, as Answer would refuse it.
  Caller caller;
  if (std::optional<std::string> refusal = Refusal(request, caller)) return {.refusal = std::move(refusal)};
  if (!caller.admin()) return {.refusal = RefuseAction(request, caller.session->account)};
  if (transfer_ && !transfer_->Done()) {
    return {.refusal = Json(429, std::string(kTransferBusy), request.secure)};
  }
  return {.max_bytes = kMaxImportBytes, .within = kImportTimeout};
}

// Queues a sign-in and returns at once with a reply whose answer comes later. The penalty is
// looked up first, so a blocked source takes no place in the queue. An empty name or password is
// not refused here but goes through verification like any other.
HttpReply ConsoleSite::SignIn(const HttpRequest& request) {
  const std::string name = FormValue(request.body, "name");
  if (std::optional<std::string> refused = PenaltyAnswer(request, name)) return std::move(*refused);
  // The same words whether the queue is full or the turn did not come in time.
  const auto busy = [this, secure = request.secure] {
    return Json(503, "{\"error\":\"로그인 확인이 밀려 있습니다. 잠시 후 다시 하세요.\"}", secure,
                "Retry-After: " + std::to_string(kSignInRetrySeconds) + "\r\n");
  };
  auto answer = std::make_shared<PendingAnswer>();
  // The request is copied into the check, which runs on another thread after this call has
  // returned. `busy` is copied too, so it can still be called here when Submit gives false.
  if (!sign_ins_.Submit(
          request.source, name, [this, request] { return VerifySignIn(request); }, busy, answer)) {
    return busy();
  }
  return HttpReply(busy(), answer);
}

// Gives the 429 answer when the hook says this source is blocked, and nothing otherwise or without
// a hook. Each refusal is logged and audited under the name that was tried, which may not be an
// account at all.
std::optional<std::string> ConsoleSite::PenaltyAnswer(const HttpRequest& request, const std::string& name) {
  if (!hooks_.sign_in_penalised || !hooks_.sign_in_penalised(request.source)) return std::nullopt;
  log_.AddLogLine(request.source + " 콘솔 로그인 거절(시도 너무 많음): " + PrintableText(name));
  Audit(request, name, "로그인 거절(시도 너무 많음)");
  return Json(429, "{\"error\":\"로그인 실패가 많아 잠시 막혔습니다. 잠시 후 다시 하세요.\"}", request.secure);
}

// Runs on a sign-ins' thread when the turn comes, while other requests are being answered, so the
// accounts, sessions, log and hooks used here must bear calls from several threads. Only the last
// return sets signed_in; every other path counts as not signed in.
ConsoleSignIns::Verdict ConsoleSite::VerifySignIn(const HttpRequest& request) {
  const bool secure = request.secure;
  const std::string name = FormValue(request.body, "name");
  const std::string password = FormValue(request.body, "password");
  // A failure of this source's sign-in before this one may have started a penalty.
  if (std::optional<std::string> refused = PenaltyAnswer(request, name)) return {.answer = std::move(*refused)};
  std::optional<ConsoleAccount> account;
  try {
    account = accounts_.Verify(name, password);
  } catch (const std::exception& error) {
    // The result hook is not called on this path, so a store that cannot be read does not count as
    // a failed sign-in against the source.
    log_.AddLogLine(request.source + " 콘솔 로그인 오류: " + error.what());
    return {.answer = Json(500, "{\"error\":\"계정 저장소를 읽을 수 없습니다.\"}", secure)};
  }
  // Told of successes as well as failures, and before the answer is built, so the next check from
  // this source already sees the outcome.
  if (hooks_.sign_in_result) hooks_.sign_in_result(request.source, name, account.has_value());
  if (!account) {
    log_.AddLogLine(request.source + " 콘솔 로그인 실패: " + PrintableText(name));
    Audit(request, name, "로그인 실패");
    // The same words for an unknown name and a wrong password, so the answer does not tell which
    // names exist.
    return {.answer = Json(401, "{\"error\":\"이름 또는 비밀번호가 맞지 않습니다.\"}", secure)};
  }
  const std::string token = sessions_.Open(*account);
  // Looked up again because Open returns only the token, while the page also needs the session's
  // CSRF value.
  const std::optional<ConsoleSession> session = sessions_.Find(token);
  log_.AddLogLine(request.source + " 콘솔 로그인: " + account->name + " (" + std::string(RoleName(account->role)) +
                  ")");
  Audit(request, account->name, "로그인 (" + std::string(RoleName(account->role)) + ")");
  // HttpOnly keeps the token from page scripts, which is why the CSRF value travels in the body
  // instead. Secure is added only under TLS, as browsers do not return such a cookie over plain
  // HTTP.
  const std::string cookie = "Set-Cookie: " + std::string(kCookie) + "=" + token +
                             "; Path=/; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "") + "\r\n";
  return {.answer = Json(200,
                         "{\"name\":" + Quoted(account->name) + ",\"role\":" + Quoted(RoleName(account->role)) +
                             ",\"csrf\":" + Quoted(session ? session->csrf : "") + "}",
                         secure, cookie),
          .signed_in = true};
}

// Picks the handler for a request that passed Refusal. Paths are matched exactly and together with
// the method, and a feature whose hook is missing falls through to the 404 at the end, just like
// an unknown path.
HttpReply ConsoleSite::AnswerApi(const HttpRequest& request, const Caller& caller) {
  const RequestHead& head = request.head;
  const bool secure = request.secure;
  const std::string& path = head.path;
  const bool post = head.method == "POST";
  const ConsoleSession& session = *caller.session;
  // Covers each POST below except signing out, so those branches need no role check of their own.
  // A new GET that only admins may use must test for it itself, as the user list and export do.
  if (post && path != "/api/signout" && !caller.admin()) return RefuseAction(request, session.account);
  if (!post && path == "/api/me") {
    return Json(200,
                "{\"name\":" + Quoted(session.account) + ",\"role\":" + Quoted(RoleName(session.role)) +
                    ",\"csrf\":" + Quoted(session.csrf) + ",\"program\":" + Quoted(hooks_.program) +
                    ",\"users\":" + (hooks_.find_users ? "true" : "false") +
                    ",\"audit\":" + (hooks_.audit_page ? "true" : "false") + "}",
                secure);
  }
  if (post && path == "/api/signout") {
    sessions_.Close(caller.token);
    return Json(200, "{}", secure,
                "Set-Cookie: " + std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                    (secure ? "; Secure" : "") + "\r\n");
  }
  if (!post && path == "/api/status") {
    ConsoleTexts texts = {{"프로그램", hooks_.program}, {"버전", hooks_.version}};
    // Fixed fields come before live ones, and the uptime is last; TextsJson keeps this order.
    texts.insert(texts.end(), hooks_.status_fields.begin(), hooks_.status_fields.end());
    if (hooks_.status) {
      const ConsoleTexts live = hooks_.status();
      texts.insert(texts.end(), live.begin(), live.end());
    }
    texts.emplace_back("가동 시간", Duration(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now() - started_)));
    return Json(200, TextsJson(texts), secure);
  }
  if (!post && path == "/api/rooms") {
    return Json(200, RoomsSnapshot(/*fresh=*/true), secure);
  }
  if (!post && path == "/api/rooms/stream") {
    // Copied because `caller` is gone when the callback runs for the later events.
    const std::string token = caller.token;
    auto more = [this, token]() -> std::optional<std::string> {
      if (!sessions_.Find(token, /*touch=*/false)) return std::nullopt;  // signed out or idle: the stream ends
      // An event ends at an empty line, so the JSON must stay on one line; JsonEscape sees to that
      // for the texts in it.
      return "data: " + RoomsSnapshot(/*fresh=*/false) + "\n\n";
    };
    const std::string first = *more();
    // The head is written by hand, without a Content-Length, since the stream has no known end.
    // The first snapshot goes out with it, and `more` is asked for the later ones at kStreamEvery.
    return HttpReply("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nConnection: close\r\n" +
                         Headers(secure) + "\r\n" + first,
                     more, kStreamEvery);
  }
  if (post && path == "/api/rooms/disconnect") return Json(200, Disconnect(request, caller), secure);
  if (!post && (path == "/api/log" || path == "/api/log/download")) {
    // A page that has lines up to 120 asks with after=120 to get the later ones. A missing or
    // malformed number counts as 0. The download takes the same field.
    const std::uint64_t after = NumberOr(FormValue(head.query, "after"), 0, 1'000'000'000);
    const std::vector<NumberedLine> lines = log_.Since(after);
    if (path == "/api/log/download") {
      std::string text;
      for (const NumberedLine& line : lines) text += line.text + '\n';
      return HttpAnswer(200, "text/plain; charset=utf-8", text,
                        Headers(secure) + "Content-Disposition: attachment; filename=\"tarn-log.txt\"\r\n");
    }
    std::string json = "[";
    for (const NumberedLine& line : lines) {
      if (json.size() > 1) json += ',';
      json += "{\"n\":" + std::to_string(line.number) + ",\"t\":" + Quoted(line.text) + "}";
    }
    return Json(200, json + "]", secure);
  }
  if (!post && (path == "/api/audit" || path == "/api/audit/export")) {
    if (!hooks_.audit_page || !hooks_.audit_csv) {
      return Json(404, "{\"error\":\"감사 기록이 꺼져 있습니다.\"}", secure);
    }
    return AuditAnswer(request);
  }
  if (!post && path == "/api/settings" && hooks_.settings) return Json(200, TextsJson(hooks_.settings()), secure);
  if (post && path == "/api/settings/reload" && hooks_.reload) {
    // Logged only after the reload, so one that throws leaves no record of having been done.
    hooks_.reload();
    LogAction(request, session.account, "설정 다시 읽기");
    return Json(200, "{}", secure);
  }
  if (hooks_.find_users) {
    if (!post && path == "/api/users") {
      if (!caller.admin()) return Json(403, "{\"error\":\"관리자만 볼 수 있습니다.\"}", secure);
      return Json(200, UsersJson(request), secure);
    }
    if (!post && path == "/api/users/export" && hooks_.export_users) {
      if (!caller.admin()) return Json(403, "{\"error\":\"관리자만 볼 수 있습니다.\"}", secure);
      return ExportUsers(request, caller);
    }
    if (post && path == "/api/users/import" && hooks_.import_users) return ImportUsers(request, caller);
    for (const char* action : {"add", "change", "delete"}) {
      // Only these three paths reach ChangeUsers, which is why it may take anything but "add" and
      // "change" as "delete".
      if (post && path == std::string("/api/users/") + action) {
        return Json(200, ChangeUsers(request, caller, action), secure);
      }
    }
  }
  return Json(404, "{\"error\":\"없는 주소입니다.\"}", secure);
}

// Builds the rooms' JSON, or hands out the last one if it is younger than kSnapshotReuse, so that
// many open streams share one pass over the rooms. The reference is to a member that the next
// rebuild overwrites, so callers copy it into their answer at once.
const std::string& ConsoleSite::RoomsSnapshot(bool fresh) {
  const auto now = std::chrono::steady_clock::now();
  if (fresh || now - rooms_made_at_ >= kSnapshotReuse) {
    rooms_json_ = RoomsJson(hooks_.rooms(), now);
    rooms_made_at_ = now;
  }
  return rooms_json_;
}

// Lists the rooms by number, with each member's send rate and queue. Rates come from comparing the
// bytes written with what seen_ kept from an earlier call, so a member's first snapshot shows 0. A
// member whose Peer is already gone is still listed, with zeros and not stalled.
std::string ConsoleSite::RoomsJson(std::vector<RoomStatus> rooms, std::chrono::steady_clock::time_point now) {
  std::sort(rooms.begin(), rooms.end(), [](const RoomStatus& a, const RoomStatus& b) { return a.room < b.room; });
  std::unordered_map<const void*, Seen> seen;
  std::string json = "[";
  for (const RoomStatus& room : rooms) {
    if (json.size() > 1) json += ',';
    const auto opened = std::chrono::duration_cast<std::chrono::seconds>(room.since.time_since_epoch()).count();
    json += "{\"room\":" + std::to_string(room.room) + ",\"relayed\":" + std::to_string(room.bytes_relayed) +
            ",\"since\":" + std::to_string(opened) + ",\"members\":[";
    bool first = true;
    for (const MemberStatus& member : room.members) {
      double rate = 0;
      std::uint64_t queued = 0;
      bool stalled = false;
      if (const std::shared_ptr<Peer> peer = member.peer.lock()) {
        const Connection& connection = peer->connection();
        const std::uint64_t written = connection.bytes_written();
        Seen now_seen{.at = now, .written = written};
        if (const auto found = seen_.find(peer.get()); found != seen_.end()) {
          // The old measurement is carried over unless it is old enough, so frequent snapshots do
          // not shorten the span. With 1000 bytes at 0 s and 5000 at 2 s the rate becomes 2000
          // bytes a second; a snapshot at 0.5 s in between keeps the start at 0 s and changes
          // nothing.
          now_seen = found->second;
          if (now - found->second.at >= kRateSpan) {
            const double seconds = std::chrono::duration<double>(now - found->second.at).count();
            now_seen = {.at = now, .written = written,
                        .rate = static_cast<double>(written - found->second.written) / seconds};
          }
        }
        // Only members met in this pass enter the new map, which then replaces the old one, so it
        // cannot grow with members that left.
        seen[peer.get()] = now_seen;
        rate = now_seen.rate;
        const SendQueueState state = connection.SendQueueNow();
        queued = state.bytes;
        stalled = state.oldest_age >= kStalledAfter;
      }
      if (!first) json += ',';
      first = false;
      json += "{\"role\":" + Quoted(member.host ? "호스트" : "뷰어") + ",\"address\":" + Quoted(member.address) +
              ",\"port\":" + std::to_string(member.port) + ",\"login\":" + Quoted(PrintableText(member.login_id)) +
              ",\"rate\":" + std::to_string(static_cast<long long>(rate)) +
              ",\"queued\":" + std::to_string(queued) + ",\"stalled\":" + (stalled ? "true" : "false") + "}";
    }
    json += "]}";
  }
  seen_ = std::move(seen);  // members gone are forgotten
  return json + "]";
}

// Ends one member's connection, found by room, address and port. Numbers are turned into text and
// compared with the fields as sent, so malformed input matches nothing and needs no parsing. No
// match, or a member already gone or shut down, ends in the exception below, which Answer sends as
// a 400.
std::string ConsoleSite::Disconnect(const HttpRequest& request, const Caller& caller) {
  const std::string room = FormValue(request.body, "room");
  const std::string address = FormValue(request.body, "address");
  const std::string port = FormValue(request.body, "port");
  for (const RoomStatus& status : hooks_.rooms()) {
    if (std::to_string(status.room) != room) continue;
    for (const MemberStatus& member : status.members) {
      if (member.address != address || std::to_string(member.port) != port) continue;
      const std::shared_ptr<Peer> peer = member.peer.lock();
      if (!peer || peer->connection().IsShutDown()) break;
      // Recorded before the shutdown, so the log shows the order ahead of whatever the ending
      // connection causes.
      LogAction(request, caller.session->account, "연결 끊기 방 " + room + " " + address + ":" + port);
      peer->connection().Shutdown();  // its own thread ends it as any other ending
      return "{}";
    }
  }
  throw std::runtime_error("그 구성원은 이미 방에 없습니다.");
}

// One page of the users matching the search, with the total, so the page can work out how many
// more there are. An offset that is missing or no number starts at the first user.
std::string ConsoleSite::UsersJson(const HttpRequest& request) {
  const std::string search = FormValue(request.head.query, "q");
  const std::size_t offset = NumberOr(FormValue(request.head.query, "offset"), 0, 1'000'000'000);
  const ConsoleUserPage page = hooks_.find_users(search, offset, kUsersPerPage);
  std::string json = "{\"total\":" + std::to_string(page.total) + ",\"offset\":" + std::to_string(offset) +
                     ",\"per_page\":" + std::to_string(kUsersPerPage) + ",\"users\":[";
  for (std::size_t i = 0; i < page.users.size(); ++i) json += (i > 0 ? "," : "") + UserJson(page.users[i]);
  return json + "]}";
}

// Adds, changes or deletes a user from the form's fields. The hooks throw or return false when it
// cannot be done, and each action is logged after its hook, so only changes that were made are
// recorded. The password itself is never logged.
std::string ConsoleSite::ChangeUsers(const HttpRequest& request, const Caller& caller, const std::string& action) {
  const std::string& body = request.body;
  ConsoleUser user{.user_id = FormValue(body, "user_id"),
                   .allow_use = FormValue(body, "allow_use"),
                   .untildate = FormValue(body, "untildate"),
                   .phone = FormValue(body, "phone"),
                   .email = FormValue(body, "email"),
                   .company_name = FormValue(body, "company_name"),
                   .company_code = FormValue(body, "company_code"),
                   .company_address = FormValue(body, "company_address")};
  if (user.user_id.empty()) throw std::runtime_error("사용자 ID를 넣으세요.");
  const std::string password = FormValue(body, "password");
  if (action == "add") {
    // Required only here: a change passes an empty password on to its hook as it is.
    if (password.empty()) throw std::runtime_error("비밀번호를 넣으세요.");
    hooks_.add_user(user, password);
    LogAction(request, caller.session->account, "사용자 추가 " + PrintableText(user.user_id));
  } else if (action == "change") {
    hooks_.change_user(user, password);
    LogAction(request, caller.session->account, "사용자 변경 " + PrintableText(user.user_id));
  } else {
    if (!hooks_.delete_user(user.user_id)) throw std::runtime_error("그런 사용자가 없습니다.");
    LogAction(request, caller.session->account, "사용자 삭제 " + PrintableText(user.user_id));
  }
  return "{}";
}

// Starts `work` on the transfer thread, or returns null while an earlier one still runs. What the
// work throws ends up in the transfer's error instead of leaving the thread. The caller keeps the
// returned Transfer and asks Done before it reads any result.
std::shared_ptr<ConsoleSite::Transfer> ConsoleSite::StartTransfer(
    std::function<void(Transfer&, std::stop_token)> work) {
  if (transfer_ && !transfer_->Done()) return nullptr;
  if (transfer_thread_.joinable()) transfer_thread_.join();  // done: at once
  auto transfer = std::make_shared<Transfer>();
  transfer_thread_ = std::jthread([transfer, work = std::move(work)](std::stop_token stop) {
    std::string error;
    try {
      work(*transfer, stop);
    } catch (const std::exception& failure) {
      error = failure.what();
      // An empty error means success to whoever reads the transfer, so a failure without a message
      // is given one.
      if (error.empty()) error = "알 수 없는 오류";
    }
    // Error and done change under one lock, so whoever sees `done` also sees the result that
    // belongs to it.
    MutexLock lock(transfer->mutex);
    transfer->error = std::move(error);
    transfer->done = true;
  });
  transfer_ = transfer;
  return transfer;
}

// Starts the import of an uploaded user file and returns a reply that is filled in when the thread
// is done. The upload is written to the transfer's folder because the hook reads a file by its
// path. An import that fails is logged too, then thrown again so that StartTransfer's wrapper
// keeps the message for the answer.
HttpReply ConsoleSite::ImportUsers(const HttpRequest& request, const Caller& caller) {
  const bool secure = request.secure;
  if (request.body.empty()) throw std::runtime_error("가져올 파일이 비어 있습니다.");
  // Shared, because the work is stored in a copyable std::function: its copies then hold one body
  // between them, and the thread can free it for all.
  auto body = std::make_shared<std::string>(request.body);
  const auto import = hooks_.import_users;
  // Logged and recorded by the transfer's thread as it ends, whether or not
  // its asker is still there to hear the answer.
  const HttpRequest asker{.head = {}, .body = {}, .source = request.source, .secure = secure};
  const std::string account = caller.session->account;
  const auto work = [this, body, import, asker, account](Transfer& transfer, std::stop_token stop) {
    try {
      const std::string file = transfer.folder + "/import.db";
      {
        std::ofstream out(file, std::ios::binary);
        out.write(body->data(), static_cast<std::streamsize>(body->size()));
        if (!out.flush()) throw std::runtime_error("받은 파일을 임시 폴더에 쓸 수 없습니다.");
      }
      // The data is on disk now, so its memory is given back before the import, which may take
      // long.
      body->clear();
      body->shrink_to_fit();
      ConsoleImport imported = import(file, stop);
      LogAction(asker, account,
                "사용자 가져오기 " + std::to_string(imported.added) + "명 추가, " +
                    std::to_string(imported.refused.size()) + "행 거절");
      // Taken only after logging and released as the work returns, since StartTransfer's wrapper
      // then locks the same mutex to set `done`.
      MutexLock lock(transfer.mutex);
      transfer.imported = std::move(imported);
    } catch (const std::exception& error) {
      LogAction(asker, account, std::string("사용자 가져오기 실패: ") + error.what());
      throw;
    }
  };
  const std::shared_ptr<Transfer> transfer = StartTransfer(work);
  if (!transfer) return Json(429, std::string(kTransferBusy), secure);
  // The answer follows once the transfer's thread is done; until then the
  // connection waits, costing the listener nothing.
  auto answered = std::make_shared<bool>(false);
  // The return value steers the reply: an empty string means nothing to send yet, text is sent,
  // and no value ends it. So this gives "" until the thread is done, then the whole answer once,
  // then the end.
  auto more = [this, transfer, secure, answered]() -> std::optional<std::string> {
    if (*answered) return std::nullopt;
    if (!transfer->Done()) return std::string();
    *answered = true;
    MutexLock lock(transfer->mutex);
    if (!transfer->error.empty()) return Json(400, "{\"error\":" + Quoted(transfer->error) + "}", secure);
    const ConsoleImport& imported = transfer->imported;
    std::string json = "{\"added\":" + std::to_string(imported.added) +
                       ",\"refused_count\":" + std::to_string(imported.refused.size()) + ",\"refused\":[";
    // Only the first rows are listed, but refused_count above tells how many there were in all, so
    // the page can say that more were refused.
    for (std::size_t i = 0; i < std::min(imported.refused.size(), kMaxRefusedRowsShown); ++i) {
      const ConsoleImport::Refused& row = imported.refused[i];
      json += std::string(i > 0 ? "," : "") + "{\"row\":" + std::to_string(row.row) +
              ",\"user_id\":" + Quoted(PrintableText(row.user_id)) + ",\"reason\":" + Quoted(row.reason) + "}";
    }
    return Json(200, json + "]}", secure);
  };
  return HttpReply(std::string(), more, kTransferEvery);
}

// Writes the users matching the search to a database file on the transfer thread, then sends that
// file. Nothing of the answer goes out before the file is complete, so a failed export can still
// be answered with a 500.
HttpReply ConsoleSite::ExportUsers(const HttpRequest& request, const Caller& caller) {
  const bool secure = request.secure;
  const std::string search = FormValue(request.head.query, "q");
  const auto export_users = hooks_.export_users;
  const HttpRequest asker{.head = {}, .body = {}, .source = request.source, .secure = secure};
  const std::string account = caller.session->account;
  const std::string what =
      "사용자 내보내기" + (search.empty() ? std::string() : " (검색: " + PrintableText(search) + ")");
  const auto work = [this, search, export_users, asker, account, what](Transfer& transfer, std::stop_token stop) {
    try {
      const std::size_t written = export_users(search, transfer.folder + "/users.db", stop);
      LogAction(asker, account, what + " " + std::to_string(written) + "명");
    } catch (const std::exception& error) {
      LogAction(asker, account, what + " 실패: " + error.what());
      throw;
    }
  };
  const std::shared_ptr<Transfer> transfer = StartTransfer(work);
  if (!transfer) return Json(429, std::string(kTransferBusy), secure);
  // Once written, the file goes out a piece at a time: the listener holds
  // one piece of it at most, whatever the number of users.
  auto file = std::make_shared<std::ifstream>();
  auto more = [this, transfer, secure, file]() -> std::optional<std::string> {
    if (file->is_open()) {
      std::string piece(kDownloadPieceBytes, '\0');
      file->read(piece.data(), static_cast<std::streamsize>(piece.size()));
      // The last read is usually short, so the piece is cut to what was read. A file of two and a
      // half pieces goes out as two full ones and a half one; the read after that gives nothing
      // and ends the reply.
      piece.resize(static_cast<std::size_t>(file->gcount()));
      if (piece.empty()) return std::nullopt;  // all of it is out
      return piece;
    }
    if (!transfer->Done()) return std::string();
    MutexLock lock(transfer->mutex);
    const std::string path = transfer->folder + "/users.db";
    std::error_code failed;
    // The size is needed ahead for Content-Length; it holds because the thread is done and no
    // longer writes the file. Failing to read it is reported through `failed`, not thrown.
    const std::uintmax_t size = transfer->error.empty() ? std::filesystem::file_size(path, failed) : 0;
    if (transfer->error.empty() && !failed) file->open(path, std::ios::binary);
    if (!file->is_open()) {
      // An open stream that is empty at once: the next call takes the branch for sending, reads
      // nothing and ends the reply.
      file->open("/dev/null");  // the stream ends after this answer
      const std::string error = transfer->error.empty() ? "내보낸 파일을 읽을 수 없습니다." : transfer->error;
      return Json(500, "{\"error\":" + Quoted(error) + "}", secure);
    }
    // Only the head is returned, written by hand because the body follows in later calls.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.sqlite3\r\nContent-Length: " + std::to_string(size) +
           "\r\nContent-Disposition: attachment; filename=\"tarn-users.db\"\r\nConnection: close\r\n" +
           Headers(secure) + "\r\n";
  };
  return HttpReply(std::string(), more, kTransferEvery);
}

// Writes an action both to the log shown in the console and to the audit record. Callers pass
// names and searches from requests through PrintableText first.
void ConsoleSite::LogAction(const HttpRequest& request, const std::string& account, const std::string& what) {
  log_.AddLogLine(request.source + " 콘솔 " + account + ": " + what);
  Audit(request, account, what);
}

// Does nothing without an audit hook. The prefix sets console accounts apart from other names in
// the record.
void ConsoleSite::Audit(const HttpRequest& request, const std::string& account, const std::string& what) {
  if (hooks_.audit) hooks_.audit("console:" + account, what, request.source);
}

// Answers both the audit page and its CSV export, which share one filter. A ConsoleRequestError
// from the hooks means the filter was wrong and gives a 400; any other exception passes on to
// Answer, which gives a 500 for a GET.
HttpReply ConsoleSite::AuditAnswer(const HttpRequest& request) {
  const bool secure = request.secure;
  const std::string_view query = request.head.query;
  const bool sessions = FormValue(query, "view") == "sessions";
  // The page's fields, named as the audit command's options.
  std::vector<std::string> filter;
  for (const char* name : {"since", "until", "room", "id", "address", "kind"}) {
    std::string value = FormValue(query, name);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // A field left blank, or holding only spaces, sets no filter. With "room= 12 &id=" the filter
    // becomes the two elements "--room" and "12", option and value apart.
    if (value.empty()) continue;
    filter.push_back(std::string("--") + name);
    filter.push_back(std::move(value));
  }
  try {
    if (request.head.path == "/api/audit/export") {
      // The hook sets this when there were more rows than kAuditExportRows.
      bool cut = false;
      const std::string csv = hooks_.audit_csv(filter, kAuditExportRows, cut);
      // A cut export says so in its name and a header; the page said the bound before.
      const std::string name = cut ? "tarn-audit-first-" + std::to_string(kAuditExportRows) + ".csv" : "tarn-audit.csv";
      return HttpAnswer(200, "text/csv; charset=utf-8", csv,
                        Headers(secure) + "Content-Disposition: attachment; filename=\"" + name + "\"\r\n" +
                            (cut ? "X-Tarn-Rows-Cut: " + std::to_string(kAuditExportRows) + "\r\n" : ""));
    }
    const ConsoleAuditPage page = hooks_.audit_page(
        {.filter = filter, .sessions = sessions, .after = FormValue(query, "after"), .count = kAuditPerPage});
    std::string json = "{\"columns\":[";
    for (std::size_t i = 0; i < page.columns.size(); ++i) json += (i ? "," : "") + Quoted(page.columns[i]);
    json += "],\"rows\":[";
    for (std::size_t r = 0; r < page.rows.size(); ++r) {
      // Rows are arrays in the order of the columns above, so the column names are sent only once.
      json += r ? ",[" : "[";
      for (std::size_t i = 0; i < page.rows[r].size(); ++i) json += (i ? "," : "") + Quoted(page.rows[r][i]);
      json += "]";
    }
    return Json(200, json + "],\"next\":" + Quoted(page.next) + ",\"note\":" + Quoted(page.note) + "}", secure);
  } catch (const ConsoleRequestError& error) {
    return Json(400, "{\"error\":" + Quoted(error.what()) + "}", secure);
  }
}

}  // namespace tarn
