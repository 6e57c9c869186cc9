/*
 * Turns client text into items and integers in single forward passes, without throwing on
 * malformed input. The splitter takes one item per loop round, then at most one comma with the
 * blanks around it. Integer reading is strict over the whole text, and the port readers only add
 * leniency in front of it and a fallback behind it.
 */
#include "wire/CommaText.h"

#include <limits>

namespace tarn {
namespace {

bool IsBlank(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code >= 1 && code <= 32;
}

// Serves both bases: ReadInteger refuses a digit not below its base, so "1a" fails as decimal.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> SplitCommaText(std::string_view text, std::size_t max_items) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);

  std::vector<std::string> items;
  if (max_items == 0) return items;
  std::size_t pos = 0;
  auto skip_blanks = [&] {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
  };

  skip_blanks();
  while (pos < text.size()) {
    std::string item;
    // A quote opens a quoted item only at its start; without a closing quote the item runs to the
    // end of the text. A closing quote needs no separator after it: "a"b gives {a, b}.
    if (text[pos] == '"') {
      ++pos;
      while (pos < text.size()) {
        if (text[pos] == '"') {
          if (pos + 1 < text.size() && text[pos + 1] == '"') {
            item += '"';
            pos += 2;
            continue;
          }
          ++pos;  // the closing quote
          break;
        }
        item += text[pos++];
      }
    } else {
      const std::size_t start = pos;
      while (pos < text.size() && text[pos] != ',' && !IsBlank(text[pos])) ++pos;
      item.assign(text.substr(start, pos - start));
    }
    items.push_back(std::move(item));
    if (items.size() == max_items) break;  // the rest is never read

    skip_blanks();
    // Takes one comma only, so in "7,,1" the second one meets the unquoted branch and yields the
    // empty item.
    if (pos < text.size() && text[pos] == ',') {
      // Needs the comma to be the very last byte: "7, " gives just {7}. The count is still below
      // max_items here.
      if (pos + 1 == text.size()) items.emplace_back();  // the last item: the loop ends
      ++pos;
      skip_blanks();
    }
  }
  return items;
}

std::optional<std::int32_t> ReadInteger(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  int base = 10;
  if (pos < text.size() && text[pos] == '$') {
    base = 16;
    ++pos;
  } else if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  }
  if (pos == text.size()) return std::nullopt;

  // Accumulate the magnitude; -2147483648 is the one value whose magnitude
  // does not fit the positive range.
  const std::int64_t limit = negative ? std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1
                                      : std::int64_t{std::numeric_limits<std::int32_t>::max()};
  std::int64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const int digit = HexValue(text[pos]);
    if (digit < 0 || digit >= base) return std::nullopt;
    magnitude = magnitude * base + digit;
    // Checked at each digit, so the 64-bit magnitude cannot overflow however long the text;
    // "$FFFFFFFF" is refused, not read as -1.
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

std::optional<std::int32_t> ReadPortText(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return ReadInteger(text.substr(start));
}

// No port range is applied: "70000" comes back as 70000, not as the default.
std::int32_t PortOrDefault(std::string_view text, std::int32_t default_port) {
  return ReadPortText(text).value_or(default_port);
}

}  // namespace tarn
