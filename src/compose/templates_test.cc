/*
 * Checks the drafts that get_reply_template makes and the date format of the quote header. The
 * command tests store a message through the fixture, run the command in one or more modes and
 * compare the answered draft or the rows left in the database. The date test calls
 * format_quote_date directly and needs no database.
 */
#include "compose/templates.h"

#include <gtest/gtest.h>

#include "compose/template_test_fixture.h"
#include "store/drafts.h"

namespace tavrin::compose {
namespace {

using nlohmann::json;

class ReplyTemplates : public testing::TemplateTest {
 protected:
  void SetUp() override {
    // The signature has spaces around it and a line break inside: the body test expects the outer
    // spaces gone and the break kept.
    add_account("me", "  Ann\nTeam lead  ");
    inbox_ = add_role_folder("me", "INBOX", "inbox");
  }

  // For calls that should succeed, returning the draft as JSON; the error case goes through
  // reply_text instead.
  json reply(std::int64_t message_id, const std::string& mode) {
    return ok("get_reply_template", {{"messageId", message_id}, {"mode", mode}});
  }

  // Row id of the INBOX folder of "me", set anew by SetUp for each test.
  std::int64_t inbox_ = 0;
};

TEST_F(ReplyTemplates, SubjectByMode) {
  struct Case {
    std::optional<std::string> subject;
    std::string mode;
    std::string expected;
  };
  // A missing and an empty subject must give the same result, an existing prefix must keep its
  // letter case, and an unknown mode must act like a reply.
  const Case cases[] = {
      {"Re: Lunch", "reply", "Re: Lunch"},
      {"RE: lunch", "reply_all", "RE: lunch"},
      {"Lunch", "reply", "Re: Lunch"},
      {"", "reply", "Re: "},
      {std::nullopt, "reply", "Re: "},
      {"Re:", "reply", "Re: Re:"},  // nothing is left after the prefix
      {"Fwd: Lunch", "reply", "Re: Fwd: Lunch"},
      {"Ärger", "something", "Re: Ärger"},
      {"FWD: x", "forward", "FWD: x"},
      {"Re: x", "forward", "Fwd: Re: x"},
      {"Fw: x", "forward", "Fwd: Fw: x"},
      {std::nullopt, "forward", "Fwd: "},
  };
  // A fresh uid per case keeps the messages distinct; store() throws when a message was already
  // stored.
  std::uint32_t uid = 1;
  for (const auto& c : cases) {
    // Shows a missing subject as NULL, so that a failure can be told apart from the one for the
    // empty subject.
    SCOPED_TRACE(c.subject.value_or("NULL") + " / " + c.mode);
    store::NewMessage m = mail(inbox_, uid++);
    m.subject = c.subject;
    EXPECT_EQ(reply(store(m), c.mode).at("subject"), c.expected);
  }
}

TEST_F(ReplyTemplates, RecipientsByMode) {
  // A message the user sent: the own address as sender, in another letter case.
  store::NewMessage m = mail(inbox_, 1);
  m.from_addr = "ME@example.org";
  m.to_addrs = {{std::string("Carol"), "carol@example.org"},
                {std::nullopt, "me@example.org"},
                {std::nullopt, "dave@example.org"}};
  m.cc_addrs = {{std::nullopt, "CAROL@example.org"},
                {std::string("Erin"), "erin@example.org"},
                {std::nullopt, "Dave@Example.org"}};
  const auto id = store(m);
  struct Case {
    std::string mode;
    std::string to;
  };
  const Case cases[] = {
      {"reply_all", "carol@example.org, dave@example.org, erin@example.org"},
      {"reply", "ME@example.org"},  // a plain reply keeps the sender, even the own address
      {"forward", ""},
      {"Reply", ""},  // modes are compared exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto draft = reply(id, c.mode);
    EXPECT_EQ(draft.at("to"), c.to);
    // Even reply_all leaves Cc empty, since the copied recipients are merged into To.
    EXPECT_EQ(draft.at("cc"), "");
    EXPECT_EQ(draft.at("mode"), c.mode);
    EXPECT_EQ(draft.at("replyToMessageId"), id);
  }
}

// The body does not depend on the mode, so each case runs as a reply and as a forward against the
// same expected text.
TEST_F(ReplyTemplates, BodyIsSignatureThenQuote) {
  struct Case {
    std::string name;
    std::optional<std::string> from_name;
    std::optional<std::string> from_addr;
    std::optional<std::string> text;  // none: body never downloaded
    std::int64_t date;
    std::string quote;
  };
  const Case cases[] = {
      {"named sender, CR LF and LF lines", "Bob", "bob@example.org", "a\r\nb\n", 0,
       "\n\nOn 1970-01-01 00:00, Bob <bob@example.org> wrote:\n> a\n> b\n"},
      {"bare sender, blank lines kept", std::nullopt, "bob@example.org", "one\n\nthree",
       1'709'457'359, "\n\nOn 2024-03-03 09:15, bob@example.org wrote:\n> one\n> \n> three\n"},
      {"no sender address", "Bob", std::nullopt, "x", -60,
       "\n\nOn 1969-12-31 23:59, unknown sender wrote:\n> x\n"},
      {"body not downloaded, no engine", "Bob", "bob@example.org", std::nullopt, 86'400,
       "\n\nOn 1970-01-02 00:00, Bob <bob@example.org> wrote:\n"},
  };
  std::uint32_t uid = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::NewMessage m = mail(inbox_, uid++);
    m.from_name = c.from_name;
    m.from_addr = c.from_addr;
    m.date = c.date;
    const auto id = store(m);
    // Without this call the message has no stored body, and the expected quote is the header line
    // alone.
    if (c.text) add_body(id, *c.text);
    for (const char* mode : {"reply", "forward"}) {
      EXPECT_EQ(reply(id, mode).at("body"), "\n\n-- \nAnn\nTeam lead" + c.quote) << mode;
    }
  }
}

TEST_F(ReplyTemplates, DraftRowAndErrors) {
  add_account("plain");
  const auto folder = add_role_folder("plain", "INBOX", "inbox");
  store::NewMessage m = mail(folder, 1);
  // mail() fills in account "me"; the message has to name the account that owns the folder,
  // because the draft takes its account and signature from there.
  m.account_id = "plain";
  const auto id = store(m);
  // A stored but empty text must add no "> " line, just as a body that was never downloaded.
  add_body(id, "");
  auto draft = reply(id, "forward");
  // No signature: the body starts with the quote header; asking again makes a second draft.
  EXPECT_EQ(draft.at("accountId"), "plain");
  EXPECT_EQ(draft.at("body"), "\n\nOn 2023-11-14 22:13, bob@example.org wrote:\n");
  EXPECT_EQ(draft.at("originMessageId"), nullptr);
  // This call also inserts the second of the two drafts counted below.
  EXPECT_NE(reply(id, "forward").at("id"), draft.at("id"));
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts WHERE imap_message_id IS NULL AND bcc_addrs = ''"),
            2);

  EXPECT_EQ(reply_text("get_reply_template", {{"messageId", 999}, {"mode", "reply"}}),
            R"({"code":"mail","message":"message not found"})");
  // Still two: the failed request for message 999 must not leave a draft behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts"), 2);
}

// A reply keeps the Message-ID and references of what it answers when it is made: they stay the
// reply's after the answered message leaves the store and its row id names nothing.
TEST_F(ReplyTemplates, ReplyKeepsWhatItAnswersFromTheStart) {
  store::NewMessage m = mail(inbox_, 1);
  // The stored ids have angle brackets, the reply target has none. Its references are the
  // message's own references followed by its In-Reply-To, here root and then earlier.
  m.message_id = "<asked@example.org>";
  m.in_reply_to = "<earlier@example.org>";
  m.references_ids = {"<root@example.org>"};
  const auto id = store(m);
  add_body(id, "Question");
  for (const std::string mode : {"reply", "reply_all", "forward"}) {
    SCOPED_TRACE(mode);
    const auto draft = reply(id, mode).at("id").get<std::int64_t>();
    EXPECT_EQ(w([&](store::Connection& c) { return store::load_reply_target(c, draft); }),
              (store::ReplyTarget{"asked@example.org", R"(["root@example.org","earlier@example.org"])"}));
  }
  // From here on the answered row is gone, so the count below can only be met by what the three
  // drafts themselves hold.
  w([&](store::Connection& c) { return c.execute("DELETE FROM messages WHERE id = ?1", id); });
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts WHERE reply_message_id = 'asked@example.org'"), 3);
}

TEST(QuoteDate, UtcMinutes) {
  struct Case {
    std::int64_t at;
    std::string text;
  };
  // Covers the edges: 59 shows that seconds are cut off rather than rounded, -1 that times before
  // 1970 fall back to the previous day, and the others a leap day and the last minute of year
  // 9999.
  const Case cases[] = {
      {0, "1970-01-01 00:00"},           {59, "1970-01-01 00:00"},
      {951'782'400, "2000-02-29 00:00"}, {1'709'457'359, "2024-03-03 09:15"},
      {-1, "1969-12-31 23:59"},          {253'402'300'799, "9999-12-31 23:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(format_quote_date(c.at), c.text);
  }
}

}  // namespace
}  // namespace tavrin::compose
