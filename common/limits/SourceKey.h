// The source of a connection as the per-address limits count it: the limit
// of connections, the login penalty and turns, the share of the log. An IPv4
// source is its address; an IPv6 source is the block of its leading
// `ipv6_prefix_length` bits, since one subscriber usually holds a whole /64
// and could otherwise pass every limit by changing the low bits.
//
// Pure functions; safe from any thread.
#pragma once

#include <asio/ip/address.hpp>
#include <string>
#include <string_view>

namespace tarn {

// The prefix length IPv6 sources are grouped by unless a setting says
// otherwise, and its range.
constexpr int kDefaultIpv6PrefixLength = 64;
constexpr int kMinIpv6PrefixLength = 1;
constexpr int kMaxIpv6PrefixLength = 128;

// The key of `address`, a peer's address as the connection server writes it
// (PeerAddressText): IPv4 text is its own key; IPv6 text gives the block of
// its first `ipv6_prefix_length` bits in the usual form, "2001:db8:1:2::/64"
// (at 128, the address itself without a suffix); a zone ("%eth0") is
// dropped. Any other text is its own key. A length outside 1 to 128 is taken
// as 128.
std::string SourceKey(std::string_view address, int ipv6_prefix_length);

// The prefix lengths of the blocks that the limits per block count by: one
// network, an IPv4 /24 or an IPv6 /48 (a site's usual allocation).
constexpr int kIpv4BlockPrefixLength = 24;
constexpr int kIpv6BlockPrefixLength = 48;

// The block that `source` (an address, or a key that SourceKey made of one)
// belongs to: "192.0.2.0/24" for IPv4, "2001:db8:1::/48" for IPv6. Any
// other text is its own block.
std::string SourceBlock(std::string_view source);

// The network of `ipv4_prefix_length` (IPv4) or `ipv6_prefix_length` (IPv6)
// leading bits that `source` (an address, or a key that SourceKey made of
// one) falls in, as SourceBlock writes it. A length beyond the source's own
// key (a /64 key asked for its /96) gives the key's own network. Any other
// text is its own network.
std::string SourceNetwork(std::string_view source, int ipv4_prefix_length, int ipv6_prefix_length);

// A peer's address as the logs and the keys show it: IPv4 dotted, IPv6 in
// its usual short form, and an IPv4 peer reached through a dual-stack socket
// (::ffff:a.b.c.d) as plain IPv4, so that its lines and limits are those of
// an IPv4 peer.
std::string PeerAddressText(const asio::ip::address& address);

}  // namespace tarn
