/*
 * Runs ai_ask and ai_chat through the dispatcher and checks both ends: the events the page
 * receives on a recorded channel and the request bodies that reach a loopback model service. Tests
 * put mail into the store, lay out the model's answers in advance, call a command and wait for its
 * stream to end before looking at either side. Two longer tests delete a message and let another
 * account's mail take its row id, then search the requests for the newcomer's text. The last one
 * cancels a run while the model's answer is still open.
 */
#include "assistant/ask_chat.h"

#include <gtest/gtest.h>

#include "assistant/agent_fixture.h"
#include "assistant/citations.h"
#include "assistant/commands.h"
#include "assistant/recorded_channel.h"
#include "ipc/test_harness.h"
#include "platform/fake/fake_secret_vault.h"
#include "store/mail_state.h"
#include "store/message_identity.h"
#include "store/messages.h"
#include "store/test_support.h"
#include "support/answer_limits.h"
#include "support/http_fake.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavrin::assistant {
namespace {

using nlohmann::json;
using tavrin::testing::FakeReply;
using tavrin::testing::HttpFake;
using testing::RecordedChannel;
using testing::request_message;
using testing::text_of;

using testing::anthropic_answer;

// ai_ask and ai_chat through the dispatcher over a migrated store, with a fake vault and a
// loopback Anthropic service.
class AskChat : public ::testing::Test {
 protected:
  // Runs a closure on the harness's own store, the one the commands read, and hands its result
  // through store::testing::must.
  template <class F>
  auto must(F&& f) {
    return store::testing::must(harness_.shell().state->db.with_conn(std::forward<F>(f)));
  }

  // mail() files its messages under this account and inbox, so both have to exist before a test
  // body begins.
  void SetUp() override {
    must([](store::Connection& c) { return store::insert_account(c, store::testing::make_account("a1", "me@example.org")); });
    inbox_ = must([](store::Connection& c) -> core::Result<std::int64_t> {
      TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('a1', 'INBOX', 'inbox', 'Inbox')"));
      return c.last_insert_rowid();
    });
  }

  ipc::CommandTable table() {
    AgentCommandServices s;
    s.assistant.vault = &vault_;
    // The loopback service speaks TLS, so the client has to be given the test authority's
    // certificate to trust.
    s.assistant.models.transport.extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
    s.assistant.models.transport.anthropic_base_url = service_.base_url() + "/v1";
    // A retry after an overload waits 10 ms here instead of the default two seconds.
    s.assistant.models.overload_wait = std::chrono::milliseconds(10);
    ipc::CommandTable t;
    // Cancelling and opening a citation go through the same dispatcher as the two commands under
    // test, so their commands are registered beside them.
    t.add("ai_cancel", ipc::Placement::InPlace, {"requestId"}, &ai_cancel);
    add_citation_commands(t);
    add_ask_chat_commands(t, std::make_shared<const AgentCommandServices>(std::move(s)));
    return t;
  }

  std::int64_t mail(const std::string& id, const std::string& subject, std::int64_t date) {
    // Counting the uid up keeps two messages of one test from sharing a uid in the inbox. The
    // message has no text until store_text gives it one.
    auto m = store::testing::make_message("a1", inbox_, ++uid_, id, subject, date);
    return must([&](store::Connection& c) { return store::store_message(c, m, false); })->message_id;
  }

  void store_text(std::int64_t message, const std::string& text) {
    must([&](store::Connection& c) { return store::store_body(c, message, std::nullopt, text, text.substr(0, 6), {}); });
  }

  // Deletes the message; the next mail, "Payslip" to another account, is stored with its text.
  // Answers the newcomer's row id.
  std::int64_t replace_by_another_accounts_mail(std::int64_t message) {
    // The newcomer needs an account and an inbox of its own, because inbox_ belongs to a1.
    const std::int64_t other_inbox = must([](store::Connection& c) -> core::Result<std::int64_t> {
      TV_TRY(store::insert_account(c, store::testing::make_account("a2", "me@example.net")));
      TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('a2', 'INBOX', 'inbox', 'Inbox')"));
      return c.last_insert_rowid();
    });
    // Both steps must come before the newcomer is stored, or it would not get the freed row id.
    // The callers assert that the id returned equals the deleted one.
    must([&](store::Connection& c) -> store::Result<void> {
      TV_TRY(store::delete_messages_local(c, {message}));
      return store::testing::hand_out_message_ids_again(c);
    });
    const auto payslip = store::testing::make_message("a2", other_inbox, 1, "p1", "Payslip", 1740800000, "payroll@example.net");
    const std::int64_t newcomer = must([&](store::Connection& c) { return store::store_message(c, payslip, false); })->message_id;
    // Subject, sender and this text carry the strings the callers later search for: "Payslip",
    // "payroll@" and "4,321".
    store_text(newcomer, "Net pay 4,321.00 for March");
    return newcomer;
  }

  // The message as the page names it in ai_ask and ai_chat.
  json message_of(std::int64_t message) {
    // The identity is read at the moment of the call. A test that wants to name a message after
    // its replacement must take this JSON beforehand.
    return request_message(*must([&](store::Connection& c) { return store::read_message_identity(c, message); }));
  }

  // Calls the command with a recorded channel; once it answered null, waits for the stream's end.
  ipc::Reply call(const std::string& name, json args, RecordedChannel& page, const std::string& id = "req") {
    args["requestId"] = id;
    args["channel"] = {{"channelId", 1}};
    auto reply = harness_.answer(name, std::move(args), [&page](const json&) { return page.channel; });
    // Only a command that answered with a value has started a task. After an error nothing is sent
    // on the channel, so waiting for an ending would wait in vain.
    if (reply.kind == ipc::Reply::Kind::Value) page.wait_for_end();
    return reply;
  }

  void answer_with(const std::string& text) { testing::serve_in_turn(service_, {anthropic_answer(text)}); }

  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : service_.requests()) out.push_back(json::parse(r.body));
    return out;
  }

  HttpFake service_{HttpFake::Mode::Tls};
  platform::FakeSecretVault vault_;
  // The order of these members matters. table() runs while harness_ is being built and uses
  // service_ and vault_, so both must be declared above it. Destruction goes the other way round,
  // so the harness is gone before the service and the vault its commands point to.
  ipc::testing::DispatchHarness harness_{table()};
  std::int64_t inbox_ = 0;
  std::uint32_t uid_ = 0;
};

// Each row leaves exactly one thing wrong. The blank rows have a key, and the ask among them names
// a message that exists, so only the turns can fail; the row without a key has a proper question.
// The empty channel and the empty request list together show that no task was started.
TEST_F(AskChat, PreparationFailuresAreTheCommandsOwnAndSendNothing) {
  const std::int64_t message = mail("m1", "Hello", 1000);
  const json blank = json::array({{{"role", "user"}, {"content", "   "}}});
  const json question = json::array({{{"role", "user"}, {"content", "Why?"}}});
  struct Case {
    const char* name;
    const char* command;
    json args;
    bool with_key;
    std::string code;
    std::string message;
  } const kCases[] = {
      {"blank ask", "ai_ask", {{"message", message_of(message)}, {"turns", blank}}, true, "ai", "no question provided"},
      {"blank chat", "ai_chat", {{"turns", blank}, {"priorCitations", json::array()}}, true, "ai", "no question provided"},
      {"no key", "ai_chat", {{"turns", question}, {"priorCitations", json::array()}}, false, "ai_key",
       "no AI API key configured"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The rows share one vault, so each sets or removes the key for itself.
    if (c.with_key) {
      vault_.put_raw("anthropic_api_key", "sk-ant");
    } else {
      (void)vault_.remove("anthropic_api_key");
    }
    RecordedChannel page;
    auto reply = call(c.command, c.args, page);
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Error);
    EXPECT_EQ(reply.error.code, c.code);
    EXPECT_EQ(reply.error.message, c.message);
    EXPECT_TRUE(page.messages().empty());
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AskChat, ChatSearchesTheMailboxAndEndsWithItsCitations) {
  vault_.put_raw("anthropic_api_key", "sk-ant");
  // This date is 2025-02-19 in UTC, the day the system prompt is expected to name as the reach of
  // the mailbox.
  const std::int64_t earlier = mail("m1", "Lease", 1740000000);
  // The inbox is still downloading its history back to its oldest message.
  must([](store::Connection& c) { return c.execute("UPDATE folders SET backfill_done = 0"); });
  answer_with("See [2].");
  RecordedChannel page;
  const auto identity = must([&](store::Connection& c) { return store::read_message_identity(c, earlier); });
  // The model's answer says [2] without calling a tool, so the number can only be resolved from
  // this citation handed in by the page. It starts at 2 so that a run that numbered afresh from 1
  // would not match.
  const json citations = json::array({{{"index", 2}, {"messageId", earlier}, {"threadId", nullptr}, {"folderId", inbox_},
                                       {"subject", "Lease"}, {"from", "bob@example.org"}, {"uid", identity->uid},
                                       {"uidValidity", nullptr}}});
  auto reply = call("ai_chat",
                    {{"turns", json::array({{{"role", "user"}, {"content", " "}}, {{"role", "user"}, {"content", "Lease?"}}})},
                     {"priorCitations", citations},
                     {"contextMessage", nullptr}},
                    page);
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.error.message;
  EXPECT_TRUE(reply.value.is_null());
  const Citation cited = citation_of(2, *identity, std::nullopt, "Lease", "bob@example.org");
  EXPECT_EQ(page.messages(), (std::vector<std::string>{testing::delta("See [2]."), text_of(StreamDone{{cited}})}));

  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  const std::string system = sent[0]["system"];
  EXPECT_NE(system.find("currently reaching back to 2025-02-19"), std::string::npos);
  // The context message was null, so the prompt must not speak of an open email.
  EXPECT_EQ(system.find("includes the email the user has open"), std::string::npos);
  // A chat has search, read and fetch switched on, which makes three tools.
  EXPECT_EQ(sent[0]["tools"].size(), 3u);
  ASSERT_EQ(sent[0]["messages"].size(), 1u) << "the blank turn is dropped";
  // Only the end is compared, because with prior citations handed in other text stands before the
  // question.
  EXPECT_TRUE(sent[0]["messages"][0]["content"].get<std::string>().ends_with("\n\nLease?"));
}

TEST_F(AskChat, AskOffersOnlyTheLinkToolWithTheEmailAsContext) {
  vault_.put_raw("anthropic_api_key", "sk-ant");
  const std::int64_t message = mail("m1", "Never downloaded", 1740787200);
  answer_with("It says nothing.");
  RecordedChannel page;
  auto reply = call("ai_ask",
                    {{"message", message_of(message)}, {"turns", json::array({{{"role", "user"}, {"content", "Summary?"}}})}},
                    page);
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.error.message;
  // An ask passes no prior citations and can neither search nor read, so its ending lists none.
  EXPECT_EQ(page.messages().back(), text_of(StreamDone{}));
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]["tools"].size(), 1u);
  EXPECT_EQ(sent[0]["tools"][0]["name"], "fetch_url");
  const std::string first = sent[0]["messages"][0]["content"];
  // The message has no stored text, yet the ask goes through and its subject still reaches the
  // model.
  EXPECT_NE(first.find("Subject: Never downloaded"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\n\nSummary?"));

  RecordedChannel unknown;
  json nowhere = message_of(message);
  // Only the row id is changed, to one without a row; the rest still describes a real message. The
  // command has to fail by itself and leave the channel empty.
  nowhere["messageId"] = 424242;
  auto missing = call("ai_ask", {{"message", nowhere}, {"turns", json::array({{{"role", "user"}, {"content", "?"}}})}},
                      unknown);
  ASSERT_EQ(missing.kind, ipc::Reply::Kind::Error);
  EXPECT_TRUE(unknown.messages().empty());
}

TEST_F(AskChat, ChatReadsAnEmailWithTheTextOfItsAttachments) {
  vault_.put_raw("anthropic_api_key", "sk-ant");
  const std::int64_t message = mail("m1", "Minutes", 1740787200);
  must([&](store::Connection& c) {
    return store::store_body(c, message, std::nullopt, "See the notes attached.", "See the notes", {});
  });
  // Cached attachments are read only from the data folder.
  const auto folder = harness_.shell().state->data_dir / "attachments";
  std::filesystem::create_directories(folder);
  const auto file = folder / "notes.txt";
  tavrin::testing::write_file(file, "Decision: ship on Friday.");
  // The size of 25 is the length in bytes of the text written to the file above.
  must([&](store::Connection& c) {
    return c.execute("INSERT INTO attachments (message_id, part_id, filename, mime_type, size, is_inline, cache_path) "
                     "VALUES (?1, '2', 'notes.txt', 'text/plain', 25, 0, ?2)",
                     message, file.string());
  });
  // Three model answers drive the run: a search that gives the email number 1, a read of that
  // number, and a text citing it. A tool's result travels in the request after the call, so the
  // run makes three requests and the email's text is found in the last, sent[2].
  testing::serve_in_turn(service_, {anthropic_answer("", {{"search_emails", {{"query", "minutes"}}}}, "", "t1-"),
                                     anthropic_answer("", {{"read_email", {{"ref", 1}}}}, "", "t2-"),
                                     anthropic_answer("Ship on Friday [1].")});
  RecordedChannel page;
  auto reply = call("ai_chat", {{"turns", json::array({{{"role", "user"}, {"content", "What was decided?"}}})},
                                {"priorCitations", json::array()}},
                    page);
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.error.message;
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  const std::string read = sent[2]["messages"].back()["content"][0]["content"];
  EXPECT_NE(read.find("See the notes attached.\n\nAttachments:\n- \"notes.txt\""), std::string::npos) << read;
  EXPECT_NE(read.find("Decision: ship on Friday."), std::string::npos) << read;
  // The id joins the prefix given to the second answer, "t2-", and the position of the call in it,
  // 0. The label is the subject of the email, not the number the model asked for.
  EXPECT_EQ(page.messages()[2], text_of(StreamToolCall{"t2-0", "read", "Minutes"}));
  const json done = json::parse(page.messages().back());
  EXPECT_EQ(done["type"], "done");
  ASSERT_EQ(done["citations"].size(), 1u);
  EXPECT_EQ(done["citations"][0]["index"], 1);
  EXPECT_EQ(done["citations"][0]["messageId"], message);
}

// A message cited in an answer is deleted, and the next mail, of another account, takes its row
// id. The citation reads as gone at every use: opening it from the page opens nothing, and the
// follow-up that hands it back (its reminder, read_email of its number, the answer's list) gives
// neither the page nor the service a byte of the newcomer.
TEST_F(AskChat, CitationOfAReplacedMessageReadsAsGoneAndHandsOnNothingOfTheNewcomer) {
  vault_.put_raw("anthropic_api_key", "sk-ant");
  // This message stays in place as the counterexample. Its citation must still open, which shows
  // that the others answer null because of the replacement and not because the command opens
  // nothing at all.
  const std::int64_t lease = mail("m0", "Lease renewal", 1740700000);
  const std::int64_t rent = mail("m1", "Rent for March", 1740787200);
  store_text(rent, "Pay by the 5th.");

  // The first chat searches and cites so that the citation used below is one the run itself
  // produced, in the form a page would keep.
  testing::serve_in_turn(service_, {anthropic_answer("", {{"search_emails", {{"query", "rent"}}}}, "", "t1-"),
                                     anthropic_answer("Rent is due [1].")});
  RecordedChannel first;
  const json question = {{"role", "user"}, {"content", "When is rent due?"}};
  ASSERT_EQ(call("ai_chat", {{"turns", json::array({question})}, {"priorCitations", json::array()}}, first).kind,
            ipc::Reply::Kind::Value);
  const json cited = json::parse(first.messages().back())["citations"];
  ASSERT_EQ(cited.size(), 1u) << first.messages().back();
  ASSERT_EQ(cited[0]["messageId"], rent);
  ASSERT_EQ(cited[0]["gone"], false);

  // Everything after this rests on the row id being reused. With a new id the old citation would
  // merely find no row, and the case of a different message behind the same id would go untested.
  ASSERT_EQ(replace_by_another_accounts_mail(rent), rent) << "the row id was taken again";

  // Opening from the page: the citation as answered, and one kept by a page from before citations
  // carried their message, open nothing; a citation still there opens its conversation.
  json old_form = cited[0];
  // What is left can no longer tell the old message from the payslip now in its row, so a lookup
  // by row id alone would open the wrong email.
  old_form.erase("uid");
  old_form.erase("uidValidity");
  old_form.erase("gone");
  const auto lease_identity = must([&](store::Connection& c) { return store::read_message_identity(c, lease); });
  const json still =
      json::parse(nlohmann::ordered_json(citation_of(7, *lease_identity, std::nullopt, "Lease renewal", "bob@example.org")).dump());
  struct Click {
    const char* name;
    json citation;
    bool opens;
  } const kClicks[] = {{"as answered", cited[0], false}, {"older page", old_form, false}, {"still there", still, true}};
  for (const auto& click : kClicks) {
    SCOPED_TRACE(click.name);
    auto reply = harness_.answer("ai_citation", {{"citation", click.citation}});
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.error.message;
    if (!click.opens) {
      EXPECT_TRUE(reply.value.is_null()) << reply.json_text();
      continue;
    }
    EXPECT_EQ(reply.value["messageId"], lease);
    EXPECT_FALSE(reply.value["threadId"].is_null()) << "its conversation as it is now";
  }

  // The follow-up hands the citation back; the model reads [1] whole and cites it again.
  testing::serve_in_turn(service_, {anthropic_answer("", {{"read_email", {{"ref", 1}, {"thread", true}}}}, "", "t2-"),
                                     anthropic_answer("", {{"read_email", {{"ref", 1}}}}, "", "t3-"),
                                     anthropic_answer("As said in [1].")});
  RecordedChannel second;
  const json turns = json::array({question,
                                  {{"role", "assistant"}, {"content", "Rent is due [1]."}},
                                  {{"role", "user"}, {"content", "What else does [1] say?"}}});
  ASSERT_EQ(call("ai_chat", {{"turns", turns}, {"priorCitations", cited}}, second, "req2").kind,
            ipc::Reply::Kind::Value);
  const json again = json::parse(second.messages().back())["citations"];
  ASSERT_EQ(again.size(), 1u) << second.messages().back();
  // The entry keeps its number because the answer's text still says [1], but subject and sender
  // are empty and gone is set.
  EXPECT_EQ(again[0]["index"], 1);
  EXPECT_EQ(again[0]["gone"], true);
  EXPECT_EQ(again[0]["subject"], "");
  EXPECT_EQ(again[0]["from"], "");

  const auto sent = service_.requests();
  // The first chat made two requests and the follow-up three. The last one, sent[4], carries the
  // follow-up's whole exchange: its final message holds the result of the second read, the one
  // before that the model's call, and the third from the end the result of the first read.
  ASSERT_EQ(sent.size(), 5u);
  const json reads = json::parse(sent[4].body)["messages"];
  EXPECT_EQ(reads[reads.size() - 3]["content"][0]["content"], "[1] this message is no longer here");
  EXPECT_EQ(reads.back()["content"][0]["content"], "[1] this message is no longer here");
  // Subject, amount and sender are searched for one by one, so any single part that slips through
  // is caught. The search runs over the raw bodies and so covers the system prompt, the turns and
  // the tool results alike.
  for (const auto& request : sent) {
    for (const char* newcomer_text : {"Payslip", "4,321", "payroll@"}) {
      EXPECT_EQ(request.body.find(newcomer_text), std::string::npos) << newcomer_text << " in " << request.body;
    }
  }
  for (const auto& message : second.messages()) EXPECT_EQ(message.find("Payslip"), std::string::npos) << message;
}

// An email asked about is deleted, and the next mail, of another account, takes its row id. The
// follow-up in the ask (as the page sends it, or as a page from before asks named their message
// sends it) fails as the message being gone, and a chat begun on that email goes on without it:
// the service is given no byte of the newcomer.
TEST_F(AskChat, AskAboutAReplacedMessageFailsAsGoneAndHandsOnNothingOfTheNewcomer) {
  vault_.put_raw("anthropic_api_key", "sk-ant");
  const std::int64_t rent = mail("m1", "Rent for March", 1740787200);
  store_text(rent, "Pay by the 5th.");
  // Taken before the replacement, so it goes on naming the rent email; read afterwards, it would
  // describe the payslip.
  const json asked = message_of(rent);

  answer_with("By the 5th.");
  RecordedChannel first;
  const json question = {{"role", "user"}, {"content", "When is it due?"}};
  // The ask and the chat that follow run while the email is still there and show that its text
  // does reach the service. Without that, its absence from later requests would prove nothing.
  ASSERT_EQ(call("ai_ask", {{"message", asked}, {"turns", json::array({question})}}, first).kind,
            ipc::Reply::Kind::Value);
  ASSERT_EQ(service_.requests().size(), 1u);
  ASSERT_NE(service_.requests()[0].body.find("Pay by the 5th."), std::string::npos) << "the ask reads its email";
  // And a chat begun while it is open.
  const json chat_question = json::array({{{"role", "user"}, {"content", "What is this email about?"}}});
  answer_with("Rent.");
  RecordedChannel chat;
  ASSERT_EQ(call("ai_chat", {{"turns", chat_question}, {"priorCitations", json::array()}, {"contextMessage", asked}}, chat)
                .kind,
            ipc::Reply::Kind::Value);
  ASSERT_EQ(service_.requests().size(), 2u);
  ASSERT_NE(service_.requests()[1].body.find("includes the email the user has open"), std::string::npos);
  ASSERT_NE(service_.requests()[1].body.find("Pay by the 5th."), std::string::npos) << "the chat reads the open email";

  ASSERT_EQ(replace_by_another_accounts_mail(rent), rent) << "the row id was taken again";

  const json follow_up = json::array({question,
                                      {{"role", "assistant"}, {"content", "By the 5th."}},
                                      {{"role", "user"}, {"content", "And what else does it say?"}}});
  // The two forms fail at different points with the same error. The first carries an identity that
  // no longer fits its row; the second has no "message" argument, so ai_ask receives an empty
  // optional and returns before resolving the configuration.
  struct Ask {
    const char* name;
    json args;
  } const kAsks[] = {
      {"as the page names its message", {{"message", asked}, {"turns", follow_up}}},
      {"a page from before asks named their message", {{"messageId", rent}, {"turns", follow_up}}},
  };
  for (const auto& ask : kAsks) {
    SCOPED_TRACE(ask.name);
    // An answer is laid ready so that an ask wrongly let through would succeed and show up, both
    // as a value and as a request beyond the two already made.
    answer_with("It is a payslip.");
    RecordedChannel page;
    auto reply = call("ai_ask", ask.args, page);
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Error) << reply.json_text();
    EXPECT_EQ(reply.error.code, "mail");
    EXPECT_EQ(reply.error.message, "message no longer exists");
    EXPECT_TRUE(page.messages().empty());
  }
  EXPECT_EQ(service_.requests().size(), 2u) << "nothing more was asked of the service";

  // A chat begun while the email was open goes on without it.
  const std::pair<const char*, json> kChats[] = {
      {"as the page names its message", {{"contextMessage", asked}}},
      {"a page from before", {{"contextMessageId", rent}}},
  };
  for (const auto& [name, context] : kChats) {
    SCOPED_TRACE(name);
    answer_with("Nothing open.");
    RecordedChannel page;
    json args = {{"turns", chat_question}, {"priorCitations", json::array()}};
    // The first form passes an identity that no longer matches. The second uses a name that
    // ai_chat does not take, so its context message is simply absent. Both must end in a chat
    // without an open email.
    args.update(context);
    ASSERT_EQ(call("ai_chat", args, page).kind, ipc::Reply::Kind::Value);
    const json sent = json::parse(service_.requests().back().body);
    EXPECT_EQ(sent["system"].get<std::string>().find("includes the email the user has open"), std::string::npos);
    // The comparison is exact: with no open email and no prior citations, nothing may stand before
    // or after the question.
    EXPECT_EQ(sent["messages"][0]["content"], "What is this email about?");
  }

  for (const auto& request : service_.requests()) {
    for (const char* newcomer_text : {"Payslip", "4,321", "payroll@"}) {
      EXPECT_EQ(request.body.find(newcomer_text), std::string::npos) << newcomer_text << " in " << request.body;
    }
  }
}

TEST_F(AskChat, CancelDuringTheModelRequestSendsNoEnding) {
  vault_.put_raw("anthropic_api_key", "sk-ant");
  // The first piece of text, then the service holds the answer open.
  const std::string piece =
      testing::sse({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Thinking"}}}});
  service_.route("POST", "/v1/messages", FakeReply::streamed(200, testing::kSse, {piece}, true));
  RecordedChannel page;
  // call() is not used because it would wait for the stream to end, and this stream ends only
  // after the cancel further down.
  auto reply = harness_.answer("ai_chat",
                               {{"requestId", "r1"},
                                {"channel", {{"channelId", 1}}},
                                {"turns", json::array({{{"role", "user"}, {"content", "q"}}})},
                                {"priorCitations", json::array()}},
                               [&page](const json&) { return page.channel; });
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value);
  // Waiting for the first piece makes sure that the cancel meets a model request already under
  // way, not one still to begin.
  tavrin::testing::eventually([&] { return !page.messages().empty(); });
  harness_.answer("ai_cancel", {{"requestId", "r1"}});
  // The run has to end while the service still holds its answer. Releasing the answer before this
  // wait would let the request finish by itself and hide a cancel that had no effect.
  page.wait_for_end();
  service_.release_held();
  // Comparing the whole list rules out a done or error event after the one piece of text.
  EXPECT_EQ(page.messages(), std::vector<std::string>{testing::delta("Thinking")});
}

}  // namespace
}  // namespace tavrin::assistant
