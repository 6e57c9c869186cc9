// The memory budget over real sockets on 127.0.0.1: connections trickling
// bodies fill it, and the honest host and viewer passing frames beside them,
// and a new connection's greeting, go on while the tricklers are ended.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CapturingLogSink.h"
#include "ControlClient.h"
#include "ControlProtocol.h"
#include "ControlRelayFixture.h"
#include "PollUntil.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace control;
using namespace test;

constexpr std::size_t kMiB = 1024 * 1024;

// Twelve connections each announce 1 MiB of host data (outside any room) and
// send 32 KiB of it every 200 ms: never stalled, and together past a 4 MiB
// budget after about two seconds.
constexpr int kTricklers = 12;
constexpr std::size_t kTrickleStep = 32 * 1024;
constexpr int kTrickleSteps = 30;  // 960 KiB: the bodies never end by themselves

constexpr int kFrames = 4;
constexpr std::size_t kFrameBytes = kMiB;

std::string Body(std::int32_t sequence) { return std::string(kFrameBytes, static_cast<char>('a' + sequence)); }

class BudgetFairnessTest : public ControlRelayFixture {
 protected:
  // Whether a line that begins with `start` and holds `part` was logged.
  bool Logged(const std::string& start, const std::string& part = "") const {
    const std::vector<std::string> lines = log_.Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(start) && line.find(part) != std::string::npos;
    });
  }
};

TEST_F(BudgetFairnessTest, TricklersAreEndedWhileAnHonestPairPassesFramesAndANewcomerIsGreeted) {
  Start({.max_buffered_bytes = 4 * kMiB});
  const ControlRoom room = OpenRoom(port_, 9, 1);
  ControlClient& host = *room.host;
  ControlClient& viewer = *room.viewers[0];

  std::vector<std::unique_ptr<ControlClient>> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.push_back(std::make_unique<ControlClient>(port_, "127.0.1." + std::to_string(1 + i)));
    tricklers.back()->Send(Frame({CMD_HOST_BROADCAST_A, 0, static_cast<std::int32_t>(kMiB)}));
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    const std::string step(kTrickleStep, 't');
    for (int i = 0; i < kTrickleSteps && trickling.load(); ++i) {
      for (auto& trickler : tricklers) {
        try {
          trickler->Send(step);
        } catch (const std::exception&) {
          // ended by the budget
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  ASSERT_TRUE(PollUntil([&] { return relay_->Budget().EndedAccounts() >= 1; })) << "the budget fills";

  // Frames of 1 MiB, each charged to the host as it arrives and to the
  // viewer's queue all at once, while the tricklers keep the budget full.
  std::string received;
  std::thread reader([&] {
    try {
      for (std::int32_t sequence = 0; sequence < kFrames; ++sequence) {
        const Ints header = viewer.ReceiveInts(3);
        if (header != Ints{CMD_HOST_BROADCAST_B, sequence, static_cast<std::int32_t>(kFrameBytes)}) {
          received = "a header out of place";
          return;
        }
        if (viewer.Receive(kFrameBytes) != Body(sequence)) {
          received = "a damaged body";
          return;
        }
      }
      received = "whole";
    } catch (const std::exception& error) {
      received = error.what();
    }
  });
  for (std::int32_t sequence = 0; sequence < kFrames; ++sequence) {
    host.Send(Frame({CMD_HOST_BROADCAST_B, sequence, static_cast<std::int32_t>(kFrameBytes)}, Body(sequence)));
  }
  reader.join();
  EXPECT_EQ(received, "whole");

  // A new connection is greeted, however full the budget.
  EXPECT_NO_THROW(ControlClient(port_, "127.0.2.1"));
  trickling.store(false);
  trickle.join();

  EXPECT_NO_THROW(host.Barrier()) << "the host is still served";
  EXPECT_FALSE(Logged("127.0.0.1 접속 예외")) << "neither the host nor the viewer ended";
  EXPECT_FALSE(Logged("127.0.2.1 접속 예외"));
  EXPECT_TRUE(Logged("127.0.1.", "접속 예외:메시지 메모리 한도")) << "tricklers ended";
}

}  // namespace
}  // namespace tarn
