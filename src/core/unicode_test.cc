#include "core/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace tavrin::core {
namespace {

TEST(UnicodeTest, LossyDecodingReplacesEachBadSequence) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"valid text unchanged",
       "gr\xC3\xBC\xC3\x9F"
       "e",
       "gr\xC3\xBC\xC3\x9F"
       "e"},
      {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated three-byte sequence is one replacement", "a\xE2\x82z", "a\xEF\xBF\xBDz"},
      {"latin-1 byte", "caf\xE9", "caf\xEF\xBF\xBD"},
      {"surrogate encoded in UTF-8", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(UnicodeTest, WhiteSpaceIsTheUnicodeProperty) {
  // Tab, line feed, no-break space, em space, line separator, ideographic space.
  for (char32_t c : {U'\t', U'\n', U'\r', U' ', U'\u00A0', U'\u2003', U'\u2028', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space and the byte-order mark are format characters, not white space.
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'_'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(UnicodeTest, TrimAndCollapse) {
  EXPECT_EQ(trim("\u3000\t hello world \u00A0\n"), "hello world");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(collapse_white_space("  one\t\ttwo\r\n three\u2003four  "), "one two three four");
  EXPECT_EQ(collapse_white_space(" \t\u00A0 "), "");
  EXPECT_EQ(collapse_white_space("a\xFF \xFE\n"), "a\xFF \xFE");  // invalid bytes stay as they are
  const auto pieces = split_white_space("a\u00A0b  c");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[2], "c");
  // A trailing invalid byte is content, not white space.
  EXPECT_EQ(trim_end("x\xFF "), "x\xFF");
}

TEST(UnicodeTest, CodePointCountingAndPrefix) {
  EXPECT_EQ(code_point_count("h\xC3\xA9llo \xF0\x9F\x98\x80"), 7u);
  EXPECT_EQ(code_point_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(code_point_prefix("ab", 5), "ab");
  std::string out;
  append_utf8(out, U'\u2026');
  append_utf8(out, static_cast<char32_t>(0xD800));
  EXPECT_EQ(out, "\xE2\x80\xA6\xEF\xBF\xBD");
}

TEST(UnicodeTest, CaseMappingIsFullAndLocaleIndependent) {
  EXPECT_EQ(to_lower("\xC3\x84PFEL I"), "\xC3\xA4pfel i");  // no Turkish dotless i
  EXPECT_EQ(to_upper("stra\xC3\x9F"
                     "e"),
            "STRASSE");
  EXPECT_EQ(case_fold("Stra\xC3\x9F"
                      "e"),
            case_fold("STRASSE"));
  EXPECT_EQ(ascii_lower("\xC3\x84"
                        "Bc"),
            "\xC3\x84"
            "bc");
  EXPECT_TRUE(ascii_iequals("One-Click", "one-click"));
  EXPECT_TRUE(ascii_istarts_with("<SCRIPT src=x>", "<script"));
  EXPECT_TRUE(ascii_icontains("List-Unsubscribe=One-Click", "one-click"));
  EXPECT_FALSE(ascii_icontains("one", "one-click"));
}

TEST(UnicodeTest, LettersAndNormalisation) {
  EXPECT_TRUE(is_alphabetic(U'\u0628'));  // Arabic beh
  EXPECT_FALSE(is_alphabetic(U'7'));
  EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic three
  // ASCII is answered without ICU, and must agree with it.
  for (char32_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(is_alphanumeric(c), is_alphabetic(c) || u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER)
        << static_cast<unsigned>(c);
  }
  EXPECT_EQ(normalize("e\xCC\x81", NormalForm::Nfc), "\xC3\xA9");
  EXPECT_EQ(normalize("\xC3\xA9", NormalForm::Nfd), "e\xCC\x81");
  EXPECT_EQ(normalize("\xEF\xAC\x81", NormalForm::Nfkc), "fi");  // the fi ligature
}

}  // namespace
}  // namespace tavrin::core
