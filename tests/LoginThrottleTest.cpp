// The failed-login penalty per source address, on a clock that the test
// moves forward, and the address blocks that exempt addresses from it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "limits/AddressBlock.h"
#include "limits/LoginThrottle.h"

namespace tarn {

// GoogleTest finds this overload by argument-dependent lookup, so it stands in the named namespace
// and not in the unnamed one below, where the lookup would miss it. With it, a failed comparison
// shows readable networks.
void PrintTo(const AddressBlock& block, std::ostream* out) {
  if (block.ipv6) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, block.network6.data(), text, sizeof text);
    *out << "{" << text << "/" << block.prefix6 << "}";
    return;
  }
  *out << std::hex << "{network 0x" << block.network << ", mask 0x" << block.mask << "}" << std::dec;
}

namespace {

using std::chrono::seconds;

// Host byte order with the first part in the top eight bits: Ip(10, 0, 0, 0) is 0x0A000000. The
// parameters are unsigned 32-bit, so shifting a part of 128 or more by 24 stays clear of the sign
// bit. Nothing masks the parts, so callers keep each within 0 to 255.
constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// The bytes come out in network order, as inet_pton writes them. A literal that does not parse
// fails the running test and is named in the message, but the function still returns and the test
// goes on.
Ipv6Address Ip6(const char* text) {
  Ipv6Address address{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, address.data()), 1) << text;
  return address;
}

// Nothing is masked here, so the caller writes the network with its host bits already zero. For
// "2001:db8::ff/121" the last seven bits are host bits, which turns 0xff into 0x80, hence the
// expected "2001:db8::80".
AddressBlock Block6(const char* network, int prefix) {
  return AddressBlock{.ipv6 = true, .network6 = Ip6(network), .prefix6 = prefix};
}

// ---- Address blocks ----

TEST(AddressBlock, ReadsAddressesAndBlocks) {
  const struct {
    std::string text;
    std::optional<AddressBlock> block;
  } cases[] = {
      {"127.0.0.1", AddressBlock{Ip(127, 0, 0, 1), 0xFFFFFFFF}},
      {"  10.1.2.3/8\t", AddressBlock{Ip(10, 0, 0, 0), 0xFF000000}},  // host bits cleared
      {"192.168.0.0/16", AddressBlock{Ip(192, 168, 0, 0), 0xFFFF0000}},
      {"0.0.0.0/0", AddressBlock{0, 0}},
      {"255.255.255.255/32", AddressBlock{0xFFFFFFFF, 0xFFFFFFFF}},
      {"1.2.3.4/31", AddressBlock{Ip(1, 2, 3, 4), 0xFFFFFFFE}},
      {"1.2.3.4/33", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"garbage", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"1.2.3.4/-1", std::nullopt},
      {"1.2.3.4/8/8", std::nullopt},
      {"1..3.4", std::nullopt},
      {"01.2.3.4", std::nullopt},  // octal to inet_aton: refused, not guessed
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.4 /8", std::nullopt},
  };
  // The brackets make leading and trailing blanks visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(ParseAddressBlock(c.text), c.block) << "[" << c.text << "]";

  const AddressBlock ten = *ParseAddressBlock("10.0.0.0/8");
  EXPECT_TRUE(ten.Contains(Ip(10, 255, 0, 1)));
  EXPECT_FALSE(ten.Contains(Ip(11, 0, 0, 0)));
  // Prefix 0 is an edge of its own: shifting a 32-bit value by 32 is undefined in C++, so a mask
  // made by one plain shift could not be relied on to come out as 0.
  EXPECT_TRUE(ParseAddressBlock("0.0.0.0/0")->Contains(Ip(203, 0, 113, 9)));
  EXPECT_EQ(ParseIpv4("127.0.0.2"), Ip(127, 0, 0, 2));
  EXPECT_EQ(ParseIpv4(" 127.0.0.2"), std::nullopt);  // blanks only around a block
}

TEST(AddressBlock, ReadsIpv6AddressesAndBlocks) {
  const struct {
    std::string text;
    std::optional<AddressBlock> block;
  } cases[] = {
      {"::1", Block6("::1", 128)},
      {" 2001:DB8::1/32\t", Block6("2001:db8::", 32)},  // host bits cleared
      {"2001:db8:1:2:3:4:5:6/64", Block6("2001:db8:1:2::", 64)},
      {"2001:db8::ff/121", Block6("2001:db8::80", 121)},
      {"::/0", Block6("::", 0)},
      {"::ffff:10.0.0.1", Block6("::ffff:10.0.0.1", 128)},  // an IPv6 block, not 10.0.0.1
      {"2001:db8::/129", std::nullopt},
      {"2001:db8::/064", std::nullopt},
      {"2001:db8::/", std::nullopt},
      {"2001:db8:::1", std::nullopt},
      {"2001:db8::g", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"fe80::1%eth0", std::nullopt},  // a zone names no block
      {":", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAddressBlock(c.text), c.block) << "[" << c.text << "]";

  const struct {
    const char* block;
    const char* address;
    // Text that does not parse as an address is expected to lie in no block, so "garbage" gives
    // false, not an error.
    bool contained;
  } contains[] = {
      {"2001:db8::/32", "2001:db8:ffff::1", true},  {"2001:db8::/32", "2001:db9::", false},
      {"::1", "::1", true},                          {"::1", "::2", false},
      {"2001:db8::/32", "fe80::1%2", false},         {"fe80::/10", "fe80::1%2", true},  // the zone is dropped
      {"::/0", "10.0.0.1", false},                   {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // families never mix
      {"10.0.0.0/8", "10.9.8.7", true},              {"2001:db8::/32", "garbage", false},
  };
  for (const auto& c : contains) {
    // The parsed block is dereferenced unchecked, so every block text in this table has to be a
    // valid one.
    EXPECT_EQ(ParseAddressBlock(c.block)->ContainsText(c.address), c.contained) << c.block << " " << c.address;
  }

  // Two prefix blocks are either nested or disjoint, so comparing them over the shorter prefix
  // decides the answer. 2001:db8::/32 and 2001::/16 agree in their first 16 bits and overlap;
  // 2001:db8::/32 and 2001:db9::/64 differ in bit 32 and do not.
  const struct {
    const char* a;
    const char* b;
    bool overlap;
  } overlaps[] = {
      {"::1", "::/64", true},           {"2001:db8::/32", "2001:db8:5:6::/64", true},
      {"2001:db8::/32", "2001::/16", true}, {"2001:db8::/32", "2001:db9::/64", false},
      {"::1", "::2", false},            {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.0/8", false}, {"0.0.0.0/0", "::/0", false},
  };
  for (const auto& c : overlaps) {
    const AddressBlock a = *ParseAddressBlock(c.a);
    const AddressBlock b = *ParseAddressBlock(c.b);
    // Both orders are checked because a comparison that used only the left block's prefix would
    // get nested blocks right one way round and wrong the other.
    EXPECT_EQ(a.Overlaps(b), c.overlap) << c.a << " " << c.b;
    EXPECT_EQ(b.Overlaps(a), c.overlap) << c.b << " " << c.a;
  }
  // A single address may carry a zone, which is dropped, although the block parser refuses the
  // same suffix.
  EXPECT_EQ(ParseIpv6("2001:db8::1%eth0"), Ip6("2001:db8::1"));
  EXPECT_EQ(ParseIpv6("10.0.0.1"), std::nullopt);
}

TEST(AddressBlock, ReadsAListAndNamesTheFirstBadItem) {
  // Blanks around an item are stripped and empty items skipped: this text has one empty item
  // between the commas and one after the last, and still yields just two blocks.
  EXPECT_EQ(ParseAddressBlocks(" 127.0.0.1 ,, 10.0.0.0/8,"),
            (std::vector<AddressBlock>{{Ip(127, 0, 0, 1), 0xFFFFFFFF}, {Ip(10, 0, 0, 0), 0xFF000000}}));
  // A list with no items is valid and empty, whereas the single-block parser refuses the same
  // empty text.
  EXPECT_TRUE(ParseAddressBlocks("").empty());
  EXPECT_TRUE(ParseAddressBlocks(" , ").empty());
  // Both families may share a list, and the blocks keep the order of the text.
  EXPECT_EQ(ParseAddressBlocks("::1, 127.0.0.1, 2001:db8::/32"),
            (std::vector<AddressBlock>{Block6("::1", 128), {Ip(127, 0, 0, 1), 0xFFFFFFFF}, Block6("2001:db8::", 32)}));
  try {
    // The second and third items are both bad; the message has to name the second, the first one
    // met.
    ParseAddressBlocks("127.0.0.1, 1.2.3.4/33, 256.1.1.1");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "'1.2.3.4/33' is not an IP address or address block");
  }
}

// ---- The penalty ----

constexpr const char* kA = "127.0.0.1";
constexpr const char* kB = "127.0.0.2";
constexpr const char* kC = "127.0.0.3";
constexpr const char* kD = "127.0.0.4";

// One step of a case. The throttle's answer is checked after every step.
struct Step {
  // The first three kinds call the throttle, kWait moves the clock, and the last three check what
  // the throttle reports.
  enum Kind { kFail, kPenalise, kSucceed, kWait, kPenalised, kFree, kHeld } kind;
  // Unused by kWait and kHeld. For the other kinds the empty string is a key like any other, and
  // one case relies on that.
  std::string address;
  seconds length{0};  // kPenalise: the penalty started; kWait: how long
  int times = 1;      // kFail: failures that start no penalty; kHeld: addresses held
  std::string id = "kim";  // kFail, kPenalise, kSucceed: the id checked
};

// Each of these failures must start no penalty. With the default limit, Fail(kA, 4) stops one
// short of it.
Step Fail(const char* address, int times = 1, const char* id = "kim") {
  return {Step::kFail, address, seconds(0), times, id};
}
// This step records a failure itself, the one that triggers the penalty: after Fail(kA, 4) it is
// the fifth.
Step Penalise(const char* address, seconds length, const char* id = "kim") {
  return {Step::kPenalise, address, length, 1, id};
}
Step Succeed(const char* address, const char* id = "kim") { return {Step::kSucceed, address, seconds(0), 1, id}; }
Step Wait(seconds length) { return {Step::kWait, "", length}; }
Step Penalised(const char* address) { return {Step::kPenalised, address}; }
Step Free(const char* address) { return {Step::kFree, address}; }
Step Held(int count) { return {Step::kHeld, "", seconds(0), count}; }

TEST(LoginThrottle, PenaltyCases) {
  const struct {
    const char* name;
    // Empty options take the defaults, which the steps pin down: the fifth failure starts a
    // penalty of 2 seconds, and later ones last 4, 8 and 16. Starting from 300 seconds, the third
    // would be 1200 and is cut to 900.
    LoginThrottleOptions options;
    // Times add up over the steps. With a 60-second window, three failures at 0 and one at 30
    // leave only the latter at 60; three more make four, and the next starts the penalty. In the
    // last case, kA's penalty ends at second 2, so kA is forgotten at 902, while kC, last failing
    // at 0, goes at 900.
    std::vector<Step> steps;
  } cases[] = {
      {"the limit starts a penalty", {},
       {Fail(kA, 4), Free(kA), Penalise(kA, seconds(2)), Penalised(kA), Wait(seconds(1)), Penalised(kA),
        Wait(seconds(1)), Free(kA)}},
      {"the next failure after a penalty doubles it at once", {},
       {Fail(kA, 4), Penalise(kA, seconds(2)), Wait(seconds(2)), Free(kA), Penalise(kA, seconds(4)),
        Wait(seconds(4)), Penalise(kA, seconds(8)), Wait(seconds(8)), Penalise(kA, seconds(16))}},
      {"no penalty is longer than 15 minutes", {.penalty = seconds(300)},
       {Fail(kA, 4), Penalise(kA, seconds(300)), Wait(seconds(300)), Penalise(kA, seconds(600)), Wait(seconds(600)),
        Penalise(kA, seconds(900)), Wait(seconds(899)), Penalised(kA), Wait(seconds(1)), Free(kA),
        Penalise(kA, seconds(900))}},
      {"a success on the failed id clears the count and the doubling", {},
       {Fail(kA, 4), Succeed(kA), Fail(kA, 4), Penalise(kA, seconds(2)), Wait(seconds(2)), Succeed(kA), Held(0),
        Fail(kA, 4), Penalise(kA, seconds(2))}},
      {"a success on another id leaves the failures and the doubling", {},
       {Fail(kA, 4), Succeed(kA, "alice"), Penalise(kA, seconds(2)), Wait(seconds(2)), Succeed(kA, "alice"),
        Held(1), Free(kA), Penalise(kA, seconds(4))}},
      {"a success clears only its own id's failures", {},
       {Fail(kA, 2, "kim"), Fail(kA, 2, "lee"), Succeed(kA, "kim"), Fail(kA, 2, "kim"),
        Penalise(kA, seconds(2), "park")}},
      {"a failure counts for the window only", {.failure_window = seconds(60)},
       {Fail(kA, 3), Wait(seconds(30)), Fail(kA), Wait(seconds(30)), Fail(kA, 3), Penalise(kA, seconds(2))}},
      {"failures during a penalty neither count nor lengthen it", {},
       {Fail(kA, 4), Penalise(kA, seconds(2)), Wait(seconds(1)), Fail(kA, 10), Wait(seconds(1)), Free(kA),
        Penalise(kA, seconds(4))}},
      {"limit 0 turns the penalty off", {.failure_limit = 0}, {Fail(kA, 50), Free(kA), Held(0)}},
      {"two addresses are independent", {},
       {Fail(kA, 4), Fail(kB, 4), Penalise(kA, seconds(2)), Penalised(kA), Free(kB), Succeed(kB), Penalised(kA),
        Fail(kB, 4), Penalise(kB, seconds(2))}},
      {"an exempt address is never penalised", {.exempt = ParseAddressBlocks("127.0.0.2/32")},
       {Fail(kB, 50), Free(kB), Held(0), Fail(kA, 4), Penalise(kA, seconds(2))}},
      {"an IPv4 block never exempts an IPv6 key", {.exempt = ParseAddressBlocks("0.0.0.0/0")},
       {Fail("::1", 4), Penalise("::1", seconds(2)), Penalised("::1"), Fail(kA, 50), Held(1)}},
      {"text that is no address is a key of its own and never exempt",
       {.exempt = ParseAddressBlocks("0.0.0.0/0, ::/0")},
       {Fail("", 4), Penalise("", seconds(2)), Fail(" 127.0.0.1", 4), Penalise(" 127.0.0.1", seconds(2))}},
      {"an exempt IPv6 address or block exempts the IPv6 keys it overlaps",
       {.exempt = ParseAddressBlocks("::1, 2001:db8::/32")},
       {Fail("::/64", 50), Free("::/64"), Fail("::1", 50), Fail("2001:db8:5:6::/64", 50), Fail("2001::/16", 50),
        Held(0), Fail("2001:db9::/64", 4), Penalise("2001:db9::/64", seconds(2)), Free("2001:db8:5:6::/64"),
        Held(1)}},
      {"a full table drops the oldest unpenalised address", {.max_addresses = 3},
       {Fail(kA, 4), Penalise(kA, seconds(2)), Fail(kB), Wait(seconds(1)), Fail(kC), Fail(kD), Held(3),
        Penalised(kA), Fail(kC, 3), Penalise(kC, seconds(2))}},
      {"a penalised address outlasts newer unpenalised ones", {.max_addresses = 2},
       {Fail(kA, 4), Penalise(kA, seconds(2)), Fail(kB, 4), Fail(kC), Held(2), Penalised(kA), Fail(kB, 4),
        Penalise(kB, seconds(2))}},
      {"an address is forgotten 15 quiet minutes after its penalty or last failure", {},
       {Fail(kA, 4), Penalise(kA, seconds(2)), Fail(kB, 4), Penalise(kB, seconds(2)), Fail(kC, 4),
        Wait(seconds(899)), Free(kC), Held(3), Wait(seconds(1)), Free(kC), Held(2), Wait(seconds(1)),
        Penalise(kB, seconds(4)), Wait(seconds(1)), Free(kA), Held(1), Fail(kA, 4), Penalise(kA, seconds(2)),
        Fail(kC, 4)}},
  };

  for (const auto& c : cases) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The clock captures now by reference, so a kWait step takes effect at once and fifteen
    // minutes pass without sleeping. now is declared first and therefore outlives the throttle.
    // Each case gets a new throttle, so no failures carry over.
    LoginThrottle throttle(c.options, [&now] { return now; });
    int index = 0;
    for (const Step& step : c.steps) {
      // The trace adds the case name and the step's index, counted from 0, to any failure below,
      // since all cases share the same few expectations.
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(index++) + " " + step.address);
      switch (step.kind) {
        case Step::kFail:
          for (int i = 0; i < step.times; ++i)
            EXPECT_EQ(throttle.RecordFailure(step.address, step.id), std::nullopt) << i;
          break;
        case Step::kPenalise:
          EXPECT_EQ(throttle.RecordFailure(step.address, step.id), step.length);
          break;
        case Step::kSucceed:
          throttle.RecordSuccess(step.address, step.id);
          break;
        case Step::kWait:
          now += step.length;
          break;
        case Step::kPenalised:
          EXPECT_TRUE(throttle.IsPenalised(step.address));
          break;
        case Step::kFree:
          EXPECT_FALSE(throttle.IsPenalised(step.address));
          break;
        case Step::kHeld:
          // Size counts addresses, not failures; the cast avoids comparing signed with unsigned.
          EXPECT_EQ(throttle.Size(), static_cast<std::size_t>(step.times));
          break;
      }
    }
  }
}

// Behind one shared address: the id's owner logging in over its own
// connection forgives only its own mistakes, never the guesses made at its id
// over another connection beside it.
TEST(LoginThrottle, ASuccessForgivesOnlyTheFailuresOfItsOwnConnection) {
  auto now = std::chrono::steady_clock::time_point{};
  LoginThrottle throttle({}, [&now] { return now; });
  // These numbers tell apart two connections from one address that try the same id. The cases
  // above leave this argument out.
  constexpr std::uint64_t kGuesser = 1;
  constexpr std::uint64_t kOwner = 2;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(throttle.RecordFailure("203.0.113.5", "kim", kGuesser), std::nullopt);
  EXPECT_EQ(throttle.RecordFailure("203.0.113.5", "kim", kOwner), std::nullopt);  // the owner mistypes once
  // Four failures stand before this call, three guesses and one mistake. Taking away only the
  // mistake leaves three, so the next guess is the fourth and the one after it the fifth. Clearing
  // every failure for the id would leave that fifth without a penalty; clearing none would start
  // the penalty one guess early.
  throttle.RecordSuccess("203.0.113.5", "kim", kOwner);  // ... and gets it right

  // The owner's mistake is forgiven, the guesses are not: two more start the penalty.
  EXPECT_EQ(throttle.RecordFailure("203.0.113.5", "kim", kGuesser), std::nullopt);
  EXPECT_EQ(throttle.RecordFailure("203.0.113.5", "kim", kGuesser), seconds(2));
  EXPECT_TRUE(throttle.IsPenalised("203.0.113.5"));

  // A connection's own success forgives its own failures.
  now += seconds(2);
  // A new throttle, because the first still holds the other address and its size could not drop to
  // 0.
  LoginThrottle fresh({}, [&now] { return now; });
  // Four failures stay below the limit, so the success that follows meets no penalty.
  for (int i = 0; i < 4; ++i) fresh.RecordFailure("203.0.113.6", "lee", kOwner);
  fresh.RecordSuccess("203.0.113.6", "lee", kOwner);
  // Once its last failure is forgiven, the address itself is dropped, not kept with a count of 0.
  EXPECT_EQ(fresh.Size(), 0u);
}

}  // namespace
}  // namespace tarn
