/*
 * Turns a peer's address into the text that limits count by. SourceKey and SourceNetwork parse the
 * text with inet_pton, and NetworkText clears the bits past the prefix and prints what is left, so
 * addresses in one network come out as one string. Text that does not parse is handed back
 * unchanged instead of raising an error. SourceNetwork also reads the "/length" form that
 * SourceKey produces, so a wider block can be made from a key alone.
 */
#include "limits/SourceKey.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace tarn {

namespace {

// "network/prefix_length" of an address of `family` (AF_INET, AF_INET6) in
// `bytes`, its bits beyond `prefix_length` cleared.
std::string NetworkText(int family, std::array<std::uint8_t, 16> bytes, int prefix_length) {
  const int bits = family == AF_INET6 ? 128 : 32;
  for (int bit = prefix_length; bit < bits; ++bit) {
    // The bytes are in network order, so bit 0 is the top bit of byte 0. Bit 49, say, lies in byte
    // 6 (49 / 8), where 0x80 >> 1 = 0x40 gives the mask 0xBF.
    bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  char network[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes.data(), network, sizeof network);
  return std::string(network) + "/" + std::to_string(prefix_length);
}

}  // namespace

std::string SourceKey(std::string_view address, int ipv6_prefix_length) {
  // IPv4 text, the common case, is taken without parsing.
  if (address.find(':') == std::string_view::npos) return std::string(address);
  // inet_pton does not take a zone, so it is cut first; without a '%' the find gives npos and
  // substr keeps the whole text.
  const std::string text(address.substr(0, address.find('%')));
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::string(address);
  if (ipv6_prefix_length < kMinIpv6PrefixLength || ipv6_prefix_length >= kMaxIpv6PrefixLength) return text;
  return NetworkText(AF_INET6, bytes, ipv6_prefix_length);
}

std::string SourceBlock(std::string_view source) {
  return SourceNetwork(source, kIpv4BlockPrefixLength, kIpv6BlockPrefixLength);
}

std::string SourceNetwork(std::string_view source, int ipv4_prefix_length, int ipv6_prefix_length) {
  const std::size_t slash = source.find('/');
  const std::string text(source.substr(0, source.find_first_of("/%")));
  const int family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(family, text.c_str(), bytes.data()) != 1) return std::string(source);
  const int bits = family == AF_INET6 ? 128 : 32;
  int length = std::clamp(family == AF_INET6 ? ipv6_prefix_length : ipv4_prefix_length, 0, bits);
  // A key that is a network already has no bits beyond its own length.
  if (slash != std::string_view::npos) {
    int own = bits;
    const std::string_view suffix = source.substr(slash + 1);
    std::from_chars(suffix.data(), suffix.data() + suffix.size(), own);
    // A /64 key asked for 48 bits gives min(48, 64) = 48; asked for 96 it stays at 64, because its
    // lower bits were cleared when the key was made.
    length = std::min(length, own);
  }
  return NetworkText(family, bytes, length);
}

std::string PeerAddressText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    // This conversion throws for an address that is not v4-mapped, so the test above must come
    // first.
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace tarn
