/*
 * Runs host_to_ascii over a table of names and expects for each row either the exact ASCII form or
 * a refusal, whose error text is not compared.
 */
#include "net/idna.h"

#include <gtest/gtest.h>

namespace tavrin::net {
namespace {

using namespace std::string_literals;

TEST(HostToAscii, ConvertsInternationalNamesAndRefusesWhatNoHostHolds) {
  struct Case {
    const char* name;
    // A std::string, not a C string, so that the rows written with the s suffix keep what follows
    // their NUL.
    std::string host;
    std::optional<std::string> ascii;  // none: refused
  };
  // Plain ASCII comes back before any mapping and keeps its capitals, while a name with a
  // non-ASCII letter is lower-cased as it is converted.
  const Case kCases[] = {
      {"plain ASCII unchanged", "Mail.Example.com", "Mail.Example.com"},
      {"international name", "münchen.de", "xn--mnchen-3ya.de"},
      {"mapped to lower case", "MÜNCHEN.de", "xn--mnchen-3ya.de"},
      {"A-label kept", "xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
      {"A-label that no name encodes to", "x.xn--eaample", std::nullopt},
      {"A-label whose name converts to other letters", "tx.xn--estcontent-tran", std::nullopt},
      {"NUL inside", "n\0ü.example"s, std::nullopt},
      {"NUL in a plain name", "a\0.example"s, std::nullopt},
      {"line feed", "a\nb.example", std::nullopt},
      {"delete", "a\x7f.example", std::nullopt},
      {"full-width solidus", "evil.example\uFF0F.bank.example", std::nullopt},
      {"full-width at sign", "bank.example\uFF20evil.example", std::nullopt},
      {"full-width colon", "bank.example\uFF1A443", std::nullopt},
      {"full-width number sign", "bank.example\uFF03.evil.example", std::nullopt},
      {"full-width question mark", "bank.example\uFF1F.evil.example", std::nullopt},
      {"no-break space", "bank.example\u00A0.evil.example", std::nullopt},
      {"only characters that map to nothing", "\u034F\u00AD", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ascii = host_to_ascii(c.host);
    if (c.ascii) {
      ASSERT_TRUE(ascii.has_value()) << ascii.error();
      EXPECT_EQ(*ascii, *c.ascii);
    } else {
      // The streamed value is evaluated only when the check fails, which is when a converted name
      // exists to print.
      EXPECT_FALSE(ascii.has_value()) << *ascii;
    }
  }
}

}  // namespace
}  // namespace tavrin::net
