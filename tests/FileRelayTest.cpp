// The file relay: its message reader over bytes in memory, and the relay
// itself over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "FileClient.h"
#include "FileProtocol.h"
#include "FileRelay.h"
#include "wire/ConnectionErrors.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace file;
using namespace test;
using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Log lines, byte-exact. Every test client connects from 127.0.0.1.

const std::string kConnected = "127.0.0.1 접속 성공";
const std::string kDisconnected = "127.0.0.1 접속 종료";
std::string ErrorLine(const std::string& message) { return "127.0.0.1 접속 예외:" + message; }
std::string HostJoins(int room) { return std::to_string(room) + " 번방 원격 대기 시작"; }
std::string ViewerJoins(int room) { return std::to_string(room) + " 번방 원격 제어 시작"; }
std::string HostLeaves(int room) { return std::to_string(room) + " 번방 원격 대기 종료"; }
std::string ViewerLeaves(int room) { return std::to_string(room) + " 번방 원격 제어 종료"; }
std::string ViewerRemoved(int room) { return std::to_string(room) + " 번방 원격 제어 쓰레드 하나 닫음"; }
const std::string kJoinTextError = ErrorLine("JoinText needs a room and a role");
const std::string kClosedMidMessage = ErrorLine(ConnectionClosed().what());

std::string TextFrame(const std::string& text) { return test::TextFrame(CMD_RELAY_TEXT_A, text); }

// ---------------------------------------------------------------------------
// The reader and the forwarded frames, over bytes in memory.

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(FileProtocol, ReadsExactlyOneWholeMessageOfEveryShape) {
  const std::string ten("0123456789");
  const struct {
    std::string bytes;
    FrameHeader header;
    std::int32_t param3;
    std::int32_t param4;
    std::string body;
  } cases[] = {
      {Frame({2001, 3, 0}, "5,1"), {2001, 3, 0}, 0, 0, "5,1"},
      {Frame({2001, 0, 9}), {2001, 0, 9}, 0, 0, ""},
      {Frame({2001, -4, 9}), {2001, -4, 9}, 0, 0, ""},
      {Frame({3001, 4, 77}, "abcd"), {3001, 4, 77}, 0, 0, "abcd"},
      {Frame({3005, -3, 5}), {3005, -3, 5}, 0, 0, ""},
      {Frame({3006, 1, 0}, "x"), {3006, 1, 0}, 0, 0, "x"},
      {Frame({3007, 2, -1}, "yz"), {3007, 2, -1}, 0, 0, "yz"},
      {Frame({3008, 4, 77}, "abcd"), {3008, 4, 77}, 0, 0, "abcd"},
      {Frame({3002, 7, 10, 1, 2}, ten), {3002, 7, 10}, 1, 2, ten},
      {Frame({3004, 0, 1, -1, -2}, "z"), {3004, 0, 1}, -1, -2, "z"},
      {Frame({3004, 5, 0}), {3004, 5, 0}, 0, 0, ""},   // no data: header alone
      {Frame({3002, 5, -1}), {3002, 5, -1}, 0, 0, ""},  // the same
      {Frame({3003, 5, 5}), {3003, 5, 5}, 0, 0, ""},    // ignored code: header alone
      {Frame({2002, 4, 4}), {2002, 4, 4}, 0, 0, ""},    // unknown on this port
      {Frame({9999, 3, 3}), {9999, 3, 3}, 0, 0, ""},
  };
  const std::string next = Frame({4242, 1, 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.Code);
    const std::string bytes = c.bytes + next;
    MemorySource source(AsBytes(bytes));
    const FileMessage message = ReadFileMessage(source, 0);
    EXPECT_EQ(message.header.Code, c.header.Code);
    EXPECT_EQ(message.header.Param1, c.header.Param1);
    EXPECT_EQ(message.header.Param2, c.header.Param2);
    EXPECT_EQ(message.Param3, c.param3);
    EXPECT_EQ(message.Param4, c.param4);
    EXPECT_EQ(AsString(message.body), c.body);
    EXPECT_EQ(source.Offset(), c.bytes.size());  // the next message starts right after
    EXPECT_EQ(ReadFrameHeader(source).Code, 4242);
  }
}

TEST(FileProtocol, AMessageCutShortIsNeverReturned) {
  const std::string messages[] = {
      Frame({2001, 3, 0}, "5,1"),
      Frame({3001, 4, 0}, "abcd"),
      Frame({3008, 2, 9}, "ab"),
      Frame({3002, 1, 3, 4, 5}, "xyz"),
      Frame({3003, 0, 0}),
  };
  for (const std::string& whole : messages) {
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      const std::string part = whole.substr(0, cut);
      MemorySource source(AsBytes(part));
      EXPECT_THROW(ReadFileMessage(source, 0), ConnectionClosed) << "cut after " << cut << " bytes";
    }
  }
}

TEST(FileProtocol, ALengthAboveTheBoundFailsBeforeAnythingElseIsRead) {
  constexpr std::uint64_t kLimit = 100;
  for (const std::int32_t code : {CMD_JOIN_ROOM, CMD_RELAY_TEXT_A, CMD_RELAY_TEXT_PARAM}) {
    const std::string header = Frame({code, 101, 0});
    MemorySource source(AsBytes(header));
    EXPECT_THROW(ReadFileMessage(source, kLimit), MessageTooLarge) << code;
    EXPECT_EQ(source.Offset(), kHeaderBytes) << code;
  }
  for (const std::int32_t code : {CMD_RELAY_CHUNK_A, CMD_RELAY_CHUNK_B}) {
    const std::string header = Frame({code, 0, 101});  // Param3 and Param4 not even sent
    MemorySource source(AsBytes(header));
    EXPECT_THROW(ReadFileMessage(source, kLimit), MessageTooLarge) << code;
    EXPECT_EQ(source.Offset(), kHeaderBytes) << code;
  }
  // At the bound, and with no bound at all, the message is read.
  const std::string at_bound = Frame({3002, 0, 100, 1, 2}, std::string(100, 'b'));
  MemorySource bounded(AsBytes(at_bound));
  EXPECT_EQ(ReadFileMessage(bounded, kLimit).body.size(), 100u);
  const std::string large = Frame({3001, 5000, 0}, std::string(5000, 't'));
  MemorySource unbounded(AsBytes(large));
  EXPECT_EQ(ReadFileMessage(unbounded, 0).body.size(), 5000u);
}

TEST(FileProtocol, ForwardedFramesAreByteExact) {
  const std::string ten("0123456789");
  const struct {
    std::string received;
    std::optional<std::string> forwarded;
  } cases[] = {
      {Frame({3001, 4, 77}, "abcd"), Frame({3001, 4, 0}, "abcd")},  // P2 does not pass
      {Frame({3005, 0, 9}), Frame({3005, 0, 0})},
      {Frame({3006, -3, 5}), Frame({3006, -3, 0})},
      {Frame({3007, 1, 1}, "q"), Frame({3007, 1, 0}, "q")},
      {Frame({3008, 4, 77}, "abcd"), Frame({3008, 4, 77}, "abcd")},  // P2 passes
      {Frame({3008, 0, -2}), Frame({3008, 0, -2})},
      {Frame({3002, 7, 10, 1, 2}, ten), Frame({3002, 7, 10, 1, 2}, ten)},
      {Frame({3004, -1, 3, -7, 2147483647}, std::string("\0\xff\n", 3)),
       Frame({3004, -1, 3, -7, 2147483647}, std::string("\0\xff\n", 3))},
      {Frame({3004, 5, 0}), std::nullopt},  // a chunk without data goes nowhere
      {Frame({3002, 5, -8}), std::nullopt},
      {Frame({2001, 3, 0}, "5,1"), std::nullopt},
      {Frame({3003, 1, 1}), std::nullopt},
      {Frame({7777, 0, 0}), std::nullopt},
  };
  for (const auto& c : cases) {
    MemorySource source(AsBytes(c.received));
    const FileMessage message = ReadFileMessage(source, 0);
    SCOPED_TRACE(message.header.Code);
    const std::optional<OutFrame> frame = ForwardFrame(message);
    ASSERT_EQ(frame.has_value(), c.forwarded.has_value());
    if (frame) {
      EXPECT_EQ(frame->ToString(), *c.forwarded);
      EXPECT_EQ(frame->body().data(), message.body.data());  // written from the buffer it was read into
    }
  }
}

// ---------------------------------------------------------------------------
// The relay over sockets.

class FileRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(RelayLimits{}); }
  void TearDown() override { relay_.reset(); }

  void Start(RelayLimits limits) {
    relay_ = std::make_unique<FileRelay>(log_, limits);
    relay_->FServer().AddBinding(0);
    relay_->FServer().SetActive(true);
    port_ = relay_->FServer().BindingPort();
    ASSERT_GT(port_, 0);
  }

  std::size_t LineCount() const { return log_.Lines().size(); }

  // Waits until `count` lines follow the first `mark` ones; returns every
  // line after `mark`.
  Lines LinesAfter(std::size_t mark, std::size_t count) const {
    EXPECT_TRUE(log_.WaitForCount(mark + count)) << "waited for " << count << " lines";
    const Lines all = log_.Lines();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
  }

  // Waits until `count` copies of `line` have been logged.
  bool WaitForCopies(const std::string& line, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const Lines all = log_.Lines();
      if (static_cast<std::size_t>(std::count(all.begin(), all.end(), line)) >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits until exactly `count` peer threads run: the others have finished
  // every handler, their disconnect processing included.
  bool WaitForThreads(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (relay_->FServer().RunningThreads() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Connects a client and waits for its connect line.
  std::unique_ptr<FileClient> Connect() {
    const std::size_t mark = LineCount();
    auto client = std::make_unique<FileClient>(port_);
    EXPECT_EQ(LinesAfter(mark, 1), Lines{kConnected});
    return client;
  }

  // Sends a join and waits for the one line it must log.
  void Join(FileClient& client, const std::string& join_text, const std::string& line) {
    const std::size_t mark = LineCount();
    client.SendJoin(join_text);
    EXPECT_EQ(LinesAfter(mark, 1), Lines{line}) << "joining with " << join_text;
  }

  std::unique_ptr<FileClient> Member(const std::string& join_text, const std::string& line) {
    auto client = Connect();
    Join(*client, join_text, line);
    return client;
  }

  // Sends `text` from `from` and expects it to be the very next thing that
  // `to` receives: so nothing else reached `to` before it.
  static void ExpectPassed(FileClient& from, FileClient& to, const std::string& text) {
    const std::string frame = TextFrame(text);
    from.Send(frame);
    try {
      EXPECT_EQ(to.Receive(frame.size()), frame) << "expected to pass: " << text;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "\"" << text << "\" did not arrive: " << error.what();
    }
  }

  // Ends `client` and waits until the relay has finished with it, leaving
  // `remaining` peers; returns the lines logged meanwhile.
  Lines CloseAndCollect(std::unique_ptr<FileClient>& client, std::size_t remaining) {
    const std::size_t mark = LineCount();
    client->Close();
    EXPECT_TRUE(WaitForThreads(remaining));
    return LinesAfter(mark, 0);
  }

  test::CapturingLogSink log_;  // outlives the relay, which logs until it is gone
  std::unique_ptr<FileRelay> relay_;
  int port_ = 0;
};

TEST_F(FileRelayTest, TextsAndChunksPassByteExactBothWays) {
  auto host = Member("5,1", HostJoins(5));
  auto viewer = Member("5,0", ViewerJoins(5));
  std::string data(1000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const struct {
    std::string sent;
    std::string forwarded;
  } cases[] = {
      {Frame({3001, 4, 77}, "abcd"), Frame({3001, 4, 0}, "abcd")},
      {Frame({3005, 0, 9}), Frame({3005, 0, 0})},
      {Frame({3006, -3, 5}), Frame({3006, -3, 0})},
      {Frame({3007, 6, -1}, "한글"), Frame({3007, 6, 0}, "한글")},
      {Frame({3008, 4, 77}, "abcd"), Frame({3008, 4, 77}, "abcd")},
      {Frame({3008, 0, -2}), Frame({3008, 0, -2})},
      {Frame({3002, 7, 10, 1, 2}, "0123456789"), Frame({3002, 7, 10, 1, 2}, "0123456789")},
      {Frame({3004, -1, 1000, -7, 2147483647}, data), Frame({3004, -1, 1000, -7, 2147483647}, data)},
  };
  std::string sent;
  std::string forwarded;
  for (const auto& c : cases) {
    sent += c.sent;
    forwarded += c.forwarded;
  }
  // The first bytes a viewer ever receives are the host's messages: the relay
  // sends nothing of its own.
  host->Send(sent);
  EXPECT_EQ(viewer->Receive(forwarded.size()), forwarded);
  viewer->Send(sent);
  EXPECT_EQ(host->Receive(forwarded.size()), forwarded);
  EXPECT_EQ(log_.Lines(), (Lines{kConnected, HostJoins(5), kConnected, ViewerJoins(5)}));
}

// Bytes that differ from chunk to chunk and from place to place in a chunk.
std::string PatternData(std::size_t size, int seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096 + seed * 17) & 0xff);
  return data;
}

std::string ChunkFrame(int sequence, const std::string& data) {
  return Frame({CMD_RELAY_CHUNK_B, sequence, static_cast<std::int32_t>(data.size()), sequence * 2, -sequence}, data);
}

// Chunks smaller and larger than the connection's 16 KiB read buffer and than
// the first 1 MiB step of a message buffer, back to back between texts:
// every one arrives byte-exact and in order.
TEST_F(FileRelayTest, ChunksOfEverySizeArriveByteExactAndInOrder) {
  auto host = Member("5,1", HostJoins(5));
  auto viewer = Member("5,0", ViewerJoins(5));
  const std::size_t sizes[] = {1, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1, 1024 * 1024, 1024 * 1024 + 1,
                               3 * 1024 * 1024};
  std::string sent;
  int sequence = 0;
  for (const std::size_t size : sizes) {
    sent += ChunkFrame(sequence, PatternData(size, sequence)) + TextFrame("after " + std::to_string(size));
    ++sequence;
  }
  host->Send(sent);
  EXPECT_EQ(viewer->Receive(sent.size()), sent);
  ExpectPassed(*viewer, *host, "back");
}

TEST_F(FileRelayTest, ChunksWithoutDataAndOtherCodesConsumeOnlyTheirHeader) {
  auto host = Member("5,1", HostJoins(5));
  auto viewer = Member("5,0", ViewerJoins(5));
  host->Send(Frame({3004, 5, 0}) + Frame({3002, 5, -1}) + Frame({3003, 5, 5}) + Frame({2002, 4, 4}) +
             Frame({9999, 3, 3}) + Frame({3002, 0, 0}));
  ExpectPassed(*host, *viewer, "next");
  ExpectPassed(*viewer, *host, "back");
  EXPECT_EQ(log_.Lines(), (Lines{kConnected, HostJoins(5), kConnected, ViewerJoins(5)}));
}

TEST_F(FileRelayTest, TheFirstMemberReachesTheSecondAndEveryOtherReachesTheFirst) {
  auto a = Member("5,1", HostJoins(5));
  auto b = Member("5,0", ViewerJoins(5));
  auto c = Member("5,1", HostJoins(5));  // a second host is appended like anyone else
  ExpectPassed(*a, *b, "a to b");
  ExpectPassed(*b, *a, "b to a");
  ExpectPassed(*c, *a, "c to a");
  ExpectPassed(*a, *b, "a to b again");

  // C has received nothing so far: once B has left, A's next text is the
  // first thing that reaches C.
  EXPECT_EQ(CloseAndCollect(b, 2), (Lines{kDisconnected, ViewerLeaves(5), ViewerRemoved(5)}));
  ExpectPassed(*a, *c, "a to c");
  ExpectPassed(*c, *a, "c to a again");
}

TEST_F(FileRelayTest, MessagesOfAPeerAloneOrWithoutARoomAreReadWholeAndDropped) {
  auto alone = Member("7,1", HostJoins(7));
  auto roomless = Connect();
  const std::string data(3 * 1024 * 1024 + 5, 'd');
  const std::string dropped = Frame({3002, 1, static_cast<std::int32_t>(data.size()), 2, 3}, data) +
                              TextFrame("dropped") + Frame({3008, 3, 1}, "abc") + Frame({3004, 1, 0});
  alone->Send(dropped);
  roomless->Send(dropped);

  // Each goes on with its next message, read from the right place.
  std::size_t mark = LineCount();
  alone->SendJoin("7,1");
  EXPECT_EQ(LinesAfter(mark, 2), (Lines{HostLeaves(7), HostJoins(7)}));
  Join(*roomless, "7,0", ViewerJoins(7));
  ExpectPassed(*alone, *roomless, "in step");
  ExpectPassed(*roomless, *alone, "in step too");
  EXPECT_EQ(log_.Lines(), (Lines{kConnected, HostJoins(7), kConnected, HostLeaves(7), HostJoins(7),
                                 ViewerJoins(7)}));
}

TEST_F(FileRelayTest, AViewersLeaveLogsItsLinesAndKeepsTheList) {
  auto host = Member("5,1", HostJoins(5));
  auto viewer = Member("5,0", ViewerJoins(5));
  EXPECT_EQ(CloseAndCollect(viewer, 1), (Lines{kDisconnected, ViewerLeaves(5), ViewerRemoved(5)}));

  // The list stays, holding the host: the next viewer is appended after it,
  // and the host has received nothing meanwhile.
  auto next = Member("5,0", ViewerJoins(5));
  ExpectPassed(*host, *next, "to the next viewer");
  ExpectPassed(*next, *host, "to the host");
}

TEST_F(FileRelayTest, AHostsLeaveDiscardsTheWholeList) {
  auto host = Member("5,1", HostJoins(5));
  auto viewer = Member("5,0", ViewerJoins(5));
  auto second_viewer = Member("5,0", ViewerJoins(5));
  EXPECT_EQ(CloseAndCollect(host, 2), (Lines{kDisconnected, HostLeaves(5)}));
  // The slot is empty: a remaining viewer's leave logs no room line.
  EXPECT_EQ(CloseAndCollect(second_viewer, 1), (Lines{kDisconnected}));

  // A newcomer makes a new list holding only itself: the old viewer's
  // messages reach it...
  auto newcomer = Member("5,1", HostJoins(5));
  ExpectPassed(*viewer, *newcomer, "from the old viewer");
  // ...while its own reach nobody.
  newcomer->Send(TextFrame("to nobody"));
  const std::size_t mark = LineCount();
  newcomer->SendJoin("6,1");  // moves on once "to nobody" is handled
  EXPECT_EQ(LinesAfter(mark, 2), (Lines{HostLeaves(5), HostJoins(6)}));
  Join(*viewer, "6,0", ViewerJoins(6));
  ExpectPassed(*newcomer, *viewer, "the first thing the old viewer receives");
}

TEST_F(FileRelayTest, APeerThatClosesInTheMiddleOfAMessageForwardsNothing) {
  auto host = Member("5,1", HostJoins(5));
  const std::string cut_messages[] = {
      Frame({3008, 5}),                                     // in the header
      Frame({3001, 10, 0}, "abc"),                          // in the text
      Frame({3002, 1, 100, 7}),                             // before Param4
      Frame({3004, 1, 100, 7, 8}, std::string(60, 'd')),    // in the data
      Frame({3002, 1, 3000000, 7, 8}, std::string(2000000, 'd')),  // in the data, past the first 1 MiB
      Frame({2001, 3, 0}, "5,"),                            // in a JoinText
  };
  for (const std::string& cut : cut_messages) {
    auto viewer = Member("5,0", ViewerJoins(5));
    viewer->Send(cut);
    EXPECT_EQ(CloseAndCollect(viewer, 1),
              (Lines{kClosedMidMessage, kDisconnected, ViewerLeaves(5), ViewerRemoved(5)}));
  }
  auto last = Member("5,0", ViewerJoins(5));
  ExpectPassed(*last, *host, "the first thing the host receives");
}

TEST_F(FileRelayTest, JoinTextsAreReadAsRoomAndRole) {
  const struct {
    std::string join_text;
    std::string line;
  } cases[] = {
      {"5,1", HostJoins(5)},           {"5,0", ViewerJoins(5)},     {"5,01", ViewerJoins(5)},
      {"5,yes", ViewerJoins(5)},       {"x,1", HostJoins(1)},       {"$0A,1", HostJoins(10)},
      {"\"3\",\"1\"", HostJoins(3)},   {" 7 1 ", HostJoins(7)},     {"12,", ViewerJoins(12)},
      {"0x64,1,extra", HostJoins(100)}, {"9,1", HostJoins(9)},
  };
  std::vector<std::unique_ptr<FileClient>> members;
  for (const auto& c : cases) members.push_back(Member(c.join_text, c.line));
}

TEST_F(FileRelayTest, AViewerThatJoinsAnEmptyRoomMakesItsList) {
  auto viewer = Member("9,0", ViewerJoins(9));
  auto host = Member("9,1", HostJoins(9));
  ExpectPassed(*viewer, *host, "to the host");
  ExpectPassed(*host, *viewer, "to the viewer");
}

// A JoinText of one item, or none: the join fails and the connection ends.
// With one item the room is stored first, so the leave processing of the
// disconnect looks at that room.
enum class Before { kNotJoined, kViewerOfFive, kSecondHostOfFive };
struct BadJoinCase {
  std::string name;
  Before before;
  std::string join_text;
  Lines expected;
};

void PrintTo(const BadJoinCase& c, std::ostream* out) { *out << c.name; }

class FileRelayBadJoinTest : public FileRelayTest, public ::testing::WithParamInterface<BadJoinCase> {};

TEST_P(FileRelayBadJoinTest, FailsAndEndsTheConnection) {
  const BadJoinCase& c = GetParam();
  auto host = Member("5,1", HostJoins(5));
  auto subject = Connect();
  if (c.before == Before::kViewerOfFive) Join(*subject, "5,0", ViewerJoins(5));
  if (c.before == Before::kSecondHostOfFive) Join(*subject, "5,1", HostJoins(5));

  const std::size_t mark = LineCount();
  subject->SendJoin(c.join_text);
  EXPECT_TRUE(subject->WaitClosed());
  EXPECT_TRUE(WaitForThreads(1));
  EXPECT_EQ(LinesAfter(mark, c.expected.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    OneItemOrNone, FileRelayBadJoinTest,
    ::testing::Values(
        BadJoinCase{"NewPeerNamesARoomWithAList", Before::kNotJoined, "5",
                    {kJoinTextError, kDisconnected, ViewerLeaves(5)}},
        BadJoinCase{"NewPeerNamesARoomWithoutAList", Before::kNotJoined, "9", {kJoinTextError, kDisconnected}},
        BadJoinCase{"NewPeerSendsAnEmptyText", Before::kNotJoined, "", {kJoinTextError, kDisconnected}},
        BadJoinCase{"NewPeerSendsBlanksOnly", Before::kNotJoined, " \t ", {kJoinTextError, kDisconnected}},
        BadJoinCase{"ViewerSendsAnEmptyTextAndKeepsItsRoom", Before::kViewerOfFive, "",
                    {kJoinTextError, kDisconnected, ViewerLeaves(5), ViewerRemoved(5)}},
        BadJoinCase{"ViewerNamesAnotherRoomAfterLeavingItsOwn", Before::kViewerOfFive, "9",
                    {ViewerLeaves(5), ViewerRemoved(5), kJoinTextError, kDisconnected}},
        BadJoinCase{"ViewerNamesItsOwnRoomAfterLeavingIt", Before::kViewerOfFive, "5",
                    {ViewerLeaves(5), ViewerRemoved(5), kJoinTextError, kDisconnected, ViewerLeaves(5)}},
        BadJoinCase{"HostNamesItsOwnRoomAfterDiscardingIt", Before::kSecondHostOfFive, "5",
                    {HostLeaves(5), kJoinTextError, kDisconnected}}),
    [](const ::testing::TestParamInfo<BadJoinCase>& info) { return info.param.name; });

// Room numbers outside 1 to 100 are stored but make and join no list. The
// neighbour is the room a careless clamp would land in.
struct OutsideCase {
  std::string name;
  std::string join_text;
  int neighbour;
};

void PrintTo(const OutsideCase& c, std::ostream* out) { *out << c.name; }

class FileRelayOutsideRoomTest : public FileRelayTest, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(FileRelayOutsideRoomTest, MakesNoListLogsNothingAndDropsMessages) {
  const OutsideCase& c = GetParam();
  const std::string room = std::to_string(c.neighbour);
  auto host = Member(room + ",1", HostJoins(c.neighbour));
  auto subject = Connect();
  subject->Send(test::TextFrame(CMD_JOIN_ROOM, c.join_text) + TextFrame("lost") + Frame({3002, 1, 3, 4, 5}, "abc"));
  // The next join logs its own line and nothing before it: the stray join
  // logged nothing and left no membership to end.
  Join(*subject, room + ",0", ViewerJoins(c.neighbour));
  ExpectPassed(*subject, *host, "the first thing the host receives");
  ExpectPassed(*host, *subject, "the first thing the subject receives");
}

INSTANTIATE_TEST_SUITE_P(Rooms, FileRelayOutsideRoomTest,
                         ::testing::Values(OutsideCase{"Zero", "0,1", 1}, OutsideCase{"OneOverTheTop", "101,1", 100},
                                           OutsideCase{"Negative", "-5,0", 5},
                                           OutsideCase{"HexOverTheTop", "0x65,1", 100}),
                         [](const ::testing::TestParamInfo<OutsideCase>& info) { return info.param.name; });

TEST_F(FileRelayTest, ASecondJoinEndsTheEarlierMembershipFirst) {
  auto host = Member("5,1", HostJoins(5));
  auto viewer = Member("5,0", ViewerJoins(5));

  // A viewer that moves leaves its old list first.
  std::size_t mark = LineCount();
  viewer->SendJoin("6,0");
  EXPECT_EQ(LinesAfter(mark, 3), (Lines{ViewerLeaves(5), ViewerRemoved(5), ViewerJoins(6)}));
  // Joining the same room again leaves and rejoins: one entry, at the end.
  mark = LineCount();
  viewer->SendJoin("6,0");
  EXPECT_EQ(LinesAfter(mark, 3), (Lines{ViewerLeaves(6), ViewerRemoved(6), ViewerJoins(6)}));
  auto other = Member("6,1", HostJoins(6));
  ExpectPassed(*other, *viewer, "to the viewer in room 6");
  ExpectPassed(*viewer, *other, "to the other in room 6");

  // A host that joins again discards its list and starts one holding only
  // itself; the viewer left behind still reaches it through its Room.
  auto left_behind = Member("5,0", ViewerJoins(5));
  mark = LineCount();
  host->SendJoin("5,1");
  EXPECT_EQ(LinesAfter(mark, 2), (Lines{HostLeaves(5), HostJoins(5)}));
  ExpectPassed(*left_behind, *host, "still reaches the host");
  // ...and is in no list, so its leave removes nothing.
  EXPECT_EQ(CloseAndCollect(left_behind, 3), (Lines{kDisconnected, ViewerLeaves(5)}));
  // The viewer of room 6 is in its list exactly once.
  EXPECT_EQ(CloseAndCollect(viewer, 2), (Lines{kDisconnected, ViewerLeaves(6), ViewerRemoved(6)}));
  auto newcomer = Member("6,0", ViewerJoins(6));
  ExpectPassed(*other, *newcomer, "to the newcomer");
}

TEST_F(FileRelayTest, StoppingTheServerRunsEveryLeave) {
  auto host = Member("5,1", HostJoins(5));
  auto viewer = Member("5,0", ViewerJoins(5));
  const std::size_t mark = LineCount();
  relay_->FServer().SetActive(false);  // returns once every peer thread has ended
  const Lines lines = LinesAfter(mark, 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kDisconnected), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), HostLeaves(5)), 1);
  // The viewer's leave logs its lines only when it came before the host's.
  const auto viewer_leaves = std::count(lines.begin(), lines.end(), ViewerLeaves(5));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ViewerRemoved(5)), viewer_leaves);
  EXPECT_EQ(lines.size(), 3u + 2u * static_cast<std::size_t>(viewer_leaves));
  EXPECT_TRUE(host->WaitClosed());
  EXPECT_TRUE(viewer->WaitClosed());
}

// A receiver that stops reading is cut off by the send time-out; the sender
// goes on.
class FileRelaySlowReceiverTest : public FileRelayTest {
 protected:
  void SetUp() override {
    RelayLimits limits;
    limits.send_timeout = 1s;
    Start(limits);
  }
};

TEST_F(FileRelaySlowReceiverTest, AFailedWriteEndsTheReceiverOnly) {
  auto host = Member("5,1", HostJoins(5));
  auto sleeper = Member("5,0", ViewerJoins(5));  // never reads
  const std::string timed_out = ErrorLine("전송이 1초 안에 끝나지 않았습니다(SEND_TIMEOUT)");
  const std::string data(1024 * 1024, 's');
  const std::string chunk = Frame({3002, 0, static_cast<std::int32_t>(data.size()), 0, 0}, data);
  for (int i = 0; i < 256 && !log_.WaitForLine(timed_out, 0ms); ++i) host->Send(chunk);
  EXPECT_TRUE(log_.WaitForLine(timed_out));
  EXPECT_TRUE(sleeper->WaitClosed());
  EXPECT_TRUE(WaitForThreads(1));

  // The host's connection is still in step: its join goes through once every
  // chunk before it has been handled.
  // (Writes chosen before the sleeper left its list may still add error
  // lines for it, so lines are counted here rather than listed.)
  host->SendJoin("5,1");
  EXPECT_TRUE(WaitForCopies(HostJoins(5), 2));
  const Lines lines = log_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), HostLeaves(5)), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kDisconnected), 1);  // the sleeper's only
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ViewerRemoved(5)), 1);
  auto next = Member("5,0", ViewerJoins(5));
  ExpectPassed(*host, *next, "the host goes on");
}

// 256 MiB in 1 MiB chunks from one party to the other, byte-exact.
std::uint64_t Mix(std::uint64_t hash, const std::string& bytes) {
  for (const char byte : bytes) hash = (hash ^ static_cast<std::uint8_t>(byte)) * 0x100000001b3ULL;
  return hash;
}

TEST_F(FileRelayTest, ALargeTransferArrivesByteExact) {
  constexpr int kChunks = 256;
  constexpr std::size_t kChunkBytes = 1024 * 1024;
  constexpr std::uint64_t kHashStart = 0xcbf29ce484222325ULL;
  auto sender = Member("42,1", HostJoins(42));
  auto receiver = Member("42,0", ViewerJoins(42));

  std::uint64_t sent_hash = kHashStart;
  std::string send_failure;
  std::thread sending([&] {
    try {
      std::uint64_t state = 0x9e3779b97f4a7c15ULL;
      std::string data(kChunkBytes, '\0');
      for (int i = 0; i < kChunks; ++i) {
        for (std::size_t at = 0; at < data.size(); at += 8) {  // xorshift64: no chunk repeats another
          state ^= state << 13;
          state ^= state >> 7;
          state ^= state << 17;
          std::memcpy(data.data() + at, &state, 8);
        }
        sent_hash = Mix(sent_hash, data);
        sender->Send(Frame({CMD_RELAY_CHUNK_A, i, static_cast<std::int32_t>(kChunkBytes), i * 3, -i}, data));
      }
    } catch (const std::exception& error) {
      send_failure = error.what();
    }
  });

  std::uint64_t received_hash = kHashStart;
  std::size_t received_bytes = 0;
  try {
    for (int i = 0; i < kChunks; ++i) {
      const std::vector<std::int32_t> head = receiver->ReceiveInts(5);
      const std::vector<std::int32_t> expected{CMD_RELAY_CHUNK_A, i, static_cast<std::int32_t>(kChunkBytes), i * 3, -i};
      if (head != expected) {  // no ASSERT here: the sending thread must be joined first
        ADD_FAILURE() << "chunk " << i << " arrived with a wrong header";
        break;
      }
      const std::string data = receiver->Receive(kChunkBytes);
      received_hash = Mix(received_hash, data);
      received_bytes += data.size();
    }
  } catch (const std::exception& error) {
    ADD_FAILURE() << "receiving failed: " << error.what();
  }
  if (received_bytes != kChunks * kChunkBytes) receiver.reset();  // lets a stuck sender finish
  sending.join();
  EXPECT_EQ(send_failure, "");
  EXPECT_EQ(received_bytes, kChunks * kChunkBytes);
  EXPECT_EQ(received_hash, sent_hash);
}

}  // namespace
}  // namespace tarn
