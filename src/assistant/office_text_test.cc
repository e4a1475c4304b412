/*
 * Checks extract_office_text on small archives that the fixture builds in memory: which parts are
 * read, how paragraphs and cells become text, where the limits cut, and which input is refused.
 * docx_text and xlsx_text turn a body or a list of archive entries into one call and reduce the
 * result to its text, so that successes and refusals fit in one table of optional strings. The
 * Word cases come first; the workbook cases after them share sheet_xml and the string table
 * kShared.
 */
#include "assistant/office_text.h"

#include <gtest/gtest.h>

#include "assistant/extract_fixture.h"

namespace tavrin::assistant {
namespace {

using testing::core_xml;
using testing::docx_xml;
using testing::make_zip;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Wraps `body` as the document part of a one-entry archive. A refused document gives nullopt,
// which stays distinct from an empty text.
std::optional<std::string> docx_text(const std::string& body, std::size_t limit = 1000) {
  const auto out = extract_office_text(make_zip({{"word/document.xml", docx_xml(body)}}), OfficeKind::Docx, limit);
  return out ? std::optional(out->text) : std::nullopt;
}

TEST(OfficeText, WordParagraphsBecomeLines) {
  const std::pair<std::string, std::optional<std::string>> kCases[] = {
      {"<w:p><w:r><w:t>one</w:t></w:r><w:r><w:t xml:space=\"preserve\"> two</w:t></w:r><w:r><w:t>three</w:t></w:r></w:p>",
       "one twothree"},
      {"<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p>", "a b c"},
      {"<w:p><w:r><w:t>first</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>second</w:t></w:r></w:p>", "first\n\nsecond"},
      {"<w:p><w:r><w:t>R&amp;D &#x263A; &lt;&#65;&gt;</w:t></w:r></w:p>", "R&D \u263a <A>"},
      {"<w:p><w:r><w:t><![CDATA[x < y]]></w:t></w:r></w:p>", "x < y"},
      {"<w:p><w:r><w:instrText>outside</w:instrText><w:t>inside</w:t></w:r></w:p>", "inside"},
      {"<w:p><w:r><w:t>cut at five</w:t></w:r></w:p>", "cut a"},
      // failures of the whole document
      {"<w:p><w:r><w:t>&nbsp;</w:t></w:r></w:p>", std::nullopt},
      {"<w:p><w:r><w:t>unclosed</w:r></w:p>", std::nullopt},
      {"<w:p><w:r><w:t>bad \xC3 byte</w:t></w:r></w:p>", std::nullopt},
      {"<w:p/><w:p>  </w:p>", std::nullopt},
  };
  for (const auto& [body, expected] : kCases) {
    // The truncation case is recognised by its expected text and runs with a limit of 5: "cut at
    // five" keeps "cut a", with no marker added. A new case expecting that same text would get the
    // small limit too.
    EXPECT_EQ(docx_text(body, expected && *expected == "cut a" ? 5 : 1000), expected) << body;
  }
  // a part written in UTF-16 with its byte-order mark
  std::string utf16 = "\xFF\xFE";
  // The braced list appends two bytes, the zero included, so each ASCII letter becomes one
  // little-endian unit, as the mark FF FE announces: 'w' is 77 00.
  for (const char c : std::string("<d><p><t>wide</t></p></d>")) utf16 += {c, '\0'};
  const auto wide = extract_office_text(make_zip({{"word/document.xml", utf16}}), OfficeKind::Docx, 100);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->text, "wide");
}

TEST(OfficeText, RefusesDoctypesHugePartsAndCrowdedArchives) {
  const std::string doctype = R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x "boom">]><d><p><t>&x;</t></p></d>)";
  EXPECT_FALSE(extract_office_text(make_zip({{"word/document.xml", doctype}}), OfficeKind::Docx, 100));
  // The visible text is a single letter, far below the limit of 100, so it is the 5 MiB of padding
  // that causes the refusal.
  const std::string big = docx_xml("<w:p><w:r><w:t>x</w:t></w:r></w:p>" + std::string(5 * 1024 * 1024, ' '));
  EXPECT_FALSE(extract_office_text(make_zip({{"word/document.xml", big}}), OfficeKind::Docx, 100));
  // The document entry and 2047 pads make 2048 entries, which still pass; "pad/last" is the 2049th
  // and tips the archive over.
  Entries crowded{{"word/document.xml", docx_xml("<w:p><w:r><w:t>x</w:t></w:r></w:p>")}};
  for (int i = 1; i < 2048; ++i) crowded.emplace_back("pad/" + std::to_string(i), "");
  EXPECT_TRUE(extract_office_text(make_zip(crowded), OfficeKind::Docx, 100));
  crowded.emplace_back("pad/last", "");
  EXPECT_FALSE(extract_office_text(make_zip(crowded), OfficeKind::Docx, 100));
  // Begins with the signature of a ZIP entry but has no archive behind it. The check after it is
  // the reverse: a readable archive that lacks the Word document part.
  EXPECT_FALSE(extract_office_text("PK\x03\x04 not really", OfficeKind::Docx, 100));
  EXPECT_FALSE(extract_office_text(make_zip({{"other.xml", "<a/>"}}), OfficeKind::Docx, 100));
}

TEST(OfficeText, AuthorIsTheFirstNonBlankCreator) {
  const std::string doc = docx_xml("<w:p><w:r><w:t>x</w:t></w:r></w:p>");
  // The first column is the core properties part, nullopt for an archive without one. A blank
  // creator is passed over, and the chosen one keeps its outer spaces. A broken or absent part
  // costs the author but not the text.
  const std::pair<std::optional<std::string>, std::optional<std::string>> kCases[] = {
      {core_xml("<dc:creator>  </dc:creator><dc:creator> Ann Author </dc:creator>"), " Ann Author "},
      {core_xml("<dc:title>t</dc:title>"), std::nullopt},
      {"<broken", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [core, expected] : kCases) {
    Entries entries{{"word/document.xml", doc}};
    if (core) entries.emplace_back("docProps/core.xml", *core);
    const auto out = extract_office_text(make_zip(entries), OfficeKind::Docx, 100);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "x");
    EXPECT_EQ(out->author, expected) << core.value_or("(none)");
  }
}

std::string sheet_xml(const std::string& rows) {
  return R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
         rows + "</sheetData></worksheet>";
}

// Index 2 is split into the runs "Ad" and "a", which must join to "Ada". There are five strings,
// so 4 is the last valid index.
const std::string kShared =
    R"(<sst xmlns="x"><si><t>Name</t></si><si><t>Total</t></si><si><r><t>Ad</t></r><r><t>a</t></r></si>)"
    R"(<si><t>four</t></si><si><t>five</t></si></sst>)";

std::optional<std::string> xlsx_text(const Entries& entries, std::size_t limit = 1000) {
  const auto out = extract_office_text(make_zip(entries), OfficeKind::Xlsx, limit);
  return out ? std::optional(out->text) : std::nullopt;
}

TEST(OfficeText, WorkbookCellsBecomeTabbedRows) {
  // In the second case index 7 lies past the five shared strings and -1 before them, so both cells
  // give nothing, while +1 is read as index 1, "Total". Cells without text leave no tab behind. In
  // the third case the formula is passed over and its stored value 2 is taken.
  const std::pair<std::string, std::optional<std::string>> kCases[] = {
      {R"(<row><c t="s"><v>0</v></c><c t="s"><v>1</v></c></row><row><c t="s"><v>2</v></c><c><v>42.5</v></c></row>)",
       "Name\tTotal\nAda\t42.5"},
      {R"(<row><c t="s"><v>7</v></c><c t="s"><v>+1</v></c><c t="s"><v>-1</v></c><c/><c><v> 3 </v></c></row>)",
       "Total\t3"},
      {R"(<row><c t="inlineStr"><is><t>inline</t></is></c><c t="b"><v>1</v></c><c><f>A1+1</f><v>2</v></c></row>)",
       "inline\t1\t2"},
      {R"(<row><c t="s"><v>x</v></c></row>)", std::nullopt},
  };
  for (const auto& [rows, expected] : kCases) {
    EXPECT_EQ(xlsx_text({{"xl/sharedStrings.xml", kShared}, {"xl/worksheets/sheet1.xml", sheet_xml(rows)}}), expected)
        << rows;
  }
  // without shared strings only the stored values remain
  EXPECT_EQ(xlsx_text({{"xl/worksheets/sheet1.xml", sheet_xml(R"(<row><c t="s"><v>0</v></c><c><v>9</v></c></row>)")}}),
            "9");
  // a broken sheet costs only itself
  EXPECT_EQ(xlsx_text({{"xl/worksheets/a.xml", "<broken"}, {"xl/worksheets/b.xml", sheet_xml("<row><c><v>b</v></c></row>")}}),
            "b");
}

TEST(OfficeText, WorksheetsAreReadInNameOrderUpToTheLimits) {
  Entries entries;
  for (int i = 1; i <= 40; ++i) {
    entries.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml",
                         sheet_xml("<row><c><v>" + std::to_string(i) + "</v></c></row>"));
  }
  // This name and the next both sort before "sheet", so if either were taken for a worksheet its
  // text would stand at the front of the result.
  entries.emplace_back("xl/worksheets/_rels/sheet1.xml", sheet_xml("<row><c><v>rels</v></c></row>"));
  entries.emplace_back("xl/worksheets/notes.txt", "<row><c><v>txt</v></c></row>");
  // byte order: sheet1, sheet10 … sheet19, sheet2, sheet20 … sheet29, sheet3, sheet30, sheet31, sheet32
  std::vector<std::string> names;
  for (int i = 1; i <= 40; ++i) names.push_back("sheet" + std::to_string(i) + ".xml");
  std::sort(names.begin(), names.end());
  std::string expected;
  for (std::size_t i = 0; i < kOfficeMaxSheets; ++i) {
    // Drops "sheet" (5) and ".xml" (4): "sheet12.xml" has 11 characters, and 11 - 9 = 2 leaves
    // "12".
    expected += names[i].substr(5, names[i].size() - 9) + "\n\n";  // the row's line feed, then the sheet's
  }
  expected.resize(expected.size() - 2);
  EXPECT_EQ(xlsx_text(entries), expected);

  const std::string row = R"(<row><c t="s"><v>0</v></c><c><v>abcdefghijklmnop</v></c></row>)";
  EXPECT_EQ(xlsx_text({{"xl/worksheets/sheet1.xml", sheet_xml("<row><c><v>abcdefghijklmnop</v></c></row>")}}, 10),
            "abcdefghij");
  // The tab counts toward the limit: 4 for "Name", 1 for the tab and 5 letters make 10.
  EXPECT_EQ(xlsx_text({{"xl/sharedStrings.xml", kShared}, {"xl/worksheets/sheet1.xml", sheet_xml(row)}}, 10),
            "Name\tabcde");
  // The first sheet fills the ten characters exactly, so nothing of the second may follow, not
  // even a line feed.
  EXPECT_EQ(xlsx_text({{"xl/worksheets/a.xml", sheet_xml("<row><c><v>0123456789</v></c></row>")},
                       {"xl/worksheets/b.xml", sheet_xml("<row><c><v>later</v></c></row>")}},
                      10),
            "0123456789");
}

}  // namespace
}  // namespace tavrin::assistant
