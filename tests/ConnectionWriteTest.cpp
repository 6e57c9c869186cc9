// What a connection writes, and what a peer that reads slowly or not at all
// can make the server hold, over real sockets on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "net/ConnectionServer.h"
#include "TestClient.h"
#include "wire/ConnectionErrors.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace test;

// A server whose peers ask for replies: a frame (code, length) is answered
// by (code, length) and `length` bytes, written by the asking peer's own
// thread. Every connect, execute and failure is recorded.
class ReplyingServer {
 public:
  explicit ReplyingServer(std::chrono::seconds send_timeout) {
    ServerOptions options;
    options.connection.send_timeout = send_timeout;
    server_ = std::make_unique<ConnectionServer>(
        ServerHandlers{
            .on_connect = [this](const std::shared_ptr<Peer>& peer) { Record(connects_, peer->address()); },
            .on_execute = [this](const std::shared_ptr<Peer>& peer) { Execute(peer->connection()); },
            .on_disconnect = [](const std::shared_ptr<Peer>&) {},
            .on_exception = [this](const std::shared_ptr<Peer>&,
                                   const std::exception& error) { Record(failures_, error.what()); },
        },
        options);
    server_->AddBinding(0);
    server_->SetActive(true);
  }

  int port() const { return server_->BindingPort(); }
  ConnectionServer& server() { return *server_; }

  std::vector<std::string> Connects() { return Copy(connects_); }
  std::vector<std::string> Failures() { return Copy(failures_); }
  std::uint64_t Executed() { return executed_.load(); }

  // Waits until `done` holds for what has been recorded.
  template <class Done>
  bool WaitUntil(Done done, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(connects_, failures_); });
  }

 private:
  void Execute(Connection& connection) {
    const std::int32_t code = ReadInt32(connection);
    const std::int32_t length = ReadInt32(connection);
    executed_.fetch_add(1);
    const std::string body(static_cast<std::size_t>(length), 'r');
    connection.Write(OutFrame({code, length}, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}));
  }
  void Record(std::vector<std::string>& list, const std::string& event) {
    std::lock_guard lock(mutex_);
    list.push_back(event);
    changed_.notify_all();
  }
  std::vector<std::string> Copy(const std::vector<std::string>& list) {
    std::lock_guard lock(mutex_);
    return list;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> connects_;
  std::vector<std::string> failures_;
  std::atomic<std::uint64_t> executed_{0};
  std::unique_ptr<ConnectionServer> server_;  // last: its threads use the above
};

int InQueue(int fd) {
  int bytes = 0;
  ::ioctl(fd, FIONREAD, &bytes);
  return bytes;
}

void SetBuffer(int fd, int option, int bytes) { ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes); }

// A reader that takes a little every while, never stalling for the send
// time-out, is still ended when a frame cannot reach it in time; before, each
// bit of progress let the frame wait another time-out.
TEST(ConnectionWriteTest, ATricklingReaderIsEndedWhenAFrameTakesLongerThanTheSendTimeout) {
  ReplyingServer server(1s);
  TestClient reader(server.port());
  SetBuffer(reader.fd(), SO_RCVBUF, 16 * 1024);
  constexpr std::int32_t kFrameBytes = 32 * 1024 * 1024;  // far beyond what the sockets buffer
  reader.Send(Frame({7, kFrameBytes}));

  std::size_t received = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::vector<char> piece(64 * 1024);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);  // the trickle's pace, not a proof of anything
    const ssize_t got = ::recv(reader.fd(), piece.data(), piece.size(), MSG_DONTWAIT);
    if (got > 0) received += static_cast<std::size_t>(got);
    ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  ASSERT_TRUE(ended);
  EXPECT_LT(received, static_cast<std::size_t>(kFrameBytes) + 8);
  ASSERT_TRUE(server.WaitUntil([](auto&, auto& failures) { return !failures.empty(); }));
  EXPECT_EQ(server.Failures(), std::vector<std::string>{"전송이 1초 안에 끝나지 않았습니다(SEND_TIMEOUT)"});
}

// A peer that asks and asks but never reads its replies: the server stops
// taking its requests while more than the bound of replies waits for it, so
// the client's requests back up in its own socket. The server's unread
// replies are what it wrote less what arrived at the client.
TEST(ConnectionWriteTest, APeerThatDoesNotReadItsRepliesIsNotReadEither) {
  ReplyingServer server(0s);  // no time-out: the pause alone is seen
  TestClient asker(server.port());
  SetBuffer(asker.fd(), SO_SNDBUF, 64 * 1024);
  constexpr std::int32_t kReplyBody = 1000;
  constexpr std::uint64_t kReplyBytes = 8 + kReplyBody;
  const std::string requests = [] {
    std::string many;
    for (int i = 0; i < 4096; ++i) many += Frame({9, kReplyBody});
    return many;
  }();

  // Sends until the socket takes nothing more for a while: the server no
  // longer reads.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool backed_up = false;
  std::size_t offset = 0;
  while (!backed_up && std::chrono::steady_clock::now() < deadline) {
    const ssize_t sent = ::send(asker.fd(), requests.data() + offset, requests.size() - offset,
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      offset = (offset + static_cast<std::size_t>(sent)) % requests.size();
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    pollfd room{.fd = asker.fd(), .events = POLLOUT, .revents = 0};
    backed_up = ::poll(&room, 1, 2000) == 0;
  }
  ASSERT_TRUE(backed_up);

  const std::uint64_t arrived = static_cast<std::uint64_t>(InQueue(asker.fd()));
  const std::uint64_t written = server.Executed() * kReplyBytes;
  ASSERT_GE(written, arrived);
  EXPECT_LE(written - arrived, Connection::kMaxUnreadReplyBytes + kReplyBytes);
  EXPECT_GT(written - arrived, 0u);  // it did stop because of them

  // Once the replies are read, the requests are taken again.
  const std::uint64_t paused_at = server.Executed();
  std::vector<char> sink(256 * 1024);
  while (server.Executed() == paused_at && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{.fd = asker.fd(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 100) > 0) {
      ASSERT_GT(::recv(asker.fd(), sink.data(), sink.size(), 0), 0);
    }
  }
  EXPECT_GT(server.Executed(), paused_at);
  EXPECT_TRUE(server.Failures().empty());
}

// Replies left unread for the send time-out end the connection.
TEST(ConnectionWriteTest, RepliesLeftUnreadForTheSendTimeoutEndTheConnection) {
  ReplyingServer server(1s);
  TestClient asker(server.port());
  std::string requests;
  for (int i = 0; i < 1024; ++i) requests += Frame({9, 1000});
  asker.Send(requests);  // about 1 MiB of replies asked for, none read
  ASSERT_TRUE(server.WaitUntil([](auto&, auto& failures) { return !failures.empty(); }));
  EXPECT_EQ(server.Failures(), std::vector<std::string>{"Replies left unread for 1 seconds"});
  EXPECT_TRUE(asker.WaitClosed());
}

// Connections reset by their peer as soon as they are made, many at once so
// that most are reset before the server accepts them, are still reported
// with the address they came from.
TEST(ConnectionWriteTest, AConnectionResetAtOnceIsReportedWithItsAddress) {
  ReplyingServer server(30s);
  constexpr int kConnections = 40;
  for (int i = 0; i < kConnections; ++i) TestClient(server.port(), "127.0.0.2").Reset();
  ASSERT_TRUE(server.WaitUntil([](auto& connects, auto&) { return connects.size() == kConnections; }));
  EXPECT_EQ(server.Connects(), std::vector<std::string>(kConnections, "127.0.0.2"));
}

}  // namespace
}  // namespace tarn
