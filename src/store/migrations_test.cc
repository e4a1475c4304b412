#include "store/migrations.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/drafts.h"
#include "store/mail_state.h"
#include "store/messages.h"
#include "store/test_support.h"

namespace tavrin::store {
namespace {

using testing::kReachedSchemaVersion;
using testing::must;
using testing::quiet;

// Account "a" with its inbox, folder 1.
Result<void> add_account_and_inbox(Connection& conn) {
  return conn.execute_batch(R"sql(
    PRAGMA foreign_keys = ON;
    INSERT INTO accounts (id, email, provider, imap_host, smtp_host, created_at)
      VALUES ('a', 'a@example.org', 'custom', 'i', 's', 1);
    INSERT INTO folders (id, account_id, imap_name, display_name) VALUES (1, 'a', 'INBOX', 'Inbox');
  )sql");
}

// The ids of the full-text rows a MATCH query finds, ascending.
std::vector<std::int64_t> fts_matches(Db& db, const std::string& query) {
  return must(db.with_conn([&](Connection& c) -> Result<std::vector<std::int64_t>> {
    auto stmt = TV_TRY(c.prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid"));
    stmt.bind(1, query);
    return stmt.query_all([](const Row& r) { return r.int64(0); });
  }));
}

struct FolderState {
  std::int64_t id;
  std::optional<std::int64_t> uidvalidity;
  std::optional<std::int64_t> status_uidvalidity;
  bool operator==(const FolderState&) const = default;
};

TEST(Migrations, VersionFifteenDatabaseResumesAtSixteenAndRepairsUndecodedFolders) {
  tavrin::testing::TempDir dir;
  std::filesystem::copy_file(std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "store" / "schema-v15.db",
                             dir / "tavrin.db");
  {
    auto conn = must(Connection::open(dir / "tavrin.db"));
    ASSERT_EQ(must(schema_version(conn)), 15);
  }
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  auto folders = must(db.with_conn([](Connection& c) -> Result<std::vector<FolderState>> {
    auto stmt = TV_TRY(c.prepare("SELECT id, uidvalidity, status_uidvalidity FROM folders ORDER BY id"));
    return stmt.query_all([](const Row& r) -> Result<FolderState> {
      return FolderState{TV_TRY(r.int64(0)), TV_TRY(r.opt_int64(1)), TV_TRY(r.opt_int64(2))};
    });
  }));
  std::vector<FolderState> expected = {
      {1, -1, std::nullopt},  // subject
      {2, -1, std::nullopt},  // sender name
      {3, -1, std::nullopt},  // snippet
      {4, 444, 444},          // only the body is undecoded
      {5, 555, 555},          // empty
  };
  EXPECT_EQ(folders, expected);
  EXPECT_EQ(must(db.with_conn([](Connection& c) { return schema_version(c); })), kReachedSchemaVersion);
}

TEST(Migrations, UpgradeAcrossTwelveDiscardsCachedTranslations) {
  tavrin::testing::TempDir dir;
  {
    auto conn = must(Connection::open(dir / "tavrin.db"));
    must(migrate_to(conn, 11));
    must(conn.execute_batch(R"sql(
      PRAGMA foreign_keys = ON;
      INSERT INTO accounts (id, email, provider, imap_host, smtp_host, created_at)
        VALUES ('a', 'a@example.org', 'custom', 'i', 's', 1);
      INSERT INTO folders (id, account_id, imap_name, display_name) VALUES (1, 'a', 'INBOX', 'Inbox');
      INSERT INTO messages (id, account_id, folder_id, uid, date) VALUES (1, 'a', 1, 1, 1);
      INSERT INTO message_translations (message_id, lang, body_text, created_at) VALUES (1, 'en', 'hi', 1);
    )sql"));
  }
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  auto count = must(db.with_conn([](Connection& c) -> Result<std::int64_t> {
    auto stmt = TV_TRY(c.prepare("SELECT count(*), (SELECT count(*) FROM messages) FROM message_translations"));
    TV_TRY(stmt.step());
    EXPECT_EQ(TV_TRY(stmt.row().int64(1)), 1);
    return stmt.row().int64(0);
  }));
  EXPECT_EQ(count, 0);
}

TEST(Migrations, FailedMigrationIsRolledBackAndLeavesThePreviousVersion) {
  tavrin::testing::TempDir dir;
  {
    auto conn = must(Connection::open(dir / "tavrin.db"));
    must(migrate_to(conn, 16));
    // Migration 17 creates this table; a leftover of the same name makes it fail.
    must(conn.execute_batch("CREATE TABLE tavrin_activity (x INTEGER)"));
  }
  auto db = Db::open(dir / "tavrin.db", quiet());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code(), "db");
  auto conn = must(Connection::open(dir / "tavrin.db"));
  EXPECT_EQ(must(schema_version(conn)), 16);
  auto stmt = must(conn.prepare("SELECT count(*) FROM sqlite_schema WHERE name = 'tavrin_insights'"));
  ASSERT_TRUE(must(stmt.step()));
  EXPECT_EQ(must(stmt.row().int64(0)), 0);
}

// Migration 22 makes the full-text table of a version 21 store again with prefix indexes; the
// store's thread fills it with the same rows: headers of every message and the body text of those
// with a body.
TEST(Migrations, UpgradeAcrossTwentyTwoRebuildsTheFullTextTableWithPrefixIndexesAndItsRows) {
  tavrin::testing::TempDir dir;
  {
    auto conn = must(Connection::open(dir / "tavrin.db"));
    must(migrate_to(conn, 21));
    must(add_account_and_inbox(conn));
    auto first = testing::make_message("a", 1, 1, "m1@x", "Quarterly Résumé", 10, "carol@example.org");
    first.from_name = "Carol Jones";
    first.to_addrs = {Address{std::string("Dave Kim"), "dave@example.net"}};
    auto second = testing::make_message("a", 1, 2, "m2@x", "Lunch plans", 20);
    auto third = testing::make_message("a", 1, 3, "m3@x", std::nullopt, 30);
    auto id1 = must(store_message(conn, first, false))->message_id;
    auto id2 = must(store_message(conn, second, false))->message_id;
    auto id3 = must(store_message(conn, third, false))->message_id;
    must(store_body(conn, id2, std::nullopt, std::string("the budget meeting moved"), "", {}));
    must(store_body(conn, id3, std::string("<p>hidden markup</p>"), std::nullopt, "", {}));
    ASSERT_EQ(std::vector<std::int64_t>({id1, id2, id3}), std::vector<std::int64_t>({1, 2, 3}));
  }
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  ASSERT_TRUE(testing::wait_for_search_index(db));
  struct Case {
    const char* query;
    std::vector<std::int64_t> ids;
  };
  const Case kCases[] = {
      {"\"resume\"", {1}},             // subject, folded
      {"\"jon\"*", {1}},               // sender name
      {"\"dave\"* \"kim\"*", {1}},     // recipient
      {"\"bob\"*", {2, 3}},            // sender address
      {"\"budg\"*", {2}},              // body text
      {"\"m\"*", {2}},                 // one-letter prefix: "meeting", "moved"
      {"\"pl\"*", {2}},                // two-letter prefix of a subject word
      {"\"hidden\"", {}},              // HTML-only body: not indexed, as before
  };
  for (const auto& c : kCases) EXPECT_EQ(fts_matches(db, c.query), c.ids) << c.query;
  auto table = must(db.with_conn([](Connection& c) -> Result<std::string> {
    auto stmt = TV_TRY(c.prepare("SELECT sql FROM sqlite_schema WHERE name = 'messages_fts'"));
    TV_TRY(stmt.step());
    return stmt.row().text(0);
  }));
  EXPECT_NE(table.find("prefix='1 2 3'"), std::string::npos) << table;
  EXPECT_EQ(must(db.with_conn([](Connection& c) { return schema_version(c); })), kReachedSchemaVersion);
}

// Migration 23 only changes when the full-text index merges a level again for its deleted rows:
// an upgraded store keeps finding what it found, a body stored afterwards replaces its message's
// header-only row, and a new store gets the same threshold.
TEST(Migrations, UpgradeAcrossTwentyThreeSetsTheDeleteMergeThresholdAndKeepsTheIndex) {
  tavrin::testing::TempDir dir;
  std::int64_t with_body = 0, headers_only = 0;
  {
    auto conn = must(Connection::open(dir / "tavrin.db"));
    must(migrate_to(conn, 22));
    must(add_account_and_inbox(conn));
    with_body = must(store_message(conn, testing::make_message("a", 1, 1, "m1@x", "Budget review", 10), false))
                    ->message_id;
    headers_only = must(store_message(conn, testing::make_message("a", 1, 2, "m2@x", "Travel plans", 20), false))
                       ->message_id;
    must(store_body(conn, with_body, std::nullopt, std::string("numbers for the quarter"), "", {}));
  }
  auto delete_merge = [](Db& db) {
    return must(db.with_conn([](Connection& c) -> Result<std::optional<std::int64_t>> {
      auto stmt = TV_TRY(c.prepare("SELECT v FROM messages_fts_config WHERE k = 'deletemerge'"));
      return stmt.query_row([](const Row& r) { return r.int64(0); });
    }));
  };
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  EXPECT_EQ(must(db.with_conn([](Connection& c) { return schema_version(c); })), kReachedSchemaVersion);
  EXPECT_EQ(delete_merge(db), 40);
  must(db.with_conn([&](Connection& c) {
    return store_body(c, headers_only, std::nullopt, std::string("flights and hotel"), "", {});
  }));
  struct Case {
    const char* query;
    std::vector<std::int64_t> ids;
  };
  const Case kCases[] = {
      {"\"budget\"*", {with_body}},      // header words of a row written before the upgrade
      {"\"quart\"*", {with_body}},       // its body
      {"\"travel\"*", {headers_only}},   // header words of the row rewritten after it
      {"\"hotel\"*", {headers_only}},    // the body stored after it
      {"\"bob\"*", {with_body, headers_only}},
  };
  for (const auto& c : kCases) EXPECT_EQ(fts_matches(db, c.query), c.ids) << c.query;

  tavrin::testing::TempDir fresh_dir;
  Db fresh = must(Db::open(fresh_dir / "tavrin.db", quiet()));
  EXPECT_EQ(delete_merge(fresh), 40);
}

// Migration 26 adds what keeps older messages in step with the server: a folder synchronised
// before it keeps its place and has no mod-sequence, no flag-pass position and no known shortfall.
TEST(Migrations, UpgradeAcrossTwentySixKeepsFoldersAndStartsTheirConvergenceFromNothing) {
  tavrin::testing::TempDir dir;
  {
    auto conn = must(Connection::open(dir / "tavrin.db"));
    must(migrate_to(conn, 25));
    must(add_account_and_inbox(conn));
    must(conn.execute_batch("UPDATE folders SET uidvalidity = 7, last_seen_uid = 90, backfill_done = 1"));
  }
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  EXPECT_EQ(must(db.with_conn([](Connection& c) { return schema_version(c); })), kReachedSchemaVersion);
  auto row = must(db.with_conn([](Connection& c) -> Result<std::optional<std::string>> {
    auto stmt = TV_TRY(c.prepare(
        "SELECT uidvalidity || ' ' || last_seen_uid || ' ' || backfill_done || ' ' || "
        "coalesce(highest_modseq, '-') || ' ' || coalesce(flag_pass_uid, '-') || ' ' || backfill_shortfall "
        "FROM folders WHERE id = 1"));
    return stmt.query_row([](const Row& r) { return r.text(0); });
  }));
  EXPECT_EQ(row, "7 90 1 - - 0");
}

// Migration 28 builds the drafts table again so that no draft id is handed out twice: every
// draft keeps its id, columns and attachments, the attachments still go with their draft and
// still need one, and new ids start above every draft and every id a queued operation names,
// also once the highest draft is deleted.
TEST(Migrations, UpgradeAcrossTwentyEightKeepsDraftsAndNeverHandsOutAnIdAgain) {
  struct Case {
    const char* name;
    const char* queued;  // pending_ops rows of account "a"
    std::int64_t next_id;
  };
  const Case kCases[] = {
      {"nothing queued", "", 8},
      {"queued send of a draft already gone",
       "INSERT INTO pending_ops (account_id, kind, payload, created_at) VALUES "
       "('a', 'send', '{\"draftId\":12,\"sent\":true}', 1), ('a', 'save_draft', '{\"draftId\":5}', "
       "1), "
       "('a', 'send', '{not json', 1), ('a', 'send', '{\"draftId\":\"40\"}', 1), "
       "('a', 'set_flag', '{\"folderId\":90}', 1)",
       13},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tavrin::testing::TempDir dir;
    {
      auto conn = must(Connection::open(dir / "tavrin.db"));
      must(migrate_to(conn, 27));
      must(add_account_and_inbox(conn));
      must(conn.execute_batch(R"sql(
        INSERT INTO drafts (id, account_id, reply_to_message_id, mode, to_addrs, cc_addrs, bcc_addrs, subject,
                            body_text, updated_at, origin_message_id, imap_message_id)
          VALUES (3, 'a', NULL, 'new', 'bob@example.org', NULL, NULL, 'First', 'one', 10, NULL, NULL),
                 (7, 'a', 44, 'reply', 'carol@example.org', 'dan@example.org', 'eve@example.org', 'Re: Second',
                  'two', 20, 45, 'd7@example.org');
        INSERT INTO draft_attachments (id, draft_id, filename, mime_type, size, data, created_at)
          VALUES (1, 3, 'a.txt', 'text/plain', 2, x'6869', 1), (2, 7, 'b.bin', 'application/octet-stream', 3,
                  x'000102', 2), (3, 7, 'c.txt', 'text/plain', 1, x'21', 3);
      )sql"));
      must(conn.execute_batch(c.queued));
    }
    Db db = must(Db::open(dir / "tavrin.db", quiet()));
    auto text = [&](const std::string& sql) {
      return must(db.with_conn([&](Connection& conn) -> Result<std::string> {
        auto stmt = TV_TRY(conn.prepare(sql));
        auto v = TV_TRY(stmt.query_row([](const Row& r) { return r.text_or_empty(0); }));
        return v.value_or("<no row>");
      }));
    };
    auto new_draft = [&] {
      return must(db.with_conn([](Connection& conn) {
               return insert_draft(conn, "a", "new", std::nullopt, "x@example.org", "New", "");
             }))
          .id;
    };
    EXPECT_EQ(must(db.with_conn([](Connection& conn) { return schema_version(conn); })),
              kReachedSchemaVersion);
    EXPECT_EQ(
        text("SELECT group_concat(quote(id) || ' ' || quote(account_id) || ' ' || "
             "quote(reply_to_message_id) "
             "|| ' ' || quote(mode) || ' ' || quote(to_addrs) || ' ' || quote(cc_addrs) || ' ' || "
             "quote(bcc_addrs) || ' ' || quote(subject) || ' ' || quote(body_text) || ' ' || "
             "quote(updated_at) || ' ' || quote(origin_message_id) || ' ' || "
             "quote(imap_message_id), '|') "
             "FROM (SELECT * FROM drafts ORDER BY id)"),
        "3 'a' NULL 'new' 'bob@example.org' NULL NULL 'First' 'one' 10 NULL NULL|"
        "7 'a' 44 'reply' 'carol@example.org' 'dan@example.org' 'eve@example.org' 'Re: Second' "
        "'two' 20 45 "
        "'d7@example.org'");
    EXPECT_EQ(text("SELECT group_concat(id || ':' || draft_id || ':' || hex(data), ' ') "
                   "FROM (SELECT * FROM draft_attachments ORDER BY id)"),
              "1:3:6869 2:7:000102 3:7:21");
    EXPECT_EQ(text("SELECT 'broken: ' || count(*) FROM pragma_foreign_key_check"), "broken: 0");

    // The attachments still go with their draft, and still need one.
    must(db.with_conn(
        [](Connection& conn) { return conn.execute("DELETE FROM drafts WHERE id = 7"); }));
    EXPECT_EQ(text("SELECT group_concat(id) FROM draft_attachments"), "1");
    auto orphan = db.with_conn([](Connection& conn) {
      return insert_draft_attachment(conn, 99, "x.txt", "text/plain", "x");
    });
    EXPECT_FALSE(orphan);

    // Neither the deleted highest draft's id nor one a queued operation names comes back.
    const std::int64_t next = new_draft();
    EXPECT_EQ(next, c.next_id);
    must(db.with_conn([&](Connection& conn) { return delete_draft_row(conn, next); }));
    EXPECT_EQ(new_draft(), next + 1);
  }
}

// An attachment row whose draft was already missing (a restored backup's rows are copied with
// foreign keys off) does not keep the store from opening: the rebuild keeps it as it found it.
TEST(Migrations, NothingLostUpgradeAcrossTwentyEightOpensAStoreWithAnAttachmentOfAMissingDraft) {
  tavrin::testing::TempDir dir;
  {
    auto conn = must(Connection::open(dir / "tavrin.db"));
    must(migrate_to(conn, 27));
    must(add_account_and_inbox(conn));
    must(conn.execute_batch(R"sql(
      PRAGMA foreign_keys = OFF;
      INSERT INTO drafts (id, account_id, subject, updated_at) VALUES (2, 'a', 'Kept', 1);
      INSERT INTO draft_attachments (id, draft_id, filename, mime_type, size, data, created_at)
        VALUES (1, 2, 'a.txt', 'text/plain', 1, x'61', 1), (2, 50, 'b.txt', 'text/plain', 1, x'62', 1);
    )sql"));
  }
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  auto rows = must(db.with_conn([](Connection& c) -> Result<std::string> {
    auto stmt =
        TV_TRY(c.prepare("SELECT (SELECT group_concat(id || ':' || draft_id, ' ') FROM "
                         "draft_attachments) || ' / ' || "
                         "(SELECT group_concat(id) FROM drafts) || ' / ' || (SELECT user_version "
                         "FROM pragma_user_version)"));
    auto v = TV_TRY(stmt.query_row([](const Row& r) { return r.text(0); }));
    return v.value_or("");
  }));
  EXPECT_EQ(rows, "1:2 2:50 / 2 / " + std::to_string(kReachedSchemaVersion));
}

// A store as the version whose schema ends at 29 leaves it: two accounts' messages 1 to 9 with
// their conversations, flags, a body with an attachment, a translation, an insight and full-text
// rows, of which the newest five (5 to 9) were deleted since. A draft replying to 5, a draft made
// from the server copy 6, activity naming 7 and a body still to index naming 8 outlived them, and
// two operations are queued. `extra` then adds what names 9.
void make_version_29_store(const std::filesystem::path& path, const std::string& extra) {
  auto conn = must(Connection::open(path));
  must(conn.execute_batch("PRAGMA journal_mode = WAL"));
  must(migrate_to(conn, 29));
  must(conn.execute_batch(R"sql(
    PRAGMA foreign_keys = ON;
    INSERT INTO accounts (id, email, provider, imap_host, smtp_host, created_at)
      VALUES ('a', 'a@example.org', 'custom', 'i', 's', 1), ('b', 'b@example.org', 'custom', 'i', 's', 1);
    INSERT INTO folders (id, account_id, imap_name, role, display_name)
      VALUES (1, 'a', 'INBOX', 'inbox', 'Inbox'), (2, 'b', 'INBOX', 'inbox', 'Inbox');
  )sql"));
  auto message = [](std::string account, std::int64_t folder, std::uint32_t uid, std::string id,
                    std::string subject, std::optional<std::string> reply_to = std::nullopt) {
    auto m = testing::make_message(std::move(account), folder, uid, std::move(id), std::move(subject), 100 + uid);
    if (reply_to) m.in_reply_to = "<" + *reply_to + ">";
    return m;
  };
  const NewMessage kMessages[] = {
      message("a", 1, 1, "lease@x", "Lease renewal"),
      message("b", 2, 1, "payslip@x", "Payslip"),
      message("a", 1, 2, "lease-re@x", "Re: Lease renewal", "lease@x"),
      message("a", 1, 3, "garden@x", "Garden party"),
      message("b", 2, 2, "gone5@x", "Gone five"),
      message("a", 1, 4, "gone6@x", "Gone six"),
      message("a", 1, 5, "gone7@x", "Gone seven"),
      message("b", 2, 3, "gone8@x", "Gone eight"),
      message("a", 1, 6, "gone9@x", "Gone nine"),
  };
  for (std::size_t i = 0; i < std::size(kMessages); ++i) {
    ASSERT_EQ(must(store_message(conn, kMessages[i], i == 1))->message_id, static_cast<std::int64_t>(i + 1));
  }
  must(store_body(conn, 1, std::nullopt, std::string("the landlord asks about the deposit"), "",
                  {BodyAttachment{"attachments/1/lease.pdf", std::string("lease.pdf"), std::string("application/pdf"),
                                  std::nullopt, 1234, false}}));
  must(set_messages_flag(conn, {1, 4}, "seen", true));
  must(set_messages_flag(conn, {3}, "flagged", true));
  must(delete_messages_local(conn, {5, 6, 7, 8, 9}));
  must(conn.execute_batch(R"sql(
    INSERT INTO message_translations (message_id, lang, body_text, created_at, subject) VALUES (3, 'de', 'Hallo', 1, 'Re');
    INSERT INTO tavrin_insights (message_id, category) VALUES (1, 'reply');
    INSERT INTO drafts (id, account_id, reply_to_message_id, mode, subject, updated_at)
      VALUES (1, 'a', 5, 'reply', 'Re: Gone five', 1);
    INSERT INTO drafts (id, account_id, mode, subject, updated_at, origin_message_id, imap_message_id)
      VALUES (2, 'a', 'new', 'Server copy', 1, 6, 'd2@x');
    INSERT INTO tavrin_activity (account_id, kind, message_id, at) VALUES ('a', 'replied', 7, 1);
    INSERT INTO search_index_pending (message_id) VALUES (8);
    INSERT INTO pending_ops (account_id, kind, payload, created_at)
      VALUES ('a', 'send', '{"draftId":1}', 1),
             ('a', 'move', '{"folderId":1,"imapName":"INBOX","uids":[4],"uidvalidity":7,"destImapName":"Archive"}', 1);
  )sql"));
  must(conn.execute_batch(extra));
}

// The columns of every table but SQLite's and the full-text tables' own, by table.
using TableColumns = std::map<std::string, std::vector<std::string>>;
TableColumns table_columns(Connection& conn) {
  auto tables_stmt = must(conn.prepare(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "AND name NOT LIKE '%fts%'"));
  TableColumns out;
  for (const std::string& table : must(tables_stmt.query_all([](const Row& r) { return r.text(0); }))) {
    auto columns_stmt = must(conn.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid"));
    columns_stmt.bind(1, table);
    out[table] = must(columns_stmt.query_all([](const Row& r) { return r.text(0); }));
  }
  return out;
}

// Every row of the tables `columns` names, as those columns hold it (a later version's added
// columns left out), by table, in a fixed order.
std::map<std::string, std::string> table_rows(Connection& conn, const TableColumns& columns) {
  std::map<std::string, std::string> out;
  for (const auto& [table, names] : columns) {
    std::string joined;
    for (const std::string& column : names) {
      joined += fmt::format("{}quote(\"{}\")", joined.empty() ? "" : " || ',' || ", column);
    }
    auto rows = must(conn.prepare(fmt::format(
        "SELECT coalesce(group_concat(r, char(10)), '') FROM (SELECT {} AS r FROM \"{}\" ORDER BY 1)", joined, table)));
    out[table] = must(rows.query_row([](const Row& r) { return r.text(0); })).value_or("");
  }
  return out;
}

// What the full-text index finds for a few words, by word.
std::map<std::string, std::string> index_hits(Connection& conn) {
  std::map<std::string, std::string> out;
  for (const char* word : {"lease", "payslip", "garden", "landlord", "gone"}) {
    auto stmt = must(conn.prepare(
        "SELECT coalesce(group_concat(rowid), '') FROM (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 "
        "ORDER BY rowid)"));
    stmt.bind(1, std::string(word));
    out[word] = must(stmt.query_row([](const Row& r) { return r.text(0); })).value_or("");
  }
  return out;
}

// The row id of a message newly stored for `account` (its folder: 1 for "a", 2 for "b").
std::int64_t store_new(Db& db, const std::string& account, std::uint32_t uid) {
  return must(db.with_conn([&](Connection& c) {
           return store_message(c, testing::make_message(account, account == "a" ? 1 : 2, uid,
                                                         "new-" + std::to_string(uid) + "@x", "New", 900),
                                false);
         }))
      ->message_id;
}

// What names the highest id, 9, in each case: the new ids go above it, whoever stores the message.
// The rows that name 9 besides the table's own, which the upgrade does not touch.
struct NamedId {
  const char* keeper;
  const char* sql;
};
const NamedId kNamesNine[] = {
    {"a draft replying to it", "UPDATE drafts SET reply_to_message_id = 9 WHERE id = 1"},
    {"a draft made from its server copy", "UPDATE drafts SET origin_message_id = 9 WHERE id = 2"},
    {"activity", "INSERT INTO tavrin_activity (account_id, kind, message_id, at) VALUES ('b', 'archived', 9, 2)"},
    {"a body still to index", "INSERT INTO search_index_pending (message_id) VALUES (9)"},
    {"an archive job",
     "INSERT INTO tavrin_archive_jobs (account_id, policy_key, message_id, folder_id, folder_name, uid_validity, uid) "
     "VALUES ('a', 'p', 9, 1, 'INBOX', 7, 6)"},
    {"a full-text row its folder's removal left",
     "INSERT INTO messages_fts (rowid, subject, from_text, to_text, body) VALUES (9, 'Gone nine', '', '', '')"},
    {"a body a restored backup brought without it",
     "PRAGMA foreign_keys = OFF; INSERT INTO message_bodies (message_id, body_text) VALUES (9, 'orphan')"},
};

// An upgrade of a store the previous version wrote keeps every row with its id, its full-text
// entries and its schema as a new store has it, and from then on no message, of any account, is
// given an id that a draft, activity, the index's bookkeeping or a queued operation still names,
// nor one a deleted message had.
TEST(Migrations, MessageIdNeverReusedAfterTheUpgradeWhateverStillNamesIt) {
  for (const auto& c : kNamesNine) {
    SCOPED_TRACE(c.keeper);
    tavrin::testing::TempDir dir;
    const auto path = dir / "tavrin.db";
    ASSERT_NO_FATAL_FAILURE(make_version_29_store(path, c.sql));
    std::map<std::string, std::string> rows, hits;
    TableColumns columns;
    {
      auto conn = must(Connection::open(path));
      columns = table_columns(conn);
      rows = table_rows(conn, columns);
      hits = index_hits(conn);
    }
    // Compared as the upgrade leaves the store, before the store's own threads take pending rows.
    {
      auto conn = must(Connection::open(path));
      must(run_migrations(conn));
      EXPECT_EQ(must(schema_version(conn)), kReachedSchemaVersion);
      EXPECT_EQ(table_rows(conn, columns), rows);
      EXPECT_EQ(index_hits(conn), hits);
      const auto schema = must(read_schema(conn));
      EXPECT_TRUE(must(is_written_schema(kReachedSchemaVersion, schema)));
      tavrin::testing::TempDir fresh_dir;
      auto fresh = must(Connection::open(fresh_dir / "tavrin.db"));
      must(run_migrations(fresh));
      EXPECT_EQ(schema, must(read_schema(fresh)));
    }
    Db db = must(Db::open(path, quiet()));
    EXPECT_EQ(store_new(db, "b", 10), 10);
    const std::int64_t newest = store_new(db, "a", 10);
    EXPECT_EQ(newest, 11);
    must(db.with_conn([&](Connection& conn) { return delete_messages_local(conn, {newest}); }));
    EXPECT_EQ(store_new(db, "b", 11), 12);
  }
}

// Kills the process when a statement whose text holds `context` begins.
int kill_at_statement(unsigned, void* context, void* statement, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql != nullptr && std::strstr(sql, static_cast<const char*>(context)) != nullptr) ::raise(SIGKILL);
  return 0;
}

// The upgrade is killed at each of its steps (a child process opens the store and is killed as the
// step's statement begins): the store still opens, at its old version, and the next upgrade
// completes with nothing lost and ids never handed out again.
TEST(Migrations, MessageIdNeverReusedWhenTheUpgradeIsKilledMidway) {
  const char* kSteps[] = {
      "INSERT INTO messages_rebuilt",          // copying the rows
      "DROP TABLE messages",                   // the copy made, the old table still there
      "ALTER TABLE messages_rebuilt",          // the old table gone, the copy not in its place
      "INSERT INTO sqlite_sequence",           // the first ids not yet set
      "CREATE INDEX idx_messages_folder_date", // indexes being made again
      "CREATE VIEW tavrin_triage_mail",        // views being made again
      "COMMIT",
  };
  for (const char* step : kSteps) {
    SCOPED_TRACE(step);
    tavrin::testing::TempDir dir;
    const auto path = dir / "tavrin.db";
    ASSERT_NO_FATAL_FAILURE(make_version_29_store(path, kNamesNine[0].sql));
    std::map<std::string, std::string> rows;
    TableColumns columns;
    {
      auto conn = must(Connection::open(path));
      columns = table_columns(conn);
      rows = table_rows(conn, columns);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto conn = Connection::open(path);
      if (!conn) ::_exit(2);
      // Pages of the open transaction go to the log before its end, as in a large store.
      if (!conn->execute_batch("PRAGMA cache_size = 2")) ::_exit(2);
      sqlite3_trace_v2(conn->handle(), SQLITE_TRACE_STMT, &kill_at_statement, const_cast<char*>(step));
      (void)run_migrations(*conn);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    {
      auto conn = must(Connection::open(path));
      EXPECT_EQ(must(schema_version(conn)), 29);
      EXPECT_EQ(table_rows(conn, columns), rows);
    }
    {
      auto conn = must(Connection::open(path));
      must(run_migrations(conn));
      EXPECT_EQ(must(schema_version(conn)), kReachedSchemaVersion);
      EXPECT_EQ(table_rows(conn, columns), rows);
    }
    Db db = must(Db::open(path, quiet()));
    EXPECT_EQ(store_new(db, "b", 10), 10);
  }
}

class SchemaTest : public testing::StoreFixture {};

TEST_F(SchemaTest, IndexesOfTheCurrentVersion) {
  const char* kIndexes[] = {
      "idx_threads_date",           "idx_messages_msgid",        "idx_messages_folder_date",
      "idx_message_refs_ref",       "idx_message_refs_message",  "idx_attachments_message",
      "idx_draft_attachments_draft", "idx_messages_date",        "idx_threads_last_date",
      "idx_messages_from_addr",     "idx_messages_thread_folder", "tavrin_activity_account",
      "messages_reply_header",      "messages_tavrin_triage",    "tavrin_archive_jobs_next",
  };
  for (const char* name : kIndexes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name = '") + name + "'"), 1);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_schema WHERE name = 'idx_messages_thread'"), 0);
  for (const char* view : {"tavrin_replied_messages", "tavrin_triage_mail"}) {
    SCOPED_TRACE(view);
    EXPECT_EQ(scalar(std::string("SELECT count(*) FROM sqlite_schema WHERE type = 'view' AND name = '") + view + "'"), 1);
  }
}

TEST_F(SchemaTest, ConstraintsRejectBadRows) {
  add_account("a", "ann@example.org");
  std::int64_t folder = add_folder("a", "INBOX", "inbox", "Inbox");
  w([&](Connection& c) -> Result<void> {
    TV_TRY(c.execute("INSERT INTO threads (id, account_id, last_date) VALUES (1, 'a', 1)"));
    TV_TRY(c.execute("INSERT INTO messages (id, account_id, folder_id, uid, thread_id, date) VALUES (1, 'a', ?1, 5, 1, 1)",
                     folder));
    TV_TRY(c.execute("INSERT INTO attachments (id, message_id, part_id) VALUES (1, 1, '')"));
    return core::ok();
  });
  struct Case {
    const char* name;
    std::string sql;
  } kCases[] = {
      {"insight category", "INSERT INTO tavrin_insights (message_id, category) VALUES (1, 'urgent')"},
      {"triage provider", "INSERT INTO tavrin_triage_config (account_id, provider) VALUES ('a', 'gemini')"},
      {"triage enabled", "INSERT INTO tavrin_triage_config (account_id, enabled, provider) VALUES ('a', 2, 'claude')"},
      {"followup below", "INSERT INTO tavrin_triage_config (account_id, provider, followup_hours) VALUES ('a', 'claude', -1)"},
      {"followup above", "INSERT INTO tavrin_triage_config (account_id, provider, followup_hours) VALUES ('a', 'claude', 721)"},
      {"file state", "INSERT INTO tavrin_files (attachment_id, state, text) VALUES (1, 'pending', '')"},
      {"folder name twice", "INSERT INTO folders (account_id, imap_name, display_name) VALUES ('a', 'INBOX', 'x')"},
      {"uid twice", "INSERT INTO messages (account_id, folder_id, uid, date) VALUES ('a', " + std::to_string(folder) + ", 5, 1)"},
      {"email twice", "INSERT INTO accounts (id, email, provider, imap_host, smtp_host, created_at) "
                      "VALUES ('b', 'ann@example.org', 'p', 'i', 's', 1)"},
      {"thread still referenced", "DELETE FROM threads WHERE id = 1"},
      {"message of unknown folder", "INSERT INTO messages (account_id, folder_id, uid, date) VALUES ('a', 999, 1, 1)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = db().with_conn([&](Connection& conn) { return conn.execute(c.sql); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "db");
  }
  // Accepted boundary values and case-distinct addresses.
  w([](Connection& c) -> Result<void> {
    TV_TRY(c.execute("INSERT INTO tavrin_triage_config (account_id, provider, followup_hours) VALUES ('a', 'claude', 720)"));
    TV_TRY(c.execute("INSERT INTO accounts (id, email, provider, imap_host, smtp_host, created_at) "
                     "VALUES ('b', 'Ann@example.org', 'p', 'i', 's', 1)"));
    TV_TRY(c.execute("DELETE FROM messages WHERE id = 1"));
    TV_TRY(c.execute("DELETE FROM threads WHERE id = 1"));
    return core::ok();
  });
}

TEST_F(SchemaTest, AttachmentTextIndexFollowsTextAndAuthorOnly) {
  add_account("a", "ann@example.org");
  std::int64_t folder = add_folder("a", "INBOX", "inbox", "Inbox");
  auto hits = [&](const char* word) {
    return scalar(std::string("SELECT count(*) FROM tavrin_files_fts WHERE tavrin_files_fts MATCH '") + word + "'");
  };
  w([&](Connection& c) -> Result<void> {
    TV_TRY(c.execute("INSERT INTO messages (id, account_id, folder_id, uid, date) VALUES (1, 'a', ?1, 1, 1)", folder));
    TV_TRY(c.execute("INSERT INTO attachments (id, message_id, part_id) VALUES (7, 1, '')"));
    TV_TRY(c.execute("INSERT INTO tavrin_files (attachment_id, state, text, author) VALUES (7, 'ready', 'invoice total', 'Zoe')"));
    return core::ok();
  });
  EXPECT_EQ(hits("invoice"), 1);
  EXPECT_EQ(hits("zoe"), 1);
  w([](Connection& c) { return c.execute("UPDATE tavrin_files SET state = 'too_large' WHERE attachment_id = 7"); });
  EXPECT_EQ(hits("invoice"), 1);
  w([](Connection& c) { return c.execute("UPDATE tavrin_files SET text = 'receipt' WHERE attachment_id = 7"); });
  EXPECT_EQ(hits("invoice"), 0);
  EXPECT_EQ(hits("receipt"), 1);
  // Deleting the message cascades to the attachment and its text; the trigger clears the index.
  w([](Connection& c) { return c.execute("DELETE FROM messages WHERE id = 1"); });
  EXPECT_EQ(hits("receipt"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_files"), 0);
}

TEST_F(SchemaTest, RepliedAndTriageViews) {
  add_account("a", "ann@example.org");
  std::int64_t inbox = add_folder("a", "INBOX", "inbox", "Inbox");
  std::int64_t sent = add_folder("a", "Sent", "sent", "Sent");
  w([&](Connection& c) -> Result<void> {
    TV_TRY(c.execute(
        "INSERT INTO messages (id, account_id, folder_id, uid, date, message_id, from_addr) VALUES "
        "(1, 'a', ?1, 1, 1, 'm1', 'bob@example.org'), (2, 'a', ?1, 2, 2, 'm2', 'ANN@example.org'), "
        "(3, 'a', ?1, 3, 3, 'm3', 'bob@example.org')",
        inbox));
    TV_TRY(c.execute("INSERT INTO messages (id, account_id, folder_id, uid, date, in_reply_to) VALUES (4, 'a', ?1, 1, 4, 'm1')",
                     sent));
    TV_TRY(c.execute("UPDATE messages SET tavrin_answered = 1 WHERE id = 3"));
    return core::ok();
  });
  auto replied = w([](Connection& c) -> Result<std::string> {
    auto stmt = TV_TRY(c.prepare("SELECT group_concat(id) FROM (SELECT id FROM tavrin_replied_messages ORDER BY id)"));
    auto v = TV_TRY(stmt.query_row([](const Row& r) { return r.text(0); }));
    return v.value_or("");
  });
  EXPECT_EQ(replied, "1,3");
  auto triage = w([](Connection& c) -> Result<std::string> {
    auto stmt = TV_TRY(c.prepare("SELECT group_concat(id) FROM (SELECT id FROM tavrin_triage_mail ORDER BY id)"));
    auto v = TV_TRY(stmt.query_row([](const Row& r) { return r.text(0); }));
    return v.value_or("");
  });
  EXPECT_EQ(triage, "1,3");  // not the user's own mail (2) nor Sent (4)
}

}  // namespace
}  // namespace tavrin::store
