/*
 * Runs tables of short texts through the splitting, integer, port and join readers, each row
 * pairing a text with the exact result. The splitter is checked whole and with a cap on the items,
 * the integer reader on complete items, and the port and join readers on what they fall back to
 * when an item is no number. The tables share no state, so rows can be added or moved freely.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "wire/CommaText.h"

namespace tarn {
namespace {

using Items = std::vector<std::string>;

TEST(CommaText, SplitsLikeTheClientsExpect) {
  const struct {
    std::string text;
    Items items;
  } cases[] = {
      {"7,1", {"7", "1"}},
      {"7 1", {"7", "1"}},
      {"  7 ,  1  ", {"7", "1"}},
      {"7,,1", {"7", "", "1"}},
      {"7,", {"7", ""}},
      {"7, ", {"7"}},  // the comma is not the last character, so no empty item
      {"12,01", {"12", "01"}},
      {"\"3\",\"1\"", {"3", "1"}},
      {"\"a \"\"b\"\" c\",2", {"a \"b\" c", "2"}},
      {"\"open", {"open"}},
      {"\"3\"x,1", {"3", "x", "1"}},
      {"", {}},
      {"   ", {}},
      {"\t7\r\n1", {"7", "1"}},
      {std::string("7,1\0,9", 6), {"7", "1"}},  // a zero byte ends the text
      {"id,pass,word", {"id", "pass", "word"}},
      {"\xB1\xE8,\xC3\xB6", {"\xB1\xE8", "\xC3\xB6"}},  // CP949 double-byte characters
      {",1", {"", "1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitCommaText(c.text, SIZE_MAX), c.items) << "text: [" << c.text << "]";
    // A bounded split returns the same first items, and no more.
    for (std::size_t max_items : {0u, 1u, 2u}) {
      // Clamped, because a text may have fewer items than the cap: "7,1" capped at 1 gives {"7"},
      // while the empty text gives {} for every cap.
      const Items first(c.items.begin(), c.items.begin() + std::min(max_items, c.items.size()));
      EXPECT_EQ(SplitCommaText(c.text, max_items), first) << "text: [" << c.text << "], at most " << max_items;
    }
  }
}

// Whatever follows the second item must not change the result, not even a quote that is never
// closed or a long run of commas.
TEST(CommaText, ABoundedSplitStopsWhereTheWholeSplitWouldGoOn) {
  const struct {
    std::string text;
    Items items;  // at most two
  } cases[] = {
      {"7,1,9,9", {"7", "1"}},
      {"7,,", {"7", ""}},                                   // the trailing comma's item is the third
      {"7,\"1\",\"never closed", {"7", "1"}},
      {"\"a\"\"b\",\"c\"\"d\"\"\",x", {"a\"b", "c\"d\""}},
      {"7 , 1 ,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,", {"7", "1"}},
      {std::string("7\0,1", 4), {"7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommaText(c.text, 2), c.items) << "text: [" << c.text << "]";
}

// The range is that of a signed 32-bit number: 2147483647 is read, one more gives no value, and
// $80000000, the same number in hex, is refused too instead of wrapping to a negative. $1F40 is
// 4096 + 3840 + 64 = 8000.
TEST(CommaText, IntegerReadTakesTheWholeItem) {
  const struct {
    const char* text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"12", 12},          {"0", 0},
      {"-5", -5},          {"+7", 7},
      {"$0A", 10},         {"$1F40", 8000},
      {"0x1f40", 8000},    {"0X10", 16},
      {"-$10", -16},       {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::nullopt},
      {"$80000000", std::nullopt},
      {"", std::nullopt},  {"abc", std::nullopt},
      {"x", std::nullopt}, {"7777a", std::nullopt},
      {" 12", std::nullopt}, {"12 ", std::nullopt},
      {"$", std::nullopt}, {"0x", std::nullopt},
      {"-", std::nullopt}, {"1.5", std::nullopt},
      {"01", 1},           {"$G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadInteger(c.text), c.value) << "text: [" << c.text << "]";
}

// A blank is accepted before the number but not after it: " 8000" gives 8000, "8000 " gives the
// default. "0" is a number like the others and does not fall back.
TEST(CommaText, PortTextAllowsLeadingBlanksAndFallsBack) {
  const struct {
    const char* text;
    std::int32_t port;
  } cases[] = {
      {"", 7777},        {"abc", 7777},  {"7777a", 7777},   {"8000", 8000},
      {" 8000", 8000},   {"$1F40", 8000}, {"8000 ", 7777},  {"0", 0},
      {"  \t9000", 9000},
  };
  for (const auto& c : cases) EXPECT_EQ(PortOrDefault(c.text, 7777), c.port) << "text: [" << c.text << "]";
  EXPECT_EQ(PortOrDefault("", 7779), 7779);
}

}  // namespace
}  // namespace tarn

#include "rooms/PeerLog.h"

namespace tarn {
namespace {

// A room that is no number becomes 1, and no range is applied: 0, 101 and -5 pass through. Only
// the exact item "1" makes a host, so "01" does not, though it would read as the number 1. "12,"
// has an empty second item and gives false; "12" has none and leaves the role unset.
TEST(JoinText, RoomThenRole) {
  const struct {
    const char* text;
    std::int32_t room;
    std::optional<bool> is_host;
  } cases[] = {
      {"12,1", 12, true},   {"12,0", 12, false},   {"12,", 12, false},  {"abc,1", 1, true},
      {"$0A,1", 10, true},  {"\"3\",\"1\"", 3, true}, {"12,01", 12, false}, {"12", 12, std::nullopt},
      {"0,1", 0, true},     {"101,1", 101, true},  {"-5,0", -5, false},  {"x,yes", 1, false},
  };
  for (const auto& c : cases) {
    const JoinText join = ReadJoinText(c.text);
    EXPECT_EQ(join.room, c.room) << c.text;
    EXPECT_EQ(join.is_host, c.is_host) << c.text;
  }
  // A text without a single item throws instead of falling back to room 1.
  EXPECT_THROW(ReadJoinText(""), JoinTextError);
  EXPECT_THROW(ReadJoinText("   "), JoinTextError);
}

}  // namespace
}  // namespace tarn
