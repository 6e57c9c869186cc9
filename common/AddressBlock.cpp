/*
 * Parses IPv4 text in layers: a list is split at commas, an item at its slash, and an address at
 * its dots, with ReadDecimal reading both address parts and prefix lengths. A failure travels up
 * as std::nullopt until ParseAddressBlocks turns it into an exception. Nothing is shared between
 * calls.
 */
#include "AddressBlock.h"

#include <stdexcept>
#include <string>

namespace tarn {
namespace {

constexpr int kAddressBits = 32;

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A decimal number of 1 to `max_digits` digits without a leading zero (the
// single digit "0" aside), or std::nullopt.
std::optional<std::uint32_t> ReadDecimal(std::string_view text, std::size_t max_digits) {
  // The digit limit also keeps `value` from overflowing, as callers allow three digits at most.
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    const bool last = part == 3;
    // The first three parts need a dot after them and the fourth must have none, so "1.2.3" fails
    // at its third part and "1.2.3.4.5" at its fourth.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto value = ReadDecimal(text.substr(0, dot), 3);
    if (!value || *value > 255) return std::nullopt;
    address = (address << 8) | *value;
    if (!last) text.remove_prefix(dot + 1);
  }
  return address;
}

std::optional<AddressBlock> ParseAddressBlock(std::string_view text) {
  text = TrimBlanks(text);
  const std::size_t slash = text.find('/');
  const auto address = ParseIpv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  std::uint32_t prefix = kAddressBits;
  if (slash != std::string_view::npos) {
    // Blanks beside the slash are refused, since only the ends were trimmed.
    const auto length = ReadDecimal(text.substr(slash + 1), 2);
    if (!length || *length > kAddressBits) return std::nullopt;
    prefix = *length;
  }
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (kAddressBits - prefix);
  return AddressBlock{.network = *address & mask, .mask = mask};
}

std::vector<AddressBlock> ParseAddressBlocks(std::string_view list) {
  std::vector<AddressBlock> blocks;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = TrimBlanks(list.substr(0, comma));
    if (!item.empty()) {
      const auto block = ParseAddressBlock(item);
      if (!block) throw std::invalid_argument("'" + std::string(item) + "' is not an IPv4 address or address block");
      blocks.push_back(*block);
    }
    if (comma == std::string_view::npos) return blocks;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace tarn
