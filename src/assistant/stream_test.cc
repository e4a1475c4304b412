/*
 * Checks the event stream from both ends: the exact JSON each event becomes, the arguments read
 * back from the page, and what the text sinks send for a given series of pieces. The sink tests
 * write to a RecordedChannel and compare its messages as text, so the order, number and content of
 * events are pinned together. Most tests are tables whose case name is added to a failure through
 * SCOPED_TRACE. Starting a request's task is not exercised here.
 */
#include "assistant/stream.h"

#include <gtest/gtest.h>

#include <functional>

#include "assistant/recorded_channel.h"

namespace tavrin::assistant {
namespace {

using nlohmann::json;
using testing::delta;
using testing::progress;
using testing::RecordedChannel;
using testing::text_of;

// Leaves the last three members at their defaults, as a citation in the six-value form does;
// kCitedMessage is the same message with them filled in.
const Citation kCitation{3, 41, 7, 2, "Rent", "Ann <ann@example.org>"};
const Citation kCitedMessage{3, 41, 7, 2, "Rent", "Ann <ann@example.org>", 1700000000, 15, false};

TEST(AiStreamEvents, EachVariantHasItsKeysInOrder) {
  // Compared as text and not as parsed JSON, because a parsed comparison would not notice a change
  // in key order.
  const std::pair<AiStreamEvent, std::string> kCases[] = {
      {StreamDelta{"Hi \"there\""}, R"({"type":"delta","text":"Hi \"there\""})"},
      {StreamReasoning{}, R"({"type":"reasoning"})"},
      {StreamProgress{3, 20}, R"({"type":"progress","current":3,"total":20})"},
      {StreamToolCall{"toolu_1", "search", ""}, R"({"type":"toolCall","id":"toolu_1","kind":"search","arg":""})"},
      {StreamToolDone{"toolu_1", 4}, R"({"type":"toolDone","id":"toolu_1","count":4})"},
      {StreamToolDone{"toolu_2", std::nullopt}, R"({"type":"toolDone","id":"toolu_2","count":null})"},
      {StreamDone{{}}, R"({"type":"done","citations":[]})"},
      {StreamDone{{kCitedMessage, Citation{1, 9, std::nullopt, 2, "", "", std::nullopt, 4, true}}},
       R"({"type":"done","citations":[{"index":3,"messageId":41,"threadId":7,"folderId":2,"subject":"Rent","from":"Ann <ann@example.org>",)"
       R"("uidValidity":1700000000,"uid":15,"gone":false},)"
       R"({"index":1,"messageId":9,"threadId":null,"folderId":2,"subject":"","from":"","uidValidity":null,"uid":4,"gone":true}]})"},
      {StreamError{"ai_key", "the API key was rejected"},
       R"({"type":"error","code":"ai_key","message":"the API key was rejected"})"},
  };
  // The event is serialised by the same to_json that send_event relies on, so no channel is
  // needed.
  for (const auto& [event, expected] : kCases) EXPECT_EQ(text_of(event), expected);
}

// An error made with other() keeps its code and text, while a database error gets the code "db"
// and a prefix in front of its text.
TEST(AiStreamEvents, ErrorEventCarriesTheAnswerPayloadOfTheFailure) {
  EXPECT_EQ(stream_error_of(core::AppError::other("ai_overloaded", "the API is overloaded")),
            (StreamError{"ai_overloaded", "the API is overloaded"}));
  EXPECT_EQ(stream_error_of(core::AppError::db("disk I/O error")), (StreamError{"db", "database error: disk I/O error"}));
}

TEST(StreamArguments, CitationsAndTurnsAreReadStrictly) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<Citation> expected;  // nothing: refused
  };
  // The refusals mark the edges of what is accepted. 9.0 and 9e0 equal 9 but are parsed as
  // floating-point numbers, a 1 is not taken for a flag, and -1 must not wrap into a huge unsigned
  // index. A list of eight stops before the last value, so it matches neither list form.
  const Case kCitations[] = {
      {"keys in any order, unknown keys ignored",
       R"({"from":"Ann <ann@example.org>","subject":"Rent","folderId":2,"threadId":7,"messageId":41,"index":3,"extra":true})",
       kCitation},
      {"threadId missing", R"({"index":1,"messageId":9,"folderId":2,"subject":"","from":""})",
       Citation{1, 9, std::nullopt, 2, "", ""}},
      {"threadId null", R"({"index":1,"messageId":9,"threadId":null,"folderId":2,"subject":"","from":""})",
       Citation{1, 9, std::nullopt, 2, "", ""}},
      {"list of six in key order", R"([3,41,7,2,"Rent","Ann <ann@example.org>"])", kCitation},
      {"list with a null thread", R"([1,9,null,2,"",""])", Citation{1, 9, std::nullopt, 2, "", ""}},
      {"with what it cites", R"({"index":3,"messageId":41,"threadId":7,"folderId":2,"subject":"Rent",)"
                             R"("from":"Ann <ann@example.org>","uidValidity":1700000000,"uid":15,"gone":false})",
       kCitedMessage},
      {"list of nine in key order", R"([3,41,7,2,"Rent","Ann <ann@example.org>",1700000000,15,false])", kCitedMessage},
      {"gone", R"({"index":1,"messageId":9,"folderId":2,"subject":"","from":"","uid":4,"gone":true})",
       Citation{1, 9, std::nullopt, 2, "", "", std::nullopt, 4, true}},
      {"gone not a flag", R"({"index":1,"messageId":9,"folderId":2,"subject":"","from":"","gone":1})", std::nullopt},
      {"list of eight", R"([3,41,7,2,"Rent","Ann <ann@example.org>",1700000000,15])", std::nullopt},
      {"a required key missing", R"({"index":1,"messageId":9,"folderId":2,"subject":""})", std::nullopt},
      {"negative index", R"({"index":-1,"messageId":9,"folderId":2,"subject":"","from":""})", std::nullopt},
      {"integer written with a fraction", R"({"index":1,"messageId":9.0,"folderId":2,"subject":"","from":""})",
       std::nullopt},
      {"integer written with an exponent", R"({"index":1,"messageId":9e0,"folderId":2,"subject":"","from":""})",
       std::nullopt},
      {"string where a number belongs", R"({"index":"1","messageId":9,"folderId":2,"subject":"","from":""})",
       std::nullopt},
      {"number where a string belongs", R"({"index":1,"messageId":9,"folderId":2,"subject":5,"from":""})",
       std::nullopt},
      {"list of five", R"([3,41,7,2,"Rent"])", std::nullopt},
      {"not a record", R"("3")", std::nullopt},
  };
  // Each text has to be valid JSON, since json::parse throws on anything else; the refusals under
  // test come from the reader.
  for (const auto& c : kCitations) {
    SCOPED_TRACE(c.name);
    auto read = ipc::ArgType<Citation>::read(json::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      // Only the refusal is checked, not its wording.
      EXPECT_FALSE(read);
    }
  }

  // An extra key in an object is ignored, but an extra item in a list is refused, since a list is
  // recognised by its exact length. An empty role is still a string and passes.
  const std::pair<const char*, std::optional<AiTurn>> kTurns[] = {
      {R"({"role":"assistant","content":"A1","at":5})", AiTurn{"assistant", "A1"}},
      {R"(["user","Q1"])", AiTurn{"user", "Q1"}},
      {R"({"role":"","content":""})", AiTurn{"", ""}},
      {R"({"role":"user"})", std::nullopt},
      {R"({"role":null,"content":"Q"})", std::nullopt},
      {R"(["user"])", std::nullopt},
      {R"(["user","Q",1])", std::nullopt},
  };
  for (const auto& [text, expected] : kTurns) {
    SCOPED_TRACE(text);
    auto read = ipc::ArgType<AiTurn>::read(json::parse(text));
    // An empty optional stands for a refusal, as in the citation table.
    if (expected) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *expected);
    } else {
      EXPECT_FALSE(read);
    }
  }
}

TEST(PromptMessages, TurnsKeepOrderAndTheContextGoesBeforeTheFirstUserTurn) {
  using Messages = std::vector<ai::PromptMessage>;
  // Has two user turns, so a context put before each of them, and not just the first, would show.
  const std::vector<AiTurn> conversation = {{"user", "Q1"}, {"assistant", "A1"}, {"user", "Q2"}};
  struct Case {
    const char* name;
    std::vector<AiTurn> turns;
    std::string context;
    Messages expected;
  };
  // The roles "Assistant" and "system" show that only the exact lower-case "assistant" is kept.
  // With no turns there is no message to carry the context, so the result is empty and not a
  // message made of the context alone.
  const Case kCases[] = {
      {"context before the first user turn only",
       conversation,
       "C",
       {{"user", "C\n\nQ1"}, {"assistant", "A1"}, {"user", "Q2"}}},
      {"empty context changes nothing", conversation, "", {{"user", "Q1"}, {"assistant", "A1"}, {"user", "Q2"}}},
      {"an assistant turn first: the context waits for the user",
       {{"assistant", "Hello"}, {"user", "Q"}},
       "C",
       {{"assistant", "Hello"}, {"user", "C\n\nQ"}}},
      {"any other role is a user turn",
       {{"", "x"}, {"Assistant", "y"}, {"system", "z"}},
       "",
       {{"user", "x"}, {"user", "y"}, {"user", "z"}}},
      {"no turns", {}, "C", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(turns_to_prompt_messages(c.turns, c.context), c.expected);
  }
  EXPECT_EQ(single_user_message("Sum up"), (Messages{{"user", "Sum up"}}));
}


TEST(TextSinks, CompletionSinkSendsDeltasOrCappedMarkerProgress) {
  struct Case {
    const char* name;
    std::uint64_t segments;
    std::vector<std::string> pieces;
    std::vector<std::string> events;
  };
  // In the split case the second piece ends in "[", and the third completes that marker and brings
  // another, so progress goes from 2 to 4 with no event for 3. In the capped case the first piece
  // already reaches 2 of 2, so the later markers change nothing. Where segments is 0, "[[1]]" is
  // plain text and is sent as it stands.
  const Case kCases[] = {
      {"not translating: every piece a delta", 0, {"Hel", "lo [[1]]"}, {delta("Hel"), delta("lo [[1]]")}},
      {"a marker split across pieces counts when it completes",
       4,
       {"[[1]] Eins", " [[2]] Zwei [", "[3]] Drei [[4]] Vier", " Ende"},
       {progress(1, 4), progress(2, 4), progress(4, 4)}},
      {"more markers than segments: capped, never sent twice in a row",
       2,
       {"[[1]] a [[2]] b", " [[3]] c", "[[4]]"},
       {progress(2, 2)}},
      {"\"[[[\" holds one marker, \"[[[[\" two", 5, {"[[[", "[", "x"}, {progress(1, 5), progress(2, 5)}},
      {"no marker yet: nothing", 3, {"Hallo"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordedChannel page;
    // A fresh sink for each case, since the marker count, scan position and last progress carry
    // over between pieces.
    CompletionSink sink{.channel = page.channel, .segment_total = c.segments};
    for (const auto& piece : c.pieces) EXPECT_TRUE(send_completion_delta(sink, piece));
    // Compares the whole list, so a repeated or needless event fails the case too.
    EXPECT_EQ(page.messages(), c.events);
  }
}

TEST(TextSinks, DeltasAndTheReasoningNoticeReachThePageWhileItIsThere) {
  RecordedChannel page;
  // Both sinks write to the same page, but each has its own budget and its own answer.
  TextDeltaSink text_sink{page.channel, ""};
  // Starts with some text to show that the sink appends to the answer and does not replace it.
  std::string answer = "So far: ";
  auto answer_sink = delta_answer_sink(page.channel, answer);
  auto notice = reasoning_notice(page.channel);

  ai::notify_reasoning_once(notice);
  EXPECT_TRUE(send_text_delta(text_sink, "Dear "));
  // The second notice comes after text has been sent and must add nothing; the list below holds a
  // single reasoning event.
  ai::notify_reasoning_once(notice);
  EXPECT_TRUE(ai::forward_text_delta(answer_sink, "Ann"));
  EXPECT_EQ(page.messages(), (std::vector<std::string>{text_of(StreamReasoning{}), delta("Dear "), delta("Ann")}));
  EXPECT_EQ(text_sink.answer, "Dear ");
  EXPECT_EQ(answer, "So far: Ann");

  // The page is gone: the answers still grow and nothing fails.
  page.transport->close_page();
  EXPECT_TRUE(send_text_delta(text_sink, "Bob"));
  EXPECT_TRUE(ai::forward_text_delta(answer_sink, "!"));
  EXPECT_EQ(text_sink.answer, "Dear Bob");
  EXPECT_EQ(answer, "So far: Ann!");
  // Still the three messages from before the page closed.
  EXPECT_EQ(page.messages().size(), 3u);
}

// Every sink that sends `delta` stops at the most text the page shows (counted in UTF-16 units,
// as the page counts): what fits is sent, on a whole character, and the request then fails with
// "ai_too_long"; a translation, which sends no text but keeps it, is held to the same bound.
TEST(TextSinks, DeltasStopAtWhatThePageShows) {
  // Leaves room for exactly 3 units, so in the cases built on it the second piece meets the bound
  // within a few characters.
  const std::string kBelow(kMaxAnswerChars - 3, 'a');
  // Errors are compared through the event the page would get, which covers both code and text.
  const std::string kTooLong = text_of(stream_error_of(answer_too_long()));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> sent;  // the delta texts the page gets
    std::size_t accepted;           // pieces taken before the refusal (all: none refused)
  };
  // A piece whose head was sent still counts as refused: "bcdef" gives the page "bcd" but leaves
  // accepted at 1, and "g" is not tried. For "bc🙂" the two letters use 2 of the 3 units, and the
  // last one is too small for a character of two, so the head is "bc".
  const Case kCases[] = {
      {"up to the bound exactly", {kBelow, "bcd"}, {kBelow, "bcd"}, 2},
      {"a piece across the bound: its head", {kBelow, "bcdef", "g"}, {kBelow, "bcd"}, 1},
      {"a piece after the bound: nothing", {kBelow, "bcd", "e"}, {kBelow, "bcd"}, 2},
      // "é" is one unit in two bytes, "🙂" two units in four: the head ends before a character
      // that does not fit whole.
      {"two-byte characters count one each", {kBelow, "ééé", "é"}, {kBelow, "ééé"}, 2},
      {"a character of two units where one is left", {kBelow, "bc🙂"}, {kBelow, "bc"}, 1},
      {"one piece far beyond the bound",
       {std::string(3 * kMaxAnswerChars, 'z')},
       {std::string(kMaxAnswerChars, 'z')},
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    for (const auto& text : c.sent) expected.push_back(delta(text));

    // One page for each sink, so that each must produce the full expected list by itself.
    RecordedChannel completion_page, text_page, answer_page;
    CompletionSink completion{.channel = completion_page.channel};
    TextDeltaSink text{text_page.channel, ""};
    std::string answer;
    ai::AnswerSink answer_sink = delta_answer_sink(answer_page.channel, answer);
    // Wraps the three sinks in one signature so that the same pieces run through all of them. The
    // lambdas hold references, so the sinks must stay in scope for the loop.
    const std::function<core::Result<void>(std::string_view)> kSinks[] = {
        [&](std::string_view piece) { return send_completion_delta(completion, piece); },
        [&](std::string_view piece) { return send_text_delta(text, piece); },
        [&](std::string_view piece) { return ai::forward_text_delta(answer_sink, piece); },
    };
    for (const auto& sink : kSinks) {
      std::size_t accepted = 0;
      core::Result<void> outcome = core::ok();
      for (const auto& piece : c.pieces) {
        outcome = sink(piece);
        // Stops at the first refusal, as the budget is used up and a request would end there.
        if (!outcome) break;
        ++accepted;
      }
      EXPECT_EQ(accepted, c.accepted);
      // If every piece was accepted, the last outcome was a success and there is no error to look
      // at.
      if (accepted < c.pieces.size()) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(text_of(stream_error_of(outcome.error())), kTooLong);
      }
    }
    for (const RecordedChannel* page : {&completion_page, &text_page, &answer_page}) {
      EXPECT_EQ(page->messages(), expected);
    }
  }

  RecordedChannel page;
  CompletionSink translating{.channel = page.channel, .segment_total = 2};
  // "[[1]]" is 5 units, and with the filler the buffer holds kMaxAnswerChars - 3; it is all ASCII,
  // so bytes and units agree.
  EXPECT_TRUE(send_completion_delta(translating, "[[1]]" + std::string(kMaxAnswerChars - 8, 'x')));
  // Needs 6 units where 3 are left. The piece is refused whole: the buffer keeps its size, and the
  // marker "[[2]]" is not counted, so no progress of 2 follows.
  auto past = send_completion_delta(translating, "[[2]]x");
  ASSERT_FALSE(past);
  EXPECT_EQ(text_of(stream_error_of(past.error())), kTooLong);
  EXPECT_EQ(translating.buffer.size(), kMaxAnswerChars - 3);
  EXPECT_EQ(page.messages(), (std::vector<std::string>{progress(1, 2)}));
}

}  // namespace
}  // namespace tavrin::assistant
