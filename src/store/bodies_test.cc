/*
 * Checks the reads and upserts on one message that the fixture stores before each test. Attachment
 * rows are written through store_body, as the program's own record type, and then altered with raw
 * SQL where a test needs a NULL that BodyAttachment does not give, such as a missing size or path.
 */
#include "store/bodies.h"

#include <gtest/gtest.h>

#include "store/test_support.h"

namespace tavrin::store {
namespace {

using testing::make_message;
using testing::must;

class BodiesTest : public testing::StoreFixture {
 protected:
  // The base fixture is set up first because the account, the folder and the message are written
  // through it, each needing the one before.
  void SetUp() override {
    StoreFixture::SetUp();
    add_account("a", "ann@example.org");
    inbox_ = add_folder("a", "INBOX", "inbox", "Inbox");
    message_ = store(make_message("a", inbox_, 1, "m", "Hi", 1'700'000'000)).message_id;
  }
  // Stores a fixed small body, since only the attachment list matters to the tests that call this.
  void attachments(const std::vector<BodyAttachment>& list) {
    w([&](Connection& c) { return store_body(c, message_, std::nullopt, std::string("x"), "x", list); });
  }
  std::int64_t inbox_ = 0, message_ = 0;
};

TEST_F(BodiesTest, InlineImagesAreNotListedButFoundByContentId) {
  attachments({BodyAttachment{"/c/1", "logo.png", "image/png", "logo@x", 10, true}});
  EXPECT_TRUE(w([&](Connection& c) { return load_attachments(c, message_); }).empty());
  EXPECT_EQ(w([&](Connection& c) { return load_inline_part(c, message_, "logo@x"); }),
            (AttachmentLocation{std::string("logo.png"), std::string("image/png"), std::string("/c/1")}));
  // Neither the bracketed form nor another case is normalised by the lookup; the caller must pass
  // the id as stored.
  EXPECT_EQ(w([&](Connection& c) { return load_inline_part(c, message_, "<logo@x>"); }), std::nullopt);
  EXPECT_EQ(w([&](Connection& c) { return load_inline_part(c, message_, "LOGO@x"); }), std::nullopt);
}

TEST_F(BodiesTest, AttachmentListAndNullSize) {
  attachments({BodyAttachment{"/c/1", std::nullopt, "application/pdf", std::nullopt, 10, false},
               BodyAttachment{"/c/2", "b.txt", std::nullopt, std::nullopt, 20, false}});
  // The size column can be NULL although BodyAttachment was given 20 here; both list functions
  // must then report 0.
  w([](Connection& c) { return c.execute("UPDATE attachments SET size = NULL WHERE cache_path = '/c/2'"); });
  auto list = w([&](Connection& c) { return load_attachments(c, message_); });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].filename, std::nullopt);
  EXPECT_EQ(list[0].size, 10);
  EXPECT_EQ(list[1].size, 0);
  // The list carries ids but no paths, so the path is looked up through the id.
  EXPECT_EQ(w([&](Connection& c) { return load_attachment_file(c, list[1].id); })->cache_path, "/c/2");
  auto files = w([&](Connection& c) { return load_attachment_files(c, message_); });
  EXPECT_EQ(files[1], (AttachmentFile{std::string("b.txt"), std::nullopt, 0, std::string("/c/2")}));
}

TEST_F(BodiesTest, InvitationPartPrefersCalendarType) {
  EXPECT_EQ(w([&](Connection& c) { return invite_attachment_path(c, message_); }), std::nullopt);
  // The calendar part comes second, is inline, has no file name and spells its type in mixed case
  // with a parameter, yet it must win over the part that matches only by its .ics name.
  attachments({BodyAttachment{"/c/ics", "invite.ics", "application/octet-stream", std::nullopt, 1, false},
               BodyAttachment{"/c/cal", std::nullopt, "TEXT/Calendar; method=REQUEST", std::nullopt, 1, true}});
  EXPECT_EQ(w([&](Connection& c) { return invite_attachment_path(c, message_); }), "/c/cal");
  // With its path gone the calendar part still ranks first, so the call fails rather than falling
  // back to invite.ics.
  w([](Connection& c) { return c.execute("UPDATE attachments SET cache_path = NULL WHERE cache_path = '/c/cal'"); });
  auto r = db().with_conn([&](Connection& c) { return invite_attachment_path(c, message_); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "db");
}

TEST_F(BodiesTest, TranslationsAndAnswersAreReplaced) {
  EXPECT_EQ(w([&](Connection& c) { return load_translation(c, message_, "en"); }), std::nullopt);
  w([&](Connection& c) { return save_translation(c, message_, "en", StoredTranslation{std::nullopt, std::string("one"), std::string("S1"), true}); });
  // Moves the stamp back to 1, so that the second save provably renews it even when both fall
  // within the same second.
  w([&](Connection& c) { return c.execute("UPDATE message_translations SET created_at = 1"); });
  // The empty subject and the false flag differ from the first save, which shows that old values
  // are overwritten and not merged.
  StoredTranslation second{std::string("<p>two</p>"), std::string("two"), std::nullopt, false};
  w([&](Connection& c) { return save_translation(c, message_, "en", second); });
  EXPECT_EQ(w([&](Connection& c) { return load_translation(c, message_, "en"); }), second);
  // The language is compared with its case, so "EN" is a different key.
  EXPECT_EQ(w([&](Connection& c) { return load_translation(c, message_, "EN"); }), std::nullopt);
  EXPECT_EQ(scalar("SELECT count(*) FROM message_translations WHERE created_at > 1"), 1);

  w([](Connection& c) { return save_invite_rsvp(c, "a", "ev-1", "ACCEPTED", 0); });
  // The sequence changes along with the answer, from 0 to 2, and the row count stays at one.
  w([](Connection& c) { return save_invite_rsvp(c, "a", "ev-1", "DECLINED", 2); });
  EXPECT_EQ(w([](Connection& c) { return load_rsvp_partstat(c, "a", "ev-1"); }), "DECLINED");
  EXPECT_EQ(scalar("SELECT sequence FROM invite_rsvps"), 2);
  w([](Connection& c) { return delete_invite_rsvp(c, "a", "ev-1"); });
  // The second delete finds nothing and must not fail.
  w([](Connection& c) { return delete_invite_rsvp(c, "a", "ev-1"); });
  EXPECT_EQ(w([](Connection& c) { return load_rsvp_partstat(c, "a", "ev-1"); }), std::nullopt);
}

}  // namespace
}  // namespace tavrin::store
