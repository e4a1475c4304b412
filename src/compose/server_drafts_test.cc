/*
 * Runs the draft commands by name and checks what they leave behind in the store, in the queue of
 * pending operations and among the emitted events. Saving goes from a local draft outwards: it
 * claims a Message-ID, queues an operation and rewrites the linked server copy. Editing goes the
 * other way, from a stored message to a local draft that is found again or imported. The
 * Message-ID and originMessageId tie the two sides together, so many checks are about keeping them
 * stable. The last test needs no store and covers the text form of recipient lists.
 */
#include "compose/server_drafts.h"

#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compose/builder/address_list.h"
#include "compose/draft_attachments.h"
#include "compose/template_test_fixture.h"
#include "store/drafts.h"
#include "store/queries.h"
#include "support/temp_dir.h"

namespace tavrin::compose {
namespace {

using nlohmann::json;

class ServerDrafts : public testing::TemplateTest {
 protected:
  // Drafts belong to "me"; "other" is there as the account that a tied draft must not move to.
  void SetUp() override {
    add_account("me");
    add_account("other");
    drafts_ = add_role_folder("me", "Drafts", "drafts");
  }

  std::string claimed_id(std::int64_t draft_id) {
    return w([&](store::Connection& c) -> store::Result<std::string> {
      auto ids = TV_TRY(store::load_draft_remote_ids(c, draft_id));
      return ids && ids->second ? *ids->second : std::string("<none>");
    });
  }

  // Runs a query with `id` as its one parameter and gives the first column. "<no row>" keeps a
  // missing row from passing as empty text.
  std::string text_of(std::string_view sql, std::int64_t id) {
    return w([&](store::Connection& c) -> store::Result<std::string> {
      auto stmt = TV_TRY(c.prepare(sql));
      stmt.bind_all(id);
      auto row = TV_TRY(stmt.query_row([](const store::Row& r) { return r.text_or_empty(0); }));
      return row.value_or("<no row>");
    });
  }

  // Gives each pending operation as "account kind payload" in id order. The payload is compared as
  // text, so expected values are built with dump() as well.
  std::vector<std::string> queued() {
    return w([](store::Connection& c) -> store::Result<std::vector<std::string>> {
      auto stmt = TV_TRY(c.prepare(
          "SELECT account_id || ' ' || kind || ' ' || payload FROM pending_ops ORDER BY id"));
      return stmt.query_all([](const store::Row& r) { return r.text(0); });
    });
  }

  // Folder id of the drafts folder of "me"; messages stored there play the server copies.
  std::int64_t drafts_ = 0;
};

TEST_F(ServerDrafts, SavingKeepsTheFirstMessageIdAndQueuesEverySave) {
  json draft = ok("create_draft", {{"accountId", "me"}});
  const auto id = draft.at("id").get<std::int64_t>();
  draft["to"] = "carol@example.org";
  draft["subject"] = "Plans";
  draft["body"] = "First words";
  EXPECT_EQ(ok("save_server_draft", {{"draft", draft}}), nullptr);
  const std::string first = claimed_id(id);
  // regex_match must cover the whole string, so surrounding angle brackets would fail. The fixed
  // "4" and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(
      first, std::regex("vund-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                        "[0-9a-f]{12}@drafts\\.tavrin\\.local")))
      << first;

  draft["body"] = "Second words";
  EXPECT_EQ(ok("save_server_draft", {{"draft", draft}}), nullptr);
  // The uploaded copy is recognised by this id later, so a second save must reuse it.
  EXPECT_EQ(claimed_id(id), first);
  EXPECT_EQ(ok("get_draft", {{"draftId", id}}).at("body"), "Second words");
  const std::string op = "me save_draft " + json{{"draftId", id}}.dump();
  // The payload carries the draft id and no text, which makes both operations equal; two rows show
  // that repeated saves are not merged.
  EXPECT_EQ(queued(), (std::vector<std::string>{op, op}));
  EXPECT_EQ(events("drafts:updated"), (std::vector<std::string>{"{}", "{}"}));
  // A draft with a server Message-ID is tied to its mailbox.
  EXPECT_EQ(
      reply_text("set_draft_account", {{"draftId", id}, {"accountId", "other"}, {"body", ""}}),
      R"({"code":"compose","message":"draft is already tied to a mailbox"})");
}

TEST_F(ServerDrafts, SavingAnUnknownDraftQueuesNothing) {
  json draft = ok("create_draft", {{"accountId", "me"}});
  // The store is fresh and holds a single draft, so 999 names no row. The save must fail before it
  // queues an operation or emits an event.
  draft["id"] = 999;
  const auto text = reply_text("save_server_draft", {{"draft", draft}});
  // Only the start is compared, since the rest is the database's own wording.
  EXPECT_TRUE(text.starts_with(R"({"code":"db","message":"database error: )")) << text;
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(events("drafts:updated").empty());
  // The record's shape is checked before the command runs.
  draft.erase("subject");
  // The id is still 999 here, so getting the missing field instead of the database error proves
  // which check comes first.
  EXPECT_NE(reply_text("save_server_draft", {{"draft", draft}}).find("missing field `subject`"),
            std::string::npos);
}

TEST_F(ServerDrafts, SavingMirrorsTheTextIntoTheServerCopyAtOnce) {
  store::NewMessage m = mail(drafts_, 1);
  m.message_id = "<srv-1@example.org>";
  m.subject = "Old subject";
  const auto message = store(m);
  add_body(message, "Old text");
  json draft = ok("edit_draft", {{"messageId", message}});
  draft["subject"] = "New subject";
  // The run of spaces and the line break tell the two stored forms apart: the body keeps them, the
  // snippet turns each run of whitespace into one space.
  draft["body"] = "New   text\nwith two lines";
  // A stale record naming another account and no server copy changes neither.
  draft["accountId"] = "other";
  json stale = draft;
  stale["originMessageId"] = nullptr;
  EXPECT_EQ(ok("save_server_draft", {{"draft", stale}}), nullptr);

  EXPECT_EQ(text_of("SELECT subject FROM messages WHERE id = ?1", message), "New subject");
  EXPECT_EQ(text_of("SELECT snippet FROM messages WHERE id = ?1", message),
            "New text with two lines");
  EXPECT_EQ(text_of("SELECT body_text FROM message_bodies WHERE message_id = ?1", message),
            "New   text\nwith two lines");
  // The import took over the message's own Message-ID, so the save has no reason to claim a new
  // one.
  EXPECT_EQ(claimed_id(draft.at("id").get<std::int64_t>()), "srv-1@example.org");
  // The operation names "me" although the record said "other": the account comes from the stored
  // draft. A single entry also shows that editing queued nothing.
  const std::string op = "me save_draft " + json{{"draftId", draft.at("id")}}.dump();
  EXPECT_EQ(queued(), std::vector<std::string>{op});
}

TEST_F(ServerDrafts, EditFindsTheDraftThatWasUploadedFromHere) {
  const auto local = ok("create_draft", {{"accountId", "me"}});
  const auto id = local.at("id").get<std::int64_t>();
  // The draft is sent back unchanged; the save is needed because it claims the Message-ID used
  // below.
  EXPECT_EQ(ok("save_server_draft", {{"draft", local}}), nullptr);
  // The next sync stores the uploaded copy with the claimed Message-ID.
  store::NewMessage m = mail(drafts_, 1);
  // Messages here carry the id in header form, so the brackets that the claimed id lacks are
  // added.
  m.message_id = "<" + claimed_id(id) + ">";
  const auto message = store(m);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // first by Message-ID, then by the link that made
    auto found = ok("edit_draft", {{"messageId", message}});
    EXPECT_EQ(found.at("id"), id);
    EXPECT_EQ(found.at("originMessageId"), message);
  }
  // Neither round may import a second draft beside the local one.
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts"), 1);
}

TEST_F(ServerDrafts, EditImportsADraftWrittenElsewhere) {
  const auto inbox = add_role_folder("me", "INBOX", "inbox");
  store::NewMessage answered = mail(inbox, 1);
  answered.message_id = "<asked@example.org>";
  const auto answered_id = store(answered);
  // The same Message-ID in another account is never the answered message.
  store::NewMessage foreign = answered;
  foreign.account_id = "other";
  foreign.folder_id = add_role_folder("other", "INBOX", "inbox");
  store(foreign);

  struct Case {
    std::string name;
    std::optional<std::string> message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::int64_t> reply_to;
    std::string mode;
    std::optional<store::ReplyTarget> kept;  // what the draft keeps of the answered message
  };
  const Case cases[] = {
      {"answers a stored message", "<elsewhere-1@example.org>", "<asked@example.org>", answered_id,
       "reply", store::ReplyTarget{"asked@example.org", "[]"}},
      {"answers a message not stored", "<elsewhere-2@example.org>", "<unknown@example.org>",
       std::nullopt, "new", std::nullopt},
      {"without Message-ID", std::nullopt, std::nullopt, std::nullopt, "new", std::nullopt},
  };
  // Each case stores its own message in the same folder, so each gets its own uid.
  std::uint32_t uid = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::NewMessage m = mail(drafts_, uid++);
    m.message_id = c.message_id;
    m.in_reply_to = c.in_reply_to;
    m.subject = std::nullopt;
    m.to_addrs = {{std::string("Carol Cole"), "carol@example.org"},
                  {std::string(""), "dave@example.org"}};
    m.cc_addrs = {{std::nullopt, "erin@example.org"}};
    const auto message = store(m);
    add_body(message, "Draft text");
    auto draft = ok("edit_draft", {{"messageId", message}});
    const auto id = draft.at("id").get<std::int64_t>();
    // The whole record is compared, so an extra or missing field fails too. The null subject is
    // expected as an empty string.
    const json expected = {{"id", id},
                           {"accountId", "me"},
                           {"replyToMessageId", c.reply_to ? json(*c.reply_to) : json(nullptr)},
                           {"mode", c.mode},
                           {"to", "Carol Cole <carol@example.org>, dave@example.org"},
                           {"cc", "erin@example.org"},
                           {"bcc", ""},
                           {"subject", ""},
                           {"body", "Draft text"},
                           {"originMessageId", message}};
    EXPECT_EQ(draft, expected);
    // A reply keeps the answered message's id without brackets; when that message is not stored,
    // nothing is kept and the mode is "new".
    EXPECT_EQ(w([&](store::Connection& conn) { return store::load_reply_target(conn, id); }), c.kept);
    if (c.message_id) {
      EXPECT_EQ("<" + claimed_id(id) + ">", *c.message_id);
    } else {
      // Without a Message-ID to take over, the import claims one itself, before any save.
      EXPECT_TRUE(claimed_id(id).starts_with("vund-")) << claimed_id(id);
      EXPECT_TRUE(claimed_id(id).ends_with("@drafts.tavrin.local")) << claimed_id(id);
    }
    // An imported draft is tied to its mailbox from the start, without having been saved.
    EXPECT_EQ(
        reply_text("set_draft_account", {{"draftId", id}, {"accountId", "other"}, {"body", ""}}),
        R"({"code":"compose","message":"draft is already tied to a mailbox"})");
  }
  EXPECT_EQ(reply_text("edit_draft", {{"messageId", 999}}),
            R"({"code":"mail","message":"message not found"})");
}

TEST_F(ServerDrafts, EditCopiesTheDownloadedAttachments) {
  const auto message = store(mail(drafts_, 1));
  // Writes a file into the test's data folder and returns its path. Binary mode keeps the bytes,
  // and so the expected sizes, exact on every platform.
  const auto cached = [&](const std::string& name, const std::string& bytes) {
    const auto path = dir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  };
  add_body(message, "See the files",
           {
               {cached("a.pdf", "%PDF-1"), "report.pdf", "application/pdf", std::nullopt, 6, false},
               {cached("b.bin", std::string("\0\1\2", 3)), std::nullopt, std::nullopt, std::nullopt,
                3, false},
               {cached("logo.png", "PNG"), "logo.png", "image/png", "logo@x", 3, true},  // inline
               {(dir() / "gone.txt").string(), "gone.txt", "text/plain", std::nullopt, 4, false},
               {cached("never.txt", "never"), "never.txt", "text/plain", std::nullopt, 5, false},
           });
  // The file of never.txt exists, but its row now has no path, as for an attachment that was not
  // downloaded. The edit must skip it without failing.
  w([&](store::Connection& c) {
    return c.execute("UPDATE attachments SET cache_path = NULL WHERE filename = 'never.txt'");
  });
  const auto id = ok("edit_draft", {{"messageId", message}}).at("id").get<std::int64_t>();
  // Of five attachments two are copied; the inline one, the missing file and the one without a
  // path take no id. Missing names and types get the defaults seen in the second record.
  EXPECT_EQ(
      ok("list_draft_attachments", {{"draftId", id}}),
      json::parse(fmt::format(
          R"([{{"id":1,"draftId":{0},"filename":"report.pdf","mimeType":"application/pdf","size":6}},)"
          R"({{"id":2,"draftId":{0},"filename":"attachment","mimeType":"application/octet-stream","size":3}}])",
          id)));
  EXPECT_EQ(text_of("SELECT CAST(data AS TEXT) FROM draft_attachments WHERE id = ?1", 1), "%PDF-1");
}

TEST_F(ServerDrafts, EditCopiesOnlyFilesOfTheDataFolderWithinTheSizeBound) {
  // Rows planted with paths that lead out of the data folder, or to a file too large for a draft.
  const tavrin::testing::TempDir elsewhere("tavrin-elsewhere");
  const auto outside = elsewhere.path() / "secret.txt";
  std::ofstream(outside) << "secret";
  std::filesystem::create_directories(dir() / "attachments");
  // The link itself lies inside the data folder but leads outside, so comparing the path's text
  // alone would let it through.
  std::filesystem::create_symlink(outside, dir() / "attachments" / "link.txt");
  const auto large = dir() / "attachments" / "large.bin";
  std::ofstream(large).close();
  // One byte over the bound, the smallest size that must be refused. resize_file needs an existing
  // file, hence the empty one made first.
  std::filesystem::resize_file(large, kMaxDraftAttachmentBytes + 1);
  const auto kept = dir() / "attachments" / "kept.txt";
  std::ofstream(kept) << "kept";

  const auto message = store(mail(drafts_, 1));
  // large.bin is declared with size 1, so the bound has to be checked against the file and not the
  // row. climb.txt starts with the data folder's path but leaves it:
  // /tmp/x/attachments/../../y/secret.txt is /tmp/y/secret.txt.
  add_body(message, "See the files",
           {
               {"/etc/passwd", "passwd", "text/plain", std::nullopt, 4, false},
               {outside.string(), "secret.txt", "text/plain", std::nullopt, 6, false},
               {(dir() / "attachments" / "link.txt").string(), "link.txt", "text/plain", std::nullopt, 6, false},
               {(dir() / "attachments" / ".." / ".." / outside.lexically_relative(dir().parent_path())).string(),
                "climb.txt", "text/plain", std::nullopt, 6, false},
               {large.string(), "large.bin", "application/octet-stream", std::nullopt, 1, false},
               {kept.string(), "kept.txt", "text/plain", std::nullopt, 4, false},
           });
  const auto id = ok("edit_draft", {{"messageId", message}}).at("id").get<std::int64_t>();
  EXPECT_EQ(ok("list_draft_attachments", {{"draftId", id}}),
            json::parse(fmt::format(
                R"([{{"id":1,"draftId":{},"filename":"kept.txt","mimeType":"text/plain","size":4}}])", id)));
}

TEST(AddressLists, ComposeFieldForm) {
  struct Case {
    std::optional<std::string> stored;
    std::string field;
  };
  // Quotes inside a quoted name get a backslash, while letters outside ASCII need no quoting.
  // NULL, invalid JSON and an empty list all give an empty field.
  const Case cases[] = {
      {R"([{"name":"Ann","addr":"ann@x.org"},{"name":null,"addr":"bob@x.org"},{"addr":"c@x.org","name":""}])",
       "Ann <ann@x.org>, bob@x.org, c@x.org"},
      // Names the field would otherwise cut apart or misread are quoted.
      {R"([{"name":"Doe, John","addr":"john@x.org"},)"
       R"({"name":"Ann \"AJ\" Lee; Sales","addr":"ann@x.org"}])",
       R"("Doe, John" <john@x.org>, "Ann \"AJ\" Lee; Sales" <ann@x.org>)"},
      {R"([{"name":"Zoë Öberg","addr":"zoe@x.org"},{"name":"J. (Jim) Lo","addr":"jim@x.org"}])",
       R"(Zoë Öberg <zoe@x.org>, "J. (Jim) Lo" <jim@x.org>)"},
      {std::nullopt, ""},
      {"not json", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("NULL"));
    const std::string field = format_address_list(c.stored);
    EXPECT_EQ(field, c.field);
    // The composer's field is read back as the same recipients.
    std::vector<store::Address> read;
    for (const auto& entry : split_address_list(field)) {
      for (const auto& member : entry.members) {
        // An ASSERT, because the next line dereferences the mailbox.
        ASSERT_TRUE(member.mailbox.has_value()) << member.text;
        read.push_back(store::Address{member.mailbox->name, member.mailbox->address});
      }
    }
    std::vector<store::Address> stored = store::addresses_from_json(c.stored);
    for (auto& a : stored) {
      if (a.name && a.name->empty()) a.name.reset();
    }
    EXPECT_EQ(read, stored);
  }
}

}  // namespace
}  // namespace tavrin::compose
