/*
 * Turns text into numeric addresses and prefix blocks, and compares blocks with addresses and with
 * each other. A list is split at its commas and each item goes to the single-block parser, which
 * picks the family by looking for a colon. Both parsers clear the bits beyond the prefix before a
 * block is built, and the membership tests rely on that, because they mask only the address they
 * are given. No state is shared, and malformed text gives an empty optional except in the list
 * parser, which throws.
 */
#include "limits/AddressBlock.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tarn {
namespace {

constexpr int kAddressBits = 32;
constexpr int kIpv6AddressBits = 128;

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// A decimal number of 1 to `max_digits` digits without a leading zero (the
// single digit "0" aside), or std::nullopt.
std::optional<std::uint32_t> ReadDecimal(std::string_view text, std::size_t max_digits) {
  // The callers ask for at most three digits, so the value stays within 999 and cannot overflow
  // before they check its range.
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
    // The first three parts must be followed by a dot and the fourth must not, so "1.2.3" fails at
    // its third part and "1.2.3.4.5" at its fourth.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto value = ReadDecimal(text.substr(0, dot), 3);
    if (!value || *value > 255) return std::nullopt;
    address = (address << 8) | *value;
    if (!last) text.remove_prefix(dot + 1);
  }
  return address;
}

namespace {

// Clears the bits of `address` beyond the first `prefix`.
Ipv6Address MaskIpv6(Ipv6Address address, int prefix) {
  for (int bit = prefix; bit < kIpv6AddressBits; ++bit) {
    // Bits count from the top of each byte: bit 45 lies in byte 5, where 0x80 >> 5 gives 0x04 as
    // the bit to clear.
    address[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return address;
}

std::optional<AddressBlock> ParseIpv6Block(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  // This has to come before ParseIpv6, which would drop the zone and accept the rest.
  if (address_text.find('%') != std::string_view::npos) return std::nullopt;  // a zone names no block
  const auto address = ParseIpv6(address_text);
  if (!address) return std::nullopt;
  std::uint32_t prefix = kIpv6AddressBits;
  if (slash != std::string_view::npos) {
    const auto length = ReadDecimal(text.substr(slash + 1), 3);
    if (!length || *length > kIpv6AddressBits) return std::nullopt;
    prefix = *length;
  }
  const int bits = static_cast<int>(prefix);
  return AddressBlock{.ipv6 = true, .network6 = MaskIpv6(*address, bits), .prefix6 = bits};
}

}  // namespace

std::optional<Ipv6Address> ParseIpv6(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  const std::string address(text.substr(0, text.find('%')));
  Ipv6Address bytes{};
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  return bytes;
}

bool AddressBlock::Contains(const Ipv6Address& address) const {
  return ipv6 && MaskIpv6(address, prefix6) == network6;
}

bool AddressBlock::ContainsText(std::string_view text) const {
  if (const auto v4 = ParseIpv4(text)) return Contains(*v4);
  if (const auto v6 = ParseIpv6(text)) return Contains(*v6);
  return false;
}

bool AddressBlock::Overlaps(const AddressBlock& other) const {
  if (ipv6 != other.ipv6) return false;
  if (!ipv6) return (network & other.mask & mask) == (other.network & mask & other.mask);
  const int shorter = std::min(prefix6, other.prefix6);
  return MaskIpv6(network6, shorter) == MaskIpv6(other.network6, shorter);
}

std::optional<AddressBlock> ParseAddressBlock(std::string_view text) {
  text = TrimBlanks(text);
  if (text.find(':') != std::string_view::npos) return ParseIpv6Block(text);
  const std::size_t slash = text.find('/');
  const auto address = ParseIpv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  std::uint32_t prefix = kAddressBits;
  if (slash != std::string_view::npos) {
    const auto length = ReadDecimal(text.substr(slash + 1), 2);
    if (!length || *length > kAddressBits) return std::nullopt;
    prefix = *length;
  }
  // Prefix 0 is set apart because shifting a 32-bit value by 32 is undefined; 24 shifts by 8 and
  // gives 0xFFFFFF00.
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
      if (!block) throw std::invalid_argument("'" + std::string(item) + "' is not an IP address or address block");
      blocks.push_back(*block);
    }
    // The test follows the item's handling so that the text after the last comma is read too.
    if (comma == std::string_view::npos) return blocks;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace tarn
