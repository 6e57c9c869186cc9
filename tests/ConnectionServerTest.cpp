// The connection server over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "net/ConnectionServer.h"
#include "PollUntil.h"
#include "rooms/PeerLog.h"
#include "TestClient.h"
#include "wire/ConnectionErrors.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Records every handler call as a line. The execute handler reads one frame
// (code, length, then `length` bytes) and acts on the code:
//   1: reply 1, 0, 0      2: throw        3: forward the body to the peer
//   4: block until released (ignores the socket)
class Recorder {
 public:
  // Takes a reference to the pointer because the handlers have to exist before the server is made.
  // The pointer is read only when on_execute runs, so it must be set before activation, and it has
  // to outlive the handlers.
  ServerHandlers Handlers(ConnectionServer*& server) {
    return {
        .on_connect = [this](const std::shared_ptr<Peer>& peer) { Record("connect " + peer->address()); },
        .on_execute = [this, &server](const std::shared_ptr<Peer>& peer) { Execute(*server, peer); },
        .on_disconnect = [this](const std::shared_ptr<Peer>&) { Record("disconnect"); },
        .on_exception =
            [this](const std::shared_ptr<Peer>& peer, const std::exception& error) {
              // The 1 after "exception" says that the handler was given a peer and not a null
              // pointer.
              Record("exception " + std::to_string(reinterpret_cast<std::uintptr_t>(peer.get()) != 0) + " " +
                     error.what());
              // Locked only after Record() has returned: Record() takes the same mutex, and a
              // std::mutex must not be locked twice by one thread.
              std::lock_guard lock(mutex_);
              failed_peers_.push_back(peer);
            },
        .on_refused = [this](const RefusedConnections& refused) { Record("refused " + RefusedLine(refused)); },
    };
  }

  void Execute(ConnectionServer& server, const std::shared_ptr<Peer>& peer) {
    Connection& connection = peer->connection();
    const std::int32_t code = ReadInt32(connection);
    const std::int32_t length = ReadInt32(connection);
    // The body is read before anything is recorded, so a frame that is cut short or over the limit
    // throws first and leaves no "execute" line. Several tests count on that.
    const Bytes body = ReadBody(connection, length, limit_);
    Record("execute " + std::to_string(code));
    switch (code) {
      case 1:
        connection.Write(OutFrame({1, 0, 0}));
        break;
      case 2:
        throw std::runtime_error("handler failed");
      case 3: {
        std::shared_ptr<Peer> target;
        // The target is copied out as a shared pointer, which keeps the peer alive after the list
        // call, and the send happens outside it. With more than two peers the last other one in
        // the list is taken.
        server.WithPeerList([&](const std::vector<std::shared_ptr<Peer>>& peers) {
          for (const auto& other : peers)
            if (other != peer) target = other;
        });
        if (target) server.SendToPeer(target, OutFrame({3, length}, {body.data(), body.size()}));
        // The sender gets its reply only after the forwarding call has returned, and also when
        // there was no one to forward to. A test that has read the reply knows the attempt is
        // over.
        connection.Write(OutFrame({1, 0, 0}));
        break;
      }
      case 4:
        release_.wait();
        break;
    }
  }

  void Record(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Searches all that was recorded so far, so an event that came before the call counts at once.
  // Waiting for a second occurrence of the same line needs Count() instead.
  bool WaitFor(const std::string& event, std::chrono::milliseconds timeout = test::kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  std::size_t Count(const std::string& event) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
  }

  // 0 means no limit. Handler threads read it without a lock, so a test sets it before Start().
  std::uint64_t limit_ = 0;
  // Shared, so that several handler threads may wait on the one release.
  std::shared_future<void> release_;
  std::vector<std::shared_ptr<Peer>> failed_peers_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class ConnectionServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    server_ = std::make_unique<ConnectionServer>(recorder_.Handlers(server_ptr_), options);
    // Set before the server is activated, since the execute handler dereferences this pointer as
    // soon as a client sends something.
    server_ptr_ = server_.get();
    // Port 0 lets the system pick a free port; the real number is known only after activation,
    // from BindingPort().
    server_->AddBinding(0);
    server_->SetActive(true);
    port_ = server_->BindingPort();
    ASSERT_GT(port_, 0);
  }
  // Lets go of any handler still blocked on code 4, so that it cannot hold up the end of the test.
  void TearDown() override { release_.set_value(); }

  Recorder recorder_;
  std::promise<void> release_;
  ConnectionServer* server_ptr_ = nullptr;
  // Declared after recorder_ and server_ptr_, so it is destroyed before the objects that its
  // handlers refer to.
  std::unique_ptr<ConnectionServer> server_;
  int port_ = 0;

 public:
  ConnectionServerTest() { recorder_.release_ = release_.get_future().share(); }
};

TEST_F(ConnectionServerTest, HandlersRunInOrderAndAPeerThatClosesEndsQuietly) {
  Start();
  {
    TestClient client(port_);
    // Both frames go out in one send, yet each handler call takes exactly one of them: two
    // "execute" lines and two replies of three numbers.
    client.Send(Frame({1, 0}) + Frame({1, 3}, "abc"));
    EXPECT_EQ(client.ReceiveInts(6), (std::vector<std::int32_t>{1, 0, 0, 1, 0, 0}));
  }
  ASSERT_TRUE(recorder_.WaitFor("disconnect"));
  // No "exception" line appears, because the client closed between two frames and not inside one.
  EXPECT_EQ(recorder_.Events(),
            (std::vector<std::string>{"connect 127.0.0.1", "execute 1", "execute 1", "disconnect"}));
}

TEST_F(ConnectionServerTest, AFailingHandlerEndsOnlyItsOwnConnection) {
  Start();
  TestClient bystander(port_);
  TestClient failing(port_);
  // The second frame is already on its way when the first one throws, which shows that the server
  // ends the connection instead of carrying on with the next frame.
  failing.Send(Frame({2, 0}) + Frame({1, 0}));
  EXPECT_TRUE(failing.WaitClosed());  // the frame after the failing one is never handled
  ASSERT_TRUE(recorder_.WaitFor("disconnect"));
  const auto events = recorder_.Events();
  const auto failed = std::find(events.begin(), events.end(), "exception 1 handler failed");
  ASSERT_NE(failed, events.end());
  // The exception is reported before the disconnect. The bystander sends nothing until later, so
  // no line of its own can come between the two.
  EXPECT_EQ(*(failed + 1), "disconnect");
  EXPECT_EQ(recorder_.Count("execute 1"), 0u);

  bystander.Send(Frame({1, 0}));
  EXPECT_EQ(bystander.ReceiveInts(3), (std::vector<std::int32_t>{1, 0, 0}));
}

TEST_F(ConnectionServerTest, APeerThatClosesInTheMiddleOfAMessageIsReported) {
  Start();
  {
    TestClient client(port_);
    // Announces 10 bytes and sends 3, so the handler is still inside ReadBody() when the client
    // closes.
    client.Send(Frame({1, 10}) + "abc");
    ASSERT_TRUE(recorder_.WaitFor("connect 127.0.0.1"));
  }
  ASSERT_TRUE(recorder_.WaitFor("disconnect"));
  EXPECT_EQ(recorder_.Count("exception 1 " + std::string(ConnectionClosed().what())), 1u);
  EXPECT_EQ(recorder_.Count("execute 1"), 0u);
}

TEST_F(ConnectionServerTest, PeerListKeepsAcceptOrder) {
  Start();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (std::size_t i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<TestClient>(port_));
    // The next client connects only after the previous one was recorded, which makes the order of
    // acceptance known to the test.
    ASSERT_TRUE(PollUntil([&] { return recorder_.Count("connect 127.0.0.1") > i; }));
  }
  server_->WithPeerList([&](const std::vector<std::shared_ptr<Peer>>& peers) {
    ASSERT_EQ(peers.size(), 3u);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      EXPECT_EQ(peers[i]->address(), "127.0.0.1");
      // Each peer is sent its position in the list; client i receiving the number i proves that
      // the list follows the order of connecting.
      peers[i]->connection().Write(OutFrame({static_cast<std::int32_t>(i), 0, 0}));
    }
  });
  for (std::size_t i = 0; i < clients.size(); ++i)
    EXPECT_EQ(clients[i]->ReceiveInts(3), (std::vector<std::int32_t>{static_cast<std::int32_t>(i), 0, 0}));
}

TEST_F(ConnectionServerTest, ManyShortConnectionsInARow) {
  // A peer's memory may be reused by the very next peer before the first
  // one's thread has finished its bookkeeping.
  Start();
  // Each temporary client is destroyed at the end of its statement, so a connection opens and
  // closes on each pass.
  for (int i = 0; i < 3000; ++i) TestClient{port_};
  TestClient last(port_);
  last.Send(Frame({1, 0}));
  EXPECT_EQ(last.ReceiveInts(3), (std::vector<std::int32_t>{1, 0, 0}));
}

TEST_F(ConnectionServerTest, DeactivationEndsEveryPeer) {
  Start();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<TestClient>(port_));
  clients[0]->Send(Frame({1, 5}) + "ab");  // one of them in the middle of a message
  // Waits until all five connections have a thread, so that the stop below really has five peers
  // to end.
  ASSERT_TRUE(PollUntil([&] { return server_->RunningThreads() >= 5; }));

  EXPECT_NO_THROW(server_->SetActive(false));
  EXPECT_FALSE(server_->IsActive());
  EXPECT_EQ(server_->RunningThreads(), 0u);
  // Counted without waiting: by the time SetActive(false) returns, the disconnect handlers have
  // run.
  EXPECT_EQ(recorder_.Count("disconnect"), 5u);
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed());
  EXPECT_THROW(TestClient{port_}, std::runtime_error);  // no longer listening
}

TEST_F(ConnectionServerTest, DeactivationReportsAHandlerThatWillNotEnd) {
  ServerOptions options;
  // Short limits keep the test quick; the handler waits on release_ and ignores its socket, so
  // closing the connection cannot end it.
  options.stop_wait = 600ms;
  options.stop_step = 100ms;
  Start(options);
  TestClient stuck(port_);
  stuck.Send(Frame({4, 0}));
  ASSERT_TRUE(recorder_.WaitFor("execute 4"));

  try {
    server_->SetActive(false);
    FAIL() << "expected the stop to time out";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Terminate Thread Timeout");
  }
  EXPECT_FALSE(server_->IsActive());
  // The timeout gives up waiting and does not kill the thread: the server is inactive, but the
  // blocked handler still counts.
  EXPECT_EQ(server_->RunningThreads(), 1u);

  release_.set_value();  // the handler ends; its thread finishes on its own
  // A fresh promise for TearDown(), which also calls set_value(); a second call on the same
  // promise would throw std::future_error.
  release_ = std::promise<void>();
  EXPECT_TRUE(PollUntil([&] { return server_->RunningThreads() == 0; }));
  // The server can be started again afterwards.
  server_->AddBinding(0);
  EXPECT_NO_THROW(server_->SetActive(true));
}

TEST_F(ConnectionServerTest, FramesFromManyWritersNeverInterleave) {
  std::shared_ptr<Peer> receiver;
  std::mutex mutex;
  // Handlers of its own, to get hold of the peer that the writers share. The client never sends,
  // so the execute handler just waits in its read and keeps the connection open.
  ServerHandlers handlers{
      .on_connect =
          [&](const std::shared_ptr<Peer>& peer) {
            std::lock_guard lock(mutex);
            receiver = peer;
          },
      .on_execute = [](const std::shared_ptr<Peer>& peer) { ReadInt32(peer->connection()); },
      .on_disconnect = [](const std::shared_ptr<Peer>&) {},
      .on_exception = [](const std::shared_ptr<Peer>&, const std::exception&) {},
  };
  ConnectionServer server(handlers, {});
  server.AddBinding(0);
  server.SetActive(true);
  TestClient client(server.BindingPort());
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard lock(mutex);
    return receiver != nullptr;
  }));

  constexpr int kWriters = 8;
  constexpr int kFramesEach = 300;
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      for (int sequence = 0; sequence < kFramesEach; ++sequence) {
        // Spreads the sizes over 0 to 69999, so small, large and empty frames mix. Writer 1 at
        // sequence 2 gives 15838 + 104729 = 120567, which leaves 50567 bytes.
        const std::size_t size = static_cast<std::size_t>((sequence * 7919 + writer * 104729) % 70000);
        // One fill byte for the whole body, cut to 8 bits: writer 1 at sequence 2 fills with 33.
        // The reader works out the same byte from the header.
        std::vector<std::uint8_t> body(size, static_cast<std::uint8_t>(writer * 31 + sequence));
        receiver->connection().Write(OutFrame({writer, sequence, static_cast<std::int32_t>(size)}, body));
      }
    });
  }
  // The next sequence number expected from each writer. Frames of different writers may arrive in
  // any order, those of one writer only in sequence.
  std::vector<int> next(kWriters, 0);
  for (int received = 0; received < kWriters * kFramesEach; ++received) {
    // Reading goes on while the writers run; if the threads were joined first, they could block on
    // a receiver that takes nothing.
    const auto header = client.ReceiveInts(3);
    ASSERT_GE(header[0], 0);
    ASSERT_LT(header[0], kWriters);
    const int writer = header[0];
    ASSERT_EQ(header[1], next[writer]++) << "frames of one writer out of order";
    const std::string body = client.Receive(static_cast<std::size_t>(header[2]));
    const char expected = static_cast<char>(writer * 31 + header[1]);
    ASSERT_EQ(body.find_first_not_of(expected), std::string::npos) << "bytes of another frame inside a frame";
  }
  for (auto& thread : writers) thread.join();
}

TEST_F(ConnectionServerTest, AReceiverThatResetsDoesNotEndTheSender) {
  Start();
  TestClient sender(port_);
  ASSERT_TRUE(recorder_.WaitFor("connect 127.0.0.1"));
  {
    TestClient receiver(port_);
    // Both clients have the same address and so the same "connect" line, hence the count of 2
    // instead of WaitFor().
    ASSERT_TRUE(PollUntil([&] { return recorder_.Count("connect 127.0.0.1") == 2; }));
    sender.Send(Frame({3, 2}, "hi"));
    EXPECT_EQ(receiver.ReceiveInts(2), (std::vector<std::int32_t>{3, 2}));
    EXPECT_EQ(receiver.Receive(2), "hi");
    EXPECT_EQ(sender.ReceiveInts(3), (std::vector<std::int32_t>{1, 0, 0}));
    receiver.Reset();
  }
  // Keep sending toward the dead receiver until the failure shows up.
  const std::string big(256 * 1024, 'x');
  // A write to a reset connection need not fail at once, so the sending is repeated, at most 20
  // times. The sender must get its reply on each pass, whether or not the forwarding worked.
  for (int i = 0; i < 20 && recorder_.Count("disconnect") == 0; ++i) {
    sender.Send(Frame({3, static_cast<std::int32_t>(big.size())}, big));
    EXPECT_EQ(sender.ReceiveInts(3), (std::vector<std::int32_t>{1, 0, 0}));
  }
  ASSERT_TRUE(recorder_.WaitFor("disconnect"));
  sender.Send(Frame({1, 0}));
  EXPECT_EQ(sender.ReceiveInts(3), (std::vector<std::int32_t>{1, 0, 0}));
  // Nothing beyond the expected replies reached the sender, so the receiver's failure did not leak
  // into its stream.
  EXPECT_TRUE(sender.Silent(100ms));
}

TEST_F(ConnectionServerTest, AReceiverThatStopsReadingIsCutOffAfterTheSendTimeout) {
  ServerOptions options;
  options.connection.send_timeout = 1s;
  Start(options);
  TestClient sender(port_);
  ASSERT_TRUE(recorder_.WaitFor("connect 127.0.0.1"));
  TestClient sleeper(port_);  // connects, never reads
  ASSERT_TRUE(PollUntil([&] { return recorder_.Count("connect 127.0.0.1") == 2; }));

  const std::string big(1024 * 1024, 'x');
  bool cut_off = false;
  for (int i = 0; i < 64 && !cut_off; ++i) {
    sender.Send(Frame({3, static_cast<std::int32_t>(big.size())}, big));
    EXPECT_EQ(sender.ReceiveInts(3), (std::vector<std::int32_t>{1, 0, 0}));
    cut_off = recorder_.Count("disconnect") > 0;
  }
  EXPECT_TRUE(recorder_.WaitFor("disconnect"));
  EXPECT_EQ(recorder_.Count("exception 1 전송이 1초 안에 끝나지 않았습니다(SEND_TIMEOUT)"), 1u);
  sender.Send(Frame({1, 0}));
  EXPECT_EQ(sender.ReceiveInts(3), (std::vector<std::int32_t>{1, 0, 0}));
}

TEST_F(ConnectionServerTest, AHugeAnnouncedBodyStallsNobodyElse) {
  Start();
  TestClient huge(port_);
  // The handler goes on waiting for the rest of the announced two billion bytes. The other client
  // must be served meanwhile, and this one gets neither a reply nor an error.
  huge.Send(Frame({1, 2'000'000'000}) + "just a few bytes");
  TestClient other(port_);
  other.Send(Frame({1, 0}));
  EXPECT_EQ(other.ReceiveInts(3), (std::vector<std::int32_t>{1, 0, 0}));
  EXPECT_TRUE(huge.Silent(100ms));
}

TEST_F(ConnectionServerTest, ABodyAboveTheLimitEndsTheConnection) {
  recorder_.limit_ = 1000;
  Start();
  TestClient client(port_);
  client.Send(Frame({1, 1001}));
  EXPECT_TRUE(client.WaitClosed());
  ASSERT_TRUE(recorder_.WaitFor("disconnect"));
  EXPECT_EQ(recorder_.Count("exception 1 메시지 1001바이트가 한도 1000바이트를 넘었습니다(MAX_MESSAGE_BYTES)"), 1u);
}

TEST_F(ConnectionServerTest, APortInUseFailsActivation) {
  Start();
  ConnectionServer second(recorder_.Handlers(server_ptr_), {});
  // The port is known to be taken, as the fixture's server is listening on it. The conflict shows
  // up on activation, whereas a number outside the port range is refused by AddBinding() itself.
  second.AddBinding(port_);
  EXPECT_THROW(second.SetActive(true), std::system_error);
  EXPECT_FALSE(second.IsActive());
  EXPECT_THROW(second.AddBinding(70000), std::invalid_argument);
  EXPECT_THROW(second.AddBinding(-1), std::invalid_argument);
}

TEST_F(ConnectionServerTest, AConnectionWithoutAThreadIsClosedReportedAndCountedAsRefused) {
  // The system refuses the first thread, as under a task limit, and no other.
  std::atomic<int> refusals{1};
  Start({.start_thread = [&refusals](std::function<void()> body) {
    // fetch_sub() returns the value before the subtraction: the first call sees 1 and throws, the
    // second sees 0 and gets a real thread, and later calls see negative numbers.
    if (refusals.fetch_sub(1) > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    }
    return std::thread(std::move(body));
  }});
  // Comes from another loopback address, so the lines and counts of the refused client can be told
  // from those of the next one.
  TestClient refused(port_, "127.0.0.2");
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(recorder_.WaitFor("refused 127.0.0.2 접속 거부(쓰레드 생성 실패) 1건"));
  EXPECT_EQ(server_->Stats().refused_thread, 1u);
  EXPECT_EQ(server_->Stats().connections_accepted, 0u);
  EXPECT_EQ(server_->Connections(), 0u);

  TestClient next(port_);  // served as usual
  next.Send(Frame({1, 0}));
  EXPECT_EQ(next.ReceiveInts(3), (std::vector<std::int32_t>{1, 0, 0}));
  EXPECT_EQ(server_->Stats().connections_accepted, 1u);
  EXPECT_EQ(recorder_.Count("connect 127.0.0.1"), 1u);
  EXPECT_EQ(recorder_.Count("connect 127.0.0.2"), 0u);  // no handler ran for the refused one
}

TEST_F(ConnectionServerTest, ADetachedDisconnectHandlerDoesNotRun) {
  Start();
  TestClient client(port_);
  ASSERT_TRUE(recorder_.WaitFor("connect 127.0.0.1"));
  // Detached while the client is still connected, so the stop has a peer to end whose disconnect
  // would otherwise be recorded.
  server_->SetDisconnectHandlerAttached(false);
  server_->SetActive(false);
  EXPECT_EQ(recorder_.Count("disconnect"), 0u);
}

}  // namespace
}  // namespace tarn
