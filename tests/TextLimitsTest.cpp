// The texts that the relays split themselves (a JoinText, a login text): what
// their split costs, counted by an allocation hook, and the bound
// MAX_TEXT_BYTES that ends a connection sending a longer one, over real
// sockets on both relays. Texts that the relays only pass on keep
// MAX_MESSAGE_BYTES alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "CapturingLogSink.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelay.h"
#include "FileClient.h"
#include "FileProtocol.h"
#include "FileRelay.h"
#include "PollUntil.h"
#include "rooms/PeerLog.h"
#include "TestClient.h"
#include "wire/CommaText.h"

namespace {

// Bytes that operator new gave this thread while a count is open.
thread_local std::size_t* t_allocated = nullptr;

}  // namespace

void* operator new(std::size_t size) {
  if (t_allocated) *t_allocated += size;
  if (void* place = std::malloc(size == 0 ? 1 : size)) return place;
  throw std::bad_alloc();
}
void operator delete(void* place) noexcept { std::free(place); }
void operator delete(void* place, std::size_t) noexcept { std::free(place); }

namespace tarn {
namespace {

using namespace test;

constexpr std::size_t kMiB = 1024 * 1024;

// The bytes that `work` allocates on this thread.
std::size_t AllocatedBy(const std::function<void()>& work) {
  std::size_t allocated = 0;
  t_allocated = &allocated;
  work();
  t_allocated = nullptr;
  return allocated;
}

TEST(TextCost, ASplitBuildsOnlyTheItemsItReturns) {
  const std::string commas(16 * kMiB, ',');
  const std::string login = "kim,secret" + commas;
  const std::string join = "5,1" + commas;
  const std::string quoted = "\"" + std::string(kMiB, 'q') + "\"" + commas;
  const struct {
    const char* name;
    std::function<void()> work;
    std::size_t at_most;  // bytes allocated
  } cases[] = {
      {"16 MiB of commas, two items", [&] { EXPECT_EQ(SplitCommaText(commas, 2).size(), 2u); }, 1024},
      {"a login text and 16 MiB of commas",
       [&] { EXPECT_EQ(SplitCommaText(login, 2), (std::vector<std::string>{"kim", "secret"})); }, 1024},
      {"a JoinText and 16 MiB of commas",
       [&] {
         const JoinText read = ReadJoinText(join);
         EXPECT_EQ(read.room, 5);
         EXPECT_EQ(read.is_host, true);
       },
       1024},
      {"16 MiB of commas as a JoinText", [&] { EXPECT_EQ(ReadJoinText(commas).room, 1); }, 1024},
      // One long item costs its own bytes (the string doubles as it grows).
      {"a quoted item of 1 MiB", [&] { EXPECT_EQ(SplitCommaText(quoted, 2)[0].size(), kMiB); }, 4 * kMiB},
  };
  for (const auto& c : cases) EXPECT_LE(AllocatedBy(c.work), c.at_most) << c.name;

  // The hook does count: a whole split of 64 Ki commas builds every item.
  const std::string some_commas(64 * 1024, ',');
  EXPECT_GT(AllocatedBy([&] { EXPECT_EQ(SplitCommaText(some_commas, SIZE_MAX).size(), 64u * 1024 + 1); }),
            64u * 1024 * sizeof(std::string));
}

// A message of `code` whose text or payload of `length` bytes follows.
std::string Message(std::int32_t code, std::size_t length, bool in_param2 = false) {
  const auto size = static_cast<std::int32_t>(length);
  return Frame({code, in_param2 ? 0 : size, in_param2 ? size : 0}, std::string(length, 'x'));
}

TEST(TextBound, OnlyTheTextsARelaySplitsAreBoundByIt) {
  constexpr std::uint64_t kText = 100;
  constexpr std::uint64_t kMessage = 1000;
  const struct {
    const char* name;
    bool control;  // else the file relay's reader
    std::string message;
    std::uint64_t max_text;
    bool too_large;
  } cases[] = {
      {"control join above", true, Message(control::CMD_JOIN_ROOM, 101), kText, true},
      {"control join at", true, Message(control::CMD_JOIN_ROOM, 100), kText, false},
      {"control login above", true, Message(control::CMD_LOGIN_CHECK, 101), kText, true},
      {"control 3002 passes", true, Message(control::CMD_TEXT_IGNORED_A, 900), kText, false},
      {"control 3003 passes", true, Message(control::CMD_TEXT_IGNORED_B, 900), kText, false},
      {"control host data passes", true, Message(control::CMD_HOST_BROADCAST_A, 900, true), kText, false},
      {"control join, no text bound", true, Message(control::CMD_JOIN_ROOM, 900), 0, false},
      {"control join, above the message bound", true, Message(control::CMD_JOIN_ROOM, 1001), 0, true},
      {"control join, text bound above it", true, Message(control::CMD_JOIN_ROOM, 1001), 5000, true},
      {"file join above", false, Message(file::CMD_JOIN_ROOM, 101), kText, true},
      {"file relay text passes", false, Message(file::CMD_RELAY_TEXT_A, 900), kText, false},
      {"file join, no text bound", false, Message(file::CMD_JOIN_ROOM, 900), 0, false},
  };
  for (const auto& c : cases) {
    MemorySource source(AsBytes(c.message));
    const auto read = [&] {
      if (c.control) {
        control::ReadControlMessage(source, kMessage, c.max_text);
      } else {
        file::ReadFileMessage(source, kMessage, c.max_text);
      }
    };
    if (c.too_large) {
      EXPECT_THROW(read(), MessageTooLarge) << c.name;
      EXPECT_EQ(source.Offset(), kHeaderBytes) << c.name << ": nothing after the header is read";
    } else {
      EXPECT_NO_THROW(read()) << c.name;
      EXPECT_TRUE(source.AtEnd()) << c.name;
    }
  }
}

// Both relays, with MAX_TEXT_BYTES of 1,000.
class TextLimitsTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kMaxText = 1000;

  void SetUp() override {
    const RelayLimits limits{.max_text_bytes = kMaxText};
    control_ = std::make_unique<ControlRelay>(
        log_, [](const std::string& id, const std::string& password) { return id == "kim" && password == "right"; },
        limits);
    control_->FServer().AddBinding(0);
    control_->FServer().SetActive(true);
    file_ = std::make_unique<FileRelay>(log_, limits);
    file_->FServer().AddBinding(0);
    file_->FServer().SetActive(true);
  }

  std::size_t Count(const std::string& line) const {
    const auto lines = log_.Lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  test::CapturingLogSink log_;
  std::unique_ptr<ControlRelay> control_;
  std::unique_ptr<FileRelay> file_;
};

TEST_F(TextLimitsTest, ALongerJoinOrLoginTextEndsTheConnectionWithAnErrorLine) {
  const std::string error_line = "127.0.0.1 접속 예외:메시지 1001바이트가 한도 1000바이트를 넘었습니다(MAX_MESSAGE_BYTES)";
  const std::string commas(kMaxText - 3, ',');
  const struct {
    const char* name;
    bool control;
    std::int32_t code;
  } cases[] = {
      {"Tarn_Server join", true, control::CMD_JOIN_ROOM},
      {"Tarn_Server login", true, control::CMD_LOGIN_CHECK},
      {"Tarn_Relay join", false, file::CMD_JOIN_ROOM},
  };
  std::size_t ended = 0;
  for (const auto& c : cases) {
    const std::unique_ptr<TestClient> client =
        c.control ? std::unique_ptr<TestClient>(std::make_unique<ControlClient>(control_->FServer().BindingPort()))
                  : std::make_unique<FileClient>(file_->FServer().BindingPort());
    const std::string text = "7,1" + commas + ",";  // one byte too many
    client->Send(TextFrame(c.code, text));
    EXPECT_TRUE(client->WaitClosed()) << c.name;
    EXPECT_TRUE(PollUntil([&] { return Count(error_line) == ended + 1; })) << c.name;
    ++ended;
  }
  EXPECT_EQ(control_->FServer().Stats().messages_too_large.load(), 2u);
  EXPECT_EQ(file_->FServer().Stats().messages_too_large.load(), 1u);
}

TEST_F(TextLimitsTest, TextsAtTheBoundAndTextsOnlyPassedOnAreServed) {
  const std::string join = "7,1" + std::string(kMaxText - 3, ',');  // exactly the bound
  ControlClient host(control_->FServer().BindingPort());
  host.SendJoin(join);
  EXPECT_TRUE(log_.WaitForLine("7 번방 원격 대기 시작"));

  const std::string login = "kim,right" + std::string(kMaxText - 9, ',');
  EXPECT_EQ(host.Login(login), "kim,TRUE");

  // A text that the server reads and drops, far above the text bound.
  host.Send(TextFrame(control::CMD_TEXT_IGNORED_A, std::string(kMiB, ',')));
  EXPECT_EQ(host.Barrier(), "7");

  // On Tarn_Relay, a text passed on between a host and its viewer.
  FileClient relay_host(file_->FServer().BindingPort());
  FileClient relay_viewer(file_->FServer().BindingPort());
  relay_host.SendJoin("8,1");
  relay_viewer.SendJoin("8,0" + join.substr(3));
  ASSERT_TRUE(log_.WaitForLine("8 번방 원격 제어 시작"));
  const std::string text = TextFrame(file::CMD_RELAY_TEXT_A, std::string(kMiB, 't'));
  relay_host.Send(text);
  EXPECT_EQ(relay_viewer.Receive(text.size()), text);
  EXPECT_EQ(control_->FServer().Stats().messages_too_large.load(), 0u);
  EXPECT_EQ(file_->FServer().Stats().messages_too_large.load(), 0u);
}

}  // namespace
}  // namespace tarn
