/*
 * Runs the attachment commands against a fresh store and checks both the JSON answers and the
 * bytes that were kept. DraftAttachments covers files sent by the front end, and AttachFromMessage
 * adds a second mailbox and real files on disk for copies out of the cache. Most tests go through
 * the dispatcher, so argument reading is tested too; the size limit test calls the function
 * directly. After a refusal the tests look into the store again, because an error answer alone
 * does not prove that nothing was written.
 */
#include "compose/draft_attachments.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compose/draft_test_fixture.h"
#include "core/json.h"
#include "store/drafts.h"
#include "support/temp_dir.h"

namespace tavrin::compose {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DraftAttachments : public testing::ComposeTest {
 protected:
  void SetUp() override {
    add_account("ann");
    draft_ = create_draft("ann");
  }

  // Reads the rows with their bytes straight from the store, since list_draft_attachments leaves
  // the bytes out.
  std::vector<store::DraftAttachmentData> stored(std::int64_t draft_id) {
    return w([&](store::Connection& c) { return store::load_draft_attachment_data(c, draft_id); });
  }

  std::int64_t draft_ = 0;
};

TEST_F(DraftAttachments, AddListAndRemove) {
  // The name holds a path step and the data holds 0 and 255: the name must be kept as given, and
  // the bytes must survive as binary.
  auto first = ok("add_draft_attachment",
                  {{"draftId", draft_}, {"filename", "../notes.txt"}, {"mimeType", "text/plain"}, {"data", {104, 105, 0, 255}}});
  // The id is taken from the answer itself because the store chooses it; the comparison also
  // proves that no further key, such as the data, is present.
  EXPECT_EQ(first, (json{{"id", first.at("id")}, {"draftId", draft_}, {"filename", "../notes.txt"},
                         {"mimeType", "text/plain"}, {"size", 4}}));
  // An empty name, type and file are all accepted.
  auto empty = ok("add_draft_attachment",
                  {{"draftId", draft_}, {"filename", ""}, {"mimeType", ""}, {"data", json::array()}});
  EXPECT_EQ(empty.at("size"), 0);
  EXPECT_EQ(ok("list_draft_attachments", {{"draftId", draft_}}), json::array({first, empty}));
  auto bytes = stored(draft_);
  ASSERT_EQ(bytes.size(), 2u);
  // The length 4 is needed because a plain literal would end at the NUL, after "hi".
  EXPECT_EQ(bytes[0].data, std::string("hi\0\xff", 4));

  // The second round removes an id that is already gone and must answer null just the same.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("remove_draft_attachment", {{"attachmentId", first.at("id")}}), nullptr);
  EXPECT_EQ(ok("list_draft_attachments", {{"draftId", draft_}}), json::array({empty}));
  EXPECT_EQ(ok("list_draft_attachments", {{"draftId", 999}}), json::array());
}

TEST_F(DraftAttachments, AddRefusesBadInput) {
  // 256 does not fit a byte, so the reading of the arguments fails and the command body never
  // runs. That is why the reply is a ShellError and not an Error with a code.
  auto not_bytes = harness_.answer("add_draft_attachment",
                                   {{"draftId", draft_}, {"filename", "x"}, {"mimeType", "x"}, {"data", {1, 256}}});
  EXPECT_EQ(not_bytes.kind, ipc::Reply::Kind::ShellError);
  EXPECT_NE(not_bytes.text.find("`data`"), std::string::npos) << not_bytes.text;

  // Here the arguments are well formed and the store refuses the draft id.
  auto no_draft = harness_.answer("add_draft_attachment",
                                  {{"draftId", 999}, {"filename", "x"}, {"mimeType", "x"}, {"data", {1}}});
  ASSERT_EQ(no_draft.kind, ipc::Reply::Kind::Error);
  EXPECT_EQ(no_draft.error.code, "db");
  // Counts the whole table, as a row wrongly stored for draft 999 would not show up under draft_.
  EXPECT_EQ(scalar("SELECT count(*) FROM draft_attachments"), 0);
}

// The shell reads a file's byte list straight into bytes (core::parse_json_strict with the
// args.data path); the command must answer exactly as for a list of JSON numbers.
TEST_F(DraftAttachments, BytesReadAsTheShellReadsThemAnswerAsNumberLists) {
  // Path of the list inside the request text that the parser turns into bytes; it must match the
  // nesting of the text built below.
  static constexpr std::string_view kBytePath[] = {"args", "data"};
  struct Case {
    const char* name;
    const char* data;
    const char* answer;  // nullptr: stored, compared by bytes
    std::string stored;
  };
  // Item positions in the messages count from 0: in [1,256] the bad value is item 1, in [-1] it is
  // item 0.
  const Case kCases[] = {
      {"bytes", "[104,105,0,255]", nullptr, std::string("hi\0\xff", 4)},
      {"empty", "[]", nullptr, ""},
      {"above 255", "[1,256]",
       R"("command `add_draft_attachment` cannot read argument `data`: item 1: integer 256 out of range")", ""},
      {"negative", "[-1]",
       R"("command `add_draft_attachment` cannot read argument `data`: item 0: integer -1 out of range")", ""},
      {"fraction", "[1,2.5]",
       R"("command `add_draft_attachment` cannot read argument `data`: item 1: expected an integer, found number with a fraction or exponent")",
       ""},
      {"text item", R"([1,"x"])",
       R"("command `add_draft_attachment` cannot read argument `data`: item 1: expected an integer, found string")",
       ""},
      {"not a list", R"("AQI=")",
       R"("command `add_draft_attachment` cannot read argument `data`: expected a list, found string")", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Doubled braces are literal ones for fmt; the two single pairs take the draft id and the
    // case's list.
    std::string text = fmt::format(R"({{"cmd":"add_draft_attachment","args":{{"draftId":{},"filename":"f",)"
                                   R"("mimeType":"application/octet-stream","data":{}}}}})",
                                   draft_, c.data);
    // The same text is parsed twice, once into a list of JSON numbers and once into bytes, so any
    // difference between the replies comes from the form of data alone.
    auto as_numbers = core::parse_json_strict(text);
    auto as_bytes = core::parse_json_strict(text, kBytePath);
    ASSERT_TRUE(as_numbers && as_bytes);
    ipc::Reply from_numbers = harness_.answer("add_draft_attachment", as_numbers->at("args"));
    ipc::Reply from_bytes = harness_.answer("add_draft_attachment", as_bytes->at("args"));
    EXPECT_EQ(from_bytes.kind, from_numbers.kind);
    if (c.answer != nullptr) {
      EXPECT_EQ(from_bytes.kind, ipc::Reply::Kind::ShellError);
      EXPECT_EQ(from_bytes.json_text(), c.answer);
      EXPECT_EQ(from_numbers.json_text(), c.answer);
      // A refused case stored nothing, so there is nothing to compare or to clear away.
      continue;
    }
    // The kinds were found equal above, so checking one reply covers both.
    ASSERT_EQ(from_bytes.kind, ipc::Reply::Kind::Value) << from_bytes.json_text();
    auto files = stored(draft_);
    // One file from each call: the first came from the numbers, the second from the bytes.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].data, c.stored);
    EXPECT_EQ(files[1].data, c.stored);
    // Clears the draft for the next case. Without this, "empty" would find four files after
    // "bytes" had left its two.
    for (const auto& a : ok("list_draft_attachments", {{"draftId", draft_}})) {
      ok("remove_draft_attachment", {{"attachmentId", a.at("id")}});
    }
  }
  // Covers the refused cases as well, since none of them may leave a row behind.
  EXPECT_TRUE(stored(draft_).empty());
}

TEST_F(DraftAttachments, AttachmentOfExactlyTheLimitIsAccepted) {
  // Calling the function directly avoids building a JSON list of more than 26 million numbers.
  auto ctx = context();
  // One byte over the limit, 26,214,401 in all, is the smallest size that is refused.
  auto too_large = add_draft_attachment(ctx, draft_, "big.bin", "application/octet-stream",
                                        std::vector<std::uint8_t>(kMaxDraftAttachmentBytes + 1, 7));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code(), "attach");
  EXPECT_EQ(too_large.error().message(), "file too large");
  EXPECT_TRUE(stored(draft_).empty());

  auto at_limit = add_draft_attachment(ctx, draft_, "big.bin", "application/octet-stream",
                                       std::vector<std::uint8_t>(kMaxDraftAttachmentBytes, 7));
  ASSERT_TRUE(at_limit) << at_limit.error().debug();
  EXPECT_EQ(at_limit->at("size"), kMaxDraftAttachmentBytes);
}

// Adds a second account with a message of its own, so that attachments of the right and of the
// wrong mailbox can be offered to the same draft.
class AttachFromMessage : public DraftAttachments {
 protected:
  // The base set-up comes first because it creates "ann", the account that the folder and message
  // below belong to.
  void SetUp() override {
    DraftAttachments::SetUp();
    add_account("other");
    message_ = add_message("ann", add_folder("ann", "INBOX"), 1);
    other_message_ = add_message("other", add_folder("other", "INBOX"), 2);
    fs::create_directories(dir() / "attachments");
  }

  // Creates missing parent folders and returns the path, so a file can be written and named in one
  // expression.
  fs::path write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Inserts the row directly, which lets a test point cache_path at any file. Without a path the
  // column is NULL, the state of an attachment not yet downloaded. The recorded size is always 0.
  std::int64_t add_attachment(std::int64_t message_id, std::optional<std::string> filename,
                              std::optional<std::string> mime_type, std::optional<std::string> cache_path) {
    return w([&](store::Connection& c) -> store::Result<std::int64_t> {
      TV_TRY(c.execute("INSERT INTO attachments (message_id, part_id, filename, mime_type, size, is_inline, cache_path) "
                       "VALUES (?1, '2', ?2, ?3, 0, 0, ?4)",
                       message_id, filename, mime_type, cache_path));
      return c.last_insert_rowid();
    });
  }

  // Answers the whole reply as text, so code and message are compared together.
  std::string attach(std::int64_t attachment_id, std::int64_t draft_id) {
    return reply_text("tavrin_attach", {{"draftId", draft_id}, {"attachmentId", attachment_id}});
  }

  std::int64_t message_ = 0;
  std::int64_t other_message_ = 0;
  // A folder outside the data folder, for files that must not be reachable through cache_path.
  tavrin::testing::TempDir elsewhere_{"tavrin-elsewhere"};
};

TEST_F(AttachFromMessage, CopiesTheCachedFile) {
  // Ten bytes: four for "%PDF", one NUL and five for "bytes".
  auto path = write(dir() / "attachments" / "1" / "report.pdf", std::string("%PDF\0bytes", 10));
  auto named = add_attachment(message_, "report.pdf", "application/pdf", path.string());
  auto answer = ok("tavrin_attach", {{"draftId", draft_}, {"attachmentId", named}});
  EXPECT_EQ(answer.at("filename"), "report.pdf");
  EXPECT_EQ(answer.at("mimeType"), "application/pdf");
  // The attachment row says 0, so this size can only come from the bytes that were read.
  EXPECT_EQ(answer.at("size"), 10);

  // No stored name or type: the fallbacks.
  auto unnamed = add_attachment(message_, std::nullopt, std::nullopt, path.string());
  auto second = ok("tavrin_attach", {{"draftId", draft_}, {"attachmentId", unnamed}});
  EXPECT_EQ(second.at("filename"), "attachment");
  EXPECT_EQ(second.at("mimeType"), "application/octet-stream");
  auto bytes = stored(draft_);
  ASSERT_EQ(bytes.size(), 2u);
  EXPECT_EQ(bytes[1].data, std::string("%PDF\0bytes", 10));
}

TEST_F(AttachFromMessage, RefusesWhatIsNotASyncedFileOfTheSameMailbox) {
  const auto inside = write(dir() / "attachments" / "1" / "a.txt", "a");
  const auto outside = write(elsewhere_.path() / "secret.txt", "secret");
  // A folder beside the data folder whose name starts with the data folder's name.
  const auto sibling = write(fs::path(dir().string() + "-x") / "b.txt", "b");
  // The link itself lies inside the data folder and only its target does not, so the path must be
  // resolved before it is judged.
  fs::create_symlink(outside, dir() / "attachments" / "link.txt");
  const auto large = dir() / "attachments" / "large.bin";
  write(large, "");
  // Grows the empty file to one byte over the limit without writing 26 million bytes from memory.
  fs::resize_file(large, kMaxDraftAttachmentBytes + 1);

  // Begins with the data folder's path, then steps up twice, out of "attachments" and out of the
  // data folder, and down again to the outside file. A comparison of the unresolved text would
  // accept it.
  const auto climbing = dir() / "attachments" / ".." / ".." / outside.lexically_relative(dir().parent_path());

  const std::string same_mailbox = R"({"code":"tavrin","message":"Choose a synced attachment from the same mailbox"})";
  const std::string not_downloaded = R"({"code":"tavrin","message":"Open the source message to download the attachment"})";
  const std::string cannot = R"({"code":"tavrin","message":"The selected attachment cannot be added"})";
  struct Case {
    std::string name;
    std::int64_t attachment;
    std::int64_t draft;
    std::string expected;
  };
  // The mailbox cases that have a row point at a readable file inside the data folder, so only the
  // account or draft match can refuse them. The "cannot" cases belong to the right mailbox and
  // have a path, so they get as far as the file check.
  const Case cases[] = {
      {"another account's attachment", add_attachment(other_message_, "a.txt", "text/plain", inside.string()), draft_,
       same_mailbox},
      {"unknown attachment", 999, draft_, same_mailbox},
      {"unknown draft", add_attachment(message_, "a.txt", "text/plain", inside.string()), 999, same_mailbox},
      {"not downloaded", add_attachment(message_, "a.txt", "text/plain", std::nullopt), draft_, not_downloaded},
      {"outside the data folder", add_attachment(message_, "s", "text/plain", outside.string()), draft_, cannot},
      {"climbing out with ..", add_attachment(message_, "s", "text/plain", climbing.string()), draft_, cannot},
      {"link to outside", add_attachment(message_, "s", "text/plain", (dir() / "attachments" / "link.txt").string()),
       draft_, cannot},
      {"folder with a longer name", add_attachment(message_, "b", "text/plain", sibling.string()), draft_, cannot},
      {"larger than the limit", add_attachment(message_, "l", "text/plain", large.string()), draft_, cannot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attach(c.attachment, c.draft), c.expected);
  }
  // No case may leave a partial or empty attachment on the draft.
  EXPECT_TRUE(stored(draft_).empty());
  // This folder lies beside the data folder, not in it, so the test removes it itself.
  fs::remove_all(fs::path(dir().string() + "-x"));
}

TEST_F(AttachFromMessage, CachedFileThatIsGoneIsAnInputOutputError) {
  // The path is inside the data folder, but no file was ever written there.
  auto gone = add_attachment(message_, "a.txt", "text/plain", (dir() / "attachments" / "gone.txt").string());
  auto reply = harness_.answer("tavrin_attach", {{"draftId", draft_}, {"attachmentId", gone}});
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Error);
  // A missing file is reported as a read error, unlike a file refused for its place or size, which
  // gets the code "tavrin".
  EXPECT_EQ(reply.error.code, "io");
  EXPECT_TRUE(stored(draft_).empty());
}

}  // namespace
}  // namespace tavrin::compose
