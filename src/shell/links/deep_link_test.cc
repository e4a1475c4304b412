/*
 * Checks the link parser from the whole link down to its parts. A table of links goes through
 * parse_deep_link and compares kind, location and ids; a second table covers the number rule, and
 * direct calls cover the query lookup. The cases need no set-up and do not depend on each other.
 */
#include "shell/links/deep_link.h"

#include <gtest/gtest.h>

namespace tavrin::shell {
namespace {

using Kind = DeepLink::Kind;

// An open link with a bad query still has the kind Open and only lacks its location, while a read
// link without a usable id falls back to Ignored. The rows therefore state all three results, so
// that a leftover value in a field the link does not use fails too.
TEST(DeepLink, Forms) {
  struct Case {
    const char* name;
    const char* link;
    Kind kind;
    std::optional<state::OpenLocation> location;
    std::vector<std::int64_t> ids;
  } const kCases[] = {
      {"open", "tavrin://open?folder=3&thread=9&message=12", Kind::Open, state::OpenLocation{3, 9, 12}, {}},
      {"open, keys in any order", "tavrin://open?message=12&folder=3&thread=9", Kind::Open,
       state::OpenLocation{3, 9, 12}, {}},
      {"open with a trailing slash", "tavrin://open/?folder=3&thread=9&message=12", Kind::Open,
       state::OpenLocation{3, 9, 12}, {}},
      {"open with signs", "tavrin://open?folder=-3&thread=+9&message=12", Kind::Open, state::OpenLocation{-3, 9, 12}, {}},
      {"open without message", "tavrin://open?folder=3&thread=9", Kind::Open, std::nullopt, {}},
      {"open with a percent escape", "tavrin://open?folder=%33&thread=9&message=12", Kind::Open, std::nullopt, {}},
      {"open with an empty value", "tavrin://open?folder=&thread=9&message=12", Kind::Open, std::nullopt, {}},
      {"open beyond 64 bits", "tavrin://open?folder=9223372036854775808&thread=9&message=12", Kind::Open,
       std::nullopt, {}},
      {"first of two equal keys wins", "tavrin://open?folder=1&folder=2&thread=9&message=12", Kind::Open,
       state::OpenLocation{1, 9, 12}, {}},
      {"read", "tavrin://read?ids=5,,x,7", Kind::Read, std::nullopt, {5, 7}},
      {"read with only bad ids", "tavrin://read?ids=x", Kind::Ignored, std::nullopt, {}},
      {"read without ids", "tavrin://read", Kind::Ignored, std::nullopt, {}},
      {"path in capitals", "tavrin://READ?ids=5", Kind::Ignored, std::nullopt, {}},
      {"extra slash before the path", "tavrin:///read?ids=5", Kind::Ignored, std::nullopt, {}},
      {"other scheme", "https://open?folder=3&thread=9&message=12", Kind::Ignored, std::nullopt, {}},
      {"unknown path", "tavrin://settings", Kind::Ignored, std::nullopt, {}},
  };
  for (const auto& c : kCases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace tells which row failed.
    SCOPED_TRACE(c.name);
    DeepLink link = parse_deep_link(c.link);
    EXPECT_EQ(link.kind, c.kind);
    EXPECT_EQ(link.location, c.location);
    EXPECT_EQ(link.ids, c.ids);
  }
}

// The rows sit on the edges: both ends of the 64-bit range and one past the upper end. "+" has no
// digits once its sign is removed, and "--1" fails because only one sign is removed.
TEST(DeepLink, NumberRule) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } const kCases[] = {{"0", 0},          {"+42", 42}, {"-9223372036854775808", INT64_MIN},
                      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
                      {"", std::nullopt}, {"+", std::nullopt}, {" 1", std::nullopt}, {"1a", std::nullopt},
                      {"--1", std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_signed_decimal(c.text), c.value);
  }
}

TEST(DeepLink, QueryValuesAreRaw) {
  // The plus sign stays a plus sign; form decoding would have made it a space.
  EXPECT_EQ(query_param("a=1+2&b", "a"), "1+2");
  EXPECT_EQ(query_param("b&a=x=y", "a"), "x=y");
  // The key must match in full, so "a" does not find "ab".
  EXPECT_EQ(query_param("ab=1", "a"), std::nullopt);
  EXPECT_EQ(query_param("", "a"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::shell
