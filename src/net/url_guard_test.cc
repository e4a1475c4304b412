/*
 * Checks the address classifier, the fetch guard and the parser, mostly through tables whose rows
 * pair an input with its expected result. The guard tests pass in their own resolver, so the
 * answers are chosen by the test and no lookup leaves the process; one test leaves the resolver
 * out and exercises the system one. Each table loop names its row with SCOPED_TRACE, so a failure
 * can be traced to the input. An ASSERT inside a loop ends the whole test, leaving later rows
 * unchecked, while an EXPECT lets the loop go on.
 */
#include "net/url_guard.h"

#include <gtest/gtest.h>

namespace tavrin::net {
namespace {

TEST(IsPublicAddress, Table) {
  struct Case {
    // Goes straight to IpAddress::parse, so IPv6 rows carry no brackets.
    const char* address;
    bool is_public;
  } const kCases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.1.2.3", false},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"127.0.0.1", false},
      {"169.254.10.10", false},
      {"172.15.255.255", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.0.0.8", false},
      {"192.0.1.1", true},
      {"192.0.2.1", false},
      {"192.168.1.1", false},
      // The deprecated 6to4 relay anycast 192.88.99.0/24.
      {"192.88.98.255", true},
      {"192.88.99.1", false},
      {"192.88.99.255", false},
      {"192.88.100.0", true},
      {"198.17.255.255", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"2606:4700::1111", true},
      {"fc00::1", false},
      {"fdff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      // Site-local, deprecated but still routed inside some networks.
      {"fec0::1", false},
      {"feff:ffff::1", false},
      {"fdff:ffff::1", false},
      {"::ffff:0:10.0.0.1", false},
      {"::ffff:0:127.0.0.1", false},
      {"::ffff:0:8.8.8.8", true},
      {"::ffff:1:8.8.8.8", true},
      // Discard prefix 100::/64; 100:0:0:1:: lies outside it.
      {"100::1", false},
      {"100::ffff:ffff:ffff:ffff", false},
      {"100:0:0:1::1", true},
      // Documentation 2001:db8::/32.
      {"2001:db8::1", false},
      {"2001:db8:ffff::1", false},
      {"2001:db9::1", true},
      // Teredo 2001::/32 is refused whatever server and client it names.
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", false},
      {"2001:0:808:808::1", false},
      {"2001:1::1", true},
      // Benchmarking 2001:2::/48.
      {"2001:2::1", false},
      {"2001:2:0:ffff::1", false},
      {"2001:2:1::1", true},
      // Documentation 3fff::/20.
      {"3fff::1", false},
      {"3fff:fff::1", false},
      {"3fff:1000::1", true},
      {"3ffe:ffff::1", true},
      // Segment routing 5f00::/16.
      {"5f00::1", false},
      {"5f00:ffff::1", false},
      {"5f01::1", true},
      // 6to4 through the deprecated relay.
      {"2002:c058:6301::", false},
      {"2001:4860:4860::8888", true},
      {"ff02::1", false},
      {"::ffff:192.168.1.1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:127.0.0.1", false},
      // IPv4-compatible addresses carry their IPv4 address.
      {"::10.0.0.1", false},
      {"::127.0.0.1", false},
      {"::8.8.8.8", true},
      // NAT64, well-known prefix: judged by the embedded address.
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::192.168.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      // NAT64, local-use prefix: never routed on the Internet.
      {"64:ff9b:1::808:808", false},
      {"64:ff9b:1:abcd::1", false},
      // 6to4: judged by the tunnel end point.
      {"2002:7f00:1::1", false},
      {"2002:c0a8:101::", false},
      {"2002:0808:0808::1", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto ip = IpAddress::parse(c.address);
    // Must stop here on a bad row, because the next line dereferences the optional.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(is_public_address(*ip), c.is_public);
  }
}

// Builds a resolver that gives the same answers for every host and copies the requested port into
// each. The list is captured by value, so the resolver stays valid after this function returns. An
// empty list is a successful lookup with no addresses, which the guard reports differently from a
// resolver error. Each answer must be text that IpAddress::parse accepts, as the result is
// dereferenced unchecked.
Resolver fixed(std::vector<std::string> answers) {
  return [answers](const std::string&, std::uint16_t port)
             -> std::expected<std::vector<SocketAddress>, std::string> {
    std::vector<SocketAddress> out;
    for (const auto& a : answers) out.push_back({*IpAddress::parse(a), port});
    return out;
  };
}

TEST(ResolvePublicUrl, RefusesWithTheSpecifiedMessages) {
  // Stands for a failed lookup and also proves order: in the plain http row the guard must refuse
  // before asking, otherwise the message would begin with "cannot resolve example.com".
  auto failing = [](const std::string&, std::uint16_t)
      -> std::expected<std::vector<SocketAddress>, std::string> {
    return std::unexpected(std::string("Name or service not known"));
  };
  struct Case {
    const char* name;
    const char* url;
    Resolver resolver;
    // Null when only the "bad url: " prefix is checked, since the rest is the parser's own
    // wording. The mixed rows put the private address last in one and first in the other, so
    // judging just one end of the list would fail. In the 6to4 row, 2002:a00:1::1 carries 0a 00 00
    // 01, which is 10.0.0.1.
    const char* message;
  } const kCases[] = {
      {"plain http before lookup", "http://example.com/x", failing, "url is not https"},
      {"unparsable", "https://exa mple.com/", fixed({"8.8.8.8"}), nullptr},
      {"mixed public and private", "https://mixed.example/", fixed({"8.8.8.8", "10.0.0.1"}),
       "mixed.example resolves to a non-public address"},
      {"private then public", "https://mixed.example/", fixed({"192.168.1.1", "8.8.4.4"}),
       "mixed.example resolves to a non-public address"},
      {"mapped private", "https://m.example/", fixed({"::ffff:192.168.1.1"}),
       "m.example resolves to a non-public address"},
      {"nat64 of loopback", "https://n.example/", fixed({"64:ff9b::127.0.0.1"}),
       "n.example resolves to a non-public address"},
      {"6to4 of private", "https://t.example/", fixed({"2002:a00:1::1"}),
       "t.example resolves to a non-public address"},
      {"no answers", "https://empty.example/", fixed({}), "empty.example did not resolve"},
      {"lookup error", "https://gone.example/", failing,
       "cannot resolve gone.example: Name or service not known"},
      {"host lower-cased", "https://GONE.Example/", failing,
       "cannot resolve gone.example: Name or service not known"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_public_url(c.url, "fetch_url", c.resolver);
    ASSERT_FALSE(r.has_value());
    // The guard passes the caller's code through unchanged, whichever check refused the address.
    EXPECT_EQ(r.error().code(), "fetch_url");
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      EXPECT_TRUE(r.error().message().starts_with("bad url: ")) << r.error().message();
    }
  }
}

TEST(ResolvePublicUrl, AcceptsPublicAnswersAndKeepsOrderAndPort) {
  std::string seen_host;
  std::uint16_t seen_port = 0;
  // Captures by reference, so the two variables above must outlive every call, and each call
  // overwrites what the last one saw.
  Resolver spy = [&](const std::string& host, std::uint16_t port)
      -> std::expected<std::vector<SocketAddress>, std::string> {
    seen_host = host;
    seen_port = port;
    return std::vector<SocketAddress>{{*IpAddress::parse("2606:4700::1111"), port},
                                      {*IpAddress::parse("::ffff:8.8.8.8"), port},
                                      {*IpAddress::parse("1.1.1.1"), port}};
  };
  auto r = resolve_public_url("https://news.example.org:8443/unsub?id=1", "unsubscribe", spy);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(seen_host, "news.example.org");
  EXPECT_EQ(seen_port, 8443);
  ASSERT_EQ(r->addresses.size(), 3u);
  EXPECT_EQ(r->addresses[0].ip.to_string(), "2606:4700::1111");
  EXPECT_EQ(r->addresses[2].ip.to_string(), "1.1.1.1");
  for (const auto& a : r->addresses) EXPECT_EQ(a.port, 8443);

  // Without a port in the address, the resolver must still be given the https default, 443, and
  // the returned addresses carry it on.
  auto plain = resolve_public_url("https://news.example.org/", "unsubscribe", spy);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(seen_port, 443);
  EXPECT_EQ(plain->addresses[0].port, 443);
}

// The system resolver, on names and literals that need no network.
TEST(ResolvePublicUrl, SystemResolverLiteralsAndLocalhost) {
  struct Case {
    const char* url;
    // The short and hex forms are normalised before the lookup, so the message names the dotted
    // host: 127.1 and 0x7f000001 both become 127.0.0.1.
    const char* message;  // null: accepted
  } const kCases[] = {
      {"https://localhost/", "localhost resolves to a non-public address"},
      {"https://10.1.2.3/", "10.1.2.3 resolves to a non-public address"},
      {"https://127.1/", "127.0.0.1 resolves to a non-public address"},
      {"https://0x7f000001/", "127.0.0.1 resolves to a non-public address"},
      {"https://8.8.8.8/", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    // Leaving out the third argument selects system_resolver().
    auto r = resolve_public_url(c.url, "fetch_url");
    if (c.message) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      // Exactly one entry is expected; getaddrinfo can list the same address once per socket type
      // when the type is not restricted.
      ASSERT_EQ(r->addresses.size(), 1u);
      EXPECT_EQ(r->addresses[0].ip.to_string(), "8.8.8.8");
      EXPECT_EQ(r->addresses[0].port, 443);
    }
  }
  // The address is public, so the refusal comes from the lookup: the host keeps its brackets,
  // which getaddrinfo does not accept. Only the prefix is compared, because the system's error
  // text varies.
  auto v6 = resolve_public_url("https://[2606:4700::1111]/", "fetch_url");
  ASSERT_FALSE(v6.has_value());
  EXPECT_TRUE(v6.error().message().starts_with("cannot resolve [2606:4700::1111]: "))
      << v6.error().message();
  // The .invalid top-level domain is reserved and never resolves.
  auto invalid = resolve_public_url("https://nothing.invalid/", "fetch_url");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().message().starts_with("cannot resolve nothing.invalid: "))
      << invalid.error().message();
}

// A character that maps to a delimiter must not end up inside the host: the host judged here would
// not be the host a browser opens (a browser refuses such an address). Each is refused, for a link
// as for a fetch.
TEST(ParseUrl, LookAlikeDelimitersInTheHostAreRefused) {
  struct Case {
    const char* name;
    // The full-width characters map to their ASCII twins when the host is converted, after the
    // address has been split at the real delimiters. In the first row the host would become
    // "evil.example/.bank.example", which ends like the bank's name although a reader of the text
    // would stop at the slash. The NUL is written percent-encoded, so the C string is not cut
    // short.
    const char* url;
  } const kCases[] = {
      {"full-width solidus", "https://evil.example\uFF0F.bank.example/x"},
      {"full-width at sign", "https://bank.example\uFF20evil.example/"},
      {"full-width colon", "https://evil.example\uFF1A443/"},
      {"full-width number sign", "https://evil.example\uFF03.bank.example/"},
      {"full-width question mark", "https://evil.example\uFF1F.bank.example/"},
      {"no-break space", "https://evil.example\u00A0.bank.example/"},
      {"encoded solidus", "https://evil.example%2F.bank.example/"},
      {"encoded at sign", "https://bank.example%40evil.example/"},
      {"encoded NUL before an international label", "https://n%00\u00FC.example/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_url(c.url);
    // The host is streamed only when the check fails, which is when a parsed value exists.
    EXPECT_FALSE(parsed.has_value()) << parsed->host;
    // The resolver offers a public address, so only the parser can be the reason for refusal.
    auto guarded = resolve_public_url(c.url, "fetch_url", fixed({"8.8.8.8"}));
    ASSERT_FALSE(guarded.has_value());
    EXPECT_TRUE(guarded.error().message().starts_with("bad url: ")) << guarded.error().message();
  }
}

TEST(ParseUrl, Normalises) {
  struct Case {
    const char* input;
    const char* scheme;
    const char* host;
    int port;  // -1: none
    // True when either part is present; the ":secret" row has a password and an empty username.
    bool userinfo;
  } const kCases[] = {
      {"HTTPS://WWW.Example.COM/a", "https", "www.example.com", -1, false},
      {"http://example.com:80/", "http", "example.com", -1, false},
      {"http://example.com:8080/", "http", "example.com", 8080, false},
      {"https://user@example.com/", "https", "example.com", -1, true},
      {"https://:secret@example.com/", "https", "example.com", -1, true},
      {"https://bücher.example/", "https", "xn--bcher-kva.example", -1, false},
      {"https://[::1]:8443/", "https", "[::1]", 8443, false},
      {"  https://exa\tmple.com/\n", "https", "example.com", -1, false},
      {"http://0x42.0x0000066.0x7.0x93/", "http", "66.102.7.147", -1, false},
      // A host converted from its international spelling is read as a host again.
      {"https://0\u30025/", "https", "0.0.0.5", -1, false},
      {"https://10\uFF0E0\uFF0E0\uFF0E1/", "https", "10.0.0.1", -1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto u = parse_url(c.input);
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_NE(u->text.find(c.host), std::string::npos) << u->text;
    // Port 80 on http is the default, so it is dropped and compares as -1, while 8080 is kept.
    EXPECT_EQ(u->port ? static_cast<int>(*u->port) : -1, c.port);
    EXPECT_EQ(!u->username.empty() || u->password.has_value(), c.userinfo);
  }
  // Neither text has a scheme, and there is no base address to resolve it against.
  EXPECT_FALSE(parse_url("not a url").has_value());
  EXPECT_FALSE(parse_url("/relative/path").has_value());
  // An "xn--" label that no international name encodes to.
  EXPECT_FALSE(parse_url("https://x.xn--eaample/").has_value());
}

}  // namespace
}  // namespace tavrin::net
