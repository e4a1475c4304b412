/*
 * Runs the translate and compose commands through stream_call against a scripted model service.
 * The checks look at the command's reply, the events on the recorded channel, the request bodies
 * and, for translations, the stored row. A failure found while preparing shows up in the reply
 * with no events; one after the stream has started shows up as the last event. Some tests delete a
 * message and store another in its place, because a translation is bound to the message's identity
 * and not to its row id.
 */
#include "assistant/translate_compose.h"

#include <gtest/gtest.h>

#include "assistant/completion_fixture.h"
#include "store/bodies.h"
#include "store/mail_state.h"
#include "store/test_support.h"

namespace tavrin::assistant {
namespace {

using nlohmann::json;
using tavrin::testing::FakeReply;
using testing::delta;
using testing::progress;
using testing::RecordedChannel;
using testing::request_message;
using testing::text_of;
using Events = std::vector<std::string>;

const std::string kDone = text_of(StreamDone{});
std::string error_event(const std::string& code, const std::string& message) {
  return text_of(StreamError{code, message});
}

// The locale is German and the letter has two paragraphs, so a full translation has three
// segments: 1 and 2 for the body, 3 for the subject.
class TranslateTest : public testing::StreamsFixture {
 protected:
  void SetUp() override {
    StreamsFixture::SetUp();
    folder("Inbox", "a1", "inbox");
    anthropic_key();
    setting("locale", "de");
    letter_ = mail("letter", "Inbox", "Rent", 1000);
    body(letter_, "Hello there.\n\nSee you soon.");
  }

  std::optional<store::StoredTranslation> translation(std::int64_t id) {
    return must([&](store::Connection& c) { return store::load_translation(c, id, "de"); });
  }

  // The message as the page shows it now.
  json shown(std::int64_t id) {
    // The row must still exist here; a test that deletes it has to take this value beforehand.
    return request_message(*must([&](store::Connection& c) { return store::read_message_identity(c, id); }));
  }

  Events translate(std::int64_t id, ipc::Reply* reply_out = nullptr) { return translate(shown(id), reply_out); }
  // Expects the command itself to succeed, so it suits cases whose failure, if any, comes through
  // the stream. A refusal during preparation is tested with stream_call instead.
  Events translate(const json& message, ipc::Reply* reply_out = nullptr) {
    RecordedChannel page;
    auto reply = stream_call("ai_translate", {{"message", message}}, page);
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
    if (reply_out) *reply_out = reply;
    return page.messages();
  }

  std::int64_t letter_ = 0;
};

TEST_F(TranslateTest, ProgressCountsMarkersAndTheTranslationIsStored) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Events events;
    std::optional<store::StoredTranslation> stored;
  };
  // Progress counts the markers in the reply against the number of segments. In the first case the
  // pieces come in one read and give one event, 3 of 3, and the subject is trimmed to "Miete". In
  // the second, marker 3 never comes: 2 of 3, flagged truncated. In the third, six markers are
  // held at 3; marker 3 is there but has no text, so the subject is missing without the truncated
  // flag.
  const Case kCases[] = {
      {"every segment, a marker split between pieces of one read",
       {"[[1]] Hallo.\n[", "[2]] Bis bald.\n[[3]]  Miete "},
       {progress(3, 3), kDone},
       store::StoredTranslation{std::nullopt, "Hallo.\n\nBis bald.", "Miete", false}},
      {"two of three: truncated, no subject",
       {"[[1]] Hallo.\n", "[[2]] Bis bald."},
       {progress(2, 3), kDone},
       store::StoredTranslation{std::nullopt, "Hallo.\n\nBis bald.", std::nullopt, true}},
      {"markers repeated inside a text stop at the total",
       {"[[1]] [[x]] [[y]] [[z]]\n[[2]] b\n[[3]] "},
       {progress(3, 3), kDone},
       store::StoredTranslation{std::nullopt, "[[x]] [[y]] [[z]]\n\nb", std::nullopt, false}},
      {"no marker at all", {"Sorry, I cannot."}, {error_event("ai", "no translated segments in the reply")},
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A row left by the case before would hide that a case stores nothing.
    must([&](store::Connection& conn) { return conn.execute("DELETE FROM message_translations"); });
    answer_anthropic(c.pieces);
    EXPECT_EQ(translate(letter_), c.events);
    EXPECT_EQ(translation(letter_), c.stored);
  }
  const json sent = request_bodies().back();
  EXPECT_EQ(sent["max_tokens"], 8192);
  EXPECT_EQ(sent["model"], "claude-sonnet-5");
  const std::string user = sent["messages"][0]["content"];
  EXPECT_NE(user.find("[[1]] Hello there.\n[[2]] See you soon.\n[[3]] Rent"), std::string::npos) << user;
}

// The plain version is ignored because HTML is present. The numbered tag `<1>` in the reply is put
// back as the original `<b>`, and the stored row has HTML but no text.
TEST_F(TranslateTest, AnHtmlBodyIsTranslatedInItsMarkup) {
  auto html = mail("html", "Inbox", "Hi", 2000);
  body(html, "Plain version.", "<p>Good <b>morning</b></p>");
  answer_anthropic({"[[1]] Guten <1>Morgen</1>\n[[2]] Hallo"});
  EXPECT_EQ(translate(html), (Events{progress(2, 2), kDone}));
  EXPECT_EQ(translation(html), (store::StoredTranslation{"<p>Guten <b>Morgen</b></p>", std::nullopt, "Hallo", false}));
}

TEST_F(TranslateTest, AFailingBatchEndsTheStreamAndStoresNothing) {
  // Three paragraphs of 6000 characters: three batches of 10000 characters at most.
  auto long_mail = mail("long", "Inbox", "Long", 2000);
  // Two paragraphs would make 12000 characters, over the 10000 a batch may hold, so each gets its
  // own batch. With the subject the total is 4 segments, hence 1 of 4 after the first batch.
  body(long_mail, std::string(6000, 'a') + "\n\n" + std::string(6000, 'b') + "\n\n" + std::string(6000, 'c'));
  script("/v1/messages", {FakeReply::streamed(200, testing::kSseHeaders, {testing::anthropic_text("[[1]] eins\n") + testing::kAnthropicEnd}),
                          FakeReply::http(401, "{}")});
  EXPECT_EQ(translate(long_mail), (Events{progress(1, 4), error_event("ai_key", "the API key was rejected")}));
  // The third batch is never requested once the second has failed, and the finished first batch is
  // dropped as well.
  EXPECT_EQ(service_.requests().size(), 2u);
  EXPECT_EQ(translation(long_mail), std::nullopt);
}

// Three ways to have no segments: HTML with only an image, whose text part is not used as a
// fallback; an empty body; and no body stored at all. Each mail has a subject, which does not
// count as something to translate.
TEST_F(TranslateTest, NothingToTranslateAndAMissingKeyAreTheCommandsAnswer) {
  auto images = mail("images", "Inbox", "Pictures", 3000);
  body(images, "A text part.", "<p><img src=\"cid:a\"></p>");
  auto empty = mail("empty", "Inbox", "Only a subject", 3000);
  body(empty, "");
  auto never = mail("never", "Inbox", "Not downloaded", 3000);
  for (auto id : {images, empty, never}) {
    RecordedChannel page;
    auto reply = stream_call("ai_translate", {{"message", shown(id)}}, page);
    EXPECT_EQ(reply.json_text(), R"({"code":"ai","message":"nothing to translate"})");
    EXPECT_TRUE(page.messages().empty());
  }
  RecordedChannel page;
  json unknown = shown(letter_);
  unknown["messageId"] = 424242;
  EXPECT_EQ(stream_call("ai_translate", {{"message", unknown}}, page).json_text(),
            R"({"code":"mail","message":"message no longer exists"})");

  ASSERT_TRUE(vault_.remove("anthropic_api_key"));
  auto reply = stream_call("ai_translate", {{"message", shown(letter_)}}, page);
  EXPECT_EQ(reply.json_text(), R"({"code":"ai_key","message":"no AI API key configured"})");
  // Covers all five calls above: none of them reached the service.
  EXPECT_TRUE(service_.requests().empty());
}

// A translation lands on the message translated alone: a message deleted while its translation
// streams takes it along, and the new mail stored meanwhile under its row id gets none. The
// stream ends with the reason instead of done.
TEST_F(TranslateTest, StillThatMessageAloneGetsItsTranslation) {
  std::optional<std::int64_t> newcomer;
  service_.route("POST", "/v1/messages", [&](const tavrin::testing::FakeRequest&) {
    // Swaps the message while the request is being answered: the identity checks made before
    // sending have passed by then, so the one at storing time has to notice. The guard keeps a
    // repeated request from swapping twice.
    if (!newcomer) {
      must([&](store::Connection& c) -> store::Result<void> {
        TV_TRY(store::delete_messages_local(c, {letter_}));
        return store::testing::hand_out_message_ids_again(c);
      });
      // Subject, date and text equal the letter's, so the outcome cannot rest on a difference in
      // content.
      newcomer = mail("newcomer", "Inbox", "Rent", 1000);
      body(*newcomer, "Hello there.\n\nSee you soon.");
    }
    return FakeReply::streamed(200, testing::kSseHeaders,
                               {testing::anthropic_text("[[1]] Hallo.\n[[2]] Bis bald.\n[[3]] Miete") +
                                testing::kAnthropicEnd});
  });
  // Progress still reaches 3 of 3, as the markers are counted before the store step finds the
  // message gone.
  EXPECT_EQ(translate(letter_),
            (Events{progress(3, 3), error_event("mail", "message no longer exists")}));
  ASSERT_EQ(newcomer, letter_);  // the row id was taken again
  EXPECT_EQ(translation(letter_), std::nullopt);
}

// A translation asked for a message that was deleted, its row id taken by another account's new
// mail: the request fails as gone, and nothing of the newcomer reaches the service or the store.
// So does a request from a page that named its message by row id alone.
TEST_F(TranslateTest, TranslationOfAReplacedMessageIsGoneAndSendsNothingOfTheNewcomer) {
  // Taken before the deletion: this is what a page that was not refreshed still sends.
  const json page_shows = shown(letter_);
  folder("Theirs", "a2", "inbox");
  must([&](store::Connection& c) -> store::Result<void> {
    TV_TRY(store::delete_messages_local(c, {letter_}));
    return store::testing::hand_out_message_ids_again(c);
  });
  const std::int64_t newcomer = mail("payslip", "Theirs", "Payslip", 2000, std::nullopt, "payroll@example.net");
  body(newcomer, "Net pay 4,321.00 for March");
  ASSERT_EQ(newcomer, letter_);  // the row id was taken again
  // The second form lacks the `message` object, so the command gets no identity and refuses before
  // reading anything, even though the row id does name a row.
  for (const json& args : {json{{"message", page_shows}}, json{{"messageId", letter_}}}) {
    SCOPED_TRACE(args.dump());
    RecordedChannel page;
    EXPECT_EQ(stream_call("ai_translate", args, page).json_text(),
              R"({"code":"mail","message":"message no longer exists"})");
    EXPECT_TRUE(page.messages().empty());
  }
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(translation(newcomer), std::nullopt);
}

// A translation answer of 3 MiB is held to the bound of every answer: in pieces of 1,000
// characters it stops once the translated text would pass kMaxAnswerChars, in one piece once the
// stream passes kMaxAnswerWireBytes. The stream ends with "ai_too_long" and nothing is stored.
class EveryAnswerBoundTranslation : public TranslateTest {};

TEST_F(EveryAnswerBoundTranslation, ATranslationOf3MiBIsStoppedAtTheBoundAndNothingIsStored) {
  const std::size_t kAnswerBytes = std::size_t{3} << 20;
  const std::string kTail =
      testing::anthropic_text("\n[[2]] Bis bald.\n[[3]] Miete") + testing::kAnthropicEnd;
  std::string in_pieces = testing::anthropic_text("[[1]] ");
  // The target is 3145728 characters, so steps of 1000 write 3146 pieces, the last one passing the
  // mark.
  for (std::size_t sent = 0; sent < kAnswerBytes; sent += 1000)
    in_pieces += testing::anthropic_text(std::string(1000, 'x'));
  // Both bodies end with a complete tail, so the size is the only thing that can stop them.
  struct Case {
    const char* name;
    std::string body;
  } const kCases[] = {
      {"pieces of 1,000 characters", in_pieces + kTail},
      {"one piece", testing::anthropic_text("[[1]] " + std::string(kAnswerBytes, 'x')) + kTail},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    script("/v1/messages", {FakeReply::streamed(200, testing::kSseHeaders, {c.body})});
    const Events events = translate(letter_);
    ASSERT_FALSE(events.empty());
    // Only the last event is compared, because progress events may come before it.
    EXPECT_EQ(events.back(), error_event("ai_too_long", "the answer is too long to show"));
    EXPECT_EQ(translation(letter_), std::nullopt);
  }
}

// Sets no key, so each test picks its provider; the name set here is looked for in the system
// text.
class ComposeTest : public testing::StreamsFixture {
 protected:
  void SetUp() override {
    StreamsFixture::SetUp();
    folder("Inbox", "a1", "inbox");
    setting("ai_user_name", "Dana");
  }

  ipc::Reply compose(json turns, std::optional<std::int64_t> reply_to, Events* events = nullptr) {
    RecordedChannel page;
    auto reply = stream_call("ai_compose", {{"turns", std::move(turns)}, {"replyToMessageId", reply_to ? json(*reply_to) : json()}}, page);
    if (events) *events = page.messages();
    return reply;
  }
};

TEST_F(ComposeTest, TurnsBecomeTheRequestAndTheTextStreams) {
  anthropic_key();
  answer_anthropic({"Dear ", "Ann"});
  Events events;
  // The `tool` turn arrives at the service as `user`; the other two keep their roles.
  const json turns = {{{"role", "user"}, {"content", "Write to Ann"}},
                      {{"role", "assistant"}, {"content", "Draft 1"}},
                      {{"role", "tool"}, {"content", "shorter"}}};
  EXPECT_EQ(compose(turns, std::nullopt, &events).json_text(), "null");
  // The events of one read of the answer reach the page as one delta.
  EXPECT_EQ(events, (Events{delta("Dear Ann"), kDone}));
  const json sent = request_bodies().at(0);
  EXPECT_EQ(sent["messages"], (json{{{"role", "user"}, {"content", "Write to Ann"}},
                                    {{"role", "assistant"}, {"content", "Draft 1"}},
                                    {{"role", "user"}, {"content", "shorter"}}}));
  EXPECT_NE(sent["system"].get<std::string>().find("Dana"), std::string::npos);
  EXPECT_EQ(sent["max_tokens"], 8192);

  // A blank turn is still sent; no turn at all is refused before any request.
  EXPECT_EQ(compose({{{"role", "user"}, {"content", " "}}}, std::nullopt).json_text(), "null");
  EXPECT_EQ(compose(json::array(), std::nullopt).json_text(), R"({"code":"ai","message":"no instruction provided"})");
  // These are the first call and the blank turn; the empty list added none.
  EXPECT_EQ(service_.requests().size(), 2u);
}

// The same reply goes to both providers. Anthropic gets the PDF as a document block behind a text
// label; OpenRouter gets no block, only a line in the context saying that the content could not be
// extracted.
TEST_F(ComposeTest, AReplyCarriesItsConversationAndBlocksOnlyForAnthropic) {
  auto first = mail("r1", "Inbox", "Offer", 1000);
  body(first, "Here is the offer.");
  auto second = mail("r2", "Inbox", "Re: Offer", 2000, "r1");
  body(second, "Signed copy attached.");
  attach(second, {"signed.pdf", "application/pdf", "%PDF-1.4 stub"});
  const json turns = {{{"role", "user"}, {"content", "Thank them"}}};

  struct Case {
    const char* name;
    bool openrouter;
    std::string path;
  };
  for (const Case& c : {Case{"Anthropic", false, "/v1/messages"}, Case{"OpenRouter", true, "/api/v1/chat/completions"}}) {
    SCOPED_TRACE(c.name);
    if (c.openrouter) {
      openrouter_key();
      script(c.path, {FakeReply::streamed(200, testing::kSseHeaders, {testing::openai_text("Thanks") + testing::kOpenAiEnd})});
    } else {
      anthropic_key();
      answer_anthropic({"Thanks"});
    }
    Events events;
    EXPECT_EQ(compose(turns, second, &events).json_text(), "null");
    EXPECT_EQ(events, (Events{delta("Thanks"), kDone}));
    const json sent = request_bodies().back();
    // For OpenRouter the system text is itself the first message, so the user turn is at index 1.
    const json& message = c.openrouter ? sent["messages"][1] : sent["messages"][0];
    if (c.openrouter) {
      const std::string text = message["content"];
      EXPECT_NE(text.find("Here is the offer."), std::string::npos) << text;
      EXPECT_NE(text.find("\"signed.pdf\" (PDF) \u2014 content couldn't be extracted."), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with("\n\nThank them")) << text;
    } else {
      ASSERT_TRUE(message["content"].is_array()) << message.dump();
      const std::string text = message["content"][0]["text"];
      EXPECT_NE(text.find("provided to you as a document below."), std::string::npos) << text;
      EXPECT_EQ(message["content"][1]["text"], "Attachment \"signed.pdf\":");
      EXPECT_EQ(message["content"][2]["type"], "document");
    }
  }
}

// Writing help on a reply whose original is gone (deleted here, another account's mail stored
// after it) fails as gone: nothing of any other message, nor anything at all, goes to the service.
TEST_F(ComposeTest, WritingHelpOnAReplyWhoseOriginalIsGoneSendsNothingOfAnyOtherMessage) {
  anthropic_key();
  // An answer is scripted so that a request, if one were made, would show up as events and not as
  // a service error.
  answer_anthropic({"Thanks"});
  const std::int64_t original = mail("r1", "Inbox", "Offer", 1000);
  body(original, "Here is the offer.");
  folder("Theirs", "a2", "inbox");
  // Only the deletion is done here; the row ids are not handed out again as in the translation
  // tests, so the reply id no longer names a message.
  must([&](store::Connection& c) { return store::delete_messages_local(c, {original}); });
  const std::int64_t newcomer = mail("payslip", "Theirs", "Payslip", 2000, std::nullopt, "payroll@example.net");
  body(newcomer, "Net pay 4,321.00 for March");
  Events events;
  EXPECT_EQ(compose({{{"role", "user"}, {"content", "Thank them"}}}, original, &events).json_text(),
            R"({"code":"mail","message":"message no longer exists"})");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace tavrin::assistant
