/*
 * Table tests for the helpers that judge a sender: authentication verdicts, the domain of an
 * address, an address written inside a display name, the registrable part of a host and
 * near-identical names. Each test walks a local table, and SCOPED_TRACE adds the row's input or
 * name to a failure message. The checks are EXPECT, so a failing row does not stop the rows after
 * it.
 */
#include "content/sender.h"

#include <gtest/gtest.h>

namespace tavrin::content {
namespace {

using Opt = std::optional<std::string>;

TEST(AuthResultsTest, ReadsFirstResultOfEachMethod) {
  struct Case {
    const char* name;
    std::string_view value;
    // An empty optional means the method has no usable verdict in the header.
    Opt spf, dkim, dmarc;
  };
  const Case kCases[] = {
      {"three verdicts among properties and comments",
       "mx.example.net; spf=pass (sender SPF authorized) smtp.mailfrom=a.example;\r\n"
       " dkim=pass (2048-bit key) header.d=a.example; dmarc=fail (p=NONE) header.from=a.example",
       "pass", "pass", "fail"},
      {"verdict inside a comment ignored", "mx; dkim=pass (was dkim=fail)", {}, "pass", {}},
      {"nested comments", "mx; spf=pass (a (dkim=fail) b) dkim=none", "pass", "none", {}},
      {"upper-case key and value", "mx; DKIM=PASS", {}, "pass", {}},
      {"empty value skipped, later one taken", "mx; dkim= ; dkim=fail", {}, "fail", {}},
      {"second result of a method ignored", "mx; dkim=fail; dkim=pass", {}, "fail", {}},
      {"value cut at punctuation", "mx; spf=softfail;", "softfail", {}, {}},
      {"unmatched closing bracket dropped", "mx; spf=pass) dmarc=pass", "pass", {}, "pass"},
      {"unreadable text", "((((", {}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_auth_results(c.value), (AuthResults{c.spf, c.dkim, c.dmarc}));
  }
}

TEST(SenderDomainTest, AddressDomain) {
  struct Case {
    const char* in;
    Opt want;
  };
  const Case kCases[] = {
      {"Bob@Mail.Example.COM", "mail.example.com"},
      {"a@b@c.example", "c.example"},
      {"nobody", {}},
      {"x@localhost", {}},
      {"x@", {}},
      {"x@ a.example ", "a.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(address_domain(c.in), c.want);
  }
}

// The token needs a name before the @ and a dotted domain after it: "@handle.example" gives
// nothing, and "me@localhost" is passed over for the later address. Quotes, brackets, a colon or a
// dot around the token are stripped.
TEST(SenderDomainTest, NameAddressToken) {
  struct Case {
    Opt name;
    Opt want;
  };
  const Case kCases[] = {
      {{}, {}},
      {"PayPal Service", {}},
      {"service@paypal.com via Mailer", "service@paypal.com"},
      {"\"[billing@bank.example]:\"", "billing@bank.example"},
      {"(support@x.example.)", "support@x.example"},
      {"@handle.example", {}},
      {"me@localhost, you@there.example", "you@there.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    EXPECT_EQ(name_address_token(c.name), c.want);
  }
}

// "co.uk" is treated as one suffix, so "shop.bbc.co.uk" keeps three labels, while the bare suffix
// comes back unchanged.
TEST(SenderDomainTest, RegistrableDomain) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case kCases[] = {
      {"a.b.mail.example.com", "example.com"},
      {"shop.bbc.co.uk", "bbc.co.uk"},
      {"co.uk", "co.uk"},
      {"www.example.com.", "example.com"},
      {"localhost", "localhost"},
      {"x.example.io", "example.io"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(registrable_domain(c.host), c.want);
  }
}

// One edit or one swap of neighbours makes a lookalike, and equal names do not. "kertsel" swaps
// two letters that are not neighbours, and "kestrelly" adds two letters, so both fail.
TEST(SenderDomainTest, Lookalike) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case kCases[] = {
      {"kestrel", "kestre1", true},
      {"kestrel", "kesrtel", true},
      {"kestrel", "kestrell", true},
      {"kestrel", "kestel", true},
      {"kestrel", "kestrel", false},
      {"kestrel", "kertsel", false},
      {"a", "b", true},
      {"ab", "ba", true},
      {"kestrel", "kestrelly", false},
      // Code points, not bytes: one Cyrillic letter for a Latin one is one substitution.
      {"paypal", "p\xD0\xB0ypal", true},
      {"Paypal", "paypal", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(is_lookalike(c.a, c.b), c.want);
    // The relation must not depend on the order of the arguments.
    EXPECT_EQ(is_lookalike(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace tavrin::content
