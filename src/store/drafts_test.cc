/*
 * Runs the draft operations against a real store and checks both the returned records and, where
 * these cannot show it, the raw columns. Calls expected to succeed go through w, which hands back
 * the plain value; calls expected to fail go through with_conn, so that the error can be examined.
 * The tests for server copies and reply targets are tables of cases, built around message rows
 * that are deleted, replaced or owned by another account.
 */
#include "store/drafts.h"

#include <gtest/gtest.h>

#include "store/messages.h"
#include "store/test_support.h"

namespace tavrin::store {
namespace {

using testing::must;

// Provides account "a", without which a draft insert fails on the foreign key.
class DraftsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because add_account writes to the store it prepares.
    StoreFixture::SetUp();
    add_account("a", "ann@example.org");
  }
};

// No message 42 is stored: reply_to_message_id may name a row that does not exist, whereas the
// account must exist.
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
  // insert_draft takes string views and cannot write NULL here, so the columns are cleared
  // directly to check that they read back as "".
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
  // Row 7 is never stored as a message, so find_draft_by_origin below succeeds through its rule
  // for a row that is gone.
  DraftWithOrigin in{"a", std::nullopt, "new", "to", "cc", "bcc", "s", "b", 7, "abc@host"};
  Draft d = w([&](Connection& c) { return insert_draft_with_origin(c, in); });
  EXPECT_EQ(d.cc, "cc");
  EXPECT_EQ(d.origin_message_id, 7);
  EXPECT_EQ(w([](Connection& c) { return find_draft_by_origin(c, 7); }), d);
  EXPECT_EQ(w([](Connection& c) { return find_draft_by_imap_id(c, "a", "abc@host"); }), d);
  // Message-IDs are compared exactly, including case, and only within the given account.
  EXPECT_EQ(w([](Connection& c) { return find_draft_by_imap_id(c, "a", "ABC@host"); }), std::nullopt);
  EXPECT_EQ(w([](Connection& c) { return find_draft_by_imap_id(c, "b", "abc@host"); }), std::nullopt);
  EXPECT_EQ(w([&](Connection& c) { return load_draft_remote_ids(c, d.id); }),
            DraftRemoteIds(7, std::string("abc@host")));
  EXPECT_EQ(w([](Connection& c) { return load_draft_remote_ids(c, 999); }), std::nullopt);
  w([&](Connection& c) { return set_draft_origin(c, d.id, 9); });
  EXPECT_EQ(w([&](Connection& c) { return load_draft(c, d.id); })->origin_message_id, 9);
}

// The row a draft was opened from may since be gone or hold another message; only while it is
// still the draft's server copy is it found as the draft's or written as it.
TEST_F(DraftsTest, ServerCopyRowCountsOnlyWhileItIsStillTheCopy) {
  add_account("b", "bo@example.org");
  const auto own_folder = add_folder("a", "Drafts", "drafts", "Drafts");
  const auto other_folder = add_folder("b", "INBOX", "inbox", "Inbox");
  struct Case {
    const char* name;
    std::string account;
    std::int64_t folder;
    // An empty string stands for a message stored without a Message-ID, so this field has three
    // states.
    std::optional<std::string> message_id;  // none: the row is gone
    bool still_the_copy;
  };
  // The draft in the loop is always account "a" with "copy@host". The last case therefore has a
  // matching Message-ID and fails on the account alone, while the one before it matches on the
  // account and fails on the Message-ID.
  const Case kCases[] = {
      {"the copy itself", "a", own_folder, "copy@host", true},
      {"the copy without a Message-ID", "a", own_folder, "", true},
      {"gone", "a", own_folder, std::nullopt, false},
      {"another message of the account", "a", own_folder, "other@host", false},
      {"another account's message", "b", other_folder, "copy@host", false},
  };
  std::uint32_t uid = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Turns the empty string into no Message-ID before storing. The uid goes up on each pass so
    // that the messages stay distinct within a folder.
    auto m = testing::make_message(c.account, c.folder, ++uid,
                                   c.message_id && !c.message_id->empty() ? c.message_id : std::nullopt, "s",
                                   testing::kT0);
    // The "gone" case is stored too and then deleted, which gives the draft a row id that really
    // was in use.
    const auto row = w([&](Connection& conn) { return store_message(conn, m, false); })->message_id;
    if (!c.message_id) w([&](Connection& conn) { return conn.execute("DELETE FROM messages WHERE id = ?1", row); });
    DraftWithOrigin in{"a", std::nullopt, "new", "", "", "", "s", "b", row, "copy@host"};
    const Draft d = w([&](Connection& conn) { return insert_draft_with_origin(conn, in); });
    EXPECT_EQ(w([&](Connection& conn) { return draft_server_copy(conn, d.id); }),
              c.still_the_copy ? std::optional<std::int64_t>(row) : std::nullopt);
    // A draft whose copy is gone still opens from its row id; another message's row does not.
    const bool opens = c.still_the_copy || !c.message_id;
    // Only "gone" separates the two lookups: draft_server_copy has no row to return, but the draft
    // is still found by its old row id.
    EXPECT_EQ(w([&](Connection& conn) { return find_draft_by_origin(conn, row); }),
              opens ? std::optional<Draft>(d) : std::nullopt);
    // Removes the draft before the next pass, so that a lookup there cannot find an earlier draft
    // should SQLite give a deleted message's row id to the next one.
    w([&](Connection& conn) { return delete_draft_row(conn, d.id); });
  }
}

// A reply keeps what it answers when it is made; an older draft that kept nothing reads the row it
// names only while that row is of its account.
TEST_F(DraftsTest, ReplyTargetIsWhatTheDraftKeptOrItsAccountsRow) {
  add_account("b", "bo@example.org");
  const auto inbox = add_folder("a", "INBOX", "inbox", "Inbox");
  const auto other_inbox = add_folder("b", "INBOX", "inbox", "Inbox");
  // The references and the In-Reply-To value are given with angle brackets to show in what form
  // they are kept.
  auto original = testing::make_message("a", inbox, 1, "orig@host", "Hi", testing::kT0);
  original.references_ids = {"<root@host>"};
  original.in_reply_to = "<parent@host>";
  const auto answered = w([&](Connection& c) { return store_message(c, original, false); })->message_id;
  const auto foreign =
      w([&](Connection& c) {
        return store_message(c, testing::make_message("b", other_inbox, 1, "payslip@pay", "Payslip", testing::kT0),
                             false);
      })->message_id;
  const auto bare =
      w([&](Connection& c) {
        return store_message(c, testing::make_message("a", inbox, 2, std::nullopt, "No id", testing::kT0), false);
      })->message_id;
  // The stored list drops the brackets and ends with the In-Reply-To value: <root@host> plus
  // <parent@host> becomes ["root@host","parent@host"].
  const ReplyTarget kept_original{"orig@host", R"(["root@host","parent@host"])"};

  // With keep false, reply_references stays NULL, which is exactly the state of a draft made
  // before targets were kept.
  auto reply_to = [&](std::optional<std::int64_t> message, bool keep) {
    const Draft d = w([&](Connection& c) { return insert_draft(c, "a", "reply", message, "", "", ""); });
    if (keep && message) w([&](Connection& c) { return keep_reply_target(c, d.id, *message); });
    return d.id;
  };
  const auto kept = reply_to(answered, true);
  const auto kept_bare = reply_to(bare, true);
  const auto older = reply_to(answered, false);
  const auto older_naming_foreign = reply_to(foreign, false);
  // Asks to keep, but has no message to keep from, so keep_reply_target is not called.
  const auto new_mail = reply_to(std::nullopt, true);
  // What the kept drafts answered leaves the store.
  w([&](Connection& c) { return c.execute("DELETE FROM messages WHERE id IN (?1, ?2)", answered, bare); });
  // Stored only after the deletions, to play the unrelated message that a stale row id may come to
  // name.
  const auto newcomer =
      w([&](Connection& c) {
        return store_message(c, testing::make_message("a", inbox, 3, "newcomer@host", "New", testing::kT0), false);
      })->message_id;
  // Points the kept draft at the newcomer explicitly, so the case does not depend on SQLite
  // reusing a row id. The expected answer is still "orig@host".
  w([&](Connection& c) { return c.execute("UPDATE drafts SET reply_to_message_id = ?1 WHERE id = ?2", newcomer, kept); });

  struct Case {
    const char* name;
    std::int64_t draft;
    std::optional<ReplyTarget> expected;
  };
  // kept_bare expects a target with no Message-ID and "[]", which is not the same as no target:
  // the draft does answer a message, one that had no id.
  const Case kCases[] = {
      {"kept, its row gone and the id naming another message", kept, kept_original},
      {"kept from a message without Message-ID", kept_bare, ReplyTarget{std::nullopt, "[]"}},
      {"made before drafts kept it, its row gone", older, std::nullopt},
      {"made before, naming another account's row", older_naming_foreign, std::nullopt},
      {"a new mail", new_mail, std::nullopt},
      {"an unknown draft", 999, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w([&](Connection& conn) { return load_reply_target(conn, c.draft); }), c.expected);
  }
  // An older draft whose row is still there, of its account, reads that row.
  const auto older_present = reply_to(newcomer, false);
  // Takes the second half of the query in load_reply_target, which reads the message row itself. A
  // message without references yields "[]".
  EXPECT_EQ(w([&](Connection& c) { return load_reply_target(c, older_present); }),
            (ReplyTarget{"newcomer@host", "[]"}));
}

// The second call proposes "second@x" but gets "first@x" back, which is why callers must use the
// answer and not their proposal.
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
  // unixepoch() counts whole seconds, so insert and write could share a timestamp. Setting it back
  // to 1 makes the new stamp visible in the last check.
  w([&](Connection& c) { return c.execute("UPDATE drafts SET updated_at = 1 WHERE id = ?1", d.id); });
  Draft changed = d;
  // These three fields must not reach the row. "other" is not even a stored account.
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
  // The explicit length is needed: built from the literal alone, the string would end at the
  // leading zero byte and be empty.
  std::string binary("\0\x01\xff", 3);
  auto first = w([&](Connection& c) { return insert_draft_attachment(c, d.id, "b.bin", "application/octet-stream", binary); });
  // Added second although "a.txt" sorts before "b.bin", so the list check below tells insertion
  // order from name order.
  auto empty = w([&](Connection& c) { return insert_draft_attachment(c, d.id, "a.txt", "text/plain", ""); });
  EXPECT_EQ(first.size, 3);
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(w([&](Connection& c) { return load_draft_attachments(c, d.id); }),
            (std::vector<DraftAttachment>{first, empty}));
  EXPECT_EQ(w([&](Connection& c) { return load_draft_attachment_data(c, d.id); }),
            (std::vector<DraftAttachmentData>{{"b.bin", "application/octet-stream", binary}, {"a.txt", "text/plain", ""}}));
  // Checks the stored type directly, since the loaded value "" would not show whether the empty
  // file is a blob, text or NULL.
  EXPECT_EQ(scalar("SELECT count(*) FROM draft_attachments WHERE data IS NOT NULL AND typeof(data) = 'blob'"), 2);
  auto orphan = db().with_conn([](Connection& c) { return insert_draft_attachment(c, 999, "x", "y", "z"); });
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code(), "db");

  w([&](Connection& c) { return delete_draft_attachment_row(c, first.id); });
  EXPECT_EQ(w([&](Connection& c) { return load_draft_attachments(c, d.id); }), std::vector<DraftAttachment>{empty});
  // One attachment is still on the draft here, so the zero count below comes from the cascade and
  // not from the earlier single delete.
  w([&](Connection& c) { return delete_draft_row(c, d.id); });
  EXPECT_EQ(scalar("SELECT count(*) FROM draft_attachments"), 0);
}

}  // namespace
}  // namespace tavrin::store
