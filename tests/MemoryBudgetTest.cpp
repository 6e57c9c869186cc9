// The memory budget of message bodies: who is ended when a growth would pass
// the limit, and that the count follows the bytes as they arrive.
#include "limits/MemoryBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "wire/Bytes.h"
#include "wire/ConnectionErrors.h"
#include "wire/WireCodec.h"

namespace tarn {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Accounts that note whether the budget ended their connection.
struct Holders {
  explicit Holders(MemoryBudget& budget) {
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      accounts[i] = std::make_unique<MemoryBudget::Account>(&budget, [this, i] { shut_down[i] = true; });
    }
  }
  // Whether account `i` asking for `bytes` more was refused.
  bool Refused(std::size_t i, std::size_t bytes) {
    try {
      accounts[i]->Reserve(bytes);
      return false;
    } catch (const MemoryBudgetExceeded&) {
      return true;
    }
  }
  std::array<std::unique_ptr<MemoryBudget::Account>, 4> accounts;
  std::array<bool, 4> shut_down{};
};

// Lets the accounts charged so far stall: nothing more arrives for them for
// longer than the budget waits before it calls an account stalled.
void LetThemStall() { std::this_thread::sleep_for(MemoryBudget::kStalledAfter + std::chrono::milliseconds(50)); }

TEST(MemoryBudget, TheStalledGoFirstLongestStalledFirstAndTheAskerLast) {
  MemoryBudget budget(12 * kMiB);
  Holders holders(budget);
  holders.accounts[0]->Reserve(2 * kMiB);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  holders.accounts[1]->Reserve(1 * kMiB);
  LetThemStall();  // 0 stalled longer than 1
  holders.accounts[2]->Reserve(6 * kMiB);  // the largest, still arriving

  EXPECT_FALSE(holders.Refused(3, 4 * kMiB));  // 13 MiB: one stalled holder has to go
  EXPECT_TRUE(holders.accounts[0]->ended());
  EXPECT_TRUE(holders.shut_down[0]);
  EXPECT_FALSE(holders.accounts[1]->ended());
  EXPECT_FALSE(holders.accounts[2]->ended()) << "never simply the largest";

  EXPECT_FALSE(holders.Refused(3, 3 * kMiB));  // 14 MiB of those left: the other stalled one, then the largest
  EXPECT_TRUE(holders.accounts[1]->ended());
  EXPECT_TRUE(holders.accounts[2]->ended());
  EXPECT_FALSE(holders.shut_down[3]) << "the asking connection ends by its own exception, if at all";
  EXPECT_EQ(holders.accounts[3]->reserved(), 7 * kMiB);
  EXPECT_EQ(budget.EndedAccounts(), 3u);
}

TEST(MemoryBudget, ABodyArrivingFasterIsNeverEndedForASlowerAsker) {
  MemoryBudget budget(12 * kMiB);
  Holders holders(budget);
  holders.accounts[0]->Reserve(1 * kMiB);  // slow: holding for a while when it asks again
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  holders.accounts[1]->Reserve(8 * kMiB);  // all at once, just now

  EXPECT_TRUE(holders.Refused(0, 4 * kMiB));
  EXPECT_TRUE(holders.accounts[0]->ended());
  EXPECT_FALSE(holders.shut_down[0]) << "the asking connection ends by its own exception";
  EXPECT_EQ(holders.accounts[0]->reserved(), 1 * kMiB) << "a refused charge charges nothing";
  EXPECT_FALSE(holders.accounts[1]->ended());

  // Ended, it is refused from then on; what it holds no longer counts.
  EXPECT_TRUE(holders.Refused(0, 1));
  EXPECT_FALSE(holders.Refused(2, 4 * kMiB));
  EXPECT_FALSE(holders.accounts[1]->ended());
  EXPECT_EQ(budget.EndedAccounts(), 1u);
}

TEST(MemoryBudget, AccountsHoldingNothingAreLeftAloneAndNoLimitRefusesNothing) {
  MemoryBudget budget(4 * kMiB);
  Holders holders(budget);
  LetThemStall();  // stalled, but holding nothing: ending them frees nothing
  EXPECT_TRUE(holders.Refused(3, 5 * kMiB));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(holders.accounts[i]->ended()) << i;
  EXPECT_EQ(budget.Reserved(), 0u);

  MemoryBudget unbounded(0);
  MemoryBudget::Account account(&unbounded, nullptr);
  account.Reserve(std::size_t{64} << 30);
  EXPECT_EQ(unbounded.Reserved(), std::uint64_t{64} << 30);
  account.Release(std::size_t{64} << 30);
}

// Over a few seconds, four connections receive bodies at 16 KiB a second and
// one connection's peer takes megabytes a second from its queue, which never
// empties; a fifth was greeted long ago and has sat quiet since, and a sixth
// holds its greeting and has exchanged nothing.
struct PacedHolders {
  static constexpr std::size_t kTricklers = 4;
  static constexpr std::size_t kStep = 8 * 1024;  // every half second
  static constexpr int kSteps = 9;                // longer than the window

  explicit PacedHolders(MemoryBudget& budget) {
    const auto add = [&](std::unique_ptr<MemoryBudget::Account>& account, bool& shut_down) {
      account = std::make_unique<MemoryBudget::Account>(&budget, [&shut_down] { shut_down = true; });
    };
    for (std::size_t i = 0; i < kTricklers; ++i) add(tricklers[i], trickler_shut[i]);
    add(drainer, drainer_shut);
    add(quiet, quiet_shut);
    add(ungreeted, ungreeted_shut);
    quiet->NoteProgress(std::chrono::steady_clock::now());  // its greeting taken, a join received
    ungreeted->Hold(16);
    drainer->Hold(64 * 1024);  // what stays queued throughout
    for (int step = 0; step < kSteps; ++step) {
      for (auto& trickler : tricklers) trickler->Reserve(kStep);
      Drain(*drainer, kMiB);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Drain(*drainer, kMiB);
  }
  // `bytes` queued for `account` and taken by its peer at once.
  static void Drain(MemoryBudget::Account& account, std::size_t bytes) {
    account.Hold(bytes);
    account.NoteDelivered(bytes, std::chrono::steady_clock::now());
    account.Release(bytes);
  }
  // What the ended tricklers hold freed, as their threads would.
  void ReleaseEnded() {
    for (auto& trickler : tricklers) {
      if (trickler->ended()) trickler->Release(trickler->reserved());
    }
  }
  std::size_t TricklersEnded() const {
    return static_cast<std::size_t>(
        std::count_if(tricklers.begin(), tricklers.end(), [](const auto& trickler) { return trickler->ended(); }));
  }

  std::array<std::unique_ptr<MemoryBudget::Account>, kTricklers> tricklers;
  std::unique_ptr<MemoryBudget::Account> drainer, quiet, ungreeted;
  std::array<bool, kTricklers> trickler_shut{};
  bool drainer_shut = false, quiet_shut = false, ungreeted_shut = false;
};

TEST(MemoryBudget, AQueueDrainedFastStandsAboveBodiesTricklingHoweverRecentlyCharged) {
  MemoryBudget budget(0);
  PacedHolders holders(budget);

  // The quiet connection is sent a frame when the budget has 64 KiB less room
  // than it needs: charged just now after seconds without a byte moving, it
  // is neither stalled nor slow, and a trickler makes the room.
  budget.SetLimit(budget.Reserved() + kMiB - 64 * 1024);
  EXPECT_NO_THROW(holders.quiet->Hold(kMiB));
  EXPECT_EQ(holders.TricklersEnded(), 1u);
  EXPECT_FALSE(holders.quiet->ended());
  EXPECT_FALSE(holders.drainer->ended()) << "its queue drains at megabytes a second";
  EXPECT_FALSE(holders.ungreeted->ended()) << "never for a connection not yet greeted, stalled as it is";

  // The ended trickler's thread unwinds; the quiet connection's peer takes
  // half the frame at once. Then a trickler needs room that only the others
  // can make: tricklers go, the two queues stay.
  holders.ReleaseEnded();
  holders.quiet->NoteDelivered(kMiB / 2, std::chrono::steady_clock::now());
  holders.quiet->Release(kMiB / 2);
  budget.SetLimit(budget.Reserved());
  std::size_t asker = 0;
  while (holders.tricklers[asker]->ended()) ++asker;
  try {
    holders.tricklers[asker]->Reserve(PacedHolders::kStep);
  } catch (const MemoryBudgetExceeded&) {
    EXPECT_TRUE(holders.tricklers[asker]->ended()) << "refused only as it is ended";
  }
  EXPECT_EQ(holders.TricklersEnded(), 2u) << "one more trickler, the asker or one behind it";
  EXPECT_FALSE(holders.quiet->ended());
  EXPECT_FALSE(holders.drainer->ended());
  EXPECT_FALSE(holders.quiet_shut || holders.drainer_shut || holders.ungreeted_shut);

  // What a connection not yet greeted is charged is never refused, and ends
  // nobody.
  holders.ReleaseEnded();
  budget.SetLimit(budget.Reserved());
  const std::uint64_t ended_before = budget.EndedAccounts();
  EXPECT_NO_THROW(holders.ungreeted->Hold(64));
  EXPECT_EQ(budget.EndedAccounts(), ended_before);
  EXPECT_FALSE(holders.ungreeted->ended());
  EXPECT_EQ(holders.ungreeted->reserved(), 80u);

  holders.ungreeted->Release(80);
  holders.quiet->Release(kMiB / 2);
  holders.drainer->Release(64 * 1024);
  for (auto& trickler : holders.tricklers) trickler->Release(trickler->reserved());
  EXPECT_EQ(budget.Reserved(), 0u);
}

// Bytes in memory, read as a connection's would be: a receive brings at most
// kReceiveBytes, and each read notes what the account held before it.
class ChargedSource : public MemorySource {
 public:
  ChargedSource(std::span<const std::uint8_t> bytes, MemoryBudget::Account& account)
      : MemorySource(bytes), account_(account) {}
  void ReadExact(std::uint8_t* out, std::size_t size) override {
    held_before_read.emplace_back(Offset(), account_.reserved());
    MemorySource::ReadExact(out, size);
  }
  std::size_t ReadSome(std::uint8_t* out, std::size_t size) override {
    const std::size_t left = Size() - Offset();
    const std::size_t take = left == 0 ? size : std::min({size, left, kReceiveBytes});
    ReadExact(out, take);  // throws ConnectionClosed when nothing is left
    return take;
  }
  MemoryBudget::Account* body_account() override { return &account_; }

  static constexpr std::size_t kReceiveBytes = 64 * 1024;
  std::vector<std::pair<std::size_t, std::uint64_t>> held_before_read;  // offset, held

 private:
  MemoryBudget::Account& account_;
};

// What ReadBody may hold charged before a receive at `offset` of a body of
// `total` bytes: the first step as it came, beyond it the buffer the bytes
// are read into, at most 1 MiB or twice what came.
std::uint64_t MostChargedAt(std::size_t offset, std::size_t total) {
  if (offset < kBodyChargeStep) return offset;
  return std::min<std::uint64_t>(total, std::max<std::uint64_t>(kMiB, 2 * offset));
}

TEST(MemoryBudget, ABodyIsChargedForWhatItHoldsUntilFreedWhoeverHoldsIt) {
  MemoryBudget budget(0);
  MemoryBudget::Account account(&budget, nullptr);
  const std::vector<std::uint8_t> bytes(5 * kMiB + 7, 0x5A);
  {
    ChargedSource source(bytes, account);
    Bytes body = ReadBody(source, static_cast<std::int32_t>(bytes.size()), 0);
    ASSERT_GT(source.held_before_read.size(), 5 * kMiB / ChargedSource::kReceiveBytes);
    for (const auto& [offset, held] : source.held_before_read) {
      EXPECT_GE(held, offset) << "every byte that came is charged";
      if (offset < kBodyChargeStep) {
        EXPECT_EQ(held, offset) << "the first step is never charged ahead of its bytes";
      } else {
        std::uint64_t buffer = kBodyChargeStep;  // 64 KiB, 1 MiB, 2 MiB, 4 MiB, the whole
        while (buffer < offset) buffer = std::min<std::uint64_t>(bytes.size(), std::max(kMiB, 2 * buffer));
        EXPECT_EQ(held, buffer) << "beyond it, the buffer the bytes go into, charged whole";
        EXPECT_LE(held, MostChargedAt(offset, bytes.size()));
      }
    }
    EXPECT_EQ(body, Bytes(bytes.begin(), bytes.end()));
    EXPECT_EQ(account.reserved(), bytes.size());
    Bytes moved = std::move(body);  // the charge travels with the bytes
    const Bytes copy = moved;       // a copy is nobody's charge
    EXPECT_EQ(budget.Reserved(), bytes.size());
  }
  EXPECT_EQ(budget.Reserved(), 0u);
}

TEST(MemoryBudget, ABodyCutShortOrRefusedGivesBackAllItWasCharged) {
  const std::vector<std::uint8_t> three_mib(3 * kMiB + 10, 1);
  const struct {
    const char* name;
    std::size_t sent;
    std::int32_t announced;
    std::uint64_t limit;
    bool refused;  // else cut short
  } cases[] = {
      {"a header alone", 0, 60 * static_cast<std::int32_t>(kMiB), 0, false},
      {"cut after 3 MiB", three_mib.size(), 60 * static_cast<std::int32_t>(kMiB), 0, false},
      {"refused at 2 MiB", three_mib.size(), 60 * static_cast<std::int32_t>(kMiB), 2 * kMiB, true},
  };
  for (const auto& c : cases) {
    MemoryBudget budget(c.limit);
    MemoryBudget::Account account(&budget, nullptr);
    ChargedSource source{std::span<const std::uint8_t>(three_mib).first(c.sent), account};
    if (c.refused) {
      EXPECT_THROW(ReadBody(source, c.announced, 0), MemoryBudgetExceeded) << c.name;
    } else {
      EXPECT_THROW(ReadBody(source, c.announced, 0), ConnectionClosed) << c.name;
    }
    for (const auto& [offset, held] : source.held_before_read) {
      EXPECT_LE(held, MostChargedAt(offset, static_cast<std::size_t>(c.announced))) << c.name << " at " << offset;
    }
    EXPECT_EQ(budget.Reserved(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace tarn
