// What ends an answer that a loopback service never stops sending, for each provider's reader:
// tool arguments without end (at the answer's byte bound), valid events that keep coming past the
// request's total time, and an error body of megabytes, which still gives a short message. And how
// the text of tiny events reaches the caller: joined by the read that brought it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "ai/anthropic.h"
#include "ai/openai_compat.h"
#include "core/clock.h"
#include "support/http_fake.h"
#include "support/test_ca.h"

namespace tavrin::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::HttpFake;

const std::vector<std::pair<std::string, std::string>> kBoundsSseHeaders = {{"Content-Type", "text/event-stream"}};

AiTransport bounds_transport(const HttpFake& fake) {
  AiTransport transport;
  transport.anthropic_base_url = fake.base_url() + "/v1";
  transport.extra_trust_anchor = testing::test_ca().ca_cert;
  return transport;
}

std::string anthropic_json_event(const nlohmann::json& data) { return "event: x\ndata: " + data.dump() + "\n\n"; }
std::string openai_json_chunk(const nlohmann::json& delta) {
  return "data: " + nlohmann::json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump() + "\n\n";
}

const std::string kAnthropicMore =
    anthropic_json_event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "more"}}}});
const std::string kOpenAiMore = openai_json_chunk({{"content", "more"}});

// One provider's request with tools, or with text only, against the fake; the answer sink's text
// goes to `text`, and `on_delta` runs for each piece (the sink answers what it answers: an error
// refuses the piece, which then stays out of `text`). The text of all the events one read of the
// body brings comes as one piece.
using OnDelta = std::function<core::Result<void>(std::string_view piece)>;

struct BoundsProvider {
  const char* name;
  std::string path;  // where the fake answers
  std::function<core::Result<void>(const AiTransport&, const HttpFake&, std::string& text,
                                   const OnDelta& on_delta)>
      run;
};

core::Result<void> run_anthropic_tools(const AiTransport& transport, const HttpFake&,
                                       std::string& text, const OnDelta& on_delta) {
  AnswerSink sink{&text, [&](std::string_view piece) { return on_delta(piece); }};
  ReasoningNotice notice;
  auto turn = stream_anthropic_tools(transport, "k", {.model = "m"}, sink, notice);
  if (!turn) return turn.error();
  return core::ok();
}

core::Result<void> run_anthropic_text(const AiTransport& transport, const HttpFake&,
                                      std::string& text, const OnDelta& on_delta) {
  auto stop = stream_anthropic_text(
      transport, "k", {.model = "m"},
      [&](std::string_view piece) -> core::Result<void> {
        TV_TRY(on_delta(piece));
        text += piece;
        return core::ok();
      },
      nullptr);
  if (!stop) return stop.error();
  return core::ok();
}

core::Result<void> run_openai_tools(const AiTransport& transport, const HttpFake& fake,
                                    std::string& text, const OnDelta& on_delta) {
  AnswerSink sink{&text, [&](std::string_view piece) { return on_delta(piece); }};
  ReasoningNotice notice;
  auto turn = stream_openai_tools(transport, {fake.base_url(), "k", false}, {.model = "m"}, kMaxTokensKey,
                                  std::nullopt, sink, notice);
  if (!turn) return turn.error();
  return core::ok();
}

core::Result<void> run_openai_text(const AiTransport& transport, const HttpFake& fake,
                                   std::string& text, const OnDelta& on_delta) {
  ReasoningNotice notice;
  auto finish = stream_openai_text(
      transport, {fake.base_url(), "k", false}, {.model = "m"}, kMaxTokensKey,
      [&](std::string_view piece) -> core::Result<void> {
        TV_TRY(on_delta(piece));
        text += piece;
        return core::ok();
      },
      notice);
  if (!finish) return finish.error();
  return core::ok();
}

// `unit` repeated to some 16 KiB, so that the fake writes about as fast as the client reads.
std::string batch(const std::string& unit) {
  std::string out;
  while (out.size() < 16 * 1024) out += unit;
  return out;
}

std::string bounds_outcome(const core::Result<void>& r) {
  return r ? "answered" : std::string(r.error().code()) + ": " + r.error().message();
}

TEST(AiAnswerBounds, ToolArgumentsWithoutEndStopAtTheAnswerBound) {
  const std::string kArgumentPiece = "\"query\":\"" + std::string(1000, 'q') + "\",";
  struct Case {
    const char* name;
    std::string path;
    std::string start;  // the events before the endless part
    std::string unit;   // sent again and again
    decltype(BoundsProvider::run) run;
  } const kCases[] = {
      {"anthropic", "/v1/messages",
       anthropic_json_event({{"type", "content_block_start"},
                        {"index", 1},
                        {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "search_emails"}}}}),
       anthropic_json_event({{"type", "content_block_delta"},
                        {"index", 1},
                        {"delta", {{"type", "input_json_delta"}, {"partial_json", kArgumentPiece}}}}),
       run_anthropic_tools},
      {"openai-compatible", "/chat/completions",
       openai_json_chunk({{"tool_calls", {{{"index", 0}, {"id", "c1"}, {"function", {{"name", "search_emails"}}}}}}}),
       openai_json_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", kArgumentPiece}}}}}}}),
       run_openai_tools},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpFake fake;
    fake.route("POST", c.path, FakeReply::repeating(200, kBoundsSseHeaders, {c.start}, batch(c.unit)));
    std::string text;
    auto done = c.run(bounds_transport(fake), fake, text, [](std::string_view) { return core::ok(); });
    EXPECT_EQ(bounds_outcome(done), "ai_too_long: the answer is too long to show");
  }
}

const BoundsProvider kEveryProvider[] = {
    {"anthropic, text", "/v1/messages", run_anthropic_text},
    {"anthropic, tools", "/v1/messages", run_anthropic_tools},
    {"openai-compatible, text", "/chat/completions", run_openai_text},
    {"openai-compatible, tools", "/chat/completions", run_openai_tools},
};

// Text without end, as fast as the connection takes it. The caller's sink refuses the 101st piece
// (as the assistant's do past what the page shows): the request ends with the sink's error there,
// handing on nothing more. Or the caller cancels the request at the first piece: it ends as
// cancelled, having handed on no more than what one read of the body brought.
TEST(AiAnswerBounds, ARefusingSinkOrACancelEndsTheReadingAtOnce) {
  for (const auto& p : kEveryProvider) {
    SCOPED_TRACE(p.name);
    HttpFake fake;
    const std::string& unit = p.path == "/v1/messages" ? kAnthropicMore : kOpenAiMore;
    fake.route("POST", p.path, FakeReply::repeating(200, kBoundsSseHeaders, {}, batch(unit)));
    {
      SCOPED_TRACE("a sink that refuses");
      std::string text;
      int deltas = 0;
      std::size_t taken = 0;
      auto done = p.run(bounds_transport(fake), fake, text, [&](std::string_view piece) -> core::Result<void> {
        if (++deltas > 100)
          return core::AppError::other("ai_too_long", "the answer is too long to show");
        taken += piece.size();
        return core::ok();
      });
      EXPECT_EQ(bounds_outcome(done), "ai_too_long: the answer is too long to show");
      EXPECT_EQ(deltas, 101);
      EXPECT_EQ(text.size(), taken);
    }
    {
      SCOPED_TRACE("a cancel");
      AiTransport transport = bounds_transport(fake);
      transport.cancel = core::CancelToken();
      std::string text;
      int deltas = 0;
      auto done = p.run(transport, fake, text, [&](std::string_view) {
        if (++deltas == 1) transport.cancel->cancel();
        return core::ok();
      });
      EXPECT_EQ(bounds_outcome(done), "cancelled: request cancelled");
      // One read brings at most 16 KiB (libcurl's largest write), some 300 events of "more".
      EXPECT_EQ(deltas, 1);
      EXPECT_LE(text.size() / 4 * unit.size(), std::size_t{16} << 10) << text.size() << " bytes of text handed on";
    }
    fake.release_held();
  }
}

// Valid text events keep coming, each handled one second later by the request's clock: the
// request ends at its total time, and what it had received stays with the caller.
TEST(AiAnswerBounds, AnAnswerThatKeepsComingEndsAtTheTotalTime) {
  for (const auto& p : kEveryProvider) {
    SCOPED_TRACE(p.name);
    HttpFake fake;
    const std::string& unit = p.path == "/v1/messages" ? kAnthropicMore : kOpenAiMore;
    fake.route("POST", p.path, FakeReply::repeating(200, kBoundsSseHeaders, {}, unit));
    core::FakeClock clock;
    AiTransport transport = bounds_transport(fake);
    transport.clock = &clock;
    transport.total = 60s;
    std::string text;
    int deltas = 0;
    std::size_t taken = 0;
    auto done = p.run(transport, fake, text, [&](std::string_view piece) {
      ++deltas;
      taken += piece.size();
      clock.advance(1s);
      return core::ok();
    });
    EXPECT_EQ(bounds_outcome(done), "network: Operation timed out: the request took longer than 60000 ms");
    EXPECT_GE(deltas, 60);
    EXPECT_EQ(text.size(), taken);
  }
}

// An error body of megabytes gives the status and a short excerpt of what it says: its error
// message when it is JSON that can be read whole, else the beginning of its text.
TEST(AiAnswerBounds, HugeErrorBodiesGiveAShortReadableMessage) {
  const std::string message(kMaxErrorBody - 100, 'w');
  const std::string json_body = nlohmann::json{{"error", {{"type", "invalid_request_error"}, {"message", message}}}}.dump();
  ASSERT_LT(json_body.size(), kMaxErrorBody);
  const std::string excerpt = std::string(kErrorExcerptChars, 'w') + "…";
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expected;
  } const kCases[] = {
      {"a JSON error body just under 4 MiB", FakeReply::http(400, json_body),
       "ai: the AI service answered with status 400: " + excerpt},
      {"a body beyond 4 MiB, read no further",
       FakeReply::http(404, "  Not found:\n" + std::string(5 << 20, 'w')),
       "ai: the AI service answered with status 404: Not found: " +
           std::string(kErrorExcerptChars - std::string_view("Not found: ").size(), 'w') + "…"},
      {"an error event of most of the answer's bytes",
       FakeReply::streamed(
           200, kBoundsSseHeaders,
           {anthropic_json_event(
               {{"type", "error"},
                {"error", {{"message", std::string(kMaxAnswerWireBytes - 100, 'w')}}}})}),
       "ai: " + excerpt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpFake fake;
    fake.route("POST", "/v1/messages", c.reply);
    std::string text;
    auto done = run_anthropic_text(bounds_transport(fake), fake, text, [](std::string_view) { return core::ok(); });
    EXPECT_EQ(bounds_outcome(done), c.expected);
    if (!done) {
      EXPECT_LT(done.error().message().size(), 500u);
    }
  }
  // The OpenAI-compatible reader gives the same message for the same body.
  HttpFake fake;
  fake.route("POST", "/chat/completions", FakeReply::http(400, json_body));
  std::string text;
  EXPECT_EQ(bounds_outcome(
                run_openai_text(bounds_transport(fake), fake, text, [](std::string_view) { return core::ok(); })),
            "ai: the AI service answered with status 400: " + excerpt);
}

// A thinking block of 3 MiB, which a request with tools keeps to send back with the next round:
// in pieces of 1,000 characters it is stopped once its text would pass kMaxAnswerChars, and in one
// piece once the stream passes kMaxAnswerWireBytes. Either way the request fails, with
// "ai_no_answer" as the answer had no text, and hands back no turn, so none of that thinking is
// kept.
TEST(EveryAnswerBoundThinking, AThinkingBlockOf3MiBIsStoppedAtTheBound) {
  const std::size_t kThinkingBytes = std::size_t{3} << 20;
  const std::string kStart =
      anthropic_json_event({{"type", "content_block_start"},
                            {"index", 0},
                            {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
  const auto thinking_delta = [](const std::string& text) {
    return anthropic_json_event({{"type", "content_block_delta"},
                                 {"index", 0},
                                 {"delta", {{"type", "thinking_delta"}, {"thinking", text}}}});
  };
  const std::string kEnd =
      anthropic_json_event({{"type", "content_block_delta"},
                            {"index", 0},
                            {"delta", {{"type", "signature_delta"}, {"signature", "sig"}}}}) +
      anthropic_json_event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}) +
      anthropic_json_event({{"type", "message_stop"}});
  std::string in_pieces = kStart;
  for (std::size_t sent = 0; sent < kThinkingBytes; sent += 1000)
    in_pieces += thinking_delta(std::string(1000, 't'));
  struct Case {
    const char* name;
    std::string body;
  } const kCases[] = {
      {"pieces of 1,000 characters", in_pieces + kEnd},
      {"one piece", kStart + thinking_delta(std::string(kThinkingBytes, 't')) + kEnd},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpFake fake;
    fake.route("POST", "/v1/messages", FakeReply::streamed(200, kBoundsSseHeaders, {c.body}));
    std::string text;
    AnswerSink sink{&text, {}};
    ReasoningNotice notice;
    auto turn = stream_anthropic_tools(bounds_transport(fake), "k", {.model = "m"}, sink, notice);
    ASSERT_FALSE(turn) << "thinking kept: " << turn->thinking.size() << " block(s)";
    EXPECT_EQ(std::string(turn.error().code()) + ": " + turn.error().message(),
              "ai_no_answer: the model returned no answer");
    EXPECT_TRUE(notice.sent);
  }
}

// Events with nothing to show, without end: empty text, comments, white space, the model's
// thinking. The request still stops at a bound, and says its answer had nothing in it rather than
// that it was too long to show; once text has gone out, the same events make an answer cut short,
// and tool arguments without end (ToolArgumentsWithoutEndStopAtTheAnswerBound) stay too long.
TEST(AiAnswerBounds, AnAnswerWithNothingToShowIsNotToldAsTooLong) {
  const std::string kNoAnswer = "ai_no_answer: the model returned no answer";
  const std::string kTooLong = "ai_too_long: the answer is too long to show";
  const std::string kComment = ": keep-alive" + std::string(1000, '.') + "\n\n";
  // Each event carries a kilobyte the readers pass over, so that the bound is reached in few events.
  const std::string kPad(1000, 'p');
  const auto anthropic_delta = [&](const nlohmann::json& delta) {
    return anthropic_json_event({{"type", "content_block_delta"}, {"index", 1}, {"delta", delta}, {"pad", kPad}});
  };
  const auto openai_delta = [&](const nlohmann::json& delta) {
    return "data: " + nlohmann::json{{"id", kPad}, {"choices", {{{"index", 0}, {"delta", delta}}}}}.dump() + "\n\n";
  };
  const std::string kThinkingStart = anthropic_json_event(
      {{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
  struct Case {
    const char* name;
    std::string anthropic_start, anthropic_unit;  // the events before the endless part, and its unit
    std::string openai_start, openai_unit;
    std::string expected;
  } const kCases[] = {
      {"empty text", "", anthropic_delta({{"type", "text_delta"}, {"text", ""}}), "", openai_delta({{"content", ""}}),
       kNoAnswer},
      {"comments", "", kComment, "", kComment, kNoAnswer},
      {"white space", "", anthropic_delta({{"type", "text_delta"}, {"text", " \n"}}), "",
       openai_delta({{"content", " \n"}}), kNoAnswer},
      {"thinking", kThinkingStart, anthropic_delta({{"type", "thinking_delta"}, {"thinking", std::string(1000, 't')}}),
       "", openai_delta({{"reasoning_content", std::string(1000, 't')}}), kNoAnswer},
      {"empty text after some text", anthropic_delta({{"type", "text_delta"}, {"text", "Hi"}}),
       anthropic_delta({{"type", "text_delta"}, {"text", ""}}), openai_delta({{"content", "Hi"}}),
       openai_delta({{"content", ""}}), kTooLong},
  };
  for (const auto& p : kEveryProvider) {
    const bool anthropic = p.path == "/v1/messages";
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(p.name) + ", " + c.name);
      HttpFake fake;
      fake.route("POST", p.path,
                 FakeReply::repeating(200, kBoundsSseHeaders, {anthropic ? c.anthropic_start : c.openai_start},
                                      batch(anthropic ? c.anthropic_unit : c.openai_unit)));
      std::string text;
      auto done = p.run(bounds_transport(fake), fake, text, [](std::string_view) { return core::ok(); });
      EXPECT_EQ(bounds_outcome(done), c.expected);
    }
  }
}

// The events that end an Anthropic answer.
const std::string kAnthropicEnd =
    anthropic_json_event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}) +
    anthropic_json_event({{"type", "message_stop"}});

std::string anthropic_text_event(const std::string& text) {
  return anthropic_json_event(
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

// An answer sent a character an event, as fast as the connection takes it: the text of all the
// events one read brings reaches the caller as one piece (a read holds up to 16 KiB, some 150 to
// 350 of these events), whole and in order.
TEST(AiAnswerBounds, OneCharacterEventsReachTheCallerJoinedByTheReadThatBroughtThem) {
  constexpr int kEvents = 20'000;
  for (const auto& p : kEveryProvider) {
    SCOPED_TRACE(p.name);
    const bool anthropic = p.path == "/v1/messages";
    std::vector<std::string> events;  // one for each letter
    for (char c = 'a'; c <= 'z'; ++c)
      events.push_back(anthropic ? anthropic_text_event(std::string(1, c)) : openai_json_chunk({{"content", std::string(1, c)}}));
    std::string body;
    std::string want;
    for (int i = 0; i < kEvents; ++i) {
      body += events[i % 26];
      want += static_cast<char>('a' + i % 26);
    }
    body += anthropic ? kAnthropicEnd : "data: [DONE]\n\n";
    HttpFake fake;
    fake.route("POST", p.path, FakeReply::streamed(200, kBoundsSseHeaders, {body}));
    std::string text;
    int pieces = 0;
    auto done = p.run(bounds_transport(fake), fake, text, [&](std::string_view) {
      ++pieces;
      return core::ok();
    });
    ASSERT_TRUE(done) << bounds_outcome(done);
    EXPECT_EQ(text, want);
    EXPECT_LE(pieces * 100, kEvents) << pieces << " pieces for " << kEvents << " events";
  }
}

// Text, the model's reasoning, more text, all in one read: the text held before the reasoning
// notice goes out before it. A service error after text, in the same read: the text goes out
// first, and the request fails with the error. A sink that refuses the text ends the request
// there: the reasoning after it in the same read sends no notice.
TEST(AiAnswerBounds, JoinedTextKeepsItsPlaceBeforeTheReasoningNoticeAndAnError) {
  const std::string openai_text_reasoning_text = openai_json_chunk({{"content", "a"}}) +
                                                 openai_json_chunk({{"content", "b"}}) +
                                                 openai_json_chunk({{"reasoning_content", "hm"}}) +
                                                 openai_json_chunk({{"content", "c"}}) + "data: [DONE]\n\n";
  const std::string anthropic_text_reasoning_text =
      anthropic_text_event("a") + anthropic_text_event("b") +
      anthropic_json_event(
          {{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}) +
      anthropic_text_event("c") + kAnthropicEnd;
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    bool sink_refuses;  // the sink takes note of the text, then refuses it
    std::vector<std::string> seen;
    bool fails;
  } const kCases[] = {
      {"openai-compatible, reasoning", "/chat/completions", openai_text_reasoning_text, false,
       {"ab", "reasoning", "c"}, false},
      {"anthropic, reasoning", "/v1/messages", anthropic_text_reasoning_text, false, {"ab", "reasoning", "c"}, false},
      {"openai-compatible, error", "/chat/completions",
       openai_json_chunk({{"content", "a"}}) + openai_json_chunk({{"content", "b"}}) +
           "data: {\"error\":{\"message\":\"overloaded\"}}\n\n",
       false, {"ab"}, true},
      {"openai-compatible, text refused before reasoning", "/chat/completions", openai_text_reasoning_text, true,
       {"ab"}, true},
      {"anthropic, text refused before reasoning", "/v1/messages", anthropic_text_reasoning_text, true, {"ab"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpFake fake;
    fake.route("POST", c.path, FakeReply::streamed(200, kBoundsSseHeaders, {c.body}));
    std::vector<std::string> seen;
    ReasoningNotice notice{.send_reasoning = [&] { seen.push_back("reasoning"); }};
    const TextSink sink = [&](std::string_view text) -> core::Result<void> {
      seen.emplace_back(text);
      if (c.sink_refuses) return answer_too_long();
      return core::ok();
    };
    core::Result<void> done = core::ok();
    if (c.path == "/v1/messages") {
      auto stop = stream_anthropic_text(bounds_transport(fake), "k", {.model = "m"}, sink, &notice);
      if (!stop) done = stop.error();
    } else {
      auto finish = stream_openai_text(bounds_transport(fake), {fake.base_url(), "k", false}, {.model = "m"},
                                       kMaxTokensKey, sink, notice);
      if (!finish) done = finish.error();
    }
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(!done, c.fails) << bounds_outcome(done);
  }
}

}  // namespace
}  // namespace tavrin::ai
