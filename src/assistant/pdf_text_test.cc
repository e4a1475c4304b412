/*
 * Runs the PDF reader on documents that the fixture builds from short content programs, and
 * compares the text, author and encryption state with fixed expectations. text_of chains make_pdf,
 * parse_pdf and extract_pdf_text for the text cases; tests that change the document or look at
 * other properties call the functions themselves. The cases cover line breaks and word gaps, font
 * decoding, forms, the size limits and refused input.
 */
#include "assistant/pdf_text.h"

#include <gtest/gtest.h>

#include "assistant/extract_fixture.h"

namespace tavrin::assistant {
namespace {

using testing::make_pdf;
using testing::PdfSpec;

std::optional<std::string> text_of(const PdfSpec& spec, std::size_t limit = 1000) {
  auto document = parse_pdf(make_pdf(spec));
  // A marker text instead of nullopt, so a document that fails to parse cannot pass for one that
  // has no text.
  if (!document) return "(unparsable)";
  return extract_pdf_text(*document, limit);
}

TEST(PdfText, PositioningGivesLinesAndWordGaps) {
  // In the TJ case -250 lies below the word-gap bound of -100 and -50 does not, hence "a bc". In
  // the Tm case the height changes by 20, a new line, and then x moves by 128 on the same height,
  // a gap at size 12.
  const std::pair<const char*, std::optional<std::string>> kCases[] = {
      {"BT /F1 12 Tf 72 700 Td (one) Tj 0 -14 Td (two) Tj 0 -14 Td (three) Tj ET", "one\ntwo\nthree"},
      // a move wider than (4 characters + 0.5) x size 10 on the same line is a word gap
      {"BT /F1 10 Tf (word) Tj 46 0 Td (next) Tj ET", "word next"},
      {"BT /F1 10 Tf (word) Tj 44 0 Td (next) Tj ET", "wordnext"},
      {"BT /F1 12 Tf [(a) -250 (b) -50 (c)] TJ ET", "a bc"},
      {"BT (hidden) Tj /F1 12 Tf (shown) Tj ET", "shown"},
      {"BT /F9 12 Tf (unknown font) Tj ET", std::nullopt},
      {"BT /F1 12 Tf 1 0 0 1 72 700 Tm (top) Tj 1 0 0 1 72 680 Tm (low) Tj 1 0 0 1 200 680 Tm (far) Tj ET",
       "top\nlow far"},
      {"BT /F1 12 Tf (a) Tj (b) ' 1 2 (c) \" T* (d) Tj ET", "a\nb\nc\nd"},
      {"BT /F1 12 Tf (caf\\351 \\200) Tj ET", "caf\u00e9 \u20ac"},  // WinAnsi bytes
      {"0 0 m 100 100 l S", std::nullopt},
  };
  for (const auto& [content, expected] : kCases) EXPECT_EQ(text_of({.pages = {content}}), expected) << content;
}

TEST(PdfText, FontsMapCodesToUnicode) {
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "1 beginbfchar <0041> <0048> endbfchar\n"
      "2 beginbfrange <0042> <0043> <00E9> <0050> <0051> [<0041> <D83DDE00>] endbfrange\n"
      "endcmap CMapName currentdict /CMap defineresource pop end end\n";
  // By the CMap, 0041 gives H, 0042 and 0043 give U+00E9 and U+00EA, 0050 and 0051 take the two
  // array entries, the second a surrogate pair, and 9999 is unmapped. In /F3 the codes of A and B
  // are 65 and 66, replaced by the Differences, and C stays as it is.
  const PdfSpec spec{
      .pages = {"BT /F2 12 Tf <004100420043005000519999> Tj /F3 12 Tf (ABC) Tj ET"},
      .fonts = {{"/F2", "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H >>", cmap},
                {"/F3", "<< /Type /Font /Subtype /Type1 /BaseFont /Y /Encoding << /Differences [65 /bullet /uni263A] >> >>",
                 ""}}};
  // unmapped two-byte codes of a composite font give nothing; a simple font falls back on WinAnsi
  EXPECT_EQ(text_of(spec), "H\u00e9\u00eaA\U0001F600\u2022\u263aC");
}

TEST(PdfText, PagesEndWithALineFeedAndAFailingPageIsSkipped) {
  EXPECT_EQ(text_of({.pages = {"BT /F1 12 Tf (first) Tj ET", "BT /F1 12 Tf (second) Tj ET"}}), "first\nsecond");
  // more than 10 MiB of decompressed content: that page gives nothing, the next one still does
  const std::string huge = "BT /F1 12 Tf (big) Tj ET\n" + std::string(kPdfStreamLimit + 1, ' ');
  EXPECT_EQ(text_of({.pages = {huge, "BT /F1 12 Tf (small) Tj ET"}}), "small");
}

TEST(PdfText, StopsWhenTheDocumentsContentBudgetIsSpent) {
  // 12 pages of 9 MiB each: the eighth page reaches 72 MiB, the ninth would pass the 80 MiB budget
  const std::string page = "BT /F1 12 Tf (p) Tj ET\n" + std::string(9 * 1024 * 1024, ' ');
  // Eight pages use a little over 72 of the 80 MiB, and the ninth does not fit in the rest. That
  // empties the budget, so the last three pages are not read at all.
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += "p\n";
  expected.pop_back();
  EXPECT_EQ(text_of({.pages = std::vector<std::string>(12, page)}), expected);
}

TEST(PdfText, FormsAreShownOncePerPage) {
  // The first page shows the form three times but yields it once; the second page yields it again
  // because the record of shown forms starts anew. /Im9 names nothing and is passed over.
  const PdfSpec spec{.pages = {"/Fm1 Do /Fm1 Do /Fm1 Do", "/Fm1 Do /Im9 Do"},
                     .forms = {{"/Fm1", "BT /F1 12 Tf (stamp) Tj ET"}}};
  EXPECT_EQ(text_of(spec), "stamp\nstamp");
  // forms showing each other end: each is shown once on the page
  const PdfSpec loop{.pages = {"/A Do"},
                     .forms = {{"/A", "BT /F1 12 Tf (a) Tj ET /B Do"}, {"/B", "BT /F1 12 Tf (b) Tj ET /A Do"}}};
  EXPECT_EQ(text_of(loop), "a\nb");
}

TEST(PdfText, FormsAreFoundInInheritedResources) {
  // the page's own XObject dictionary lacks the form; the page tree's parent holds it
  auto document = parse_pdf(make_pdf({.pages = {"/Fm1 Do"}, .forms = {{"/Fm1", "BT /F1 12 Tf (inherited) Tj ET"}}}));
  ASSERT_TRUE(document);
  auto page = document->qpdf->getAllPages().at(0);
  auto own = page.getKey("/Resources");
  auto inherited = QPDFObjectHandle::newDictionary();
  // Taken before the page's own entry is replaced below, so the parent keeps the dictionary that
  // holds the form.
  inherited.replaceKey("/XObject", own.getKey("/XObject"));
  page.getKey("/Parent").replaceKey("/Resources", inherited);
  // The page still has an XObject dictionary, just without /Fm1, so the search has to go on to the
  // parent's resources instead of stopping at the first dictionary.
  own.replaceKey("/XObject", QPDFObjectHandle::parse("<< /Other 5 >>"));
  EXPECT_EQ(extract_pdf_text(*document, 100), "inherited");
}

TEST(PdfText, StopsReadingPagesAtTheLimit) {
  const PdfSpec spec{.pages = std::vector<std::string>(40, "BT /F1 12 Tf (0123456789) Tj ET")};
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += "0123456789\n";
  // Each page adds 11 characters with its line feed: 99 after nine pages is still below 100, so a
  // tenth is read and the text is then cut. The first 100 characters are nine full lines and one
  // digit.
  EXPECT_EQ(text_of(spec, 100), lines.substr(0, 100) + "\n\u2026(truncated)");
  // Forty lines of 11 characters, less the final line feed that trimming removes: 439.
  EXPECT_EQ(text_of(spec, 10000)->size(), 40u * 11 - 1);
}

TEST(PdfText, AuthorIsADirectTextString) {
  // An author stored as a reference gives none, and outer spaces are kept. The UTF-16 case passes
  // its length of 8, because the literal contains zero bytes that would otherwise end it early.
  const std::pair<PdfSpec, std::optional<std::string>> kCases[] = {
      {{.pages = {""}, .author_literal = "  Ann Author  "}, "  Ann Author  "},
      {{.pages = {""}, .author_literal = "Ann", .author_indirect = true}, std::nullopt},
      {{.pages = {""}, .author_literal = std::string("\xFE\xFF\x00Z\x00o\x00\xEB", 8)}, "Zo\u00eb"},  // UTF-16BE with its mark
      {{.pages = {""}, .author_literal = "Zo\xEB"}, "Zo\u00eb"},                         // PDFDocEncoding
      {{.pages = {""}}, std::nullopt},
  };
  for (const auto& [spec, expected] : kCases) {
    const auto document = parse_pdf(make_pdf(spec));
    ASSERT_TRUE(document);
    EXPECT_EQ(pdf_info_author(*document), expected) << spec.author_literal.value_or("(none)");
  }
}

TEST(PdfText, ParsingRefusesWhatIsNoPdfAndReportsEncryption) {
  EXPECT_FALSE(parse_pdf("hello, not a document"));
  EXPECT_FALSE(parse_pdf(""));
  const auto plain = parse_pdf(make_pdf({.pages = {"BT /F1 12 Tf (x) Tj ET"}}));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(pdf_is_encrypted(*plain));
  // This file parses without a password being given, so encryption has to be asked for separately;
  // a successful parse does not rule it out.
  const auto locked = parse_pdf(make_pdf({.pages = {"BT /F1 12 Tf (secret) Tj ET"}, .encrypt = true}));
  ASSERT_TRUE(locked);
  EXPECT_TRUE(pdf_is_encrypted(*locked));
}

}  // namespace
}  // namespace tavrin::assistant
