// IPv4 addresses and CIDR blocks of them, read from text (peer addresses,
// lists in settings). Pure functions and a plain value type; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarn {

// A block of IPv4 addresses: every address whose leading bits, those set in
// `mask`, equal `network`. Numbers are in host order; `network` has no bit
// outside `mask`.
struct AddressBlock {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;

  // True when `address` (host order) lies in the block.
  bool Contains(std::uint32_t address) const { return (address & mask) == network; }
  bool operator==(const AddressBlock&) const = default;
};

// Reads dotted IPv4 text, exactly four decimal numbers 0 to 255 joined by
// dots ("192.168.0.1"), as a host-order number. Nothing else is taken: no
// blanks, no sign, no leading zero (inet_aton would read "010" as octal, so
// such text is refused rather than guessed at), no shorter forms. Returns
// std::nullopt when `text` is not one.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);

// Reads "a.b.c.d" (a block of that one address) or "a.b.c.d/n" with n from 0
// to 32 in decimal; blanks and tabs around the whole are skipped. Bits of the
// address beyond the first n are cleared ("10.1.2.3/8" is 10.0.0.0/8).
// Returns std::nullopt for any other text, the empty one included.
std::optional<AddressBlock> ParseAddressBlock(std::string_view text);

// Reads a comma-separated list of blocks as ParseAddressBlock does; items
// that are empty or blank are skipped, so "" gives an empty list. Throws
// std::invalid_argument naming the first item that is not a block.
std::vector<AddressBlock> ParseAddressBlocks(std::string_view list);

}  // namespace tarn
