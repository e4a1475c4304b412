/*
 * Checks the message-body text helpers against tables of named inputs and exact expected outputs,
 * with one table and one loop per helper. SCOPED_TRACE puts the row's name into a failure message,
 * and because the loops use EXPECT_EQ, a failing row does not hide the ones after it. The entity
 * decoder has no table of its own; it is covered only by the HTML rows that contain entities.
 */
#include "content/body_text.h"

#include <gtest/gtest.h>

#include "content/test_fixture.h"
#include "core/unicode.h"

namespace tavrin::content {
namespace {

using testing::repeat;

TEST(SnippetTest, CollapsesAndCuts) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Ten ASCII letters repeated 14 times make exactly 140 code points, the limit, so one more
  // letter is the smallest addition that must cause a cut.
  const std::string k140 = repeat("abcdefghij", 14);
  // The bytes E2 80 A6 are the ellipsis in UTF-8. In the kept-space row, 139 letters and the
  // collapsed line breaks fill the 140 code points, so the cut falls right after the space, which
  // is not trimmed.
  const Case kCases[] = {
      {"exactly 140 characters stays whole", k140, k140},
      {"141 characters gives 140 and an ellipsis", k140 + "z", k140 + "\xE2\x80\xA6"},
      {"white space after 140 characters is no more text", k140 + " \r\n\t", k140},
      {"a space that is the 140th character is kept before the ellipsis", k140.substr(1) + "\n\nmore",
       k140.substr(1) + " \xE2\x80\xA6"},
      {"white-space runs become single spaces", "  one\t\ttwo\r\n\r\nthree\u00A0 ",
       "one two three"},
      {"counted in code points, not bytes", repeat("\xC3\xA9", 141),
       repeat("\xC3\xA9", 140) + "\xE2\x80\xA6"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snippet_of(c.in), c.want);
  }
  // The 500 pairs collapse to 999 code points once the final space goes, so the result is 140 code
  // points plus the ellipsis.
  EXPECT_EQ(core::code_point_count(snippet_of(repeat("x ", 500))), 141u);
}

TEST(StripHtmlTextTest, Cases) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // In the lone "<" row everything from "<" to ">" goes as if it were one tag, and the spaces left
  // on both sides collapse to one. A dropped script element leaves no space behind, hence "ab".
  const Case kCases[] = {
      {"tags dropped, white space collapsed", "<p>Hello\n  <b>world</b></p>", "Hello world"},
      {"script with a < inside dropped whole", "a<script>if (x < 3) { y(\"</b>\"); }</script>b",
       "ab"},
      {"style element dropped in any case", "<STYLE>p{color:red}</Style>text", "text"},
      {"lone < swallows up to the next >", "1 < 2 and 3 > 2 ok", "1 2 ok"},
      {"escaped ampersand then lt becomes <", "a &amp;lt; b", "a < b"},
      {"basic entities", "&quot;x&quot; &#39;y&#39; &gt; z&nbsp;w", "\"x\" 'y' > z w"},
      {"other entities stay", "&eacute;&copy;", "&eacute;&copy;"},
      {"short tail cannot start skipping", "x<scr", "x"},
      {"UTF-8 text kept", "<i>caf\xC3\xA9</i>", "caf\xC3\xA9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_html_text(c.in), c.want);
  }
}

TEST(StripCssRulesTest, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Wraps one declaration in the given number of blocks, the outermost a media query: nest(2) is
  // "@media screen { .c { color: red } }". The rows with 5 and 6 levels stand on either side of
  // the nesting limit.
  auto nest = [](int levels) {
    std::string css = "color: red";
    for (int i = 0; i < levels; ++i)
      css = (i + 1 == levels ? "@media screen" : ".c") + (" { " + css + " }");
    return css;
  };
  // Rows that expect their input back also pin its white space: the text without braces keeps its
  // outer spaces, since trimming follows only a removal.
  const Case kCases[] = {
      {"two rules before prose",
       "p { margin: 0; }\n.note td { color: #333; padding: 2px }\nHello there.", "Hello there."},
      {"ordinary English word as selector kept", "Note { this: is braces }\nbye",
       "Note { this: is braces }\nbye"},
      {"media query holding only rules removed",
       "@media (max-width: 600px) { .a { width: 100% } td { display: block } }\nText", "Text"},
      {"five levels removed", nest(5) + "\nText", "Text"},
      {"six levels kept", nest(6) + "\nText", nest(6) + "\nText"},
      {"no braces unchanged", "  just text  ", "  just text  "},
      {"empty body kept", "p {}\nx", "p {}\nx"},
      {"declaration without colon keeps block", "div { nonsense }\nx", "div { nonsense }\nx"},
      {"unclosed brace unchanged", "p { color: red", "p { color: red"},
      {"selector starts after the previous line", "Dear reader,\nh1 { font-size: 2em }\nWelcome",
       "Dear reader,\n\nWelcome"},
      {"invalid selector character keeps block", "p! { color: red }\nx", "p! { color: red }\nx"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_css_rules(c.in, 0), c.want);
  }
}

TEST(StripQuotedTest, Cases) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // The French row splits its literal after \xA9 because the next letter, c, is a hexadecimal
  // digit and would be read as part of the escape. Trimming applies to the whole result, so in the
  // indentation row only the first line loses its leading spaces.
  const Case kCases[] = {
      {"greeting before attribution and quote",
       "Hi Sam,\r\n\r\nOn Mon, 3 Jan 2022, Ann <a@x> wrote:\r\n> old text\r\n", "Hi Sam,"},
      {"signature delimiter ends the text", "Thanks\n-- \nAnn\nACME", "Thanks"},
      {"two hyphens without the space do not", "Thanks\n--\nAnn", "Thanks\n--\nAnn"},
      {"indented quote line dropped", "a\n   > quoted\nb", "a\nb"},
      {"indentation of kept lines kept", "  a\n    b", "a\n    b"},
      {"German attribution", "Hallo\nAnn schrieb:\nalt", "Hallo"},
      {"French attribution",
       "Salut\nLe lundi, Ann a \xC3\xA9"
       "crit :\nvieux",
       "Salut"},
      {"Russian attribution",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"
       "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0 \xD0\xBF\xD0\xB8\xD1\x88\xD0\xB5\xD1\x82:\n> x",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"forwarded original", "FYI\n-----Original Message-----\nFrom: x", "FYI"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_quoted(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavrin::content
