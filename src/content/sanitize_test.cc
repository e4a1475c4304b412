/*
 * Checks the sanitiser, the cid address builder and the plain-text view by comparing exact output
 * strings, then runs a corpus of attack strings through the sanitiser. Table rows feed one shared
 * loop, which names the failing row through SCOPED_TRACE. The corpus has no expected strings:
 * `load_vectors` splits the data file, each vector is sanitised, and the result is parsed again
 * with gumbo so that `first_violation` can judge the tree. A change in serialisation therefore
 * breaks the tables, while a change in what is let through can also show up in the corpus test.
 */
#include "content/sanitize.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <gumbo.h>

namespace tavrin::content {
namespace {

// One table row. `name` only labels a failure, and the plain-text table reuses the struct, so
// there `html` holds plain text rather than markup.
struct SanitizeCase {
  const char* name;
  const char* html;
  const char* expected;
};

// Runs each row with message id 42, which is why the cid row expects "/42/" in its address. Only
// the HTML is compared here; the count of blocked images needs its own check.
void run_cases(const std::vector<SanitizeCase>& cases, bool show_images) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_html(c.html, 42, show_images).html, c.expected);
  }
}

// The expected strings include what the parser does to the tree. The table row gains a tbody
// because HTML parsing inserts one. In the pre row the parser drops the first newline after the
// tag, so two newlines in the source leave one in the tree, and the serialiser has to write one
// back; otherwise a second parse would lose the blank line.
TEST(SanitizeHtml, ElementsAndAttributes) {
  run_cases(
      {
          {"script dropped with content", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
          {"style dropped with content", "<style>p{color:red}</style><p>x</p>", "<p>x</p>"},
          {"svg and math dropped", "<svg><a href=\"https://x/\">in</a></svg><math><mi>x</mi></math>y",
           "y"},
          {"head and title dropped", "<html><head><title>T</title></head><body>b</body></html>",
           "b"},
          {"comment dropped", "a<!-- secret -->b", "ab"},
          {"form unwrapped, text kept",
           "<form action=\"https://evil/\"><input name=q>Search <b>now</b></form>",
           "Search <b>now</b>"},
          {"unknown element unwrapped", "<blink>hi</blink>", "hi"},
          {"event handlers dropped", "<div onclick=\"x()\" onmouseover=y>t</div>", "<div>t</div>"},
          {"common attributes kept", "<p align=center dir=rtl valign=top id=x class=y>t</p>",
           "<p align=\"center\" dir=\"rtl\" valign=\"top\">t</p>"},
          {"per-element attributes", "<table><tr><td colspan=2 bgcolor=red href=x>t</td></tr></table>",
           "<table><tbody><tr><td colspan=\"2\" bgcolor=\"red\">t</td></tr></tbody></table>"},
          {"javascript link loses href, keeps text",
           "<a href=\"javascript:alert(1)\">click</a>",
           "<a rel=\"noopener noreferrer\">click</a>"},
          {"data link loses href", "<a href=\"data:text/html,<script>x</script>\">d</a>",
           "<a rel=\"noopener noreferrer\">d</a>"},
          {"relative link loses href", "<a href=\"/path\">r</a>",
           "<a rel=\"noopener noreferrer\">r</a>"},
          {"own rel replaced", "<a href=\"https://e.com/\" rel=\"opener\" target=_blank>e</a>",
           "<a href=\"https://e.com/\" rel=\"noopener noreferrer\">e</a>"},
          {"mailto kept", "<a href=\"MAILTO:a@b.c\">m</a>",
           "<a href=\"MAILTO:a@b.c\" rel=\"noopener noreferrer\">m</a>"},
          {"cite with other scheme dropped", "<q cite=\"javascript:x\">q</q>", "<q>q</q>"},
          {"cite relative kept", "<blockquote cite=\"note\">q</blockquote>",
           "<blockquote cite=\"note\">q</blockquote>"},
          {"text escaped", "<p>1 &lt; 2 &amp; 3 &gt; 0 \"q\"</p>",
           "<p>1 &lt; 2 &amp; 3 &gt; 0 \"q\"</p>"},
          {"attribute escaped", "<img alt='say \"hi\" & bye'>",
           "<img alt=\"say &quot;hi&quot; &amp; bye\">"},
          {"void elements", "a<br/>b<hr size=2>", "a<br>b<hr size=\"2\">"},
          {"pre keeps leading newline", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
      },
      false);
}

// Filtering works per declaration, so a refused one goes and its neighbours stay:
// "color:re\64;font-weight:bold" keeps just the font weight. When nothing is left the style
// attribute disappears as a whole instead of staying empty. The "u\72l" row matters because CSS
// reads \72 as the letter r, so a plain search for "url(" would miss it. Heights depend on the
// unit: 20px stays, 100% and 10vh go.
TEST(SanitizeHtml, Styles) {
  run_cases(
      {
          {"important and fixed dropped",
           "<p style=\"color: red !important; position: fixed\">x</p>",
           "<p style=\"color:red\">x</p>"},
          {"only unknown properties", "<p style=\"float:left;z-index:3\">x</p>", "<p>x</p>"},
          {"widths and heights",
           "<div style=\"width:100%;height:100%\">a</div><div style=\"height:10vh\">b</div>"
           "<div style=\"height:20px\">c</div>",
           "<div style=\"width:100%\">a</div><div>b</div><div style=\"height:20px\">c</div>"},
          {"url in any case", "<p style=\"background:URL(https://x/p.png)\">x</p>", "<p>x</p>"},
          {"direction", "<p style=\"direction:RTL\">a</p><p style=\"direction:inherit\">b</p>",
           "<p style=\"direction:RTL\">a</p><p>b</p>"},
          {"unicode-bidi", "<p style=\"unicode-bidi:bidi-override\">a</p>", "<p>a</p>"},
          {"css escape spelling url", "<p style=\"background:u\\72l(https://x/p)\">x</p>",
           "<p>x</p>"},
          {"image-set", "<p style=\"background:image-set('https://x/p.png' 1x)\">x</p>",
           "<p>x</p>"},
          {"webkit image-set",
           "<p style=\"background:-webkit-image-set(url(a) 1x)\">x</p>", "<p>x</p>"},
          {"cross-fade and comments",
           "<p style=\"background:cross-fade(a,b);border:u/**/rl(x)\">x</p>", "<p>x</p>"},
          {"expression", "<p style=\"width:expression(alert(1))\">x</p>", "<p>x</p>"},
          {"colour and calc functions kept",
           "<p style=\"color:rgb(1, 2, 3);background-color:hsla(0,0%,0%,.5);width:calc(100% - "
           "2px)\">x</p>",
           "<p style=\"color:rgb(1, 2, 3);background-color:hsla(0,0%,0%,.5);width:calc(100% - "
           "2px)\">x</p>"},
          {"nested unsafe function in calc", "<p style=\"width:calc(var(--x))\">x</p>", "<p>x</p>"},
          {"any backslash refused", "<p style=\"color:re\\64;font-weight:bold\">x</p>",
           "<p style=\"font-weight:bold\">x</p>"},
          {"bare parenthesis", "<p style=\"background:(x)\">x</p>", "<p>x</p>"},
      },
      false);
}

// The third source has a leading space and a scheme in capitals, and must still be counted as
// remote. A blocked source becomes an empty src, whereas a refused one, such as a relative path,
// loses the attribute altogether. When images are shown the value passes through unchanged, space
// included.
TEST(SanitizeHtml, Images) {
  const char* three = "<img src=\"http://a/1.png\"><img src=\"https://b/2.png\"><img src=\" HTTPS://c/3\">";
  auto blocked = sanitize_html(three, 7, false);
  EXPECT_EQ(blocked.blocked_images, 3u);
  EXPECT_EQ(blocked.html, "<img src=\"\"><img src=\"\"><img src=\"\">");
  auto shown = sanitize_html(three, 7, true);
  EXPECT_EQ(shown.blocked_images, 0u);
  EXPECT_EQ(shown.html, "<img src=\"http://a/1.png\"><img src=\"https://b/2.png\"><img src=\" HTTPS://c/3\">");

  // In the cid row the spaces around the content id are trimmed and its capitals survive, while
  // "@" becomes %40 and "/" becomes %2F. In the last row the parser decodes &#x09; to a tab inside
  // the scheme, so the value matches no accepted form and the src goes.
  run_cases(
      {
          {"cid rewritten, own capitals, encoded", "<img src=\" CID: Part1.AB@x/y \">",
           "<img src=\"vund-cid://localhost/42/Part1.AB%40x%2Fy\">"},
          {"data image kept", "<img src=\"data:image/png;base64,AAAA\">",
           "<img src=\"data:image/png;base64,AAAA\">"},
          {"data html removed", "<img src=\"data:text/html,x\">", "<img>"},
          {"relative removed", "<img src=\"pics/a.png\">", "<img>"},
          {"javascript removed", "<img src=\"java&#x09;script:alert(1)\">", "<img>"},
      },
      false);
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Deep nesting costs the parser time per token and level: elements beyond 100 open ones are left
// out, their text kept.
TEST(SanitizeHtml, NestingIsBounded) {
  // None of these 5000 elements is closed, so the depth grows with each tag. The markup stops at
  // 100 elements but all 5000 letters must survive, since the limit may not cost the reader text.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>x";
  auto clean = sanitize_html(deep, 1, false).html;
  EXPECT_EQ(occurrences(clean, "<div>"), 100u);
  EXPECT_EQ(occurrences(clean, "x"), 5000u);

  std::string fine;
  for (int i = 0; i < 90; ++i) fine += "<div><b>";
  fine += "t";
  for (int i = 0; i < 90; ++i) fine += "</b></div>";
  // 180 open elements: the first 100 stay, the rest are left out with their closing tags.
  clean = sanitize_html(fine, 1, false).html;
  // The tags alternate between div and b, so the first 100 open elements are 50 of each.
  EXPECT_EQ(occurrences(clean, "<div>"), 50u);
  EXPECT_EQ(occurrences(clean, "</div>"), 50u);

  // 2000 elements in total but never more than two open at once. The output must equal the input,
  // which proves that closing tags bring the depth down again and that the limit is not a total.
  std::string balanced;
  for (int i = 0; i < 1000; ++i) balanced += "<div><span>y</span></div>";
  EXPECT_EQ(sanitize_html(balanced, 1, false).html, balanced);

  // Implicitly closed elements, links and raw-text content do not count.
  std::string implicit = "<script>";
  // These 300 tags sit inside a script and are raw text to the parser. After them, each new li
  // closes the one before it, so the 900 list tags never nest deeply; a counter that simply added
  // up unclosed tags would drop most of the items.
  for (int i = 0; i < 300; ++i) implicit += "<div>";
  implicit += "</script><ul>";
  for (int i = 0; i < 300; ++i) implicit += "<li><p><a href=\"https://e.com/\">z";
  clean = sanitize_html(implicit, 1, false).html;
  EXPECT_EQ(occurrences(clean, "<li>"), 300u);
  EXPECT_EQ(occurrences(clean, "<a href"), 300u);
}

TEST(CidUrl, PercentEncodesEveryReservedByte) {
  EXPECT_EQ(cid_url(5, "a-b._~Z9"), "vund-cid://localhost/5/a-b._~Z9");
  // Encoding goes byte by byte, not by character: é is two bytes in UTF-8 and so gives %C3%A9.
  EXPECT_EQ(cid_url(5, "x y@z/é"), "vund-cid://localhost/5/x%20y%40z%2F%C3%A9");
  EXPECT_EQ(cid_url(-1, ""), "vund-cid://localhost/-1/");
}

TEST(PlainTextToHtml, Table) {
  const SanitizeCase kCases[] = {
      {"full stop after link", "See https://e.com/a.",
       "<pre class=\"vund-plain\">See <a href=\"https://e.com/a\" rel=\"noopener noreferrer\">"
       "https://e.com/a</a>.</pre>"},
      {"parentheses", "(http://e.com/x)",
       "<pre class=\"vund-plain\">(<a href=\"http://e.com/x\" rel=\"noopener noreferrer\">"
       "http://e.com/x</a>)</pre>"},
      {"capitals not linked", "HTTP://E.COM", "<pre class=\"vund-plain\">HTTP://E.COM</pre>"},
      {"tag shown literally", "<b>x</b> & \"q\"",
       "<pre class=\"vund-plain\">&lt;b&gt;x&lt;/b&gt; &amp; \"q\"</pre>"},
      {"query ampersand escaped", "https://e.com/?a=1&b=2 x",
       "<pre class=\"vund-plain\"><a href=\"https://e.com/?a=1&amp;b=2\" rel=\"noopener "
       "noreferrer\">https://e.com/?a=1&amp;b=2</a> x</pre>"},
      {"runs over escaped angle bracket", "<https://e.com/> x",
       "<pre class=\"vund-plain\">&lt;<a href=\"https://e.com/&gt\" rel=\"noopener "
       "noreferrer\">https://e.com/&gt</a>; x</pre>"},
      {"ends at quote", "'https://e.com/q'",
       "<pre class=\"vund-plain\">'<a href=\"https://e.com/q\" rel=\"noopener noreferrer\">"
       "https://e.com/q</a>'</pre>"},
      {"ends at unicode space", "https://e.com/\u3000next",
       "<pre class=\"vund-plain\"><a href=\"https://e.com/\" rel=\"noopener noreferrer\">"
       "https://e.com/</a>\u3000next</pre>"},
      {"http inside a word", "xhttpy httpz",
       "<pre class=\"vund-plain\">xhttpy httpz</pre>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain_text_to_html(c.html), c.expected);
  }
}

// ---- A public attack corpus --------------------------------------------------------------------

std::vector<std::string> load_vectors() {
  // Vectors are separated by a line holding just "%%", and may span lines: the lines a, b, %%, c
  // give "a\nb" and "c". If the file can't be opened the loop never runs and the result is empty,
  // which the corpus test treats as a failure.
  std::ifstream in(std::string(TAVRIN_TEST_DATA_DIR) + "/safe/xss_vectors.txt");
  std::vector<std::string> out;
  std::string line;
  std::string current;
  // True once the current vector has a line, even a blank one. Testing `current` for emptiness
  // instead would lose the newline after a blank first line. It also keeps a closing "%%" from
  // adding an empty vector at the end.
  bool any = false;
  while (std::getline(in, line)) {
    if (line == "%%") {
      out.push_back(current);
      current.clear();
      any = false;
      continue;
    }
    if (any) current.push_back('\n');
    current += line;
    any = true;
  }
  if (any) out.push_back(current);
  return out;
}

// Lower-cases ASCII letters and drops spaces and control characters, so "Java\tScript:" compares
// as "javascript:". Browsers ignore tabs and newlines inside a scheme, so the checks must too.
// Without the unsigned cast, UTF-8 bytes would be negative where char is signed and would be
// dropped as well.
std::string squeeze(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Walks the re-parsed output and reports the first thing that could run script or load a remote
// resource. An a element's href is a link the user may follow, not a load, so http(s) stays there;
// with images allowed, so may an img element's src.
std::string first_violation(const GumboNode* node, bool allow_remote) {
  // An empty string means that no violation was found.
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return {};
  // `v` is a union, so this pointer is valid for a document node only; for an element it is
  // replaced below before anything reads through it.
  const GumboVector* children = &node->v.document.children;
  if (node->type == GUMBO_NODE_ELEMENT) {
    const GumboElement& e = node->v.element;
    children = &e.children;
    switch (e.tag) {
      case GUMBO_TAG_SCRIPT: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED:
      case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_BASE: case GUMBO_TAG_FORM:
      case GUMBO_TAG_STYLE: case GUMBO_TAG_SVG: case GUMBO_TAG_FRAME: case GUMBO_TAG_INPUT:
        return std::string("element ") + gumbo_normalized_tagname(e.tag);
      default:
        break;
    }
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      std::string name = a->name;
      std::string value = squeeze(a->value);
      if (name.starts_with("on")) return "handler " + name;
      // Comes before the link exemption, so a script address in an href is reported as well.
      if (value.find("javascript:") != std::string::npos ||
          value.find("vbscript:") != std::string::npos) {
        return "script address in " + name;
      }
      bool link = e.tag == GUMBO_TAG_A && name == "href";
      bool shown_image = allow_remote && e.tag == GUMBO_TAG_IMG && name == "src";
      // The bare "//" catches addresses without a scheme, such as "//host/x", which take the
      // scheme of the page.
      if (!link && !shown_image && (value.find("http:") != std::string::npos ||
                    value.find("https:") != std::string::npos ||
                    value.find("//") != std::string::npos)) {
        return "remote address in " + name;
      }
      if (name == "style" && (value.find('(') != std::string::npos &&
                              value.find("rgb(") == std::string::npos)) {
        return "function in style";
      }
    }
  }
  for (unsigned i = 0; i < children->length; ++i) {
    auto found = first_violation(static_cast<const GumboNode*>(children->data[i]), allow_remote);
    if (!found.empty()) return found;
  }
  return {};
}

TEST(SanitizeHtml, PublicXssCorpusKeepsItsInvariants) {
  auto vectors = load_vectors();
  // Stops the test here, because a loop over no vectors would pass without having checked
  // anything.
  ASSERT_FALSE(vectors.empty()) << "tests/data/safe/xss_vectors.txt not found";
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("vector " + std::to_string(i + 1) + ": " + vectors[i]);
    // Each vector alone, and inside an ordinary message body.
    for (const std::string& html :
         {vectors[i], "<html><body><p>Hello</p>" + vectors[i] + "<p>Bye</p></body></html>"}) {
      for (bool show_images : {false, true}) {
        auto clean = sanitize_html(html, 1, show_images);
        // Gumbo's tree points back into the source buffer, so `clean` has to outlive `out`.
        GumboOutput* out = gumbo_parse(clean.html.c_str());
        EXPECT_EQ(first_violation(out->document, show_images), "") << clean.html;
        // Reached even after a mismatch, because EXPECT_EQ does not leave the function; an ASSERT
        // above it would leak the tree.
        gumbo_destroy_output(&kGumboDefaultOptions, out);
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::content
