#include "store/drafts.h"

#include <gtest/gtest.h>

#include "store/test_support.h"

namespace tavrin::store {
namespace {

using testing::must;

class DraftsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    add_account("a", "ann@example.org");
  }
};

TEST_F(DraftsTest, InsertAndLoadRoundTrip) {
  Draft d = w([](Connection& c) { return insert_draft(c, "a", "reply", 42, "bob@example.org", "Re: hi", "text"); });
  EXPECT_EQ(d.account_id, "a");
  EXPECT_EQ(d.mode, "reply");
  EXPECT_EQ(d.reply_to_message_id, 42);
  EXPECT_EQ(d.to, "bob@example.org");
  EXPECT_EQ(d.cc, "");
  EXPECT_EQ(d.bcc, "");
  EXPECT_EQ(d.subject, "Re: hi");
  EXPECT_EQ(d.body, "text");
  EXPECT_EQ(d.origin_message_id, std::nullopt);
  EXPECT_EQ(w([&](Connection& c) { return load_draft(c, d.id); }), d);
  w([&](Connection& c) { return c.execute("UPDATE drafts SET subject = NULL, to_addrs = NULL WHERE id = ?1", d.id); });
  auto nulls = w([&](Connection& c) { return load_draft(c, d.id); });
  EXPECT_EQ(nulls->subject, "");
  EXPECT_EQ(nulls->to, "");
  EXPECT_EQ(w([](Connection& c) { return load_draft(c, 999); }), std::nullopt);

  auto orphan = db().with_conn([](Connection& c) { return insert_draft(c, "nobody", "new", std::nullopt, "", "", ""); });
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code(), "db");
}

TEST_F(DraftsTest, ServerCopyIdentity) {
  DraftWithOrigin in{"a", std::nullopt, "new", "to", "cc", "bcc", "s", "b", 7, "abc@host"};
  Draft d = w([&](Connection& c) { return insert_draft_with_origin(c, in); });
  EXPECT_EQ(d.cc, "cc");
  EXPECT_EQ(d.origin_message_id, 7);
  EXPECT_EQ(w([](Connection& c) { return find_draft_by_origin(c, 7); }), d);
  EXPECT_EQ(w([](Connection& c) { return find_draft_by_imap_id(c, "abc@host"); }), d);
  EXPECT_EQ(w([](Connection& c) { return find_draft_by_imap_id(c, "ABC@host"); }), std::nullopt);
  EXPECT_EQ(w([&](Connection& c) { return load_draft_remote_ids(c, d.id); }),
            DraftRemoteIds(7, std::string("abc@host")));
  EXPECT_EQ(w([](Connection& c) { return load_draft_remote_ids(c, 999); }), std::nullopt);
  w([&](Connection& c) { return set_draft_origin(c, d.id, 9); });
  EXPECT_EQ(w([&](Connection& c) { return load_draft(c, d.id); })->origin_message_id, 9);
}

TEST_F(DraftsTest, ClaimKeepsTheFirstProposal) {
  Draft d = w([](Connection& c) { return insert_draft(c, "a", "new", std::nullopt, "", "", ""); });
  EXPECT_EQ(w([&](Connection& c) { return claim_draft_imap_id(c, d.id, "first@x"); }), "first@x");
  EXPECT_EQ(w([&](Connection& c) { return claim_draft_imap_id(c, d.id, "second@x"); }), "first@x");
  auto unknown = db().with_conn([](Connection& c) { return claim_draft_imap_id(c, 999, "x@y"); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "db");
}

TEST_F(DraftsTest, WriteFieldsLeavesIdentityColumns) {
  Draft d = w([](Connection& c) { return insert_draft(c, "a", "forward", 5, "x", "s", "b"); });
  w([&](Connection& c) { return set_draft_origin(c, d.id, 11); });
  w([&](Connection& c) { return c.execute("UPDATE drafts SET updated_at = 1 WHERE id = ?1", d.id); });
  Draft changed = d;
  changed.mode = "new";
  changed.account_id = "other";
  changed.reply_to_message_id = std::nullopt;
  changed.to = "t2";
  changed.cc = "c2";
  changed.bcc = "b2";
  changed.subject = "s2";
  changed.body = "body2";
  w([&](Connection& c) { return write_draft_fields(c, changed); });
  Draft stored = *w([&](Connection& c) { return load_draft(c, d.id); });
  EXPECT_EQ(stored.mode, "forward");
  EXPECT_EQ(stored.account_id, "a");
  EXPECT_EQ(stored.reply_to_message_id, 5);
  EXPECT_EQ(stored.origin_message_id, 11);
  EXPECT_EQ(stored.to, "t2");
  EXPECT_EQ(stored.cc, "c2");
  EXPECT_EQ(stored.bcc, "b2");
  EXPECT_EQ(stored.subject, "s2");
  EXPECT_EQ(stored.body, "body2");
  EXPECT_GT(scalar("SELECT updated_at FROM drafts"), 1);
}

TEST_F(DraftsTest, AttachmentsKeepOrderAndBytesAndGoWithTheDraft) {
  Draft d = w([](Connection& c) { return insert_draft(c, "a", "new", std::nullopt, "", "", ""); });
  std::string binary("\0\x01\xff", 3);
  auto first = w([&](Connection& c) { return insert_draft_attachment(c, d.id, "b.bin", "application/octet-stream", binary); });
  auto empty = w([&](Connection& c) { return insert_draft_attachment(c, d.id, "a.txt", "text/plain", ""); });
  EXPECT_EQ(first.size, 3);
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(w([&](Connection& c) { return load_draft_attachments(c, d.id); }),
            (std::vector<DraftAttachment>{first, empty}));
  EXPECT_EQ(w([&](Connection& c) { return load_draft_attachment_data(c, d.id); }),
            (std::vector<DraftAttachmentData>{{"b.bin", "application/octet-stream", binary}, {"a.txt", "text/plain", ""}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM draft_attachments WHERE data IS NOT NULL AND typeof(data) = 'blob'"), 2);
  auto orphan = db().with_conn([](Connection& c) { return insert_draft_attachment(c, 999, "x", "y", "z"); });
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code(), "db");

  w([&](Connection& c) { return delete_draft_attachment_row(c, first.id); });
  EXPECT_EQ(w([&](Connection& c) { return load_draft_attachments(c, d.id); }), std::vector<DraftAttachment>{empty});
  w([&](Connection& c) { return delete_draft_row(c, d.id); });
  EXPECT_EQ(scalar("SELECT count(*) FROM draft_attachments"), 0);
}

}  // namespace
}  // namespace tavrin::store
