/*
 * Pins down, table by table, which links are taken out of an HTML body, what is reported about
 * each address, and when a link's visible text counts as naming a site. Each table runs one
 * function over literal rows, with a trace naming the row, so a failing row does not hide the ones
 * after it. The link analysis takes a flag about the sender, and several reasons are expected only
 * in rows where that flag is true.
 */
#include "content/links.h"

#include <gtest/gtest.h>

namespace tavrin::content {
namespace {

// Rows compare the whole vector, so order, duplicates, the decoded address and the tag-free text
// must all match. An address is read only from a double-quoted href; a reference that cannot be
// decoded stays as written, as &copy; and the surrogate &#xD800; do.
TEST(ExtractLinks, Table) {
  struct Case {
    const char* name;
    const char* html;
    std::vector<Link> links;
  } const kCases[] = {
      {"capitals", "<A HREF=\"https://e.com/\">Go <b>now</b></A>", {{"https://e.com/", "Go now"}}},
      {"single quotes yield nothing", "<a href='https://e.com/'>x</a>", {}},
      {"no quotes yield nothing", "<a href=https://e.com/>x</a>", {}},
      {"no href", "<a name=top>x</a>", {}},
      {"abbr and area are not anchors",
       "<abbr title=x>A</abbr><area href=\"https://e.com/\"><a\thref=\"https://f.com/\">f</a>",
       {{"https://f.com/", "f"}}},
      {"amp between parameters", "<a href=\"https://e.com/?a=1&amp;b=2\">q</a>",
       {{"https://e.com/?a=1&b=2", "q"}}},
      {"numeric references", "<a href=\"https://e.com/&#x41;&#65;&#X41;\">n</a>",
       {{"https://e.com/AAA", "n"}}},
      {"unknown and far references stay",
       "<a href=\"https://e.com/&copy;&amp x=&#1234567890123;\">u</a>",
       {{"https://e.com/&copy;&amp x=&#1234567890123;", "u"}}},
      {"surrogate stays", "<a href=\"https://e.com/&#xD800;\">s</a>",
       {{"https://e.com/&#xD800;", "s"}}},
      {"duplicates kept, order kept",
       "<p><a href=\"https://a/\">1</a> and <a href=\"https://b/\">2</a><a href=\"https://a/\">3</a>",
       {{"https://a/", "1"}, {"https://b/", "2"}, {"https://a/", "3"}}},
      {"unclosed anchor runs to the end", "<a href=\"https://e.com/\">tail text",
       {{"https://e.com/", "tail text"}}},
      {"tag without end", "<a href=\"https://e.com/\"", {}},
      {"a at the very end", "text <a", {}},
      {"plain-text view link",
       "<pre class=\"vund-plain\">see <a href=\"https://e.com/x?a=1&amp;b=2\" rel=\"noopener "
       "noreferrer\">https://e.com/x?a=1&amp;b=2</a>.</pre>",
       {{"https://e.com/x?a=1&b=2", "https://e.com/x?a=1&b=2"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_links(c.html), c.links);
  }
}

// Reduces a report to its codes in report order. An absent report and a report without reasons
// both give an empty list, so a row expecting {} accepts either.
std::vector<std::string> codes(const std::optional<LinkReport>& report) {
  std::vector<std::string> out;
  if (report) {
    for (const auto& r : report->reasons) out.push_back(r.code);
  }
  return out;
}

TEST(AnalyzeLink, Reasons) {
  struct Case {
    const char* name;
    const char* href;
    const char* text;
    bool flagged;
    std::vector<std::string> reasons;
  } const kCases[] = {
      {"mailto", "mailto:a@b.c", "paypal.com", true, {}},
      {"relative", "/login", "paypal.com", true, {}},
      {"unparsable", "https://exa mple.com/", "paypal.com", true, {}},
      {"own site, other subdomain and path", "https://www.shop.example.com/a", "example.com/b",
       false, {}},
      {"other site", "https://evil.example.net/", "www.paypal.com", false, {"mismatch"}},
      {"other site as address", "https://evil.example.net/", "https://paypal.com/login.", false,
       {"mismatch"}},
      {"click here", "https://evil.example.net/", "click here", false, {}},
      {"two-label file name", "https://evil.example.net/", "notes.md", false, {}},
      {"three-label name", "https://evil.example.net/", "docs.notes.md", false, {"mismatch"}},
      {"text starting with http but no scheme", "https://evil.example.net/", "httpbin.org", false,
       {}},
      {"ip with site text", "http://192.0.2.7/login", "paypal.com", false, {"ip"}},
      {"ipv6", "https://[2001:db8::1]/", "x", false, {"ip"}},
      {"user without password", "https://paypal.com@evil.example/", "x", false, {"userinfo"}},
      {"password without user", "https://:pw@evil.example/", "x", false, {"userinfo"}},
      {"clean sender ignores shortener, http and port", "http://bit.ly:8080/x", "x", false, {}},
      {"flagged sender", "http://bit.ly:8080/x", "x", true, {"shortener", "http", "port"}},
      {"default port is no port", "https://bit.ly:443/x", "x", true, {"shortener"}},
      {"six labels", "https://a.b.c.d.example.com/", "x", true, {"subdomains"}},
      {"five labels", "https://a.b.c.example.com/", "x", true, {}},
      {"unicode host", "https://bücher.example/", "x", true, {"punycode"}},
      {"all in order", "http://u@xn--bcher-kva.a.b.c.d.example:81/", "paypal.com", true,
       {"userinfo", "mismatch", "http", "punycode", "port", "subdomains"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codes(analyze_link(c.href, c.text, c.flagged)), c.reasons);
  }
}

TEST(AnalyzeLink, ReportFields) {
  // The sender is not flagged here, so the punycode host adds no reason of its own and the
  // mismatch stands alone.
  auto report = analyze_link("https://Login.BÜCHER.example/a?b", "paypal.com", false);
  // Stops the test before the report is dereferenced; the size check below does the same for
  // reasons[0].
  ASSERT_TRUE(report);
  EXPECT_EQ(report->href, "https://Login.BÜCHER.example/a?b");
  // The href stays as passed in, while the host is lower-cased and turned to its ASCII form.
  EXPECT_EQ(report->host, "login.xn--bcher-kva.example");
  ASSERT_EQ(report->reasons.size(), 1u);
  EXPECT_EQ(report->reasons[0], (Signal{"mismatch", "paypal.com"}));
  auto ip = analyze_link("https://[2001:db8::1]:8443/", "", true);
  ASSERT_TRUE(ip);
  // The brackets of an IPv6 host are kept and the port 8443 is left out.
  EXPECT_EQ(ip->host, "[2001:db8::1]");
}

// Blanks around the name, capitals and a final dot do not matter. Two labels such as notes.md can
// be a file name and do not count, whereas a.notes.md does. A last label of one letter, as in
// example.c, or with a digit, as in example.c0m, is refused.
TEST(TextNamesSite, Table) {
  struct Case {
    const char* text;
    bool site;
  } const kCases[] = {
      {"example.com", true},     {" Example.COM. ", true},  {"https://x", true},
      {"https://", false},       {"click here", false},     {"notes.md", false},
      {"a.notes.md", true},      {"example.c", false},      {"example.c0m", false},
      {"exa_mple.com", false},   {"..com", false},          {"bücher.de", true},
      {"example.com:8080/x", true}, {"", false},            {"single", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_names_site(c.text), c.site);
  }
}

}  // namespace
}  // namespace tavrin::content
