#include "net/url_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "core/unicode.h"
#include "net/idna.h"

namespace tavrin::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

std::string lower(std::string_view s) { return core::ascii_lower(s); }

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Browsers strip surrounding controls and blanks and drop tabs and line breaks anywhere.
std::string browser_clean(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Browsers read "\" as "/" in http(s) addresses up to the query.
void backslashes_to_slashes(std::string& text) {
  std::string_view view(text);
  std::size_t colon = view.find(':');
  if (colon == std::string::npos) return;
  std::string scheme = lower(view.substr(0, colon));
  if (scheme != "http" && scheme != "https") return;
  for (std::size_t i = colon + 1; i < text.size() && text[i] != '?' && text[i] != '#'; ++i) {
    if (text[i] == '\\') text[i] = '/';
  }
}

// What a browser refuses in a domain: a host holding one of these is no host it would open, and
// a delimiter among them would let the host compared here differ from the one it opens.
bool is_forbidden_in_domain(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

std::expected<std::string, std::string> ascii_host(const std::string& host) {
  auto ascii = host_to_ascii(host);
  if (!ascii) return std::unexpected("invalid international host name: " + ascii.error());
  const bool ip_literal = ascii->starts_with('[');
  if (!ip_literal && std::any_of(ascii->begin(), ascii->end(), is_forbidden_in_domain)) {
    return std::unexpected(std::string("invalid host name"));
  }
  return lower(*ascii);
}

}  // namespace

bool ParsedUrl::host_is_ipv4() const {
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

bool ParsedUrl::host_is_ipv6() const { return host.size() > 2 && host.front() == '['; }

std::uint16_t ParsedUrl::port_or_default() const {
  if (port) return *port;
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

namespace {

std::expected<ParsedUrl, std::string> parse_cleaned(const std::string& cleaned, bool host_read_again) {
  UrlHandle handle(curl_url());
  if (!handle) return std::unexpected(std::string("out of memory"));
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));

  ParsedUrl url;
  url.scheme = lower(get_part(handle.get(), CURLUPART_SCHEME).value_or(""));
  std::string raw_host = get_part(handle.get(), CURLUPART_HOST, CURLU_URLDECODE).value_or("");
  auto host = ascii_host(raw_host);
  if (!host) return std::unexpected(host.error());
  url.host = *host;
  if (!url.host.empty() && url.host != get_part(handle.get(), CURLUPART_HOST).value_or("")) {
    // The address text must carry the host judged here: one the parser will not take back is no
    // address at all.
    rc = curl_url_set(handle.get(), CURLUPART_HOST, url.host.c_str(), 0);
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
    // A browser reads the name it converted (or decoded) as a host again: "0。5" is the numeric
    // address 0.0.0.5, as "0.5" is. So is the address with its converted host read here.
    if (!host_read_again) {
      auto converted = get_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
      if (!converted) return std::unexpected(std::string("cannot write the address with its host"));
      return parse_cleaned(*converted, true);
    }
  }
  url.username = get_part(handle.get(), CURLUPART_USER).value_or("");
  std::string password = get_part(handle.get(), CURLUPART_PASSWORD).value_or("");
  if (!password.empty()) url.password = password;
  if (auto port = get_part(handle.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    url.port = static_cast<std::uint16_t>(std::stoul(*port));
  }
  url.path = get_part(handle.get(), CURLUPART_PATH).value_or("/");
  url.query = get_part(handle.get(), CURLUPART_QUERY).value_or("");
  url.text = get_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or(cleaned);
  return url;
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  std::string cleaned = browser_clean(text);
  backslashes_to_slashes(cleaned);
  return parse_cleaned(cleaned, false);
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.family = Family::V4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = Family::V4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = Family::V6;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

namespace {

bool is_public_v4(const std::uint8_t* o) {
  const unsigned a = o[0], b = o[1], c = o[2];
  if (a == 0 || a == 10 || a == 127) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && b >= 16 && b <= 31) return false;
  if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
  if (a == 192 && b == 168) return false;
  if (a == 192 && b == 88 && c == 99) return false;  // the deprecated 6to4 relay anycast
  if (a == 198 && (b == 18 || b == 19)) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  if (a >= 224) return false;  // multicast 224/4 and reserved 240/4, broadcast included
  return true;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

bool is_public_address(const IpAddress& ip) {
  const std::uint8_t* b = ip.bytes.data();
  switch (ip.family) {
    case IpAddress::Family::V4:
      return is_public_v4(b);
    case IpAddress::Family::V6:
      break;
  }
  // IPv4-mapped ::ffff:a.b.c.d
  if (all_zero(b, 10) && b[10] == 0xff && b[11] == 0xff) return is_public_v4(b + 12);
  // IPv4-translated (SIIT) ::ffff:0:a.b.c.d
  if (all_zero(b, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return is_public_v4(b + 12);
  if (all_zero(b, 12)) {
    // :: and ::1; every other address of ::/96 is IPv4-compatible and carries its IPv4 address.
    if (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1) return false;
    return is_public_v4(b + 12);
  }
  // NAT64: the well-known prefix 64:ff9b::/96 carries the IPv4 address in its last four bytes;
  // the local-use prefix 64:ff9b:1::/48 is not routed on the Internet at all.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (all_zero(b + 4, 8)) return is_public_v4(b + 12);
    if (b[4] == 0x00 && b[5] == 0x01) return false;
  }
  // 6to4: 2002:AABB:CCDD::/48 tunnels to a.b.c.d.
  if (b[0] == 0x20 && b[1] == 0x02) return is_public_v4(b + 2);
  // Teredo 2001::/32 relays to a client behind a NAT whose address the prefix only obfuscates:
  // where the packets end up cannot be judged from the address, so it is never public.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0) return false;              // documentation
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x02 && b[4] == 0 && b[5] == 0) {
    return false;  // benchmarking 2001:2::/48
  }
  if (b[0] == 0x5f && b[1] == 0x00) return false;  // segment routing 5f00::/16
  if (b[0] == 0x01 && b[1] == 0x00 && all_zero(b + 2, 6)) return false;            // discard 100::/64
  if (b[0] == 0xff) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;
  // Link-local fe80::/10 and the deprecated site-local fec0::/10 that some networks still route.
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return false;
  return true;
}

Resolver system_resolver() {
  return [](const std::string& host,
            std::uint16_t port) -> std::expected<std::vector<SocketAddress>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::vector<SocketAddress> out;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      SocketAddress sa;
      if (ai->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        sa.ip.family = IpAddress::Family::V4;
        std::memcpy(sa.ip.bytes.data(), &in->sin_addr, 4);
        sa.port = ntohs(in->sin_port);
      } else if (ai->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
        sa.ip.family = IpAddress::Family::V6;
        std::memcpy(sa.ip.bytes.data(), &in6->sin6_addr, 16);
        sa.port = ntohs(in6->sin6_port);
      } else {
        continue;
      }
      out.push_back(sa);
    }
    freeaddrinfo(list);
    return out;
  };
}

core::Result<PublicUrl> resolve_public_url(std::string_view text, std::string_view error_code,
                                           const Resolver& resolver) {
  auto parsed = parse_url(text);
  if (!parsed) return core::AppError::other(error_code, "bad url: " + parsed.error());
  if (parsed->scheme != "https") return core::AppError::other(error_code, "url is not https");
  const std::string& host = parsed->host;
  auto resolved = resolver(host, parsed->port_or_default());
  if (!resolved) {
    return core::AppError::other(error_code, "cannot resolve " + host + ": " + resolved.error());
  }
  if (resolved->empty()) return core::AppError::other(error_code, host + " did not resolve");
  for (const SocketAddress& sa : *resolved) {
    if (!is_public_address(sa.ip)) {
      return core::AppError::other(error_code, host + " resolves to a non-public address");
    }
  }
  return PublicUrl{std::move(*parsed), std::move(*resolved)};
}

}  // namespace tavrin::net
