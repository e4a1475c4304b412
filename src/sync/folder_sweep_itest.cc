// The folder sweep against a private Dovecot in three layouts (separator "/", separator ".", and
// every folder below "INBOX."): special-use and name-based folders mirrored with their roles,
// a role folder renamed on the server, a vanished user folder, the creation of a missing role
// folder where the server keeps the user's folders, and the account's delimiter.
#include "sync/folder_sweep.h"

#include <gtest/gtest.h>

#include "sync/folder_sync.h"
#include "sync/sync_test_support.h"

namespace tavrin::sync {
namespace {

using testing::MailFixture;

// One way a server can arrange its folders. The same values configure Dovecot and build the
// expected names, so the two cannot drift apart.
struct Layout {
  const char* name;
  char separator;
  bool inbox_prefix;
};
constexpr Layout kLayouts[] = {
    {"slash", '/', false},
    {"dot", '.', false},
    {"inbox-prefix", '.', true},
};

// The server name of a top-level folder in a layout.
std::string server_name(const Layout& layout, std::string_view name) {
  // "Trash" stays "Trash" in the first two layouts and becomes "INBOX.Trash" in the third. INBOX
  // itself must not be passed through here, since it has no prefix in any layout.
  return layout.inbox_prefix ? fmt::format("INBOX{}{}", layout.separator, name) : std::string(name);
}

// Dovecot set up in a layout, with the given special-use folders.
tavrin::testing::DovecotOptions layout_options(const Layout& layout,
                                       std::vector<std::pair<std::string, std::string>> special_use) {
  tavrin::testing::DovecotOptions options;
  options.separator = layout.separator;
  options.inbox_prefix = layout.inbox_prefix;
  options.special_use = std::move(special_use);
  return options;
}

// One string per folder, such as "INBOX=inbox/0", with "-" for a folder without a role, so that a
// single comparison covers name, role and sort order and a failure prints readable rows.
std::vector<std::string> roles(MailFixture& f) {
  return f.texts(
      "SELECT imap_name || '=' || coalesce(role, '-') || '/' || sort_order FROM folders "
      "WHERE account_id = 'acct-1' ORDER BY 1");
}

TEST(FolderSweep, MirrorsSpecialUseAndNameBasedFoldersInEveryLayout) {
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    // Sent and Trash by special use; Spam, Drafts and Archives by name only.
    MailFixture f(layout_options(layout, {{"Sent", "\\Sent"}, {"Trash", "\\Trash"}}));
    // Stops the test here when there is no server, before the pointer is used below.
    ASSERT_TRUE(f.dovecot);
    for (auto name : {"Spam", "Drafts", "Archives", "Projects"})
      ASSERT_TRUE(f.dovecot->create_mailbox(testing::kUser, server_name(layout, name)));
    // The message sits in a folder without a role, to show that plain user folders are
    // synchronised as well as listed.
    ASSERT_TRUE(f.dovecot->save(testing::kUser, server_name(layout, "Projects"), testing::raw_message(1)));

    auto ctx = f.context();
    auto swept = sweep_folders(ctx);
    ASSERT_TRUE(swept.has_value()) << swept.error().debug();

    auto n = [&](std::string_view name) { return server_name(layout, name); };
    std::vector<std::string> expected = {
        "INBOX=inbox/0",           n("Archives") + "=archive/30", n("Drafts") + "=drafts/20",
        n("Projects") + "=-/100",  n("Sent") + "=sent/10",        n("Spam") + "=junk/50",
        n("Trash") + "=trash/40",
    };
    // The order depends on the layout, so it cannot be written down once: "INBOX=inbox/0" falls
    // between Drafts and Projects without a prefix, but after all the "INBOX." names with one,
    // because "." sorts before "=".
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(roles(f), expected);
    EXPECT_EQ(f.texts("SELECT folder_delimiter FROM accounts WHERE id = 'acct-1'"),
              std::vector<std::string>{std::string(1, layout.separator)});
    EXPECT_EQ(f.scalar("SELECT count(*) FROM messages m JOIN folders fo ON fo.id = m.folder_id "
                       "WHERE fo.imap_name = ?1",
                       n("Projects")),
              1);
    // One event for the whole listing, not one per folder.
    EXPECT_EQ(f.events.payloads("folders:updated"), std::vector<std::string>{"{}"});
    // Every folder was new: each was synchronised and its status stored.
    EXPECT_EQ(f.scalar("SELECT count(*) FROM folders WHERE status_uidvalidity IS NULL"), 0);
  }
}

TEST(FolderSweep, RenamedRoleFolderKeepsItsRowAndVanishedUserFolderGoes) {
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    // No special use is set, so the roles come from the names alone. "Sent" and "Sent Items" must
    // both be read as the sent role for the rename to be matched.
    MailFixture f(layout_options(layout, {}));
    ASSERT_TRUE(f.dovecot);
    auto n = [&](std::string_view name) { return server_name(layout, name); };
    ASSERT_TRUE(f.dovecot->create_mailbox(testing::kUser, n("Sent")));
    ASSERT_TRUE(f.dovecot->create_mailbox(testing::kUser, n("Old")));
    ASSERT_TRUE(f.dovecot->save(testing::kUser, n("Sent"), testing::raw_message(1)));
    ASSERT_TRUE(f.dovecot->save(testing::kUser, n("Old"), testing::raw_message(2)));
    auto ctx = f.context();
    ASSERT_TRUE(sweep_folders(ctx).has_value());
    // Remembered from the first sweep, because the test turns on this id surviving the rename.
    auto sent_id = f.scalar("SELECT id FROM folders WHERE role = 'sent'");
    ASSERT_GT(sent_id, 0);

    // Both changes are made directly on the server, so the second sweep learns of them only by
    // comparing the listing with its rows: one sent folder gone and one new make a rename, while
    // "Old" has no role and is stale.
    ASSERT_TRUE(f.dovecot->rename_mailbox(testing::kUser, n("Sent"), n("Sent Items")));
    ASSERT_TRUE(f.dovecot->delete_mailbox(testing::kUser, n("Old")));
    // Drops the events of the first sweep, so that the check at the end sees those of the second.
    f.events.clear();
    auto swept = sweep_folders(ctx);
    ASSERT_TRUE(swept.has_value()) << swept.error().debug();

    // The old id under the new name shows that the row was updated; a row deleted and inserted
    // again could pass a check by name alone.
    EXPECT_EQ(f.scalar("SELECT id FROM folders WHERE imap_name = ?1", n("Sent Items")), sent_id);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", sent_id), 1);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM folders WHERE imap_name = ?1", n("Old")), 0);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM messages"), 1);  // Old's message went with it
    // Only the first event is checked: the deletion of stale folders emits it before the walk
    // starts, and the walk may add others.
    EXPECT_EQ(f.events.payloads("mail:updated").front(), "{}");
  }
}

TEST(FolderSweep, VanishedFoldersStayWhileAFolderChangeIsQueued) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  ASSERT_TRUE(f.dovecot->create_mailbox(testing::kUser, "Old"));
  auto ctx = f.context();
  ASSERT_TRUE(sweep_folders(ctx).has_value());
  ASSERT_TRUE(f.dovecot->delete_mailbox(testing::kUser, "Old"));
  // The row leaves out the state, so the column's default has to be 'pending' for discover_folders
  // to count it. Its payload names no folder, which shows that the guard works for the account as
  // a whole.
  store::testing::must(f.db->with_conn([](store::Connection& c) -> core::Result<void> {
    TV_TRY(c.execute("INSERT INTO pending_ops (account_id, kind, payload, created_at) "
                     "VALUES ('acct-1', 'rename_folder', '{}', 0)"));
    return core::ok();
  }));
  // Success matters here as well: the kept row is still walked, and a failure to synchronise "Old"
  // must not become the round's error, as the server no longer lists it.
  ASSERT_TRUE(sweep_folders(ctx).has_value());
  EXPECT_EQ(f.scalar("SELECT count(*) FROM folders WHERE imap_name = 'Old'"), 1);
}

TEST(FolderSweep, MissingRoleFolderIsCreatedWhereTheOtherFoldersLive) {
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    MailFixture f(layout_options(layout, {{"Sent", "\\Sent"}}));
    ASSERT_TRUE(f.dovecot);
    auto ctx = f.context();
    ASSERT_TRUE(sweep_folders(ctx).has_value());
    // Leaves the event list empty, so that the single folders:updated expected below can only come
    // from ensure_role_folder.
    f.events.clear();
    // Where the server keeps the user's folders, as its NAMESPACE answer says.
    EXPECT_EQ(f.texts("SELECT coalesce(folder_prefix, 'none') FROM accounts"),
              std::vector<std::string>{layout.inbox_prefix ? fmt::format("INBOX{}", layout.separator) : ""});

    auto name = ensure_role_folder(ctx, "trash", "Trash");
    ASSERT_TRUE(name.has_value()) << name.error().debug();
    EXPECT_EQ(*name, server_name(layout, "Trash"));
    // Asks the server itself, since the stored row alone would not prove that the folder was
    // created there.
    auto listed = f.dovecot->doveadm({"mailbox", "list", "-u", std::string(testing::kUser)});
    ASSERT_TRUE(listed.has_value());
    EXPECT_NE(listed->find(*name), std::string::npos) << *listed;
    EXPECT_EQ(f.texts("SELECT imap_name FROM folders WHERE role = 'trash'"), std::vector<std::string>{*name});
    EXPECT_EQ(f.events.payloads("folders:updated"), std::vector<std::string>{"{}"});

    // Known now: answered from the store without touching the server.
    ASSERT_TRUE(f.dovecot->delete_mailbox(testing::kUser, *name));
    auto again = ensure_role_folder(ctx, "trash", "Trash");
    ASSERT_TRUE(again.has_value());
    // The mailbox is gone from the server and the call still succeeds with the same name, so the
    // answer came from the stored row.
    EXPECT_EQ(*again, *name);
  }
}

TEST(FolderSweep, AdoptsTheDisplayNameUsedInSentMail) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  // The sender is the account's own address, as the query for sender names demands; the number
  // keeps the subject and the Message-ID of each message distinct.
  auto sent = [](int n, std::string_view name) {
    return fmt::format("From: {} <{}>\r\nTo: bob@example.org\r\nSubject: s{}\r\nMessage-ID: <s{}@x>\r\n\r\nhi\r\n",
                       name, testing::kUser, n, n);
  };
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "Sent", sent(1, "Ann Lee")));
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "Sent", sent(2, "Ann Lee")));
  // Makes the count two to one for "Ann Lee". The messages carry no Date header, but their order
  // does not matter, since three are well within the 20 that are counted.
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "Sent", sent(3, "A. Lee")));
  auto ctx = f.context();
  // A single sweep is enough, because the name is looked up after the sent folder has been
  // synchronised.
  ASSERT_TRUE(sweep_folders(ctx).has_value());
  EXPECT_EQ(f.texts("SELECT display_name FROM accounts WHERE id = 'acct-1'"), std::vector<std::string>{"Ann Lee"});
  // The store, the running context and the front end must agree, so the row, the context's copy
  // and the event are each checked.
  EXPECT_EQ(ctx.account.display_name, std::optional<std::string>("Ann Lee"));
  EXPECT_EQ(f.events.payloads("accounts:updated"), std::vector<std::string>{"{}"});
}

}  // namespace
}  // namespace tavrin::sync
