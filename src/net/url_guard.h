// Web-address parsing shared by everything that judges an address taken from mail, and the
// public-URL guard through which such addresses are fetched.
//
// `parse_url` is the one parser for http(s) addresses: link analysis and the guard both use it, so
// a host compared on one side is serialised exactly as on the other. `resolve_public_url` accepts
// only an https address whose every resolved address is public and hands back those addresses, so
// the caller connects to exactly them (no second lookup); a caller following a redirect passes the
// target through the guard again.
//
// Thread contract: every function here is pure or stateless and may run on any thread at once.
// `resolve_public_url` blocks for the name lookup (the system resolver's own time limits apply).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavrin::net {

// An absolute address after parsing and normalising.
struct ParsedUrl {
  std::string scheme;    // lower case, without ":"
  std::string host;      // lower case; internationalised labels in "xn--" form; IPv6 in brackets;
                         // IPv4 in dotted decimal (other numeric forms are normalised); may be empty
  std::string username;  // as written (percent-encoded); empty when absent
  std::optional<std::string> password;  // present when the address carries ":" in its userinfo
  std::optional<std::uint16_t> port;    // only a port other than the scheme's default
  std::string path;      // with the leading "/"
  std::string query;     // without "?"; empty when absent
  std::string text;      // the whole normalised address

  bool host_is_ipv4() const;
  bool host_is_ipv6() const;
  bool host_is_ip() const { return host_is_ipv4() || host_is_ipv6(); }
  // The explicit port, else the default of http (80) and https (443), else 0.
  std::uint16_t port_or_default() const;
};

// Parses `text` as an absolute address. Leading and trailing C0 controls and blanks are dropped and
// tabs and line breaks inside are removed, as browsers do; for http and https a backslash before
// the query counts as "/". Fails with the parser's description (plain text, no code) when the text
// is not an absolute address or its host cannot be converted to its ASCII form.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// An IPv4 or IPv6 address (IPv4 uses the first 4 bytes).
struct IpAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Parses dotted IPv4 or textual IPv6 (no brackets); none when it is neither.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

// True when `ip` is a public Internet address. Non-public: IPv4 0/8, 10/8, 100.64/10, 127/8,
// 169.254/16, 172.16/12, 192.0.0/24, 192.0.2/24, 192.88.99/24, 192.168/16, 198.18/15,
// 198.51.100/24, 203.0.113/24, 224/4, 240/4; IPv6 :: and ::1, 100::/64, 2001::/32 (Teredo),
// 2001:2::/48, 2001:db8::/32, 3fff::/20, 5f00::/16, fc00::/7, fe80::/10, fec0::/10, ff00::/8, and
// 64:ff9b:1::/48. IPv6 forms that carry an IPv4
// address are judged by that address: IPv4-mapped ::ffff:a.b.c.d, IPv4-translated
// ::ffff:0:a.b.c.d, IPv4-compatible ::a.b.c.d, NAT64 64:ff9b::/96 (last four bytes) and
// 6to4 2002::/16 (bytes 2 to 5).
bool is_public_address(const IpAddress& ip);

// Name lookup: the host text and the port; the addresses in the resolver's order, or the
// resolver's error text.
using Resolver =
    std::function<std::expected<std::vector<SocketAddress>, std::string>(const std::string& host,
                                                                         std::uint16_t port)>;

// The system resolver (getaddrinfo, TCP). Blocks.
Resolver system_resolver();

struct PublicUrl {
  ParsedUrl url;
  std::vector<SocketAddress> addresses;  // in the resolver's order, all public
};

// Accepts `text` only when it is an https address whose host resolves and every resolved address
// is public. Fails with AppError::other(error_code, message), message one of:
//   "bad url: " + the parser's text
//   "url is not https"
//   "cannot resolve " + host + ": " + the resolver's text
//   host + " did not resolve"
//   host + " resolves to a non-public address"
// The host is handed to the resolver as the parser gives it (an IPv6 literal keeps its brackets
// and so does not resolve). Logs nothing. Blocks while resolving.
core::Result<PublicUrl> resolve_public_url(std::string_view text, std::string_view error_code,
                                           const Resolver& resolver = system_resolver());

}  // namespace tavrin::net
