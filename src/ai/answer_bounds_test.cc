// What ends an answer that a loopback service never stops sending, for each provider's reader:
// tool arguments without end (at the answer's byte bound), valid events that keep coming past the
// request's total time, and an error body of megabytes, which still gives a short message.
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
// refuses the piece, which then stays out of `text`).
using OnDelta = std::function<core::Result<void>()>;

struct BoundsProvider {
  const char* name;
  std::string path;  // where the fake answers
  std::function<core::Result<void>(const AiTransport&, const HttpFake&, std::string& text,
                                   const OnDelta& on_delta)>
      run;
};

core::Result<void> run_anthropic_tools(const AiTransport& transport, const HttpFake&,
                                       std::string& text, const OnDelta& on_delta) {
  AnswerSink sink{&text, [&](std::string_view) { return on_delta(); }};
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
        TV_TRY(on_delta());
        text += piece;
        return core::ok();
      },
      nullptr);
  if (!stop) return stop.error();
  return core::ok();
}

core::Result<void> run_openai_tools(const AiTransport& transport, const HttpFake& fake,
                                    std::string& text, const OnDelta& on_delta) {
  AnswerSink sink{&text, [&](std::string_view) { return on_delta(); }};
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
        TV_TRY(on_delta());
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
    auto done = c.run(bounds_transport(fake), fake, text, [] { return core::ok(); });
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
      auto done = p.run(bounds_transport(fake), fake, text, [&]() -> core::Result<void> {
        if (++deltas > 100)
          return core::AppError::other("ai_too_long", "the answer is too long to show");
        return core::ok();
      });
      EXPECT_EQ(bounds_outcome(done), "ai_too_long: the answer is too long to show");
      EXPECT_EQ(deltas, 101);
      EXPECT_EQ(text.size(), 4u * 100);
    }
    {
      SCOPED_TRACE("a cancel");
      AiTransport transport = bounds_transport(fake);
      transport.cancel = core::CancelToken();
      std::string text;
      int deltas = 0;
      auto done = p.run(transport, fake, text, [&] {
        if (++deltas == 1) transport.cancel->cancel();
        return core::ok();
      });
      EXPECT_EQ(bounds_outcome(done), "cancelled: request cancelled");
      // One read brings at most 16 KiB (libcurl's largest write), some 300 events of "more".
      EXPECT_LE(deltas * unit.size(), std::size_t{16} << 10)
          << deltas << " pieces handed on";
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
    auto done = p.run(transport, fake, text, [&] {
      ++deltas;
      clock.advance(1s);
      return core::ok();
    });
    EXPECT_EQ(bounds_outcome(done), "network: Operation timed out: the request took longer than 60000 ms");
    EXPECT_GE(deltas, 60);
    EXPECT_EQ(text.size(), 4u * static_cast<std::size_t>(deltas));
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
    auto done = run_anthropic_text(bounds_transport(fake), fake, text, [] { return core::ok(); });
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
                run_openai_text(bounds_transport(fake), fake, text, [] { return core::ok(); })),
            "ai: the AI service answered with status 400: " + excerpt);
}

// A thinking block of 3 MiB, which a request with tools keeps to send back with the next round:
// in pieces of 1,000 characters it is stopped once its text would pass kMaxAnswerChars, and in one
// piece once the stream passes kMaxAnswerWireBytes. Either way the request fails with
// "ai_too_long" and hands back no turn, so none of that thinking is kept.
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
              "ai_too_long: the answer is too long to show");
    EXPECT_TRUE(notice.sent);
  }
}

}  // namespace
}  // namespace tavrin::ai
