/*
 * Tests the header splitter through a helper that first cuts the header block, the same order in
 * which message parsing uses the two functions. One table lists blocks that must split into exact
 * names and raw values, the other blocks that must be refused.
 */
#include "content/header_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tavrin::content {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies the views into strings so that results compare by plain equality. A refused block stays
// std::nullopt, distinct from the empty list that an empty block gives.
std::optional<Fields> split(std::string_view raw) {
  const std::optional<std::vector<RawField>> fields = split_header_fields(header_block_of(raw));
  if (!fields) return std::nullopt;
  Fields out;
  for (const RawField& f : *fields) out.emplace_back(f.name, f.value);
  return out;
}

TEST(HeaderFieldsTest, SplitsWellFormedBlocksAsTheParserDoes) {
  const struct {
    const char* name;
    std::string raw;
    Fields want;
  } kCases[] = {
      {"empty block", "", {}},
      {"raw value keeps its leading white space and line end",
       "Subject:  two  spaces \r\nFrom:a@b\r\n\r\n",
       {{"Subject", "  two  spaces \r\n"}, {"From", "a@b\r\n"}}},
      {"folded lines belong to the field, tabs and spaces alike",
       "To: a@b,\r\n c@d,\r\n\te@f\r\nX-Empty:\r\n\r\n",
       {{"To", " a@b,\r\n c@d,\r\n\te@f\r\n"}, {"X-Empty", "\r\n"}}},
      {"bare line feeds", "Subject: s\nCc: x\n\n", {{"Subject", " s\n"}, {"Cc", " x\n"}}},
      {"the body is not read",
       "Subject: s\r\n\r\nFrom: not a header\r\n",
       {{"Subject", " s\r\n"}}},
      {"a carriage return inside a line stays in the value",
       "Subject: a\rb\r\n\r\n",
       {{"Subject", " a\rb\r\n"}}},
      {"8-bit text and repeated fields kept in order",
       "Subject: caf\xc3\xa9\r\nSubject: again\r\n\r\n",
       {{"Subject", " caf\xc3\xa9\r\n"}, {"Subject", " again\r\n"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<Fields> got = split(c.raw);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// Blocks that the parser reads by context go to it whole.
TEST(HeaderFieldsTest, LeavesBlocksWithMalformedLinesToTheParser) {
  const struct {
    const char* name;
    std::string raw;
  } kCases[] = {
      {"mbox separator line", "From a@b Mon Jan  1 00:00:00 2024\r\nSubject: s\r\n\r\n"},
      {"space before the colon", "Subject : s\r\n\r\n"},
      {"line without a colon", "Subject: s\r\nnot a field\r\n\r\n"},
      {"empty name", ": value\r\n\r\n"},
      {"continuation before any field", " folded\r\nSubject: s\r\n\r\n"},
      {"8-bit byte in a name", "Subj\xe9" "ct: s\r\n\r\n"},
      {"NUL byte", std::string("Subject: a\0b\r\n\r\n", 16)},
      {"last line without its line end", "Subject: s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(split(c.raw).has_value());
  }
}

}  // namespace
}  // namespace tavrin::content
