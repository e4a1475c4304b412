/*
 * Exercises collect_ai_attachments on one mail, to which each test adds the attachments it needs.
 * The tests compare the note line by line, the blocks and what is left of the budget: for
 * different kinds of files, for the count, size and character limits, for stored paths that lead
 * out of the data folder and for a mail without attachments. Expected lines and block indexes
 * follow the order in which the files were attached.
 */
#include "assistant/model_attachments.h"

#include <gtest/gtest.h>

#include "assistant/extract_fixture.h"
#include "assistant/completion_fixture.h"
#include "core/unicode.h"
#include "support/temp_dir.h"

namespace tavrin::assistant {
namespace {

using testing::AttachmentSpec;

const std::string kDash = " \u2014 ";

class ModelAttachmentsTest : public testing::StreamsFixture {
 protected:
  void SetUp() override {
    StreamsFixture::SetUp();
    folder("Inbox", "a1", "inbox");
    message_ = mail("m1", "Inbox", "Files", 1000);
  }

  // Splits the note only where a line feed is followed by "- ", so extracted text with its own
  // line breaks stays with its file. Moving on by one character drops the line feed and keeps the
  // "- ": "- A:\nx\n- B" gives "- A:\nx" and "- B". An empty note gives one empty string.
  std::vector<std::string> lines(const std::string& note) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = note.find("\n- "); i != std::string::npos; i = note.find("\n- ", start)) {
      out.push_back(note.substr(start, i - start));
      start = i + 1;
    }
    out.push_back(note.substr(start));
    return out;
  }

  std::int64_t message_ = 0;
};

// Runs the same nine files with and without blocks: only the PDF and the picture change, and the
// inline logo gets no line in either run.
TEST_F(ModelAttachmentsTest, EachKindBecomesABlockTextOrANote) {
  const std::string pdf = testing::make_pdf({.pages = {"BT /F1 12 Tf (Quarterly) Tj ET"}});
  attach(message_, {"report.pdf", "application/pdf", pdf});
  // The type does not say image, so the name has to; the block is expected to carry image/jpeg.
  attach(message_, {"photo.jpg", "application/octet-stream", "JPEGDATA"});
  attach(message_, {"notes.txt", "text/plain", "  Bring the keys.\n"});
  attach(message_, {"empty.txt", "text/plain", "   "});
  attach(message_, {"data.bin", std::nullopt, "\x01\x02"});
  attach(message_, {"later.pdf", "application/pdf", "", {}, false});
  attach(message_, {std::nullopt, "application/zip", "PK"});
  attach(message_, {"sheet.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "not a zip"});
  attach(message_, {"logo.png", "image/png", "PNG", {}, true, true});  // inline: never shown

  // These lines do not depend on `blocks_allowed`. The one of notes.txt keeps the text's own final
  // line feed, since the split removes only the one that joins the lines.
  const std::vector<std::string> common_tail = {
      "- \"notes.txt\" (text/plain), contents:\n  Bring the keys.\n",
      "- \"empty.txt\" (text/plain)" + kDash + "empty or unreadable.",
      "- \"data.bin\" (unknown type)" + kDash + "content couldn't be extracted.",
      "- \"later.pdf\"" + kDash + "not downloaded yet.",
      "- \"attachment\" (application/zip)" + kDash + "content couldn't be extracted.",
      "- \"sheet.docx\" (application/vnd.openxmlformats-officedocument.wordprocessingml.document)" + kDash +
          "content couldn't be extracted.",
  };
  struct Case {
    bool blocks_allowed;
    std::vector<std::string> head;
    std::size_t blocks;
  };
  const Case kCases[] = {
      {true,
       {"- \"report.pdf\" (PDF)" + kDash + "provided to you as a document below.",
        "- \"photo.jpg\" (image)" + kDash + "provided to you as an image below."},
       2},
      {false,
       {"- \"report.pdf\" (PDF), extracted text:\nQuarterly",
        "- \"photo.jpg\" (image)" + kDash + "not readable with the current AI provider."},
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.blocks_allowed);
    auto budget = context_attachment_budget();
    auto got = collect_ai_attachments(db(), state().data_dir, message_, budget, c.blocks_allowed);
    auto want = c.head;
    want.insert(want.end(), common_tail.begin(), common_tail.end());
    EXPECT_EQ(lines(got.note), want);
    // Fatal on a mismatch, because the checks below index into the blocks.
    ASSERT_EQ(got.blocks.size(), c.blocks);
    if (c.blocks_allowed) {
      EXPECT_EQ(got.blocks[0].media_type, "application/pdf");
      EXPECT_EQ(got.blocks[0].kind, ai::AiAttachmentKind::Document);
      EXPECT_EQ(got.blocks[0].name, "report.pdf");
      EXPECT_EQ(got.blocks[1].media_type, "image/jpeg");
      EXPECT_EQ(got.blocks[1].data, "SlBFR0RBVEE=");  // "JPEGDATA"
      EXPECT_EQ(got.blocks[1].kind, ai::AiAttachmentKind::Image);
      // Two of the five blocks are spent, and the bytes of both files: the PDF's size plus the 8
      // of "JPEGDATA".
      EXPECT_EQ(budget.blocks_left, 3u);
      EXPECT_EQ(budget.block_bytes_left, 15728640 - static_cast<std::int64_t>(pdf.size()) - 8);
    }
  }
}

TEST_F(ModelAttachmentsTest, BlocksStopAtTheCountAndTheStoredSize) {
  for (int i = 1; i <= 6; ++i) attach(message_, {"p" + std::to_string(i) + ".png", "image/png", "PNG"});
  // Three bytes of content but a stored size of 11 MiB: the stored size is what counts against the
  // cap of 10 MiB per file.
  attach(message_, {"huge.png", "image/png", "PNG", 11 * 1024 * 1024});
  auto budget = context_attachment_budget();
  // Seven blocks for seven files, so the count cannot be what refuses the last; 11 MiB would also
  // fit the 15 MiB allowance, which leaves the per-file cap.
  budget.blocks_left = 7;
  auto got = collect_ai_attachments(db(), state().data_dir, message_, budget, true);
  EXPECT_EQ(got.blocks.size(), 6u);
  EXPECT_EQ(lines(got.note).back(), "- \"huge.png\" (image)" + kDash + "not readable with the current AI provider.");

  // The default five blocks; the sixth picture is a note.
  auto five = context_attachment_budget();
  auto capped = collect_ai_attachments(db(), state().data_dir, message_, five, true);
  EXPECT_EQ(capped.blocks.size(), 5u);
  EXPECT_EQ(lines(capped.note)[5], "- \"p6.png\" (image)" + kDash + "not readable with the current AI provider.");

  // Bytes: a file larger than what is left of the byte allowance gets no block.
  auto small = context_attachment_budget();
  // Each small picture is 3 bytes, one more than this, so none of the six fits.
  small.block_bytes_left = 2;
  EXPECT_TRUE(collect_ai_attachments(db(), state().data_dir, message_, small, true).blocks.empty());
}

TEST_F(ModelAttachmentsTest, TextIsCutPerFileAndTheCharacterAllowanceRunsOut) {
  const std::string long_text(10000, 'x');
  attach(message_, {"a.txt", "text/plain", long_text});
  attach(message_, {"b.txt", "text/plain", long_text});
  attach(message_, {"c.txt", "text/plain", "short"});
  attach(message_, {"d.pdf", "application/pdf", testing::make_pdf({.pages = {"BT /F1 12 Tf (Late) Tj ET"}})});
  auto budget = context_attachment_budget();
  auto got = collect_ai_attachments(db(), state().data_dir, message_, budget, false);
  const std::string cut = std::string(6000, 'x') + "\n\u2026(truncated)";
  const std::size_t cut_chars = core::code_point_count(cut);
  // The first file takes its 6000 characters and the mark; the second what is left.
  const std::string second = std::string(12000 - cut_chars, 'x') + "\n\u2026(truncated)";
  // With nothing left, c.txt and d.pdf are not read, and their notes are the ones for files
  // without text.
  EXPECT_EQ(lines(got.note), (std::vector<std::string>{
                                 "- \"a.txt\" (text/plain), contents:\n" + cut,
                                 "- \"b.txt\" (text/plain), contents:\n" + second,
                                 "- \"c.txt\" (text/plain)" + kDash + "empty or unreadable.",
                                 "- \"d.pdf\" (PDF)" + kDash + "content couldn't be extracted.",
                             }));
  EXPECT_EQ(budget.text_chars_left, 0u);
}

TEST_F(ModelAttachmentsTest, StoredPathsLeadingOutOfTheDataFolderAreNeverRead) {
  // Rows planted with a path outside the data folder, directly or through a link inside it.
  const tavrin::testing::TempDir elsewhere("tavrin-elsewhere");
  const auto secret = elsewhere.path() / "secret.txt";
  tavrin::testing::write_file(secret, "the secret");
  std::filesystem::create_directories(state().data_dir / "attachments");
  // The link's own path lies inside the data folder, so only resolving it reveals the target
  // outside.
  std::filesystem::create_symlink(secret, state().data_dir / "attachments" / "link.txt");
  int part = 100;
  for (const std::string& path : {secret.string(), (state().data_dir / "attachments" / "link.txt").string()}) {
    must([&](store::Connection& c) {
      return c.execute(
          "INSERT INTO attachments (message_id, part_id, filename, mime_type, size, is_inline, cache_path) "
          "VALUES (?1, ?2, 'secret.txt', 'text/plain', 10, 0, ?3)",
          message_, std::to_string(++part), path);
    });
  }
  auto budget = context_attachment_budget();
  auto got = collect_ai_attachments(db(), state().data_dir, message_, budget, true);
  // A text file that merely failed to read would say "empty or unreadable"; this wording shows
  // that the refusal came before the classification.
  const std::string refused = "- \"secret.txt\" (text/plain)" + kDash + "content couldn't be extracted.";
  EXPECT_EQ(lines(got.note), (std::vector<std::string>{refused, refused}));
  EXPECT_TRUE(got.blocks.empty());
}

TEST_F(ModelAttachmentsTest, AMessageWithoutAttachmentsGivesNothing) {
  auto budget = context_attachment_budget();
  auto got = collect_ai_attachments(db(), state().data_dir, message_, budget, true);
  EXPECT_EQ(got.note, "");
  EXPECT_TRUE(got.blocks.empty());
  // No mail was created under this id; the result is the same empty note.
  auto unknown = collect_ai_attachments(db(), state().data_dir, 9999, budget, true);
  EXPECT_EQ(unknown.note, "");
}

}  // namespace
}  // namespace tavrin::assistant
