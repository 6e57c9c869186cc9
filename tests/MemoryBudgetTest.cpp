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

TEST(MemoryBudget, ABodyIsChargedAsItsBytesArriveUntilFreedWhoeverHoldsIt) {
  MemoryBudget budget(0);
  MemoryBudget::Account account(&budget, nullptr);
  const std::vector<std::uint8_t> bytes(5 * kMiB + 7, 0x5A);
  {
    ChargedSource source(bytes, account);
    Bytes body = ReadBody(source, static_cast<std::int32_t>(bytes.size()), 0);
    ASSERT_GT(source.held_before_read.size(), 5 * kMiB / ChargedSource::kReceiveBytes);
    for (const auto& [offset, held] : source.held_before_read) {
      EXPECT_EQ(held, offset) << "never charged ahead of the bytes, nor behind a receive";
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
    std::uint64_t most = 0;
    for (const auto& [offset, held] : source.held_before_read) most = std::max(most, held);
    EXPECT_LE(most, c.sent) << c.name << ": what came, at most";
    EXPECT_EQ(budget.Reserved(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace tarn
