/*
 * Checks the mailbox reads against a store filled through the fixture. The scan test inserts one
 * message for each filter or ordering case and compares the exact id list. The other test stores
 * one HTML message with an inline image, then uses it for the content id lookup, the security
 * block and the refusal of an outdated identity.
 */
#include "mailbox/reads.h"

#include <gtest/gtest.h>

#include "mailbox/test_fixture.h"

namespace tavrin::mailbox {
namespace {

class ReadsTest : public testing::MailboxTest {};

TEST_F(ReadsTest, ScanCandidatesFollowSizeRoleRetryAndOrder) {
  add_account("a1", "me@example.org");
  const auto inbox = add_folder("a1", "INBOX", "inbox", "Inbox");
  const auto user = add_folder("a1", "Projects", std::nullopt, "Projects");
  const auto trash = add_folder("a1", "Trash", "trash", "Trash");
  const auto outbox = add_folder("a1", "Outbox", "outbox", "Outbox");
  // The size is optional so that a row can be stored without one, which the scan must skip just
  // like a size of 0.
  struct Mail {
    const char* name;
    std::int64_t folder;
    std::optional<std::int64_t> size;
    std::int64_t date;
    bool attachments;
  };
  // The excluded rows carry later dates than the accepted ones, so one that slipped through a
  // filter would show up ahead of accepted rows without attachments. Four rows qualify, fewer than
  // kScanBatch, so the limit cuts none off.
  const Mail kMails[] = {
      {"no size", inbox, std::nullopt, 900, false},
      {"empty", inbox, 0, 900, false},
      {"too big", inbox, kScanMaxMessageSize + 1, 900, false},
      {"exactly the limit", inbox, kScanMaxMessageSize, 100, false},
      {"user folder", user, 10, 200, false},
      {"trash", trash, 10, 950, true},
      {"outbox", outbox, 10, 950, true},
      {"with attachments", inbox, 10, 50, true},
      {"deferred", inbox, 10, 990, true},
      {"retry due", inbox, 10, 300, false},
  };
  // Keyed by the mail's name, so names in the table must be unique or a later id would replace an
  // earlier one.
  std::map<std::string, std::int64_t> ids;
  std::uint32_t uid = 0;
  for (const auto& m : kMails) {
    auto message = store::testing::make_message("a1", m.folder, ++uid, m.name, m.name, m.date);
    message.size = m.size;
    message.has_attachments = m.attachments;
    ids[m.name] = add_message(message).message_id;
  }
  w([&](store::Connection& c) -> store::Result<void> {
    // Sets the column directly, so the order expected below does not depend on what the insert
    // stored for it.
    TV_TRY(c.execute("UPDATE messages SET has_attachments = 1 WHERE id IN (?1, ?2)", ids["with attachments"],
                     ids["deferred"]));
    // An hour ahead keeps this message out. Without the row it would come first, having
    // attachments and date 990 against 50.
    TV_TRY(c.execute("INSERT INTO tavrin_file_scans (message_id, retry_at) VALUES (?1, unixepoch() + 3600)",
                     ids["deferred"]));
    // The query defers only while retry_at is greater than the current time, so a retry time equal
    // to now already counts as due.
    TV_TRY(c.execute("INSERT INTO tavrin_file_scans (message_id, retry_at) VALUES (?1, unixepoch())", ids["retry due"]));
    return {};
  });
  auto got = load_file_scan_candidates(db(), "a1");
  ASSERT_TRUE(got) << got.error().debug();
  // The attachment flag outranks the date: the message dated 50 leads, then 300, 200 and 100
  // follow.
  EXPECT_EQ(*got, (std::vector<std::int64_t>{ids["with attachments"], ids["retry due"], ids["user folder"],
                                             ids["exactly the limit"]}));
  // An unknown account is an empty list, not an error.
  EXPECT_EQ(load_file_scan_candidates(db(), "nobody").value(), std::vector<std::int64_t>{});
}

TEST_F(ReadsTest, InlineImagesAndTheAssistantsSecurityBlock) {
  add_account("a1", "me@example.org");
  const auto inbox = add_folder("a1", "INBOX", "inbox", "Inbox");
  const auto id = add_mail("a1", inbox, 1, "c1", "pictures", 10, "billing@paypa1-secure.example").message_id;
  const auto logo = write_file("logo.png", "png");
  // The link text shows a different host from the one its href opens, which gives the analysis
  // something to report. No text part is stored, so the HTML branch is the one used.
  add_body(id, std::string("<a href=\"http://192.168.10.5/login\">https://www.paypal.com/signin</a>"), std::nullopt,
           {store::BodyAttachment{logo, std::string("logo.png"), std::string("image/png"), std::string("logo"), 3, true}});

  auto part = load_cid_image_part(db(), id, "logo");
  // The first check is for the read's success, the second for a part having been found.
  ASSERT_TRUE(part && *part);
  EXPECT_EQ((*part)->cache_path, logo);
  EXPECT_EQ((*part)->mime_type, "image/png");
  EXPECT_EQ(load_cid_image_part(db(), id, "other").value(), std::nullopt);

  const auto identity = [&](std::int64_t message) {
    return w([&](store::Connection& c) { return store::read_message_identity(c, message); }).value();
  };
  auto block = load_ask_security_signals(db(), identity(id));
  ASSERT_TRUE(block) << block.error().debug();
  ASSERT_TRUE(*block);
  EXPECT_NE((*block)->find("192.168.10.5"), std::string::npos) << **block;

  const auto quiet = add_mail("a1", inbox, 2, "c2", "no body", 10).message_id;
  EXPECT_EQ(load_ask_security_signals(db(), identity(quiet)).value(), std::nullopt)
      << "no body row: analysed over nothing";

  // The row is no longer the message asked about (another UID in its place): nothing is analysed.
  auto replaced = identity(id);
  // Only the UID changes; the message id still names an existing row, so the error must come from
  // the identity comparison and not from a missing row.
  replaced.uid += 100;
  auto gone = load_ask_security_signals(db(), replaced);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "mail");
  EXPECT_EQ(gone.error().message(), "message no longer exists");
}

}  // namespace
}  // namespace tavrin::mailbox
