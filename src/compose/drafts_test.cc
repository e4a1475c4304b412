/*
 * Calls the draft commands by name with JSON arguments and compares their replies, then checks the
 * effect through get_draft, row counts and recorded events. Replies are mostly compared whole, so
 * a field that changes by mistake fails a test just as a wrong result does. Tests that need a link
 * or a reply set it up directly through the store, because the draft commands used here do not
 * create one.
 */
#include "compose/drafts.h"

#include <gtest/gtest.h>

#include "compose/draft_test_fixture.h"
#include "store/drafts.h"

namespace tavrin::compose {
namespace {

using nlohmann::json;

class DraftCommands : public testing::ComposeTest {};

// With no accounts the search loop never runs, and the error returns before the insert, hence the
// zero rows.
TEST_F(DraftCommands, CreateDraftWithoutAnyAccountFails) {
  EXPECT_EQ(reply_text("create_draft", {{"accountId", nullptr}}),
            R"({"code":"mail","message":"no account configured"})");
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts"), 0);
}

TEST_F(DraftCommands, CreateDraftChoosesTheAccountAndItsSignatureBlock) {
  // "late" is inserted first but created later: the oldest account is "early".
  add_account("late", "   ", 1'700'000'200);
  // The blanks and the newline around the name must not reach the block: the expected body ends in
  // "Bob Baker" exactly.
  add_account("early", "  Bob Baker\n", 1'700'000'100);
  add_account("plain", std::nullopt, 1'700'000'300);
  struct Case {
    json account_id;
    std::string account;
    std::string body;
  };
  const Case cases[] = {
      {nullptr, "early", "\n\n-- \nBob Baker"},
      {"late", "late", ""},  // a signature of white space only is none
      {"plain", "plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    auto draft = ok("create_draft", {{"accountId", c.account_id}});
    // The id is copied from the reply because the store assigns it; every other field is fixed by
    // the case.
    const json expected = {{"id", draft.at("id")},   {"accountId", c.account},  {"replyToMessageId", nullptr},
                           {"mode", "new"},          {"to", ""},                {"cc", ""},
                           {"bcc", ""},              {"subject", ""},           {"body", c.body},
                           {"originMessageId", nullptr}};
    EXPECT_EQ(draft, expected);
    // Reading the draft back shows that the reply matches what was stored.
    EXPECT_EQ(ok("get_draft", {{"draftId", draft.at("id")}}), expected);
  }
  // The keys in the record's order.
  EXPECT_EQ(harness_.answer("get_draft", {{"draftId", 1}}).json_text(),
            R"({"id":1,"accountId":"early","replyToMessageId":null,"mode":"new","to":"","cc":"","bcc":"",)"
            R"("subject":"","body":"\n\n-- \nBob Baker","originMessageId":null})");

  // An id that names no account never falls back to another one.
  EXPECT_EQ(reply_text("create_draft", {{"accountId", "nobody"}}),
            R"({"code":"mail","message":"no account configured"})");
  // One row for each of the three cases; the refused call added none.
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts"), 3);
}

TEST_F(DraftCommands, GetDraftOfAnUnknownId) {
  EXPECT_EQ(reply_text("get_draft", {{"draftId", 42}}), R"({"code":"mail","message":"draft not found"})");
}

TEST_F(DraftCommands, UpdateDraftWritesOnlyTheEditableFields) {
  add_account("a");
  add_account("b");
  const auto id = create_draft("a");
  // Every field differs from the stored draft, so each one shows whether it was written. Account
  // "b" exists, so a wrongly written accountId would show up in the comparison instead of failing
  // on the foreign key. The unknown key "extra" has to be tolerated.
  json edited = {{"id", id},          {"accountId", "b"},     {"replyToMessageId", 77}, {"mode", "forward"},
                 {"to", "x@y.org; z"}, {"cc", "c@y.org"},      {"bcc", "d@y.org"},      {"subject", "Plans"},
                 {"body", "Hello\n"},  {"originMessageId", 9}, {"extra", true}};
  EXPECT_EQ(ok("update_draft", {{"draft", edited}}), nullptr);
  const json expected = {{"id", id},         {"accountId", "a"},           {"replyToMessageId", nullptr},
                         {"mode", "new"},    {"to", "x@y.org; z"},         {"cc", "c@y.org"},
                         {"bcc", "d@y.org"}, {"subject", "Plans"},         {"body", "Hello\n"},
                         {"originMessageId", nullptr}};
  EXPECT_EQ(ok("get_draft", {{"draftId", id}}), expected);

  // A draft that is gone: nothing is written, nothing created.
  ASSERT_EQ(ok("delete_draft", {{"draftId", id}}), nullptr);
  // The same record again, now for a deleted id: the update must neither fail nor bring the row
  // back.
  EXPECT_EQ(ok("update_draft", {{"draft", edited}}), nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts"), 0);
}

TEST_F(DraftCommands, UpdateDraftRefusesARecordOfAnotherShape) {
  add_account("a");
  const auto id = create_draft("a");
  // Only the absent subject is named in the error, although replyToMessageId and originMessageId
  // are left out as well.
  json no_subject = {{"id", id}, {"accountId", "a"}, {"mode", "new"}, {"to", ""}, {"cc", ""}, {"bcc", ""}, {"body", "x"}};
  auto reply = harness_.answer("update_draft", {{"draft", no_subject}});
  // ShellError is another reply kind than Error, which is what a command's own failure gives, as
  // for the missing account in the last test.
  EXPECT_EQ(reply.kind, ipc::Reply::Kind::ShellError);
  EXPECT_NE(reply.text.find("missing field `subject`"), std::string::npos) << reply.text;
  // The refused record carried the body "x"; the stored body is still the empty one from creation.
  EXPECT_EQ(ok("get_draft", {{"draftId", id}}).at("body"), "");
}

TEST_F(DraftCommands, DeleteDraftTakesItsAttachmentsAndAlwaysAnnouncesIt) {
  add_account("a");
  const auto id = create_draft("a");
  // Gives the draft an attachment row, so that the zero count after the delete means something.
  ok("add_draft_attachment", {{"draftId", id}, {"filename", "a.txt"}, {"mimeType", "text/plain"}, {"data", {1, 2}}});
  EXPECT_EQ(ok("delete_draft", {{"draftId", id}}), nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM draft_attachments"), 0);
  EXPECT_EQ(ok("delete_draft", {{"draftId", id}}), nullptr);
  // Two deletes, two events: the second call found no draft and still announced itself.
  EXPECT_EQ(events("drafts:updated"), (std::vector<std::string>{"{}", "{}"}));
}

TEST_F(DraftCommands, SetDraftAccountSwapsTheSignatureBlock) {
  add_account("ann", "Ann");
  // The blanks around the name are trimmed in the block, so the text to expect is "Bob" alone.
  add_account("bob", " Bob ");
  add_account("none");
  const std::string ann = "\n\n-- \nAnn";
  const std::string bob = "\n\n-- \nBob";
  struct Case {
    std::string name, from, to, body, expected;
  };
  // Each case takes one path through swap_signature_block. An empty new block simply removes the
  // old one, and an empty or absent old block leads to an append. Ann's block is 9 characters
  // long, so in "only the later block" the copies start at 1 and 11, and the one at 11 is replaced
  // while "\nPS" stays behind it. Equal blocks return the body untouched, even with text after the
  // signature.
  const Case cases[] = {
      {"between signatures", "ann", "bob", "Hi" + ann, "Hi" + bob},
      {"towards no signature", "ann", "none", "Hi" + ann, "Hi"},
      {"from no signature", "none", "ann", "Hi", "Hi" + ann},
      {"only the later block", "ann", "bob", "A" + ann + "B" + ann + "\nPS", "A" + ann + "B" + bob + "\nPS"},
      {"block deleted by the user", "ann", "bob", "Hi", "Hi" + bob},
      {"same account", "ann", "ann", "Hi" + ann + " edited", "Hi" + ann + " edited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = create_draft(c.from);
    auto draft = ok("get_draft", {{"draftId", id}});
    // Recipient and subject are saved first, to show that they survive the reload and rewrite
    // during the move.
    draft["to"] = "carol@example.org";
    draft["subject"] = "Stays";
    // Matches no expected result, so a swap made on the stored text instead of the argument would
    // be noticed.
    draft["body"] = "stored body";
    ok("update_draft", {{"draft", draft}});
    // The composer's text is what gets the new block, not the stored body.
    auto moved = ok("set_draft_account", {{"draftId", id}, {"accountId", c.to}, {"body", c.body}});
    EXPECT_EQ(moved.at("accountId"), c.to);
    EXPECT_EQ(moved.at("body"), c.expected);
    EXPECT_EQ(moved.at("to"), "carol@example.org");
    EXPECT_EQ(moved.at("subject"), "Stays");
    // The answer must equal the stored draft, account and body included.
    EXPECT_EQ(ok("get_draft", {{"draftId", id}}), moved);
  }
}

TEST_F(DraftCommands, SetDraftAccountRefusesLinkedAndUnknownDrafts) {
  add_account("ann", "Ann");
  add_account("bob", "Bob");
  const auto folder = add_folder("ann", "Drafts");
  const auto message = add_message("ann", folder, 1);
  const auto origin = create_draft("ann");
  // This draft is tied through its origin message, the next one through a claimed IMAP id; either
  // link alone must be enough to refuse the move.
  w([&](store::Connection& c) { return store::set_draft_origin(c, origin, message); });
  const auto claimed = create_draft("ann");
  w([&](store::Connection& c) { return store::claim_draft_imap_id(c, claimed, "vund-1@example.org"); });
  const std::string tied = R"({"code":"compose","message":"draft is already tied to a mailbox"})";
  // The id 999 belongs to no draft. The query that looks for an unlinked draft finds no row for it
  // either, so it gets the same error as the linked ones.
  for (auto id : {origin, claimed, std::int64_t{999}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(reply_text("set_draft_account", {{"draftId", id}, {"accountId", "bob"}, {"body", "x"}}), tied);
  }
  // Both refused drafts still belong to "ann", so the refusal came before the account was changed.
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts WHERE account_id = 'ann'"), 2);

  // A reply that was never saved to the server can move like a new draft.
  const auto reply = w([&](store::Connection& c) {
                       // Answering a message sets only the reply-to id, which the link check does
                       // not look at.
                       return store::insert_draft(c, "ann", "reply", message, "bob@example.org", "Re: x", "Hi\n\n-- \nAnn");
                     }).id;
  EXPECT_EQ(ok("set_draft_account", {{"draftId", reply}, {"accountId", "bob"}, {"body", "Hi\n\n-- \nAnn"}}).at("body"),
            "Hi\n\n-- \nBob");

  // An account that does not exist fails on the foreign key; the draft keeps its account.
  const auto fresh = create_draft("ann");
  auto failed = harness_.answer("set_draft_account", {{"draftId", fresh}, {"accountId", "ghost"}, {"body", "x"}});
  // Has to stop the test on a mismatch, because the next line reads the error that only this kind
  // of reply is expected to hold.
  ASSERT_EQ(failed.kind, ipc::Reply::Kind::Error);
  EXPECT_EQ(failed.error.code, "db");
  EXPECT_EQ(ok("get_draft", {{"draftId", fresh}}).at("accountId"), "ann");
}

}  // namespace
}  // namespace tavrin::compose
