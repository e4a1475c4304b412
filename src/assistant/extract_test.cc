/*
 * Pins down how attachments are sorted into kinds and which outcome comes back for real bytes on
 * disk. The fixture writes each content into a temporary folder and extracts it from that path;
 * PDF and Office bytes are first built in memory. Two families of readers are checked against each
 * other: the extraction for the index trims text and cuts it silently, while the readers for the
 * model keep white space and mark a cut. The cache test adds the path rules that apply before a
 * file is read for the index.
 */
#include "assistant/extract.h"

#include <gtest/gtest.h>

#include "assistant/extract_fixture.h"
#include "support/temp_dir.h"

namespace tavrin::assistant {
namespace {

using tavrin::testing::TempDir;
using tavrin::testing::write_file;

// A recognised type beats the name, so "application/pdf" with notes.txt is Pdf. The extension
// decides where the type is empty or generic: octet-stream with REPORT.PDF is Pdf too. Only the
// last suffix counts, so archive.tar.md is Text.
TEST(AttachmentKinds, MimeTypeFirstThenExtension) {
  struct Case {
    const char* mime;
    const char* name;
    AttachmentKind kind;
  };
  const Case kCases[] = {
      {"application/octet-stream", "REPORT.PDF", AttachmentKind::Pdf},
      {"application/pdf", "notes.txt", AttachmentKind::Pdf},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "x", AttachmentKind::Docx},
      {"", "Letter.DocX", AttachmentKind::Docx},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "", AttachmentKind::Xlsx},
      {"", "sums.xlsx", AttachmentKind::Xlsx},
      {"", "photo.JPG", AttachmentKind::Image},
      {"image/bmp", "scan", AttachmentKind::Image},
      {"application/octet-stream", "shot.heic", AttachmentKind::Other},
      {"application/octet-stream", "data.json", AttachmentKind::Text},
      {"text/html", "page", AttachmentKind::Text},
      {"application/xml", "", AttachmentKind::Text},
      {"Application/PDF", "file", AttachmentKind::Other},  // the type is compared as received
      {"application/zip", "bundle.zip", AttachmentKind::Other},
      {"", "no_extension", AttachmentKind::Other},
      {"", "archive.tar.md", AttachmentKind::Text},
  };
  for (const auto& c : kCases) EXPECT_EQ(classify_attachment(c.mime, c.name), c.kind) << c.mime << " " << c.name;
}

// A received image type wins even over a different extension, as with image/bmp and x.png.
// Otherwise the extension chooses, and a name without a known one falls back to image/png.
TEST(AttachmentKinds, ImageMediaTypes) {
  const std::tuple<const char*, const char*, const char*> kCases[] = {
      {"", "photo.JPG", "image/jpeg"},     {"image/bmp", "x.png", "image/bmp"}, {"", "a.jpeg", "image/jpeg"},
      {"", "anim.gif", "image/gif"},       {"", "pic.webp", "image/webp"},      {"", "noext", "image/png"},
      {"application/x", "a.tiff", "image/png"},
  };
  for (const auto& [mime, name, expected] : kCases) EXPECT_EQ(image_media_type(mime, name), expected) << name;
}

class Extract : public ::testing::Test {
 protected:
  // The name serves both as the file on disk and as the name that is classified, so the extension
  // picks the reader unless `mime` is given. The default limit of 1000 is longer than the short
  // texts here, which therefore come back uncut.
  ExtractOutcome extract(std::string_view name, std::string_view content, std::string_view mime = "",
                         std::size_t limit = 1000) {
    write_file(dir_ / name, content);
    return extract_attachment_text(dir_ / name, name, mime, limit);
  }
  TempDir dir_;
};

TEST_F(Extract, TextFilesAreTrimmedAndCut) {
  // The limit counts characters, not bytes: four two-byte letters with limit 2 give two letters,
  // which are four bytes. A result with no text left is Unreadable rather than an empty Ready, and
  // limit 0 ends the same way. The NUL case needs its explicit length 3, since the literal alone
  // would end after "a" and be readable.
  const std::tuple<std::string, std::size_t, ExtractOutcome> kCases[] = {
      {"\xEF\xBB\xBF  hello\n", 1000, ExtractReady{"hello", std::nullopt}},
      {"caf\xE9 ok", 1000, ExtractReady{"caf\uFFFD ok", std::nullopt}},
      {"abcdef", 3, ExtractReady{"abc", std::nullopt}},
      {"\u00e9\u00e9\u00e9\u00e9", 2, ExtractReady{"\u00e9\u00e9", std::nullopt}},
      {std::string("a\0b", 3), 1000, ExtractUnreadable{}},
      {"", 1000, ExtractUnreadable{}},
      {" \n\t ", 1000, ExtractUnreadable{}},
      {"text", 0, ExtractUnreadable{}},
  };
  for (const auto& [content, limit, expected] : kCases) {
    EXPECT_EQ(extract("a.txt", content, "", limit), expected) << content;
  }
  // The kind settles these two before the content matters: Image and Other have no text to
  // extract. A missing file of a supported kind is Unreadable instead.
  EXPECT_EQ(extract("img.png", "x", "image/png"), ExtractOutcome(ExtractUnsupported{}));
  EXPECT_EQ(extract("a.zip", "x"), ExtractOutcome(ExtractUnsupported{}));
  EXPECT_EQ(extract_attachment_text(dir_ / "missing.txt", "missing.txt", "", 100), ExtractOutcome(ExtractUnreadable{}));
  EXPECT_EQ(file_state_text(ExtractReady{}), "ready");
  EXPECT_EQ(file_state_text(ExtractUnsupported{}), "unsupported");
  EXPECT_EQ(file_state_text(ExtractTooLarge{}), "too_large");
  EXPECT_EQ(file_state_text(ExtractUnreadable{}), "unreadable");
}

// The byte limit is inclusive: 12 × 1,048,576 = 12,582,912 bytes are still read, and one more is
// TooLarge. The character limit of 5 does not rescue the larger file, because the size of the file
// is judged and not that of the result.
TEST_F(Extract, SizeLimitIsTwelveMebibytes) {
  std::string content(kAttachmentMaxBytes, 'a');
  const auto at_limit = extract("big.txt", content, "", 5);
  EXPECT_EQ(at_limit, ExtractOutcome(ExtractReady{"aaaaa", std::nullopt}));
  content.push_back('a');
  EXPECT_EQ(extract("bigger.txt", content, "", 5), ExtractOutcome(ExtractTooLarge{}));
}

TEST_F(Extract, DocumentsGiveTextAndANormalisedAuthor) {
  const std::string pdf = testing::make_pdf({.pages = {"BT /F1 12 Tf (Quarterly) Tj ET"}, .author_literal = "  Ann  "});
  EXPECT_EQ(extract("q.pdf", pdf), ExtractOutcome(ExtractReady{"Quarterly", "Ann"}));
  EXPECT_EQ(extract("broken.pdf", "%PDF-1.7 nothing else"), ExtractOutcome(ExtractUnreadable{}));
  // A valid PDF whose page draws no text counts as Unreadable, just like a damaged one.
  EXPECT_EQ(extract("empty.pdf", testing::make_pdf({.pages = {""}})), ExtractOutcome(ExtractUnreadable{}));

  // an encrypted document is refused even without a password to open it; the model's own reader
  // does not check
  const std::string locked = testing::make_pdf({.pages = {"BT /F1 12 Tf (secret) Tj ET"}, .encrypt = true});
  EXPECT_EQ(extract("locked.pdf", locked), ExtractOutcome(ExtractUnreadable{}));
  EXPECT_EQ(pdf_file_text(dir_ / "locked.pdf", 100), "secret");
  // The marker comes on top of the limit: three characters of "Quarterly", then a line break and
  // the marker.
  EXPECT_EQ(pdf_file_text(dir_ / "q.pdf", 3), "Qua\n\u2026(truncated)");
  EXPECT_EQ(pdf_file_text(dir_ / "broken.pdf", 100), std::nullopt);

  const std::string body = testing::docx_xml("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>");
  // Trimming has to come before the cut to 200: cutting first would keep the leading space and 199
  // letters, one short of what is expected. A blank creator becomes no author and leaves the text
  // Ready.
  const std::pair<std::string, std::optional<std::string>> kAuthors[] = {
      {"<dc:creator>   </dc:creator>", std::nullopt},
      {"<dc:creator> " + std::string(250, 'x') + " </dc:creator>", std::string(200, 'x')},
  };
  for (const auto& [creators, author] : kAuthors) {
    const std::string docx = testing::make_zip({{"word/document.xml", body}, {"docProps/core.xml", testing::core_xml(creators)}});
    EXPECT_EQ(extract("letter.docx", docx), ExtractOutcome(ExtractReady{"Hello", author})) << creators;
  }
  EXPECT_EQ(extract("letter.docx", "not a zip"), ExtractOutcome(ExtractUnreadable{}));
}

TEST_F(Extract, CachedFilesMustLieInsideTheCache) {
  namespace fs = std::filesystem;
  const fs::path cache = dir_ / "cache";
  fs::create_directories(cache / "m1");
  write_file(cache / "m1" / "notes.txt", std::string(30'000, 'n'));
  write_file(dir_ / "outside.txt", "secret");
  fs::create_symlink(dir_ / "outside.txt", cache / "m1" / "link.txt");
  // The sibling's path begins with the same characters as the cache's, so a plain string prefix
  // comparison would wrongly take it as inside. Folders must be compared component by component.
  fs::create_directories(dir_ / "cache-other");
  write_file(dir_ / "cache-other" / "x.txt", "sibling");

  // With no MIME type the extension of notes.txt decides. Of the 30,000 characters, the index's
  // limit keeps 24,000.
  const auto ready = extract_cached_attachment_text(30'000, cache, cache / "m1" / "notes.txt", "notes.txt", std::nullopt);
  EXPECT_EQ(ready, ExtractOutcome(ExtractReady{std::string(kIndexCharLimit, 'n'), std::nullopt}));
  // The first case fails on the stored size alone, as the file itself has just 30,000 bytes. The
  // others pass no stored size, so the path decides: a link leading out, a ".." step, the sibling
  // folder, a directory and a missing file.
  const std::tuple<std::optional<std::int64_t>, fs::path, ExtractOutcome> kCases[] = {
      {13'000'000, cache / "m1" / "notes.txt", ExtractTooLarge{}},
      {std::nullopt, cache / "m1" / "link.txt", ExtractUnreadable{}},
      {std::nullopt, cache / ".." / "outside.txt", ExtractUnreadable{}},
      {std::nullopt, dir_ / "cache-other" / "x.txt", ExtractUnreadable{}},
      {std::nullopt, cache / "m1", ExtractUnreadable{}},
      {std::nullopt, cache / "m1" / "gone.txt", ExtractUnreadable{}},
  };
  for (const auto& [size, path, expected] : kCases) {
    // The name and type given are always those of a text file, so no case can fail because of its
    // kind.
    EXPECT_EQ(extract_cached_attachment_text(size, cache, path, "x.txt", "text/plain"), expected) << path;
  }
}

TEST_F(Extract, TextFilesForTheModelKeepEverythingAndMarkTheCut) {
  write_file(dir_ / "a.txt", "\xEF\xBB\xBF hi \xFF");
  EXPECT_EQ(read_text_file(dir_ / "a.txt", 100), "\uFEFF hi \uFFFD");
  // The byte order mark is kept here and counts as a character, so limit 2 leaves the mark and one
  // space.
  EXPECT_EQ(read_text_file(dir_ / "a.txt", 2), "\uFEFF \n\u2026(truncated)");
  EXPECT_EQ(read_text_file(dir_ / "none.txt", 2), std::nullopt);
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "\u00e9";
  write_file(dir_ / "long.txt", accents);
  EXPECT_EQ(read_text_file(dir_ / "long.txt", 3), "\u00e9\u00e9\u00e9\n\u2026(truncated)");
  // These 1000 letters take 2000 bytes but just reach the limit in characters, so they come back
  // whole and without a marker.
  EXPECT_EQ(read_text_file(dir_ / "long.txt", 1000), accents);
  // Each invalid byte becomes one replacement character, and the limit is applied to the replaced
  // text.
  write_file(dir_ / "junk.txt", std::string(100, '\xFF'));
  EXPECT_EQ(read_text_file(dir_ / "junk.txt", 2), "\uFFFD\uFFFD\n\u2026(truncated)");
}

}  // namespace
}  // namespace tavrin::assistant
