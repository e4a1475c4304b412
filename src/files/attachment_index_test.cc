/*
 * Tests the attachment index and the file search, mostly through the tavrin_file_index,
 * tavrin_file_batch and tavrin_file_find commands, with store_file_text, defer_file_scan and
 * file_batch_step also called directly. One fixture sets up two accounts and a message with a
 * place for cached files; the search fixture builds on it. Tests of the index check both the JSON
 * answer and the rows left in the tables, since a stored row decides whether a file is read again.
 * Search tests mostly put text straight into the index, so they need no files on disk.
 */
#include "files/attachment_index.h"

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assistant/extract_fixture.h"
#include "files/files_fixture.h"

namespace tavrin::files {
namespace {

namespace fs = std::filesystem;
using assistant::testing::PdfSpec;
using assistant::testing::make_pdf;

// The second account exists so that tests can show that its messages and files stay out of reach
// of "acc".
class AttachmentIndexTest : public testing::FilesTest {
 protected:
  AttachmentIndexTest() {
    add_account("acc", "me@example.org");
    add_account("other", "you@example.org");
    // The inbox has no role, which kIndexedFolderTest treats as '' and lets through; the "trash"
    // role given to the next folder is one it leaves out.
    inbox_ = add_folder("acc", "INBOX", std::nullopt);
    trash_ = add_folder("acc", "Trash", "trash");
    message_ = add_mail("acc", inbox_, 1'700'000'000, "Quarterly figures", "bob@example.org");
    // The same directory name that index_attachment hands to the extractor as the place of cached
    // files.
    fs::create_directories(dir() / "attachments");
  }

  // Goes through the command rather than index_attachment, so the JSON form is tested as well.
  nlohmann::ordered_json index(std::int64_t attachment, const std::string& account = "acc") {
    return ok("tavrin_file_index", {{"accountId", account}, {"attachmentId", attachment}});
  }
  // 0 means that extraction was never recorded for the attachment, 1 that it was, whatever the
  // outcome.
  std::int64_t rows(std::int64_t attachment) {
    return scalar("SELECT count(*) FROM tavrin_files WHERE attachment_id = " + std::to_string(attachment));
  }

  std::int64_t inbox_ = 0;
  std::int64_t trash_ = 0;
  std::int64_t message_ = 0;
};

TEST_F(AttachmentIndexTest, ExtractionOutcomesAreStoredWithTheirState) {
  const auto pdf = make_pdf(PdfSpec{.pages = {"BT /F1 12 Tf (Budget approved for Ghent) Tj ET"},
                                    .author_literal = "Ines Varga"});
  fs::create_directories(dir().parent_path() / "outside");
  const auto outside = dir().parent_path() / "outside" / "secret.txt";
  std::ofstream(outside) << "outside text";
  // The link lies inside the attachments directory but leads to a file outside it. Its target is
  // plain readable text, so the "unreadable" expected below comes from where the file lies, not
  // from its content.
  fs::create_symlink(outside, dir() / "attachments" / "link.txt");

  struct Case {
    const char* label;
    std::optional<std::string> name;
    std::optional<std::string> mime;
    fs::path path;
    std::optional<std::int64_t> size;
    const char* state;
    const char* text;
    std::optional<std::string> author;
  };
  // The size column is the one stored in the database, not measured: "big.txt" holds 13 bytes on
  // disk but is recorded as 13 * 1024 * 1024 = 13631488, and the recorded size makes it
  // "too_large". Outcomes other than "ready" expect an empty text and no author.
  const std::vector<Case> cases = {
      {"pdf", "budget.pdf", "application/pdf", cached_file("1/budget.pdf", pdf), std::int64_t(pdf.size()), "ready",
       "Budget approved for Ghent", "Ines Varga"},
      {"text", "notes.txt", "text/plain", cached_file("2/notes.txt", "plain notes"), 11, "ready", "plain notes",
       std::nullopt},
      {"picture", "photo.png", "image/png", cached_file("3/photo.png", "\x89PNG\r\n"), 6, "unsupported", "",
       std::nullopt},
      {"broken pdf", "broken.pdf", "application/pdf", cached_file("4/broken.pdf", "%PDF-1.7 nonsense"), 17,
       "unreadable", "", std::nullopt},
      {"13 MiB", "big.txt", "text/plain", cached_file("5/big.txt", "small on disk"), 13 * 1024 * 1024, "too_large",
       "", std::nullopt},
      {"link outside", "link.txt", "text/plain", dir() / "attachments" / "link.txt", 12, "unreadable", "",
       std::nullopt},
      {"missing name", std::nullopt, "text/plain", cached_file("6/x.txt", "named later"), 11, "ready", "named later",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto id = add_attachment(message_, c.name, c.mime, c.path, c.size);
    const auto hit = index(id);
    EXPECT_EQ(hit["state"], c.state);
    EXPECT_EQ(hit["text"], c.text);
    EXPECT_EQ(hit["author"], c.author ? nlohmann::ordered_json(*c.author) : nlohmann::ordered_json(nullptr));
    // A null filename is answered as "attachment". The write guard compares with the same
    // fallback, so such a file still gets its row.
    EXPECT_EQ(hit["name"], c.name.value_or("attachment"));
    // Failed outcomes must leave a row too, or each scan would pick the same files again.
    EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_files WHERE attachment_id = " + std::to_string(id) +
                     " AND state = '" + c.state + "'"),
              1);
  }
}

TEST_F(AttachmentIndexTest, AnswersTheWholeRecordInOrderAndNeverReadsAFileTwice) {
  const auto path = cached_file("1/plan.txt", "first version of the plan");
  const auto id = add_attachment(message_, "plan.txt", "text/plain", path, 25);
  const auto first = index(id);
  // The thread id is copied from the answer, so its value is not tested here, just its place in
  // the record.
  const nlohmann::ordered_json expected = {
      {"attachmentId", id},         {"messageId", message_},          {"folderId", inbox_},
      {"threadId", first["threadId"]}, {"accountId", "acc"},          {"name", "plan.txt"},
      {"mimeType", "text/plain"},   {"sender", "bob@example.org"},    {"receivedAt", 1'700'000'000},
      {"subject", "Quarterly figures"}, {"text", "first version of the plan"}, {"author", nullptr},
      {"state", "ready"}};
  // Comparing the dumped text also checks the order of the keys, which a comparison by key would
  // not.
  EXPECT_EQ(first.dump(), expected.dump());

  // With the file gone, an equal second answer can only come from the stored row.
  fs::remove(path);
  EXPECT_EQ(index(id).dump(), expected.dump());
}

// No row may be written here: a row would take the file out of the scan's selection, and it would
// not be indexed once it is downloaded.
TEST_F(AttachmentIndexTest, FileNotDownloadedIsLeftUnindexed) {
  const auto id = add_attachment(message_, "later.pdf", "application/pdf", std::nullopt, 100);
  const auto hit = index(id);
  EXPECT_EQ(hit["state"], "unindexed");
  EXPECT_EQ(hit["text"], "");
  EXPECT_EQ(rows(id), 0);
}

// Another account's file, an inline part and an unknown id must give the very same error, so the
// answer does not reveal that a foreign attachment exists.
TEST_F(AttachmentIndexTest, AttachmentsOutsideTheMailboxAreMissing) {
  const auto path = cached_file("1/a.txt", "a");
  const auto other_folder = add_folder("other", "INBOX", std::nullopt);
  const auto foreign = add_attachment(add_mail("other", other_folder, 1), "a.txt", "text/plain", path, 1);
  const auto inline_part = add_attachment(message_, "logo.txt", "text/plain", path, 1, true);
  const std::string not_found = "tavrin_file_missing: Attachment was not found in this mailbox";
  EXPECT_EQ(failure("tavrin_file_index", {{"accountId", "acc"}, {"attachmentId", foreign}}), not_found);
  EXPECT_EQ(failure("tavrin_file_index", {{"accountId", "acc"}, {"attachmentId", inline_part}}), not_found);
  EXPECT_EQ(failure("tavrin_file_index", {{"accountId", "acc"}, {"attachmentId", 9999}}), not_found);
  // The refusal comes before extraction, so neither of the existing attachments gets an index row.
  EXPECT_EQ(rows(foreign) + rows(inline_part), 0);
}

TEST_F(AttachmentIndexTest, WriteIsSkippedWhenTheAttachmentChangedMeanwhile) {
  const auto path = cached_file("1/a.txt", "a");
  const auto id = add_attachment(message_, "a.txt", "text/plain", path, 1);
  const auto other_message = add_mail("acc", inbox_, 5);
  // Matches the stored attachment in all its fields. The cases below each spoil one thing, so a
  // skipped write can be traced to that one check.
  const FileGuard same{.message = identity_of(message_), .cache_path = path.string(), .name = "a.txt",
                       .mime_type = "text/plain", .size = 1};
  const FileText outcome{.state = "ready", .text = "a", .author = std::nullopt};
  struct Case {
    const char* label;
    FileGuard guard;
    const char* account;
  };
  // The assignments after this list address the cases by position, so keep both in step when
  // adding one. "other account" needs no assignment, because its difference lies in the account
  // passed to the write.
  std::vector<Case> cases = {{"moved", same, "acc"},          {"new path", same, "acc"},
                             {"renamed", same, "acc"},        {"new type", same, "acc"},
                             {"new size", same, "acc"},       {"other account", same, "other"},
                             {"another message now", same, "acc"}};
  cases[0].guard.message = identity_of(other_message);
  cases[1].guard.cache_path = path.string() + ".2";
  cases[2].guard.name = "b.txt";
  // A null type against the stored "text/plain" must count as a difference, which the IS
  // comparison in the write ensures.
  cases[3].guard.mime_type = std::nullopt;
  cases[4].guard.size = 2;
  // The row read was removed and its id, attachment and file names taken by a message stored since
  // (here: its folder's UIDVALIDITY changed).
  cases[6].guard.message.uidvalidity = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(w([&](store::Connection& conn) { return store_file_text(conn, id, c.account, outcome, c.guard); }), 0);
  }
  EXPECT_EQ(rows(id), 0);
  // The control: the unspoiled guard writes its row, so the zeros above were not caused by a
  // faulty setup.
  EXPECT_EQ(w([&](store::Connection& conn) { return store_file_text(conn, id, "acc", outcome, same); }), 1);
  // The text was written only to tavrin_files, so a match here shows that the full-text table
  // followed.
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_files_fts WHERE tavrin_files_fts MATCH 'a'"), 1);
}

TEST_F(AttachmentIndexTest, DeferringAScanOnlyTouchesTheAccountsOwnMessages) {
  const auto other_folder = add_folder("other", "INBOX", std::nullopt);
  const auto foreign = add_mail("other", other_folder, 1);
  // The message exists but belongs to the other account, so the insert selects nothing and answers
  // 0.
  EXPECT_EQ(w([&](store::Connection& c) { return defer_file_scan(c, foreign, "acc", 1800); }), 0);
  EXPECT_EQ(w([&](store::Connection& c) { return defer_file_scan(c, message_, "acc", 60); }), 1);
  EXPECT_EQ(w([&](store::Connection& c) { return defer_file_scan(c, message_, "acc", 1800); }), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_file_scans"), 1);
  // The second delay must have replaced the first: a kept 60 would fail, while 1800 passes with 10
  // seconds to spare for a slow run.
  EXPECT_GE(scalar("SELECT retry_at - unixepoch() FROM tavrin_file_scans"), 1790);
}

TEST_F(AttachmentIndexTest, ScanStepWithoutEngineIndexesDownloadedFilesAndCountsWhatIsLeft) {
  const auto pdf = make_pdf(PdfSpec{.pages = {"BT /F1 12 Tf (Signed lease) Tj ET"}});
  add_attachment(message_, "lease.pdf", "application/pdf", cached_file("1/lease.pdf", pdf), std::int64_t(pdf.size()));
  add_attachment(message_, "photo.png", "image/png", cached_file("1/photo.png", "png"), 3);
  // Has no cached path, so it is neither extracted nor part of the pending count.
  add_attachment(message_, "later.pdf", "application/pdf", std::nullopt, 10);
  const auto binned = add_mail("acc", trash_, 2);
  add_attachment(binned, "old.txt", "text/plain", cached_file("2/old.txt", "old"), 3);
  // Two messages whose bodies were never downloaded: one counts, the one in the Trash does not.
  sql("UPDATE messages SET body_state = 0, size = 4000");
  // Marks the inbox message as downloaded again, which leaves the Trash message as the one without
  // a body.
  sql("UPDATE messages SET body_state = 1 WHERE id = " + std::to_string(message_));

  const auto first = ok("tavrin_file_batch", {{"accountId", "acc"}});
  // The lease and the picture are processed, but the picture ends "unsupported", so just one
  // counts as indexed. Nothing is pending: the third file is not downloaded, and the Trash is left
  // out of both counts.
  EXPECT_EQ(first.dump(), R"({"indexed":1,"processed":2,"pending":0})");
  // Without an engine the download phase is skipped, so no message is given a retry time.
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_file_scans"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_files"), 2);

  const auto waiting = add_mail("acc", inbox_, 3);
  sql("UPDATE messages SET body_state = 0, size = 100 WHERE id = " + std::to_string(waiting));
  // The 17 attachments share one cached file but are indexed one by one, since rows belong to
  // attachments and not to paths. 17 is one more than a step takes.
  for (int i = 0; i < 17; ++i) add_attachment(message_, "n.txt", "text/plain", cached_file("3/n.txt", "n"), 1);
  const auto second = ok("tavrin_file_batch", {{"accountId", "acc"}});
  // 16 of the 17 files are done; the last one and the message waiting for its body make 2 pending.
  EXPECT_EQ(second.dump(), R"({"indexed":16,"processed":16,"pending":2})");
}

TEST_F(AttachmentIndexTest, OnlyOneScanStepRunsAtATime) {
  add_attachment(message_, "a.txt", "text/plain", cached_file("1/a.txt", "a"), 1);
  // Holding the writer keeps whichever step took the scan lock from storing its file.
  std::promise<void> release;
  // Two signals: `holding` tells the test that the writer is taken, `release` lets it go. Without
  // waiting for the first, a step could store its file and finish before the second one starts.
  std::promise<void> holding;
  auto writer = std::async(std::launch::async, [&] {
    return db().with_conn([&](store::Connection&) -> core::Result<void> {
      holding.set_value();
      release.get_future().wait();
      return core::ok();
    });
  });
  holding.get_future().wait();
  auto step = [&] { return file_batch_step(state(), "acc"); };
  auto one = std::async(std::launch::async, step);
  auto two = std::async(std::launch::async, step);
  // The step holding the lock cannot end while the writer is held, so the first to end is the other.
  std::optional<core::Result<FileBatchStatus>> refused;
  // Polls both in turn because either may win the lock. Calling get() also makes that future
  // invalid, which is how the remaining one is found later.
  while (!refused) {
    if (one.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) refused = one.get();
    else if (two.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) refused = two.get();
  }
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().code(), "tavrin_file_busy");
  EXPECT_EQ(refused->error().message(), "An attachment scan is already running");
  // Must come before the remaining step is awaited, as that step cannot store its file until the
  // writer is free.
  release.set_value();
  ASSERT_TRUE(writer.get());
  auto finished = one.valid() ? one.get() : two.get();
  ASSERT_TRUE(finished) << finished.error().debug();
  // The winner indexed the single attachment, so the refused step did not take any work from it.
  EXPECT_EQ(finished->processed, 1u);
}

class AttachmentSearchTest : public AttachmentIndexTest {
 protected:
  // Returns the names in the order of the answer, so tests can check ranking too. A missing limit
  // is left out of the arguments, which exercises the command's default.
  std::vector<std::string> names(const std::string& query, std::optional<int> limit = std::nullopt,
                                 const std::string& account = "acc") {
    nlohmann::json args = {{"accountId", account}, {"query", query}};
    if (limit) args["limit"] = *limit;
    std::vector<std::string> out;
    for (const auto& hit : ok("tavrin_file_find", args)) out.push_back(hit["name"]);
    return out;
  }
};

TEST_F(AttachmentSearchTest, FindsByIndexedTextFirstThenByNameSubjectOrSender) {
  // The dates set the order: this message is the oldest, the fixture's own lies in between and the
  // next one is the newest. The empty query must therefore list garage.jpg, report.pdf, scan.pdf.
  const auto older = add_mail("acc", inbox_, 1'600'000'000, "Lease", "Carla Ruiz <carla@example.org>");
  const auto newer = add_mail("acc", inbox_, 1'750'000'000, "Re: photos");
  // Never downloaded; its text is put into the index directly, which is enough for the search.
  const auto lease = add_attachment(older, "scan.pdf", "application/pdf", std::nullopt);
  put_file_text(lease, "The tenant pays the garage rent each month");
  add_attachment(newer, "garage.jpg", "image/jpeg", std::nullopt);
  add_attachment(message_, "report.pdf", "application/pdf", std::nullopt);
  // Stores the name and the address in separate columns, so the answer has to join them as "name
  // <address>".
  sql("UPDATE messages SET from_name = 'Carla Ruiz', from_addr = 'carla@example.org' WHERE id = " +
      std::to_string(older));
  // Matches "garage" by both name and text and is newer than the other files of the account, so it
  // would show up in the results if the Trash were searched.
  const auto binned = add_attachment(add_mail("acc", trash_, 1'800'000'000), "garage-old.jpg", "image/jpeg",
                                     std::nullopt);
  put_file_text(binned, "garage");
  // Holds the searched word under the other account, so a search that ignored the account would
  // return it.
  const auto other_folder = add_folder("other", "INBOX", std::nullopt);
  put_file_text(add_attachment(add_mail("other", other_folder, 1'800'000'000), "theirs.pdf", "application/pdf",
                               std::nullopt),
                "garage");

  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"garage", {"scan.pdf", "garage.jpg"}},           // text match before the newer name match
      {"  GARAGE  ", {"scan.pdf", "garage.jpg"}},       // trimmed; names compared without ASCII case
      {"carla", {"scan.pdf"}},                           // sender
      {"quarterly", {"report.pdf"}},                     // subject
      {"\"", {}},                                        // no usable term, no name holding it
      {"", {"garage.jpg", "report.pdf", "scan.pdf"}},    // everything, newest first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names(c.query), c.expected);
  }

  // "rent" occurs in the stored text but in no file name, subject or sender, so this hit must come
  // from the full text.
  const auto hits = ok("tavrin_file_find", {{"accountId", "acc"}, {"query", "rent"}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["sender"], "Carla Ruiz <carla@example.org>");
  EXPECT_EQ(hits[0]["state"], "ready");
  // Tests for a part of the text, because a search result may carry an excerpt instead of the
  // whole.
  EXPECT_NE(hits[0]["text"].get<std::string>().find("garage rent"), std::string::npos);
}

TEST_F(AttachmentSearchTest, ListingShowsTheStartOfStoredTextAndUnindexedFiles) {
  const auto indexed = add_attachment(message_, "long.txt", "text/plain", std::nullopt);
  put_file_text(indexed, std::string(500, 'x'));
  add_attachment(message_, "new.txt", "text/plain", std::nullopt);
  const auto hits = ok("tavrin_file_find", {{"accountId", "acc"}, {"query", ""}});
  ASSERT_EQ(hits.size(), 2u);
  // Both files hang on the same message and so share its date; the one added later comes first.
  EXPECT_EQ(hits[0]["name"], "new.txt");
  EXPECT_EQ(hits[0]["state"], "unindexed");
  EXPECT_EQ(hits[0]["text"], "");
  // A listing shows the first 420 characters of the 500 stored.
  EXPECT_EQ(hits[1]["text"], std::string(420, 'x'));
}

TEST_F(AttachmentSearchTest, FoldersLeftOutOfTheLibrary) {
  // The role also serves as the file name, so a folder that slips through is named in the failure.
  for (const char* role : {"all", "trash", "junk", "spam", "drafts", "outbox"}) {
    add_attachment(add_mail("acc", add_folder("acc", role, role), 1), role, "text/plain", std::nullopt);
  }
  // "sent" is a role too, but not one of the excluded ones: having a role does not by itself keep
  // a folder out.
  add_attachment(add_mail("acc", add_folder("acc", "Sent", "sent"), 1), "sent", "text/plain", std::nullopt);
  EXPECT_EQ(names(""), std::vector<std::string>{"sent"});
}

TEST_F(AttachmentSearchTest, LimitAndQueryLength) {
  // One more than the largest answer allowed, so the cap of 50 can be told from simply running out
  // of files.
  for (int i = 0; i < 51; ++i) add_attachment(message_, "f.txt", "text/plain", std::nullopt);
  struct Case {
    std::optional<int> limit;
    std::size_t count;
  };
  // No limit gives 20, 500 is cut to 50, and 0 and -3 are both raised to 1; 7 lies in the range
  // and is used as it is.
  for (const auto& c : std::vector<Case>{{std::nullopt, 20}, {500, 50}, {0, 1}, {-3, 1}, {7, 7}}) {
    // -100 stands for "no limit given" in the trace, a value that none of the cases uses.
    SCOPED_TRACE(c.limit.value_or(-100));
    EXPECT_EQ(names("", c.limit).size(), c.count);
  }

  const std::string long_name(180, 'q');
  add_attachment(message_, long_name, "text/plain", std::nullopt);
  // The query has 180 + 120 = 300 characters, and no name holds the z's. The file can be found
  // only if the query is cut before them, so an overlong query is shortened and not refused.
  EXPECT_EQ(names(long_name + std::string(120, 'z')), std::vector<std::string>{long_name});
}

}  // namespace
}  // namespace tavrin::files
