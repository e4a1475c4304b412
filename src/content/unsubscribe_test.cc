/*
 * Runs parse_list_unsubscribe over a table of header values and compares the whole result, so the
 * order, the kind and every string of the targets must match exactly. The two helpers build the
 * expected targets, and the comparison rests on the defaulted operator== of the target structs.
 * The rows cover brackets, skipped schemes, the default subject, decoding, and line breaks both
 * raw and encoded.
 */
#include "content/unsubscribe.h"

#include <gtest/gtest.h>

namespace tavrin::content {
namespace {

// Returns the variant instead of the struct, so that web and mail targets can stand in one
// initializer list.
UnsubscribeTarget url(const char* u) { return UnsubscribeUrl{u}; }
UnsubscribeTarget mail(const char* to, const char* subject) {
  return UnsubscribeMailto{to, subject};
}

TEST(ListUnsubscribeTest, Entries) {
  struct Case {
    const char* name;
    std::string_view value;
    std::vector<UnsubscribeTarget> want;
  };
  // In "100%zz%" both percent signs stay: "zz" is not hexadecimal, and nothing follows the last
  // sign. An encoded %0D%0A becomes two spaces, while the raw CR and LF of a folded value are
  // deleted, which leaves only the space after them in "id= 7". The expected U+FFFD text is split
  // into two literals because the escape would otherwise take the "b" as a further hexadecimal
  // digit.
  const Case kCases[] = {
      {"mailto then https, in header order",
       "<mailto:leave@list.example?subject=unsubscribe%20me>, <https://list.example/u?id=7>",
       {mail("leave@list.example", "unsubscribe me"), url("https://list.example/u?id=7")}},
      {"only a body parameter gives the default subject",
       "<mailto:l@x.example?body=please>",
       {mail("l@x.example", "unsubscribe")}},
      {"empty subject gives the default subject",
       "<mailto:l@x.example?subject=>",
       {mail("l@x.example", "unsubscribe")}},
      {"plus and %20 are spaces, %2B a plus",
       "<mailto:l@x.example?subject=stop+this%20now%2Bthen>",
       {mail("l@x.example", "stop this now+then")}},
      {"stray percent signs stay",
       "<mailto:l@x.example?subject=100%zz%>",
       {mail("l@x.example", "100%zz%")}},
      {"percent-encoded UTF-8 decodes",
       "<mailto:l@x.example?subject=d%C3%A9sabonner>",
       {mail("l@x.example", "d\xC3\xA9sabonner")}},
      {"invalid UTF-8 is replaced",
       "<mailto:l@x.example?subject=a%FFb>",
       {mail("l@x.example",
             "a\xEF\xBF\xBD"
             "b")}},
      {"second subject parameter ignored",
       "<mailto:l@x.example?body=x&subject=first&subject=second>",
       {mail("l@x.example", "first")}},
      {"address is not percent-decoded",
       "<mailto:l%40x@x.example>",
       {mail("l%40x@x.example", "unsubscribe")}},
      {"mailto without an address is left out",
       "<mailto:?subject=x>, <https://a.example/>",
       {url("https://a.example/")}},
      {"upper-case schemes and other schemes are left out",
       "<MAILTO:l@x.example>, <HTTPS://a.example/>, <ftp://a.example/>",
       {}},
      {"no brackets but a valid scheme",
       "  https://a.example/u  ,mailto:l@x.example",
       {url("https://a.example/u"), mail("l@x.example", "unsubscribe")}},
      {"doubled brackets all removed", "<<http://a.example/x>>", {url("http://a.example/x")}},
      {"empty value", "", {}},
      {"folded value is unfolded",
       "<mailto:l@x.example?subject=stop>,\r\n <https://a.example/u?id=\r\n 7>",
       {mail("l@x.example", "stop"), url("https://a.example/u?id= 7")}},
      {"encoded line breaks in the subject become spaces",
       "<mailto:l@x.example?subject=stop%0D%0ABcc:%20all@x.example>",
       {mail("l@x.example", "stop  Bcc: all@x.example")}},
  };
  for (const auto& c : kCases) {
    // Names the row in a failure message, as all rows fail on the same source line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_list_unsubscribe(c.value), c.want);
  }
}

}  // namespace
}  // namespace tavrin::content
