// The browser console's core without a browser: the listener's bodies,
// streams, bounds and TLS, the accounts, the sessions and the site's rules
// (CSRF, roles, origin, the sign-in penalty, the security headers).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "audit/AuditCommand.h"
#include "audit/AuditStore.h"
#include "audit/AuditTrail.h"
#include "console/ConsoleAccounts.h"
#include "console/ConsoleCommands.h"
#include "console/ConsoleSessions.h"
#include "console/ConsoleSite.h"
#include "console/ConsoleStart.h"
#include "CapturingLogSink.h"
#include "ControlClient.h"
#include "ControlRelay.h"
#include "limits/LoginThrottle.h"
#include "PollUntil.h"
#include "ServerConsole.h"
#include "TestClient.h"
#include "UserStore.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using test::CapturingLogSink;
using test::kPatience;
using test::TestClient;

// What comes back on `client` until the server closes: the bytes and whether
// the close was a reset.
struct Received {
  // What had come before the close; a refused connection may leave it empty, which Status turns
  // into 0.
  std::string bytes;
  // True when recv failed instead of returning 0, so an orderly close by the server leaves it
  // false.
  bool reset = false;
};

// Polls in slices of 100 ms so that the deadline is looked at again even when nothing comes. A
// timed-out or interrupted poll goes round once more. If the deadline passes, the failure is
// recorded without stopping the test, and the caller gets the bytes read so far with reset false.
Received ReadUntilClosed(TestClient& client) {
  Received received;
  char buffer[16384];
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{client.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(client.fd(), buffer, sizeof buffer, 0);
    if (got > 0) {
      received.bytes.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    // Here got is 0 for an orderly end of the stream or negative for an error. The poll before it
    // has reported the socket ready, so recv is not expected to block.
    received.reset = got < 0;
    return received;
  }
  ADD_FAILURE() << "the server never closed the connection";
  return received;
}

// Reads the three digits after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 413 ..." gives
// 413. An answer of 12 bytes or fewer gives 0, which the tests use for a connection closed
// unanswered.
int Status(const std::string& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }

// A new folder for one test, removed with its contents at the end of its scope. Declare it before
// whatever opens files in it, so that those are closed first.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/tarn-console-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Port 0 lets the system pick a free port, so tests can run side by side; they ask the listener or
// the site for the port it got.
MetricsAddress Loopback() { return MetricsAddress{"127.0.0.1", 0}; }

// Bounds small enough to be reached quickly by a test: a body of 1025 bytes is one too many, and
// eight connections fill the listener. Tests that wait for the answer's deadline copy these and
// shorten answer_timeout, which would otherwise hold them for ten seconds.
ScrapeLimits SmallLimits() {
  return ScrapeLimits{.max_connections = 8,
                      .max_connections_per_address = 4,
                      .head_timeout = 500ms,
                      .answer_timeout = 10s,
                      .max_head_bytes = 4096,
                      .max_body_bytes = 1024,
                      .max_stream_piece_bytes = 4096};
}

// --- the listener: bodies and streams --------------------------------------

TEST(ConsoleListener, ABodyReachesTheAnswerWhole) {
  // Echoes the body with its own length, so a body handed over too early would show both in the
  // length and in the text.
  ScrapeListener listener(Loopback(), SmallLimits(), [](const HttpRequest& request) {
    return HttpReply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n\r\n" +
                     request.body);
  });
  TestClient client(listener.Port());
  // The announced 11 bytes are the 5 of "hello" and the 6 of " world", so the request is still
  // incomplete after this send.
  client.Send("POST /x HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello");
  client.Send(" world");  // the body's end comes later than its head
  const Received received = ReadUntilClosed(client);
  EXPECT_EQ(Status(received.bytes), 200);
  EXPECT_TRUE(received.bytes.ends_with("\r\n\r\nhello world")) << received.bytes;
}

TEST(ConsoleListener, BodiesThatCannotBeReadAreRefused) {
  struct Case {
    std::string request;
    int status;  // 0: closed unanswered
  };
  // The first announces one byte more than the 1024 that SmallLimits allows; the second gives no
  // length at all; the third sends 13 of its announced 100 bytes and then stays silent.
  const Case cases[] = {
      {"POST /x HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", 413},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nnot all of it", 0},  // the deadline passes
  };
  // Counted on the listener's thread and read on the test's, hence atomic. It is declared before
  // the listener so that it outlives the handler that refers to it.
  std::atomic<int> answered{0};
  ScrapeListener listener(Loopback(), SmallLimits(), [&answered](const HttpRequest&) {
    ++answered;
    return HttpReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  for (const Case& c : cases) {
    TestClient client(listener.Port());
    client.Send(c.request);
    EXPECT_EQ(Status(ReadUntilClosed(client).bytes), c.status) << c.request;
  }
  // Refusal must come before the handler: a request whose body was not accepted may not reach the
  // code that acts on it.
  EXPECT_EQ(answered.load(), 0);
}

TEST(ConsoleListener, AStreamSendsMoreUntilItEnds) {
  // Both lambdas hold a reference to this, so it has to outlive the listener and is declared
  // first.
  int left = 3;
  ScrapeListener listener(Loopback(), SmallLimits(), [&left](const HttpRequest&) {
    return HttpReply(
        "HTTP/1.1 200 OK\r\n\r\n",
        [&left]() -> std::optional<std::string> {
          // An empty optional ends the stream, and the connection then closes in order. With left
          // at 3 the calls give "data: 3", "data: 2" and "data: 1", since left-- yields the value
          // before the decrement; the fourth call ends it.
          if (left == 0) return std::nullopt;
          return "data: " + std::to_string(left--) + "\n\n";
        },
        10ms);
  });
  TestClient client(listener.Port());
  client.Send("GET /stream HTTP/1.1\r\n\r\n");
  const Received received = ReadUntilClosed(client);
  EXPECT_FALSE(received.reset);
  EXPECT_EQ(received.bytes, "HTTP/1.1 200 OK\r\n\r\ndata: 3\n\ndata: 2\n\ndata: 1\n\n");
}

TEST(ConsoleListener, AStreamItsClientDoesNotReadIsReset) {
  ScrapeLimits limits = SmallLimits();
  // The time a reader may lag behind before the reset; the ten seconds of SmallLimits would make
  // the test slow.
  limits.answer_timeout = 500ms;
  ScrapeListener listener(Loopback(), limits, [](const HttpRequest&) {
    // A stream without an end, 1000 bytes a piece, so the client's failure to read is what must
    // stop it.
    return HttpReply("HTTP/1.1 200 OK\r\n\r\n", [] { return std::optional<std::string>(std::string(1000, 'x')); },
                     1ms);
  });
  TestClient client(listener.Port());
  // A small receive buffer fills sooner, so the listener notices earlier that its client lags.
  const int small = 4096;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  client.Send("GET /stream HTTP/1.1\r\n\r\n");
  // Nothing is read: the socket's buffers fill, the listener skips what
  // follows, and resets the connection once it has been behind too long.
  EXPECT_TRUE(test::PollUntil([&] {
    // The pending error is asked of the socket without reading from it, because a recv would make
    // room in the buffer and let the stream go on. Fetching SO_ERROR also clears it, which does no
    // harm as the poll stops at the first ECONNRESET.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(client.fd(), SOL_SOCKET, SO_ERROR, &error, &size);
    return error == ECONNRESET;
  }));
}

TEST(ConsoleListener, AnAnswerMadeElsewhereIsSentWhenGivenOrTheLateOneAtTheDeadline) {
  ScrapeLimits limits = SmallLimits();
  // After this time an answer not yet given is replaced by the late one. It also bounds the first
  // half of the test: the answer to /a must be given within it.
  limits.answer_timeout = 300ms;
  // Guards pending, which the handler fills on the listener's thread while the test looks at its
  // size.
  std::mutex mutex;
  std::vector<std::shared_ptr<PendingAnswer>> pending;
  ScrapeListener listener(Loopback(), limits, [&](const HttpRequest&) {
    auto answer = std::make_shared<PendingAnswer>();
    std::lock_guard lock(mutex);
    pending.push_back(answer);
    // The reply carries two things: the finished text to send if the deadline passes, and the
    // shared PendingAnswer through which the real one may come. The test keeps a second owner of
    // it in pending.
    return HttpReply("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", answer);
  });
  // Waits until the handler has run for that many requests. The lock is taken anew for each look,
  // so the handler can push in between.
  const auto taken = [&](std::size_t count) {
    return test::PollUntil([&] {
      std::lock_guard lock(mutex);
      return pending.size() == count;
    });
  };
  TestClient given(listener.Port());
  given.Send("GET /a HTTP/1.1\r\n\r\n");
  // Waiting here before /b is sent fixes the order: pending[0] belongs to /a and pending[1] to /b.
  ASSERT_TRUE(taken(1));
  // Meanwhile another request is answered: the listener does not wait for it.
  TestClient late(listener.Port());
  late.Send("GET /b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(taken(2));
  // Given from a thread that is neither the test's nor the listener's, as a worker would do it.
  // pending is read without the lock from here on, because both requests are in and no further one
  // is sent.
  std::thread([answer = pending[0]] { answer->Give("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }).join();
  EXPECT_EQ(Status(ReadUntilClosed(given).bytes), 200);
  EXPECT_EQ(Status(ReadUntilClosed(late).bytes), 503);  // never given: the late answer at its deadline
  // Abandoned tells a worker that its answer has no taker any more: true for the one whose
  // deadline passed, false for the one sent in time.
  EXPECT_TRUE(pending[1]->Abandoned());
  EXPECT_FALSE(pending[0]->Abandoned());
}

TEST(ConsoleListener, WhenFullTheBlockHoldingTheMostGivesWay) {
  // 8 in all, 4 per address; a light block's heads are the oldest.
  ScrapeListener listener(Loopback(), SmallLimits(), [](const HttpRequest&) {
    return HttpReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const auto hold = [&](std::vector<std::unique_ptr<TestClient>>& held, const std::string& source) {
    held.push_back(std::make_unique<TestClient>(listener.Port(), source));
    held.back()->Send("GET / HTTP/1.1\r\n");  // a head never finished
  };
  std::vector<std::unique_ptr<TestClient>> light, crowd;
  for (int i = 0; i < 2; ++i) hold(light, "127.50.0.1");
  // The light block must be in before the crowd begins. Its connections are then the oldest, and a
  // rule that simply dropped the oldest would fail the test.
  ASSERT_TRUE(test::PollUntil([&] { return listener.Connections() == 2; }));
  // Three from each of two neighbouring addresses makes six, which with the two light ones fills
  // all eight places. Neither address reaches its own bound of four, so what decides is the
  // block's total of six against two.
  for (const std::string source : {"127.40.0.1", "127.40.0.2"}) {
    for (int i = 0; i < 3; ++i) hold(crowd, source);
  }
  ASSERT_TRUE(test::PollUntil([&] { return listener.Connections() == 8; }));
  TestClient newcomer(listener.Port(), "127.60.0.1");
  newcomer.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Status(ReadUntilClosed(newcomer).bytes), 200);
  // The room was made before the newcomer was answered: one of the crowd's
  // was reset, neither of the light block's.
  const auto reset = [](TestClient& client) {
    // A look that does not block: a connection still open has nothing to read and gives EAGAIN,
    // while one that was reset gives ECONNRESET.
    char byte = 0;
    return ::recv(client.fd(), &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
  };
  // Exactly one, since one newcomer needs one place; a listener that cleared the whole crowd would
  // fail here.
  EXPECT_EQ(std::count_if(crowd.begin(), crowd.end(), [&](auto& client) { return reset(*client); }), 1);
  for (auto& client : light) EXPECT_FALSE(reset(*client));
}

// --- the console's own bounds ------------------------------------------------

struct Site {
  // Declared first and so removed last, after the accounts whose database lies in it.
  TempFolder folder;
  CapturingLogSink out;
  // Stands between the site and out: the site writes to it, and tests read the lines in out
  // because it passes them on.
  LogTail log{out};
  ConsoleAccounts accounts{folder.File("accounts.db")};
  // With the default options, which penalise an address after five failures, as
  // SignInFailuresArePenalised shows.
  LoginThrottle throttle{LoginThrottleOptions{}};
  // Built at the end of the constructor, because it is given the finished hooks and the accounts
  // must exist before the first sign-in.
  std::unique_ptr<ConsoleSite> site;
  std::atomic<int> reloads{0};
  // Told of each sign-in verified, in its turn (set before the first).
  std::function<void(const std::string& source, const std::string& name)> verified;

  // Each parameter replaces one part of the wiring: the idle time of sessions, the source of
  // rooms, the receiver of audit events, a last change to the hooks, and a user store. Two
  // accounts are there from the start, the admin "boss" and the viewer "watcher".
  explicit Site(std::chrono::seconds idle = 900s, std::function<std::vector<RoomStatus>()> rooms = {},
                std::function<void(const std::string&, const std::string&, const std::string&)> audit = {},
                const std::function<void(ConsoleHooks&)>& more = {}, UserStore* users = nullptr) {
    accounts.Add("boss", ConsoleRole::kAdmin, "admin-password");
    accounts.Add("watcher", ConsoleRole::kViewer, "viewer-password");
    ConsoleHooks hooks;
    hooks.program = "Tarn_Server";
    // An empty function stands for no rooms, so callers may pass nullptr or {} for it.
    hooks.rooms = rooms ? rooms : [] { return std::vector<RoomStatus>{}; };
    hooks.reload = [this] { ++reloads; };
    hooks.sign_in_penalised = [this](const std::string& source) { return throttle.IsPenalised(source); };
    hooks.sign_in_result = [this](const std::string& source, const std::string& name, bool ok) {
      // Called before the throttle hears of the result. A test that blocks in here holds the
      // sign-in in its turn, and with it the thread that verifies.
      if (verified) verified(source, name);
      if (ok) {
        throttle.RecordSuccess(source, name);
      } else {
        throttle.RecordFailure(source, name);
      }
    };
    hooks.audit = std::move(audit);
    // Runs after the hooks above are set, so a test can replace those as well as add others; the
    // user hooks come later still.
    if (more) more(hooks);
    if (users) AddUserHooks(hooks, *users);  // as Tarn_Server wires its store
    // The null argument leaves out TLS, so the clients here speak plain HTTP to the port.
    site = std::make_unique<ConsoleSite>(Loopback(), nullptr, accounts, log, std::move(hooks),
                                         ConsoleOptions{.session_idle = idle});
  }

  // Answers in two ways. A sign-in goes over a real connection from the given source, because its
  // answer is made later on another thread. Other paths call the site directly on the test's
  // thread, so the listener's bounds do not apply to them; use Exchange where those matter.
  std::string Ask(const std::string& method, const std::string& path, const std::string& headers = {},
                  const std::string& body = {}, const std::string& source = "127.0.0.1") {
    HttpRequest request;
    request.head.method = method;
    request.head.path = path;
    const std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (path == "/api/signin") {
      // Its answer comes from the sign-ins' thread, through the listener.
      TestClient client(site->Port(), source);
      client.Send(head + body);
      return ReadUntilClosed(client).bytes;
    }
    // Parsing real text puts the cookie, the token and the origin into the head as a request from
    // the network would.
    const HeadReading reading = ReadRequestHead(head);
    request.head = reading.head;
    request.body = body;
    // There is no connection on this path, so the caller's address is filled in by hand.
    request.source = source;
    return site->Answer(request).bytes;
  }

  // Signs in and returns the cookie header and the CSRF token.
  std::pair<std::string, std::string> SignIn(const std::string& name, const std::string& password) {
    // The values go into the form without encoding, so a name or password with &, + or % would
    // arrive changed.
    const std::string answer = Ask("POST", "/api/signin", {}, "name=" + name + "&password=" + password);
    EXPECT_EQ(Status(answer), 200) << answer;
    // Cuts from "tarn_console=" up to the first semicolon, which leaves name and value without the
    // attributes, as a browser sends them back.
    const std::size_t cookie = answer.find("tarn_console=");
    const std::string token = answer.substr(cookie, answer.find(';', cookie) - cookie);
    // The 8 skips the characters of "csrf":" with its quotes, so csrf points at the token's first
    // character and the next quote ends it.
    const std::size_t csrf = answer.find("\"csrf\":\"") + 8;
    return {"Cookie: " + token + "\r\n", answer.substr(csrf, answer.find('"', csrf) - csrf)};
  }
};

TEST(ConsoleSiteRules, ChangesNeedTheCsrfTokenAndTheAdminRole) {
  Site site;
  // Two sessions are live at once, so the viewer's token is a genuine one that merely belongs to
  // another session when it is tried with the admin's cookie.
  const auto [admin_cookie, admin_csrf] = site.SignIn("boss", "admin-password");
  const auto [viewer_cookie, viewer_csrf] = site.SignIn("watcher", "viewer-password");
  struct Case {
    std::string what, headers;
    int status;
  };
  // The refusals after the first isolate one reason at a time. The viewer sends the right cookie
  // and token and fails on the role; the foreign origin comes with the admin's own cookie and
  // token and fails on the origin.
  const Case cases[] = {
      {"no session", "", 401},
      {"no token", admin_cookie, 403},
      {"a wrong token", admin_cookie + "X-CSRF-Token: " + std::string(64, '0') + "\r\n", 403},
      {"another session's token", admin_cookie + "X-CSRF-Token: " + viewer_csrf + "\r\n", 403},
      {"a viewer", viewer_cookie + "X-CSRF-Token: " + viewer_csrf + "\r\n", 403},
      {"another site", admin_cookie + "X-CSRF-Token: " + admin_csrf + "\r\nOrigin: http://evil.example\r\n", 403},
      {"the admin, from its own page",
       admin_cookie + "X-CSRF-Token: " + admin_csrf + "\r\nOrigin: http://127.0.0.1\r\n", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Status(site.Ask("POST", "/api/settings/reload", c.headers)), c.status) << c.what;
  }
  // Seven requests, one reload: the refused ones were stopped before the hook and not merely
  // answered with an error.
  EXPECT_EQ(site.reloads.load(), 1);
  // A viewer may look.
  EXPECT_EQ(Status(site.Ask("GET", "/api/rooms", viewer_cookie)), 200);
  EXPECT_EQ(Status(site.Ask("GET", "/api/status", viewer_cookie)), 200);
}

TEST(ConsoleSiteRules, SignInFailuresArePenalised) {
  Site site;
  // The fifth failure is still answered 401; the penalty shows from the sixth request on, when the
  // answer becomes 429.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Status(site.Ask("POST", "/api/signin", {}, "name=boss&password=guess")), 401) << i;
  }
  // Penalised: even the right password is not looked at.
  EXPECT_EQ(Status(site.Ask("POST", "/api/signin", {}, "name=boss&password=admin-password")), 429);
  // Another address is not.
  EXPECT_EQ(Status(site.Ask("POST", "/api/signin", {}, "name=boss&password=admin-password", "127.0.0.2")), 200);
  EXPECT_TRUE(site.out.WaitForLine("127.0.0.1 콘솔 로그인 실패: boss"));
}

// Holds the sign-in of the name "gate" in its turn (and the one worker with
// it) until opened, and records the sources of the sign-ins verified, in
// their order.
class SignInGate {
 public:
  // Runs on the thread that verifies sign-ins, through Site::verified. Names other than "gate" are
  // noted and let through; "gate" reports its arrival and then blocks, so the sign-ins behind it
  // stay queued. "gate" itself is left out of the order.
  void Verified(const std::string& source, const std::string& name) {
    std::unique_lock lock(mutex_);
    if (name != "gate") {
      order_.push_back(source);
      return;
    }
    entered_ = true;
    changed_.notify_all();
    // Waiting gives the mutex back, so WaitEntered, Open and Order can take it while the worker is
    // held here.
    changed_.wait(lock, [this] { return open_; });
  }
  // The flag and not the signal is what counts, so it does not matter whether the gate was entered
  // before or after this call. False means that it was not entered in time.
  bool WaitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return entered_; });
  }
  // Stays open for good: a later "gate" sign-in would pass without waiting. A test has to call it
  // before it expects an answer to a queued sign-in.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
  bool entered_ = false, open_ = false;
};

// A sign-in sent from `source`, its answer still to come.
std::unique_ptr<TestClient> SendSignIn(Site& site, const std::string& source, const std::string& name,
                                       const std::string& password = "guess") {
  // Sends and returns without reading. The caller must keep the client, since destroying it would
  // drop the connection its answer is to come on.
  auto client = std::make_unique<TestClient>(site.site->Port(), source);
  const std::string body = "name=" + name + "&password=" + password;
  client->Send("POST /api/signin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
  return client;
}

TEST(ConsoleSignInTurns, AFloodFromManyBlocksWaitsWhilePagesAreAnsweredAndAFullQueueTakesOnlyTheLessServed) {
  Site site;
  // Signed in while the worker is still free; once the gate holds it, no sign-in could complete.
  const auto [cookie, csrf] = site.SignIn("boss", "admin-password");  // the operator, before the flood
  SignInGate gate;
  // Set after the operator's sign-in, whose address therefore does not appear in the gate's
  // record.
  site.verified = [&gate](const std::string& source, const std::string& name) { gate.Verified(source, name); };
  const std::unique_ptr<TestClient> holder = SendSignIn(site, "127.0.0.9", "gate");
  ASSERT_TRUE(gate.WaitEntered());
  // Every other place in the queue, each from a block of its own; the last
  // from the network the gate's sign-in was served in.
  std::vector<std::unique_ptr<TestClient>> flood;
  // Starts at 1 because the gate's sign-in, though in its turn already, takes one of the
  // kMaxWaiting places; the check on Waiting() below confirms that count.
  for (std::size_t i = 1; i < ConsoleSignIns::kMaxWaiting; ++i) {
    const bool last = i + 1 == ConsoleSignIns::kMaxWaiting;
    const std::string source = last ? "127.0.1.1" : "127." + std::to_string(100 + i) + "." + std::to_string(i) + ".1";
    flood.push_back(SendSignIn(site, source, "boss"));
    ASSERT_TRUE(test::PollUntil([&] { return site.site->SignIns().WaitingForTurn(source) == 1; })) << source;
  }
  EXPECT_EQ(site.site->SignIns().Waiting(), ConsoleSignIns::kMaxWaiting);
  // The operator's pages and live stream are answered while every sign-in waits.
  for (const std::string path : {"/assets/app.js", "/api/status", "/api/rooms/stream"}) {
    // Read up to the end of the head and no further: the live stream does not end by itself, so
    // ReadUntilClosed would run into its deadline.
    TestClient page(site.site->Port());
    page.Send("GET " + path + " HTTP/1.1\r\n" + cookie + "\r\n");
    std::string answer;
    ASSERT_TRUE(test::PollUntil([&] {
      char buffer[4096];
      const ssize_t got = ::recv(page.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
      return answer.find("\r\n\r\n") != std::string::npos;
    })) << path;
    EXPECT_EQ(Status(answer), 200) << path;
  }
  // One more from a network not served yet takes the place of the one from
  // the network served most, which is told to come back later.
  const std::unique_ptr<TestClient> newcomer = SendSignIn(site, "127.99.0.1", "boss", "admin-password");
  // The last of the flood came from 127.0.1.1. Its network has been served the operator's and the
  // gate's sign-ins, while the others in the queue come from networks with no turn yet.
  const std::string displaced = ReadUntilClosed(*flood.back()).bytes;
  EXPECT_EQ(Status(displaced), 503) << displaced;
  EXPECT_NE(displaced.find("\r\nRetry-After: 2\r\n"), std::string::npos) << displaced;
  // Its answer has been read, so it must leave the list that is expected to get 401 below.
  flood.pop_back();
  // Then none waiting would go after one more: it is refused at once.
  const std::unique_ptr<TestClient> one_more = SendSignIn(site, "127.98.0.1", "boss", "admin-password");
  // 127.98 has not been served either, but neither have the networks now waiting, so it has no
  // claim to go before one of them.
  EXPECT_EQ(Status(ReadUntilClosed(*one_more).bytes), 503);
  gate.Open();
  EXPECT_EQ(Status(ReadUntilClosed(*newcomer).bytes), 200);
  // Each guess comes from an address of its own, so the failures do not add up to a penalty and
  // the answer stays 401 instead of 429.
  for (auto& client : flood) EXPECT_EQ(Status(ReadUntilClosed(*client).bytes), 401);
  // There is no account called "gate", so its sign-in fails like a wrong password once it is let
  // go.
  EXPECT_EQ(Status(ReadUntilClosed(*holder).bytes), 401);
}

TEST(ConsoleSignInTurns, AQuietBlocksSignInGoesBeforeAFloodingBlocksQueuedOnes) {
  Site site;
  SignInGate gate;
  site.verified = [&gate](const std::string& source, const std::string& name) { gate.Verified(source, name); };
  const std::unique_ptr<TestClient> holder = SendSignIn(site, "127.0.0.9", "gate");
  ASSERT_TRUE(gate.WaitEntered());
  // The flood spreads over addresses and /24s of one /16; the operator comes last.
  std::vector<std::unique_ptr<TestClient>> flood;
  for (int i = 1; i <= 8; ++i) {
    const std::string source = "127.20." + std::to_string(i) + "." + std::to_string(i);
    flood.push_back(SendSignIn(site, source, "boss"));
    ASSERT_TRUE(test::PollUntil([&] { return site.site->SignIns().WaitingForTurn(source) == 1; })) << source;
  }
  const std::unique_ptr<TestClient> operator_client = SendSignIn(site, "127.30.0.1", "boss", "admin-password");
  // The operator must be in the queue before the gate opens, or the flood could be served first
  // merely for lack of competition.
  ASSERT_TRUE(test::PollUntil([&] { return site.site->SignIns().WaitingForTurn("127.30.0.1") == 1; }));
  gate.Open();
  EXPECT_EQ(Status(ReadUntilClosed(*operator_client).bytes), 200);
  for (auto& client : flood) EXPECT_EQ(Status(ReadUntilClosed(*client).bytes), 401);
  // The flood's first (the oldest, when nothing has been served) goes
  // first; then its network has had a turn, and the operator's has not.
  const std::vector<std::string> order = gate.Order();
  // Eight from the flood and the operator; the gate's own sign-in is not recorded.
  ASSERT_EQ(order.size(), 9u);
  EXPECT_EQ(order[0], "127.20.1.1");
  EXPECT_EQ(order[1], "127.30.0.1");
}

TEST(ConsoleSiteRules, EveryAnswerCarriesTheSecurityHeadersAndTheCookieIsStrict) {
  Site site;
  // None of these carries a cookie, so the headers have to be on what a stranger gets as well as
  // on the pages of a session.
  for (const std::string path : {"/", "/assets/app.js", "/assets/app.css", "/api/status", "/nothing"}) {
    const std::string answer = site.Ask("GET", path);
    EXPECT_NE(answer.find("Content-Security-Policy: default-src 'none'; script-src 'self';"), std::string::npos)
        << path;
    EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos) << path;
  }
  EXPECT_EQ(Status(site.Ask("GET", "/assets/app.js")), 200);
  EXPECT_EQ(site.Ask("GET", "/").find("<script>"), std::string::npos);  // no inline script
  const std::string answer = site.Ask("POST", "/api/signin", {}, "name=boss&password=admin-password");
  // The line end in the searched text pins SameSite=Strict as the last attribute: over plain HTTP
  // no Secure follows, whereas UnderTlsTheCookieIsSecure expects one.
  EXPECT_NE(answer.find("; Path=/; HttpOnly; SameSite=Strict\r\n"), std::string::npos) << answer;
}

TEST(ConsoleSiteRules, RoomsShowTheirMembersLoginsAndAnAdminEndsOne) {
  CapturingLogSink relay_log;
  ControlRelay relay(
      relay_log, [](const std::string& id, const std::string& password) { return id == "kim" && password == "pw"; },
      RelayLimits{});
  relay.FServer().AddBinding(0);
  relay.FServer().SetActive(true);
  test::ControlClient host(relay.FServer().BindingPort());
  ASSERT_EQ(host.Login("kim,pw"), "kim,TRUE");
  // The number before the comma is the room, the same 4 that the form below names.
  host.Join("4,1");
  test::ControlClient viewer(relay.FServer().BindingPort());
  viewer.Join("4,0");
  // The hook refers to the relay, which is declared earlier and so outlives the site that calls
  // it.
  Site site(900s, [&relay] { return relay.RoomsInUse(); });
  const auto [cookie, csrf] = site.SignIn("boss", "admin-password");
  const std::string rooms = site.Ask("GET", "/api/rooms", cookie);
  const std::string host_entry = "\"address\":\"127.0.0.1\",\"port\":" + std::to_string(host.LocalPort()) +
                                 ",\"login\":\"kim\"";
  const std::string viewer_entry = "\"address\":\"127.0.0.1\",\"port\":" + std::to_string(viewer.LocalPort()) +
                                   ",\"login\":\"\"";
  EXPECT_NE(rooms.find(host_entry), std::string::npos) << rooms;
  EXPECT_NE(rooms.find(viewer_entry), std::string::npos) << rooms;
  const std::string form = "room=4&address=127.0.0.1&port=" + std::to_string(viewer.LocalPort());
  EXPECT_EQ(Status(site.Ask("POST", "/api/rooms/disconnect", cookie + "X-CSRF-Token: " + csrf + "\r\n", form)), 200);
  EXPECT_TRUE(viewer.WaitClosed());
  EXPECT_TRUE(site.out.WaitForLine("127.0.0.1 콘솔 boss: 연결 끊기 방 4 127.0.0.1:" + std::to_string(viewer.LocalPort())));
  // Gone already: refused with its reason, nothing else ended.
  EXPECT_EQ(Status(site.Ask("POST", "/api/rooms/disconnect", cookie + "X-CSRF-Token: " + csrf + "\r\n", form)), 400);
  // Waits a short while for a close that must not come; the full patience would be spent on each
  // good run.
  EXPECT_FALSE(host.WaitClosed(300ms));
  relay.FServer().SetActive(false);
}

// Live pages share the second's copy of the rooms: six pages watching copy
// the room table about as often as one would, not six times as often.
TEST(ConsoleSiteRules, LivePagesShareOneCopyOfTheRooms) {
  // Raised on the site's threads and read by the test, hence atomic.
  std::atomic<int> copies{0};
  Site site(900s, [&copies] {
    ++copies;
    return std::vector<RoomStatus>{};
  });
  const auto [cookie, csrf] = site.SignIn("watcher", "viewer-password");
  constexpr int kPages = 6, kEvents = 3;
  std::vector<std::unique_ptr<TestClient>> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.push_back(std::make_unique<TestClient>(site.site->Port()));
    pages.back()->Send("GET /api/rooms/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n");
  }
  std::vector<std::string> seen(kPages);
  // Counts the events in the raw bytes of a stream by their "data: " prefix; the head before them
  // does not contain it.
  const auto events = [](const std::string& bytes) {
    int count = 0;
    for (std::size_t at = bytes.find("data: "); at != std::string::npos; at = bytes.find("data: ", at + 1)) ++count;
    return count;
  };
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The pages are read one after the other, and the others' events wait in their sockets
  // meanwhile. One deadline covers all six, so a stalled page cannot multiply the waiting time.
  for (int i = 0; i < kPages && std::chrono::steady_clock::now() < deadline; ++i) {
    while (events(seen[i]) < kEvents && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{pages[i]->fd(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::recv(pages[i]->fd(), buffer, sizeof buffer, 0);
      // Zero or less means the stream has ended or failed, and a live page should do neither. The
      // assertion leaves the test here, as the counts below would mean nothing.
      ASSERT_GT(got, 0) << "page " << i << " ended after: " << seen[i];
      seen[i].append(buffer, static_cast<std::size_t>(got));
    }
  }
  int most = 0;
  for (const std::string& page : seen) {
    EXPECT_GE(events(page), kEvents);
    // The page seen to have the highest count stands for how long the test ran, measured in
    // updates.
    most = std::max(most, events(page));
  }
  // A copy for each page's every update would be kPages times the updates.
  EXPECT_LE(copies.load(), 2 * most + 2) << most << " updates a page";
}

TEST(ConsoleSiteRules, SignInsAndActionsAreOperatorEventsInTheRelaysAuditTrail) {
  TempFolder folder;
  const std::string location = folder.File("Audit.db");
  {
    AuditOptions options;
    options.location = location;
    options.instance = "test:1";
    options.program = "ConsoleTest";
    // Declared before the relay and the site, so it is destroyed after them and still exists for
    // whatever they record last.
    AuditTrail trail(std::move(options), nullptr);
    CapturingLogSink relay_log;
    ControlRelay relay(relay_log, [](const std::string&, const std::string&) { return false; }, RelayLimits{}, "CP949",
                       LoginPolicy{}, &trail);
    // As the programs wire it (RelayConsoleHooks).
    Site site(900s, {}, [&relay](const std::string& actor, const std::string& detail, const std::string& address) {
      relay.RecordOperatorAction(actor, detail, address);
    });
    EXPECT_EQ(Status(site.Ask("POST", "/api/signin", {}, "name=boss&password=guess")), 401);
    EXPECT_EQ(Status(site.Ask("POST", "/api/signin", {}, "name=evil%0Aname&password=guess", "127.0.0.3")), 401);
    const auto [viewer_cookie, viewer_csrf] = site.SignIn("watcher", "viewer-password");
    // The token is valid, so the refusal is for the role, and a refused action is expected in the
    // trail as well.
    EXPECT_EQ(Status(site.Ask("POST", "/api/settings/reload", viewer_cookie + "X-CSRF-Token: " + viewer_csrf + "\r\n")),
              403);
    const auto [admin_cookie, admin_csrf] = site.SignIn("boss", "admin-password");
    EXPECT_EQ(Status(site.Ask("POST", "/api/settings/reload", admin_cookie + "X-CSRF-Token: " + admin_csrf + "\r\n")),
              200);
  }  // the trail writes what it holds as it stops
  // Found by the caller's address, as `audit --address 127.0.0.1/32` finds them.
  std::string problem;
  // Without a value the filter could not be read, and problem then says why; the assertion prints
  // it.
  const std::optional<AuditFilter> filter = ReadAuditFilter({"--kind", "operator", "--address", "127.0.0.0/30"}, problem);
  ASSERT_TRUE(filter) << problem;
  std::vector<std::tuple<std::string, std::string, std::string>> events;
  OpenAuditStore(location)->Query(*filter, [&events](const AuditRow& row) {
    events.emplace_back(row.event.address, row.event.actor, row.event.detail);
    // True asks for the next row.
    return true;
  });
  const std::vector<std::tuple<std::string, std::string, std::string>> expected{
      {"127.0.0.1", "console:boss", "로그인 실패"},
      {"127.0.0.3", R"(console:evil\x0Aname)", "로그인 실패"},  // the name typed, made printable
      {"127.0.0.1", "console:watcher", "로그인 (viewer)"},
      {"127.0.0.1", "console:watcher", "거절(권한 없음) /api/settings/reload"},
      {"127.0.0.1", "console:boss", "로그인 (admin)"},
      {"127.0.0.1", "console:boss", "설정 다시 읽기"},
  };
  // Compared whole and in order: an event missing, doubled or recorded twice under another name
  // would show.
  EXPECT_EQ(events, expected);
  std::size_t elsewhere = 0;  // and only by it
  const std::optional<AuditFilter> other = ReadAuditFilter({"--kind", "operator", "--address", "127.0.1.0/24"}, problem);
  // The comma counts the row and then returns true so that the query goes on.
  OpenAuditStore(location)->Query(*other, [&elsewhere](const AuditRow&) { return ++elsewhere, true; });
  EXPECT_EQ(elsewhere, 0u);
}

TEST(ConsoleSiteRules, AuditPagesAskWithTheCommandsOptionsAndTheExportIsADownload) {
  // No audit hooks are set here, which is how a program without a trail looks: the page is told
  // there is no audit, and asking for it anyway gives 404.
  Site off;
  const auto [off_cookie, off_csrf] = off.SignIn("watcher", "viewer-password");
  EXPECT_NE(off.Ask("GET", "/api/me", off_cookie).find("\"audit\":false"), std::string::npos);
  EXPECT_EQ(Status(off.Ask("GET", "/api/audit", off_cookie)), 404);

  std::vector<ConsoleAuditAsk> asks;
  std::vector<std::vector<std::string>> exported;
  Site site(900s, {}, {}, [&](ConsoleHooks& hooks) {
    hooks.audit_page = [&asks](const ConsoleAuditAsk& ask) {
      // The text of a ConsoleRequestError is meant for the user: the site answers 400 and passes
      // the message on, as the request with after=bad checks.
      if (ask.after == "bad") throw ConsoleRequestError("조건을 읽을 수 없습니다: --room");
      asks.push_back(ask);
      return ConsoleAuditPage{.columns = {"시각", "내용"}, .rows = {{"t", "</td>"}}, .next = "9.9", .note = ""};
    };
    hooks.audit_csv = [&exported](const std::vector<std::string>& filter, std::size_t most, bool& cut) {
      exported.push_back(filter);
      // Pretends that an export without conditions had more rows than fit, so one hook serves both
      // the complete and the cut download.
      cut = filter.empty();
      EXPECT_EQ(most, ConsoleSite::kAuditExportRows);
      return std::string("id,time\r\n1,'=x\r\n");
    };
  });
  const auto [cookie, csrf] = site.SignIn("watcher", "viewer-password");  // reading is no action: a viewer may
  EXPECT_NE(site.Ask("GET", "/api/me", cookie).find("\"audit\":true"), std::string::npos);
  const std::string page =
      site.Ask("GET", "/api/audit?view=sessions&room=7&address=10.0.0.0%2F8&kind=&id=+kim+&after=5", cookie);
  ASSERT_EQ(Status(page), 200) << page;
  EXPECT_NE(page.find(R"({"columns":["시각","내용"],"rows":[["t","\u003c/td>"]],"next":"9.9","note":""})"),
            std::string::npos)
      << page;
  ASSERT_EQ(asks.size(), 1u);
  // The site builds the command's options from the query: %2F is decoded, the blanks around kim
  // are trimmed, and the empty kind is left out. The options follow the site's own order, with
  // --id before --address although the query has them the other way round.
  EXPECT_EQ(asks[0].filter, (std::vector<std::string>{"--room", "7", "--id", "kim", "--address", "10.0.0.0/8"}));
  EXPECT_TRUE(asks[0].sessions);
  EXPECT_EQ(asks[0].after, "5");
  EXPECT_EQ(asks[0].count, ConsoleSite::kAuditPerPage);
  const std::string refused = site.Ask("GET", "/api/audit?after=bad", cookie);
  EXPECT_EQ(Status(refused), 400);
  EXPECT_NE(refused.find("조건을 읽을 수 없습니다: --room"), std::string::npos);
  EXPECT_EQ(Status(site.Ask("GET", "/api/audit")), 401);

  const std::string csv = site.Ask("GET", "/api/audit/export?room=7", cookie);
  EXPECT_EQ(Status(csv), 200);
  EXPECT_NE(csv.find("Content-Type: text/csv; charset=utf-8\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("Content-Disposition: attachment; filename=\"tarn-audit.csv\"\r\n"), std::string::npos);
  EXPECT_NE(csv.find("Content-Security-Policy: "), std::string::npos);
  EXPECT_TRUE(csv.ends_with("\r\n\r\nid,time\r\n1,'=x\r\n"));
  const std::string all = site.Ask("GET", "/api/audit/export", cookie);
  // A cut export says so in the file's name and in a header, so that the first 100000 rows are not
  // taken for everything.
  EXPECT_NE(all.find("filename=\"tarn-audit-first-100000.csv\""), std::string::npos);
  EXPECT_NE(all.find("X-Tarn-Rows-Cut: 100000\r\n"), std::string::npos);
  // The first export passed its one condition and the second none, and no further call was made.
  EXPECT_EQ(exported, (std::vector<std::vector<std::string>>{{"--room", "7"}, {}}));
}

// --- the 사용자 page's import and export, through the listener --------------

// Sends `request` to the site's port and returns all that comes back.
std::string Exchange(Site& site, const std::string& request) {
  // Takes the whole way through the listener, unlike Site::Ask. The import and export tests need
  // that, because the bound on bodies and the refusal on the head are decided there. It relies on
  // the server closing after its answer.
  TestClient client(site.site->Port());
  client.Send(request);
  return ReadUntilClosed(client).bytes;
}

// Everything after the first blank line. The answer must have one, so the tests assert its status
// before they cut it.
std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes can be read back as
  // soon as the function returns. Binary mode keeps a database's bytes as they are.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs one or more statements on a database file through a connection of its own. The ASSERT
// leaves this function and not the calling test.
void RunSql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

std::vector<std::string> UserIds(UserStore& store) {
  // Keeps the order in which the store lists its users; the tests compare it with the order of
  // adding.
  std::vector<std::string> ids;
  for (const UserRecord& user : store.ListUsers()) ids.push_back(user.user_id);
  return ids;
}

struct UsersSite {
  TempFolder folder;
  // Lies between folder and site on purpose: the site's hooks use the store, so the site must go
  // first, then the store, then the folder with its file.
  UserStore store;
  std::unique_ptr<Site> site;
  std::string cookie, csrf;

  UsersSite() {
    store.OpenStore(folder.File("Remote.db"));
    // Made after the store is open, hence the pointer. The three nullptr arguments leave rooms,
    // audit and further hooks at their defaults.
    site = std::make_unique<Site>(900s, nullptr, nullptr, nullptr, &store);
    std::tie(cookie, csrf) = site->SignIn("boss", "admin-password");
  }
  // The query is appended to the path as it is, so it has to bring its own question mark and be
  // encoded already.
  std::string Export(const std::string& query = {}) {
    return Exchange(*site, "GET /api/users/export" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n");
  }
  // Sends the file's raw bytes as the body, with the admin's cookie and token.
  std::string Import(const std::string& file) {
    const std::string bytes = ReadFile(file);
    return Exchange(*site, "POST /api/users/import HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "X-CSRF-Token: " + csrf +
                               "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(bytes.size()) + "\r\n\r\n" + bytes);
  }
};

TEST(ConsoleUserFiles, AnExportHoldsWhatWasAddedAndAnImportNamesTheRowsItRefused) {
  UsersSite users;
  for (const std::string form : {"user_id=kim&password=kim-pw&allow_use=1&untildate=29991231&company_name=%EA%B0%80%EB%82%98",
                                 "user_id=lee&password=lee-pw&allow_use=1&untildate=29991231&company_name=other"}) {
    EXPECT_EQ(Status(users.site->Ask("POST", "/api/users/add", users.cookie + "X-CSRF-Token: " + users.csrf + "\r\n",
                                      form)),
              200);
  }

  // The download is a Remote.db: the users with their hashes, as `users export` writes it.
  const std::string all = users.Export();
  ASSERT_EQ(Status(all), 200) << all;
  EXPECT_NE(all.find("Content-Disposition: attachment; filename=\"tarn-users.db\""), std::string::npos);
  // A database is binary, so the announced length is compared with the bytes that came; a body cut
  // at a zero byte would differ.
  EXPECT_NE(all.find("Content-Length: " + std::to_string(Body(all).size()) + "\r\n"), std::string::npos);
  WriteFile(users.folder.File("all.db"), Body(all));
  {
    UserStore exported;
    exported.OpenStore(users.folder.File("all.db"));
    EXPECT_EQ(UserIds(exported), (std::vector<std::string>{"kim", "lee"}));
    // The login works with the password given when adding, which shows that the hash was carried
    // over usable and not hashed a second time.
    EXPECT_TRUE(exported.CheckLogin("kim", "kim-pw"));
  }
  const std::string found = users.Export("?q=%EA%B0%80%EB%82%98");  // the page's search: 가나
  ASSERT_EQ(Status(found), 200);
  WriteFile(users.folder.File("found.db"), Body(found));
  {
    UserStore exported;
    exported.OpenStore(users.folder.File("found.db"));
    EXPECT_EQ(UserIds(exported), (std::vector<std::string>{"kim"}));
  }
  EXPECT_TRUE(users.site->out.WaitForLine("127.0.0.1 콘솔 boss: 사용자 내보내기 2명"));
  EXPECT_TRUE(users.site->out.WaitForLine("127.0.0.1 콘솔 boss: 사용자 내보내기 (검색: 가나) 1명"));

  // A file with new rows, a row the store has, and a row repeated; larger
  // than the 64 KiB other requests may send.
  const std::string file = users.folder.File("upload.db");
  {
    // Opening a store makes the file with its tables; the inner scope closes it before the rows
    // are written past it.
    UserStore made;
    made.OpenStore(file);
  }
  RunSql(file, "INSERT INTO remote(user_id, user_pwd, allow_use, untildate, company_address) VALUES"
               "('park', 'park-pw', '1', '29991231', '" + std::string(100 * 1024, 'a') + "'),"
               "('kim', 'x', '1', '29991231', ''), ('park', 'y', '1', '29991231', ''),"
               "('choi', 'choi-pw', '1', '29991231', '')");
  // Rows are counted from 1 in the file: park (1) and choi (4) come in, kim (2) is in the store
  // already, and the second park (3) repeats row 1.
  const std::string imported = users.Import(file);
  ASSERT_EQ(Status(imported), 200) << imported;
  EXPECT_EQ(Body(imported),
            "{\"added\":2,\"refused_count\":2,\"refused\":[{\"row\":2,\"user_id\":\"kim\",\"reason\":\"이미 있는 ID입니다\"},"
            "{\"row\":3,\"user_id\":\"park\",\"reason\":\"파일의 앞 행과 ID가 같습니다\"}]}");
  // The good rows are kept although others were refused, and they follow the older users in the
  // file's order.
  EXPECT_EQ(UserIds(users.store), (std::vector<std::string>{"kim", "lee", "park", "choi"}));
  EXPECT_TRUE(users.store.CheckLogin("park", "park-pw"));  // a plain password comes in hashed
  EXPECT_TRUE(users.store.CheckLogin("kim", "kim-pw"));    // the refused row changed nothing
  EXPECT_TRUE(users.site->out.WaitForLine("127.0.0.1 콘솔 boss: 사용자 가져오기 2명 추가, 2행 거절"));

  // No database, and a store that cannot be written: refused whole.
  RunSql(file, "DELETE FROM remote; INSERT INTO remote(user_id, user_pwd) VALUES('jung', 'pw')");
  const std::string not_a_database = users.folder.File("notes.txt");
  // 5000 bytes of plain text, larger than a database's header, so the contents and not the size
  // are at fault.
  WriteFile(not_a_database, std::string(5000, 'x'));
  EXPECT_EQ(Status(users.Import(not_a_database)), 400);
  sqlite3* holder = nullptr;  // another writer holds the store
  ASSERT_EQ(sqlite3_open(users.folder.File("Remote.db").c_str(), &holder), SQLITE_OK);
  // IMMEDIATE takes the write lock at once, without a change being made. The file now holds the
  // acceptable new user jung, so the lock is the sole reason for the refusal that follows.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string locked = users.Import(file);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(Status(locked), 400) << locked;
  // jung is absent, so the import that failed on the lock left nothing behind.
  EXPECT_EQ(UserIds(users.store), (std::vector<std::string>{"kim", "lee", "park", "choi"}));
  std::size_t failures = 0;  // each logged, as the actions are
  for (const std::string& line : users.site->out.Lines()) {
    // starts_with gives a bool, which adds 1 for a matching line and 0 otherwise.
    failures += line.starts_with("127.0.0.1 콘솔 boss: 사용자 가져오기 실패: ");
  }
  EXPECT_EQ(failures, 2u);
}

TEST(ConsoleUserFiles, AnUploadIsRefusedOnItsHeadUnlessAnAdminSendsIt) {
  UsersSite users;
  const auto [viewer_cookie, viewer_csrf] = users.site->SignIn("watcher", "viewer-password");
  struct Case {
    std::string what, headers;
    int status;
  };
  // The viewer's own token is right and just the role is wrong. The last has every right to
  // import, but announces one byte more than kMaxImportBytes.
  const Case cases[] = {
      {"no session", "", 401},
      {"no token", users.cookie, 403},
      {"a viewer", viewer_cookie + "X-CSRF-Token: " + viewer_csrf + "\r\n", 403},
      {"beyond the bound", users.cookie + "X-CSRF-Token: " + users.csrf + "\r\n", 413},
  };
  for (const Case& c : cases) {
    // Ten megabytes announced, none sent: the answer comes on the head alone.
    const std::size_t length = c.status == 413 ? ConsoleSite::kMaxImportBytes + 1 : 10'000'000;
    const std::string answer = Exchange(*users.site, "POST /api/users/import HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                         c.headers + "Content-Length: " + std::to_string(length) +
                                                         "\r\n\r\n");
    EXPECT_EQ(Status(answer), c.status) << c.what << ": " << answer;
  }
  // One long upload is read at a time: a second waits for the first to end.
  const std::string admin_head = "POST /api/users/import HTTP/1.1\r\nHost: 127.0.0.1\r\n" + users.cookie +
                                 "X-CSRF-Token: " + users.csrf + "\r\nContent-Length: 10000000\r\n\r\n";
  {
    TestClient first(users.site->site->Port());
    // Sends 1000 of the announced 10000000 bytes, so the upload stays unfinished until the client
    // is destroyed at the end of this block.
    first.Send(admin_head + std::string(1000, 'x'));
    // Tried until it holds, because the listener may not have taken up the first upload when the
    // second asks.
    EXPECT_TRUE(test::PollUntil([&] { return Status(Exchange(*users.site, admin_head)) == 503; }));
  }
  // Once it has gone, the next is read (and refused: ten bytes are no database).
  const std::string small = "POST /api/users/import HTTP/1.1\r\nHost: 127.0.0.1\r\n" + users.cookie +
                            "X-CSRF-Token: " + users.csrf + "\r\nContent-Length: 10\r\n\r\nnot a file";
  // The server may take a moment to see that the first client has gone, so a 503 in between is
  // tolerated. The 400 shows that the body was read, since its refusal depends on the contents.
  EXPECT_TRUE(test::PollUntil([&] { return Status(Exchange(*users.site, small)) == 400; }));
  EXPECT_EQ(Status(users.site->Ask("GET", "/api/users/export", viewer_cookie)), 403);
  EXPECT_TRUE(users.site->out.WaitForLine("127.0.0.1 콘솔 watcher: 거절(권한 없음) /api/users/import"));
  // None of the uploads, refused on the head or on the contents, put a user into the store.
  EXPECT_TRUE(UserIds(users.store).empty());
}

TEST(ConsoleSiteRules, TheNinthConnectionOfAnAddressIsReset) {
  Site site;
  std::vector<std::unique_ptr<TestClient>> held;
  // Fills one address's share exactly; the unfinished heads keep the places occupied.
  for (std::size_t i = 0; i < ConsoleSite::kMaxConnectionsPerAddress; ++i) {
    held.push_back(std::make_unique<TestClient>(site.site->Port()));
    held.back()->Send("GET / HTTP/1.1\r\n");  // a head never finished
  }
  TestClient one_more(site.site->Port());
  // Sends nothing: the refusal depends on the count alone, and it comes as a reset, not as an
  // answer.
  EXPECT_TRUE(ReadUntilClosed(one_more).reset);
  // Another address has a count of its own and is served while the first is full.
  TestClient elsewhere(site.site->Port(), "127.0.0.2");
  elsewhere.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Status(ReadUntilClosed(elsewhere).bytes), 200);
}

TEST(ConsoleSiteRules, FormsAreDecodedAndJsonIsEscaped) {
  // A plus stands for a blank, a name must match whole so that "names" is not taken for "name",
  // and a percent sign without two digits after it stays as it is.
  const std::pair<std::string, std::string> forms[] = {
      {"name=kim&password=a%26b%3Dc", "kim"},
      {"password=x&name=%EA%B9%80+%EC%94%A8", "김 씨"},
      {"name=", ""},
      {"names=kim", ""},
      {"name=50%", "50%"},
  };
  for (const auto& [form, name] : forms) EXPECT_EQ(FormValue(form, "name"), name) << form;
  EXPECT_EQ(FormValue("name=kim&password=a%26b%3Dc", "password"), "a&b=c");
  EXPECT_EQ(JsonEscape("a\"b\\c</script>\n\x01"), "a\\\"b\\\\c\\u003c/script>\\u000a\\u0001");
}

// --- sessions and accounts ---------------------------------------------------

TEST(ConsoleSessionTable, AnIdleSessionEndsAndAUsedOneStays) {
  // A clock the test moves by hand; the sessions read it through the lambda, so no real time has
  // to pass.
  std::chrono::steady_clock::time_point now{};
  ConsoleSessions sessions(60s, [&now] { return now; });
  const std::string idle = sessions.Open({"a", ConsoleRole::kAdmin});
  const std::string used = sessions.Open({"b", ConsoleRole::kViewer});
  EXPECT_EQ(idle.size(), 64u);
  EXPECT_NE(idle, used);
  // The used session is found at 40, 80 and 120 s, with 40 s between uses and the limit at 60. The
  // idle one was opened at 0 and is 120 s old afterwards.
  for (int i = 0; i < 3; ++i) {
    now += 40s;
    EXPECT_TRUE(sessions.Find(used)) << i;
  }
  EXPECT_FALSE(sessions.Find(idle));
  now += 59s;
  // At 179 s, 59 after the last use. Without touch the look does not renew the session; had it
  // done so, the session would still be found one second later.
  EXPECT_TRUE(sessions.Find(used, /*touch=*/false));
  now += 1s;
  // At 180 s exactly 60 have passed, so the limit itself already counts as idle.
  EXPECT_FALSE(sessions.Find(used));
}

TEST(ConsoleSessionTable, CsrfTokensBelongToTheirSession) {
  ConsoleSessions sessions(60s);
  const std::string a = sessions.Open({"a", ConsoleRole::kAdmin});
  const std::string b = sessions.Open({"b", ConsoleRole::kAdmin});
  const std::string csrf_a = sessions.Find(a)->csrf;
  EXPECT_TRUE(sessions.CsrfMatches(a, csrf_a));
  EXPECT_FALSE(sessions.CsrfMatches(b, csrf_a));
  // An empty token must not match, or a request without the header could pass.
  EXPECT_FALSE(sessions.CsrfMatches(a, ""));
  sessions.Close(a);
  // The token dies with its session, even though it was right before.
  EXPECT_FALSE(sessions.CsrfMatches(a, csrf_a));
}

TEST(ConsoleSessionTable, TheLeastUsedSessionGivesWayAtTheBound) {
  std::chrono::steady_clock::time_point now{};
  // The idle time must be longer than the seconds the loop below adds, or sessions would expire
  // and the bound would not be what removes them.
  ConsoleSessions sessions(3600s, [&now] { return now; });
  const std::string first = sessions.Open({"a", ConsoleRole::kAdmin});
  // Starts at 1 because first is open already, so the table is exactly full afterwards. Each is
  // opened one second after the last, which leaves no ties in the order of use.
  for (std::size_t i = 1; i < ConsoleSessions::kMaxSessions; ++i) {
    now += 1s;
    sessions.Open({"a", ConsoleRole::kAdmin});
  }
  now += 1s;
  // This use makes the session opened at one second the least used, and that one gives way to
  // last. Without it, first would be the one to go.
  EXPECT_TRUE(sessions.Find(first));  // used now: no longer the least used
  const std::string last = sessions.Open({"a", ConsoleRole::kAdmin});
  EXPECT_EQ(sessions.Size(), ConsoleSessions::kMaxSessions);
  EXPECT_TRUE(sessions.Find(first));
  EXPECT_TRUE(sessions.Find(last));
}

TEST(ConsoleAccountStore, AddVerifyRemove) {
  TempFolder folder;
  ConsoleAccounts accounts(folder.File("a.db"));
  accounts.Add("kim", ConsoleRole::kAdmin, "long-enough");
  const std::optional<ConsoleAccount> kim = accounts.Verify("kim", "long-enough");
  ASSERT_TRUE(kim);
  EXPECT_EQ(kim->role, ConsoleRole::kAdmin);
  EXPECT_FALSE(accounts.Verify("kim", "long-enougH"));
  EXPECT_FALSE(accounts.Verify("nobody", "long-enough"));
  EXPECT_TRUE(accounts.Remove("kim"));
  EXPECT_FALSE(accounts.Remove("kim"));
  EXPECT_FALSE(accounts.Verify("kim", "long-enough"));
}

TEST(ConsoleAccountStore, BadAccountsAreRefusedAndChangeNothing) {
  TempFolder folder;
  ConsoleAccounts accounts(folder.File("a.db"));
  accounts.Add("kim", ConsoleRole::kViewer, "long-enough");
  // The last case is valid but for its name, which is taken; it asks for the admin role, and the
  // checks below make sure that kim does not get it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "long-enough"}, {"two words", "long-enough"}, {std::string(65, 'a'), "long-enough"},
      {"lee", "short"},    {"kim", "another-one"},
  };
  for (const auto& [name, password] : cases) {
    EXPECT_THROW(accounts.Add(name, ConsoleRole::kAdmin, password), ConsoleAccountError) << name;
  }
  ASSERT_EQ(accounts.List().size(), 1u);
  EXPECT_EQ(accounts.List()[0].role, ConsoleRole::kViewer);
}

TEST(ConsoleAccountStore, TheCommandAddsListsAndDeletes) {
  TempFolder folder;
  const std::string file = folder.File("a.db");
  // The same streams collect the output of the steps up to the end, so the search for the password
  // covers both the adding and the listing.
  std::ostringstream out, err;
  std::istringstream password("a-password\n");
  EXPECT_EQ(RunConsoleCommand({"add", "kim", "--role", "admin"}, file, password, out, err), 0) << err.str();
  std::istringstream none;
  EXPECT_EQ(RunConsoleCommand({"list"}, file, none, out, err), 0);
  EXPECT_NE(out.str().find("kim admin\n"), std::string::npos);
  EXPECT_EQ(out.str().find("a-password"), std::string::npos);
  // An unknown role is an error in the command itself and gives 2, whereas deleting an account
  // that is not there gives 1.
  EXPECT_EQ(RunConsoleCommand({"add", "lee", "--role", "root"}, file, none, out, err), 2);
  EXPECT_EQ(RunConsoleCommand({"delete", "kim"}, file, none, out, err), 0);
  EXPECT_EQ(RunConsoleCommand({"delete", "kim"}, file, none, out, err), 1);
}

TEST(ConsoleLogTail, KeepsTheLatestLinesNumberedAndPassesEveryLineOn) {
  CapturingLogSink out;
  LogTail tail(out);
  for (std::size_t i = 1; i <= LogTail::kMaxLines + 5; ++i) tail.AddLogLine("line " + std::to_string(i));
  EXPECT_EQ(out.Lines().size(), LogTail::kMaxLines + 5);
  const std::vector<NumberedLine> kept = tail.Since(0);
  ASSERT_EQ(kept.size(), LogTail::kMaxLines);
  EXPECT_EQ(kept.front().number, 6u);
  EXPECT_EQ(kept.front().text, "line 6");
  // Since gives the lines after the number passed in. With kMaxLines + 5 as the newest, asking
  // from kMaxLines + 3 leaves two.
  const std::vector<NumberedLine> newest = tail.Since(LogTail::kMaxLines + 3);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[1].text, "line " + std::to_string(LogTail::kMaxLines + 5));
  // The second argument bounds how many lines come back.
  EXPECT_EQ(tail.Since(0, 3).size(), 3u);
}

// --- starting it: TLS and the loopback rule ----------------------------------

TEST(ConsoleStarting, UnsafeOrBrokenSettingsLeaveTheConsoleOff) {
  TempFolder folder;
  CapturingLogSink out;
  LogTail log(out);
  struct Case {
    std::string address, cert, key, says;
  };
  // Without TLS an address beyond loopback is refused, and a host name is not accepted in place of
  // an IPv4 address. A certificate without its key fails before a file matters; the last names two
  // files that do not exist.
  const Case cases[] = {
      {"0.0.0.0:0", "", "", "reachable from other machines"},
      {"localhost:8780", "", "", "not an IPv4 HOST:PORT"},
      {"127.0.0.1:0", folder.File("c.pem"), "", "go together"},
      {"127.0.0.1:0", folder.File("c.pem"), folder.File("k.pem"), "CONSOLE_CERT"},
  };
  for (const Case& c : cases) {
    ConsoleSettings settings;
    settings.address = c.address;
    settings.cert = c.cert;
    settings.key = c.key;
    settings.accounts = folder.File("a.db");
    std::ostringstream notes;
    // A null result and a note are the whole reaction, so a program with bad console settings can
    // go on without its console.
    EXPECT_FALSE(StartConsole(settings, log, {}, notes)) << c.says;
    EXPECT_NE(notes.str().find(c.says), std::string::npos) << notes.str();
    EXPECT_NE(notes.str().find("; console off"), std::string::npos) << notes.str();
  }
}

TEST(ConsoleStarting, UnderTlsTheCookieIsSecure) {
  TempFolder folder;
  const std::string cert = folder.File("cert.pem"), key = folder.File("key.pem");
  // Makes a self-signed certificate valid for one day, with its key left unencrypted (-nodes) so
  // that it loads without a passphrase.
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  CapturingLogSink out;
  LogTail log(out);
  const std::string accounts = folder.File("a.db");
  // The temporary closes the store at the end of this statement, before StartConsole opens the
  // same file.
  ConsoleAccounts(accounts).Add("boss", ConsoleRole::kAdmin, "admin-password");
  ConsoleHooks hooks;
  hooks.program = "Tarn_Server";
  std::ostringstream notes;
  const auto console = StartConsole(
      {.address = "127.0.0.1:0", .cert = cert, .key = key, .accounts = accounts}, log, std::move(hooks), notes);
  ASSERT_TRUE(console) << notes.str();
  EXPECT_TRUE(console->Url().starts_with("https://127.0.0.1:")) << console->Url();

  // A client that speaks plain HTTP to it gets no answer.
  TestClient plain(console->Port());
  plain.Send("GET / HTTP/1.1\r\n\r\n");
  // What comes back is not pinned down, as a TLS server may send an alert before it closes; it
  // must not be a page.
  EXPECT_EQ(ReadUntilClosed(plain).bytes.find("HTTP/1.1 200"), std::string::npos);

  TestClient client(console->Port());
  // A client context does not verify the server's certificate by default, so the self-signed one
  // is accepted.
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  // The socket stays the client's: SSL_free does not close a descriptor set this way.
  SSL_set_fd(ssl, client.fd());
  ASSERT_EQ(SSL_connect(ssl), 1);
  const std::string body = "name=boss&password=admin-password";
  const std::string request = "POST /api/signin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // The whole request has to go out in one write, since the test does not send a remainder.
  ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
  std::string answer;
  char buffer[4096];
  int got = 0;
  while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
  SSL_free(ssl);
  SSL_CTX_free(context);
  EXPECT_EQ(Status(answer), 200) << answer;
  // Secure keeps the browser from sending the cookie over plain HTTP; the line end in the searched
  // text pins it as the last attribute.
  EXPECT_NE(answer.find("; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Strict-Transport-Security: "), std::string::npos);
}

}  // namespace
}  // namespace tarn
