// The memory budget of message bodies: who is ended when a growth would pass
// the limit, and that the count follows the bytes.
#include "MemoryBudget.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "Bytes.h"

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
  std::array<std::unique_ptr<MemoryBudget::Account>, 4> accounts;
  std::array<bool, 4> shut_down{};
};

TEST(MemoryBudget, EndsTheLargestHoldersFirstUntilTheGrowthFits) {
  struct Case {
    const char* name;
    std::array<std::size_t, 3> held;  // MiB held by accounts 0 to 2
    std::size_t growth;               // MiB that account 3 asks for
    std::array<bool, 4> ended;
  };
  const Case cases[] = {
      {"fits", {2, 3, 4}, 1, {false, false, false, false}},
      {"largest alone makes room", {2, 5, 3}, 4, {false, true, false, false}},
      {"the growing one is the largest", {1, 2, 1}, 11, {false, false, false, true}},
      {"a tie goes to one of them only", {4, 4, 2}, 4, {true, false, false, false}},
  };
  for (const Case& c : cases) {
    MemoryBudget budget(12 * kMiB);
    Holders holders(budget);
    for (std::size_t i = 0; i < c.held.size(); ++i) holders.accounts[i]->Reserve(c.held[i] * kMiB);
    bool refused = false;
    try {
      holders.accounts[3]->Reserve(c.growth * kMiB);
    } catch (const MemoryBudgetExceeded&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.ended[3]) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(holders.shut_down[i], c.ended[i]) << c.name << ", account " << i;
      EXPECT_EQ(holders.accounts[i]->ended(), c.ended[i]) << c.name << ", account " << i;
    }
    EXPECT_FALSE(holders.shut_down[3]) << c.name << ": the asking connection ends by its own exception";
    EXPECT_EQ(holders.accounts[3]->reserved(), refused ? 0 : c.growth * kMiB) << c.name;
  }
}

TEST(MemoryBudget, AnEndedAccountIsRefusedAndNoLimitRefusesNothing) {
  MemoryBudget budget(4 * kMiB);
  Holders holders(budget);
  holders.accounts[0]->Reserve(3 * kMiB);
  holders.accounts[1]->Reserve(2 * kMiB);  // ends account 0
  ASSERT_TRUE(holders.accounts[0]->ended());
  EXPECT_THROW(holders.accounts[0]->Reserve(1), MemoryBudgetExceeded);
  EXPECT_EQ(budget.EndedAccounts(), 1u);

  MemoryBudget unbounded(0);
  MemoryBudget::Account account(&unbounded, nullptr);
  account.Reserve(std::size_t{64} << 30);
  EXPECT_EQ(unbounded.Reserved(), std::uint64_t{64} << 30);
  account.Release(std::size_t{64} << 30);
}

TEST(MemoryBudget, BodiesChargeWhatTheyReserveUntilFreedWhoeverHoldsThem) {
  MemoryBudget budget(0);
  MemoryBudget::Account account(&budget, nullptr);
  {
    Bytes body{BodyAllocator<std::uint8_t>(&account)};
    body.reserve(3 * kMiB);
    EXPECT_EQ(account.reserved(), 3 * kMiB);
    Bytes moved = std::move(body);  // the charge travels with the bytes
    EXPECT_EQ(budget.Reserved(), 3 * kMiB);
    const Bytes copy = moved;  // a copy is nobody's reservation
    EXPECT_EQ(budget.Reserved(), 3 * kMiB);
  }
  EXPECT_EQ(account.reserved(), 0u);
  EXPECT_EQ(budget.Reserved(), 0u);
}

}  // namespace
}  // namespace tarn
