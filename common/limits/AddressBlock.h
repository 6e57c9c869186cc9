// IPv4 and IPv6 addresses and CIDR blocks of them, read from text (peer
// addresses, lists in settings). Pure functions and a plain value type; safe
// from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarn {

// An IPv6 address, its 16 bytes in network order.
using Ipv6Address = std::array<std::uint8_t, 16>;

// A block of IPv4 addresses: every address whose leading bits, those set in
// `mask`, equal `network`. Numbers are in host order; `network` has no bit
// outside `mask`. Or, with `ipv6` set, a block of IPv6 addresses: those whose
// first `prefix6` bits equal `network6`'s (which has no bit beyond them).
// The families never mix: an IPv4 block holds no IPv6 address, not even
// ::ffff:a.b.c.d (peers show such addresses as plain IPv4).
struct AddressBlock {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;
  bool ipv6 = false;
  Ipv6Address network6{};
  int prefix6 = 0;

  // True when the IPv4 `address` (host order) lies in the block.
  bool Contains(std::uint32_t address) const { return !ipv6 && (address & mask) == network; }
  // True when the IPv6 `address` lies in the block.
  bool Contains(const Ipv6Address& address) const;
  // True when `text`, dotted IPv4 (ParseIpv4) or IPv6 text (ParseIpv6), is
  // an address in the block; false for any other text.
  bool ContainsText(std::string_view text) const;
  // True when the two blocks share an address (one holds the other).
  bool Overlaps(const AddressBlock& other) const;
  bool operator==(const AddressBlock&) const = default;
};

// Reads dotted IPv4 text, exactly four decimal numbers 0 to 255 joined by
// dots ("192.168.0.1"), as a host-order number. Nothing else is taken: no
// blanks, no sign, no leading zero (inet_aton would read "010" as octal, so
// such text is refused rather than guessed at), no shorter forms. Returns
// std::nullopt when `text` is not one.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);

// Reads IPv6 text in any of its usual forms ("2001:db8::1", "::1",
// "::ffff:10.0.0.1"); a zone ("%eth0") is dropped. Returns std::nullopt when
// `text` is not one.
std::optional<Ipv6Address> ParseIpv6(std::string_view text);

// Reads "a.b.c.d" (a block of that one address) or "a.b.c.d/n" with n from 0
// to 32 in decimal, or IPv6 text (ParseIpv6, no zone) alone or with "/n", n
// from 0 to 128; blanks and tabs around the whole are skipped. Bits of the
// address beyond the first n are cleared ("10.1.2.3/8" is 10.0.0.0/8).
// Returns std::nullopt for any other text, the empty one included.
std::optional<AddressBlock> ParseAddressBlock(std::string_view text);

// Reads a comma-separated list of blocks as ParseAddressBlock does; items
// that are empty or blank are skipped, so "" gives an empty list. Throws
// std::invalid_argument naming the first item that is not a block.
std::vector<AddressBlock> ParseAddressBlocks(std::string_view list);

}  // namespace tarn
