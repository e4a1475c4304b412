// The public-URL guard. Two inputs in one: the first byte chooses.
//   even: 4 or 16 raw address bytes, judged by the guard and by the table below, which must agree;
//   odd:  an address text, parsed; when its host is an IP literal, that address is judged too.
// The table is written from the registries of special-purpose addresses, independently of the
// guard's own byte tests: a prefix and a verdict, or a prefix whose embedded IPv4 address decides.
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "harness.h"
#include "net/url_guard.h"

namespace {

using tavrin::fuzz::check;
using tavrin::net::IpAddress;

struct Range {
  const char* prefix;  // address text
  int bits;
  enum { NotPublic, EmbeddedAt12, EmbeddedAt2 } rule;
};

// IPv6 ranges, the most specific first.
constexpr Range kV6[] = {
    {"::", 128, Range::NotPublic},                   // unspecified
    {"::1", 128, Range::NotPublic},                  // loopback
    {"::ffff:0:0", 96, Range::EmbeddedAt12},         // IPv4-mapped
    {"::ffff:0:0:0", 96, Range::EmbeddedAt12},       // IPv4-translated (SIIT)
    {"::", 96, Range::EmbeddedAt12},                 // IPv4-compatible
    {"64:ff9b::", 96, Range::EmbeddedAt12},          // NAT64 well-known prefix
    {"64:ff9b:1::", 48, Range::NotPublic},           // NAT64 local use
    {"100::", 64, Range::NotPublic},                 // discard
    {"2001::", 32, Range::NotPublic},                // Teredo
    {"2001:2::", 48, Range::NotPublic},              // benchmarking
    {"2001:db8::", 32, Range::NotPublic},            // documentation
    {"3fff::", 20, Range::NotPublic},                // documentation
    {"5f00::", 16, Range::NotPublic},                // segment routing
    {"2002::", 16, Range::EmbeddedAt2},              // 6to4
    {"fc00::", 7, Range::NotPublic},                 // unique local
    {"fe80::", 10, Range::NotPublic},                // link-local
    {"fec0::", 10, Range::NotPublic},                // site-local
    {"ff00::", 8, Range::NotPublic},                 // multicast
};

struct V4Range {
  const char* prefix;
  int bits;
};

constexpr V4Range kV4NotPublic[] = {
    {"0.0.0.0", 8},      {"10.0.0.0", 8},      {"100.64.0.0", 10},  {"127.0.0.0", 8},
    {"169.254.0.0", 16}, {"172.16.0.0", 12},   {"192.0.0.0", 24},   {"192.0.2.0", 24},
    {"192.88.99.0", 24}, {"192.168.0.0", 16},  {"198.18.0.0", 15},  {"198.51.100.0", 24},
    {"203.0.113.0", 24}, {"224.0.0.0", 4},     {"240.0.0.0", 4},
};

bool prefix_matches(const std::uint8_t* address, const std::uint8_t* prefix, int bits) {
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((address[byte] >> bit) & 1) != ((prefix[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool v4_public(const std::uint8_t* address) {
  for (const auto& r : kV4NotPublic) {
    std::array<std::uint8_t, 4> prefix{};
    inet_pton(AF_INET, r.prefix, prefix.data());
    if (prefix_matches(address, prefix.data(), r.bits)) return false;
  }
  return true;
}

bool expected_public(const IpAddress& ip) {
  if (ip.family == IpAddress::Family::V4) return v4_public(ip.bytes.data());
  for (const auto& r : kV6) {
    std::array<std::uint8_t, 16> prefix{};
    inet_pton(AF_INET6, r.prefix, prefix.data());
    if (!prefix_matches(ip.bytes.data(), prefix.data(), r.bits)) continue;
    switch (r.rule) {
      case Range::NotPublic:
        return false;
      case Range::EmbeddedAt12:
        return v4_public(ip.bytes.data() + 12);
      case Range::EmbeddedAt2:
        return v4_public(ip.bytes.data() + 2);
    }
  }
  return true;
}

void judge(const IpAddress& ip) {
  check(tavrin::net::is_public_address(ip) == expected_public(ip),
        "the guard and the table disagree about " + ip.to_string());
}

}  // namespace

TV_FUZZ_TARGET(url_guard) {
  tavrin::fuzz::Input input(data, size);
  std::uint8_t mode = input.byte();
  std::string_view rest = input.rest();
  if (mode % 2 == 0) {
    IpAddress ip;
    if (rest.size() >= 16) {
      ip.family = IpAddress::Family::V6;
      std::memcpy(ip.bytes.data(), rest.data(), 16);
    } else if (rest.size() >= 4) {
      std::memcpy(ip.bytes.data(), rest.data(), 4);
    } else {
      return 0;
    }
    judge(ip);
    return 0;
  }
  auto url = tavrin::net::parse_url(rest);
  if (!url || !url->host_is_ip()) return 0;
  std::string host = url->host;
  if (url->host_is_ipv6()) host = host.substr(1, host.size() - 2);
  // A zone ("[fe80::1%25eth0]") makes no address; such a host does not resolve either.
  if (auto ip = IpAddress::parse(host)) judge(*ip);
  return 0;
}
