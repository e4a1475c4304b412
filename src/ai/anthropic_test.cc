#include "ai/anthropic.h"

#include <gtest/gtest.h>

#include "ai/event_stream_test_util.h"
#include "core/json.h"
#include "support/http_fake.h"
#include "support/test_ca.h"

namespace tavrin::ai {
namespace {

using nlohmann::ordered_json;
using testing::FakeReply;
using testing::FakeRequest;
using testing::HttpFake;

const std::vector<std::pair<std::string, std::string>> kSseHeaders = {{"Content-Type", "text/event-stream"},
                                                                     {"Cache-Control", "no-cache"}};

AiTransport transport_to(const HttpFake& fake) {
  AiTransport transport;
  transport.anthropic_base_url = fake.base_url() + "/v1";
  transport.extra_trust_anchor = testing::test_ca().ca_cert;
  return transport;
}

std::string event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

// The event that ends a whole answer.
const std::string kMessageStop = event("message_stop", R"({"type":"message_stop"})");

TEST(AnthropicMessages, AttachmentsGoWithTheFirstUserMessageOnly) {
  const std::vector<PromptMessage> messages = {
      {"assistant", "Earlier answer"}, {"user", "What is in these?"}, {"user", "And now?"}};
  const std::vector<AiAttachment> attachments = {
      {"image/png", "iVBORw0KGgo=", "chart.png", AiAttachmentKind::Image},
      {"application/pdf", "JVBERi0=", "report.pdf", AiAttachmentKind::Document}};

  EXPECT_EQ(core::dump_json(ordered_json(to_anthropic_messages(messages, attachments))),
            R"([{"role":"assistant","content":"Earlier answer"},)"
            R"({"role":"user","content":[{"type":"text","text":"What is in these?"},)"
            R"({"type":"text","text":"Attachment \"chart.png\":"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},)"
            R"({"type":"text","text":"Attachment \"report.pdf\":"},)"
            R"({"type":"document","title":"report.pdf","source":{"type":"base64","media_type":"application/pdf","data":"JVBERi0="}}]},)"
            R"({"role":"user","content":"And now?"}])");
  EXPECT_EQ(core::dump_json(ordered_json(to_anthropic_messages(messages, {}))),
            R"([{"role":"assistant","content":"Earlier answer"},{"role":"user","content":"What is in these?"},)"
            R"({"role":"user","content":"And now?"}])");
}

TEST(AnthropicMessages, RequestBodies) {
  CompletionRequest text{.model = "claude-sonnet-5", .system = "", .messages = {{"user", "Hi"}}, .max_tokens = 8192};
  EXPECT_EQ(core::dump_json(anthropic_text_body(text)),
            R"({"model":"claude-sonnet-5","max_tokens":8192,"system":"",)"
            R"("messages":[{"role":"user","content":"Hi"}],"stream":true})");

  ToolRequest tools{.model = "m",
                    .system = "Be brief.",
                    .messages = {ordered_json{{"role", "user"}, {"content", ordered_json::array({{{"type", "text"}, {"text", "Q"}}})}}},
                    .tools = {},
                    .max_tokens = 4096};
  EXPECT_EQ(core::dump_json(anthropic_tools_body(tools)),
            R"({"model":"m","max_tokens":4096,"system":"Be brief.",)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"Q"}]}],"stream":true})");
  tools.tools = {ordered_json{{"name", "fetch_url"}, {"input_schema", {{"type", "object"}}}}};
  EXPECT_EQ(core::dump_json(anthropic_tools_body(tools)["tools"]),
            R"([{"name":"fetch_url","input_schema":{"type":"object"}}])");
}

TEST(AnthropicStream, TextArrivesThroughTheSinkAsEachEventCompletes) {
  HttpFake fake(HttpFake::Mode::Tls);
  const std::string stream =
      event("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[]}})") +
      event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      "event: ping\ndata: {\"type\": \"ping\"}\n\n" +
      event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Grüße "}})") +
      event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"🙂 aus Köln"}})") +
      event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
      event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":12}})") +
      event("message_stop", R"({"type":"message_stop"})") +
      // A last event without its closing blank line is dropped.
      R"(data: {"type":"content_block_delta","index":0,"delta":{"text":" lost"}})";
  // Cut between two line feeds, inside "ü", inside the emoji and inside a data line.
  std::vector<std::string> chunks;
  std::size_t at = 0;
  for (std::string_view cut : {"\"ping\"}\n", "Gr\xc3", "\xf0\x9f", "\"stop_rea"}) {
    std::size_t found = stream.find(cut, at);
    ASSERT_NE(found, std::string::npos) << cut;
    std::size_t end = found + cut.size();
    chunks.push_back(stream.substr(at, end - at));
    at = end;
  }
  chunks.push_back(stream.substr(at));
  fake.route("POST", "/v1/messages", FakeReply::streamed(200, kSseHeaders, chunks));

  CompletionRequest request{.model = "claude-sonnet-5", .system = "sys", .messages = {{"user", "Hallo"}}, .max_tokens = 100};
  std::vector<std::string> pieces;
  auto stop_reason = stream_anthropic_text(
      transport_to(fake), "sk-ant-test", request,
      [&](std::string_view text) {
        pieces.emplace_back(text);
        return core::ok();
      },
      nullptr);
  ASSERT_TRUE(stop_reason) << stop_reason.error().debug();
  EXPECT_EQ(*stop_reason, "end_turn");
  EXPECT_EQ(pieces, (std::vector<std::string>{"Grüße ", "🙂 aus Köln"}));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const FakeRequest& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/messages");
  EXPECT_EQ(sent.header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("authorization"), std::nullopt);
  EXPECT_EQ(sent.body, core::dump_json(anthropic_text_body(request)));
}

TEST(AnthropicStream, RequestWithToolsAssemblesTheTurn) {
  HttpFake fake;
  fake.route("POST", "/v1/messages",
             FakeReply::streamed(
                 200, kSseHeaders,
                 {event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})") +
                      event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Search first."}})") +
                      event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})"),
                  event("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"Looking"}})") +
                      event("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_9","name":"search_emails","input":{}}})") +
                      event("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"query\":"}})"),
                  event("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"rent\"}"}})") +
                      event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})") + kMessageStop}));
  ToolRequest request{.model = "m", .system = "s", .messages = {}, .tools = {}, .max_tokens = 10};
  std::string answer;
  std::vector<std::string> deltas;
  AnswerSink sink{&answer, [&](std::string_view text) {
                    deltas.emplace_back(text);
                    return core::ok();
                  }};
  int reasoning = 0;
  ReasoningNotice notice{[&] { ++reasoning; }};
  auto turn = stream_anthropic_tools(transport_to(fake), "k", request, sink, notice);
  ASSERT_TRUE(turn) << turn.error().debug();
  EXPECT_EQ(*turn, (AssistantTurn{.text = "Looking",
                                  .tool_calls = {{"toolu_9", "search_emails", ordered_json{{"query", "rent"}}}},
                                  .thinking = {SignedThinking{"Search first.", "sig"}},
                                  .stop_reason = "tool_use"}));
  EXPECT_EQ(deltas, std::vector<std::string>{"Looking"});
  EXPECT_EQ(answer, "Looking");
  EXPECT_EQ(reasoning, 1);
}

TEST(AnthropicStream, FailuresCarryTheirCodes) {
  HttpFake fake;
  struct Case {
    const char* name;
    FakeReply reply;
    const char* code;
    std::string message;
  } const kCases[] = {
      {"overloaded", FakeReply::http(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       "ai_overloaded", "the API is overloaded"},
      {"rate limited", FakeReply::http(429, "{}"), "ai_overloaded", "the AI service is limiting requests: {}"},
      {"rate limited, saying which limit",
       FakeReply::http(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"Number of requests has exceeded your per-minute rate limit"}})"),
       "ai_overloaded", "the AI service is limiting requests: Number of requests has exceeded your per-minute rate limit"},
      {"rate limited without a body", FakeReply::http(429, ""), "ai_overloaded", "the AI service is limiting requests"},
      {"bad key", FakeReply::http(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       "ai_key", "the API key was rejected"},
      {"server error", FakeReply::http(500, R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})"),
       "ai", "the AI service answered with status 500: Internal server error"},
      {"html not found", FakeReply::http(404, "<html>Not Found</html>", {{"Content-Type", "text/html"}}), "ai",
       "the AI service answered with status 404: <html>Not Found</html>"},
      {"error event inside the stream",
       FakeReply::streamed(200, kSseHeaders,
                           {event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"text":"Hi"}})"),
                            event("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
                                event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"text":" never"}})")}),
       "ai", "Overloaded"},
      // The connection ends cleanly, but the service never said the answer was whole.
      {"a stream that ends without message_stop",
       FakeReply::streamed(200, kSseHeaders,
                           {event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"text":"Hi"}})") +
                            event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})")}),
       "network", std::string(kAnswerCutOff)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake.route("POST", "/v1/messages", c.reply);
    std::string text;
    auto result =
        stream_anthropic_text(transport_to(fake), "k", {}, sse_cases::appending_to(text), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.code);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_TRUE(text.empty() || text == "Hi") << text;

    std::string answer;
    AnswerSink sink{&answer, {}};
    ReasoningNotice notice;
    auto turn = stream_anthropic_tools(transport_to(fake), "k", {}, sink, notice);
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error(), result.error()) << "the request with tools fails alike";
    EXPECT_EQ(answer, text) << "what was shown stays";
  }
}

TEST(AnthropicStream, AnyLineEndsAndABoundOnEachEvent) {
  const std::string head = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
  const std::string tail = R"("}})";
  const std::string stop =
      event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") + kMessageStop;
  const std::string stream = event("content_block_delta", head + "Hi" + tail) +
                             event("content_block_delta", head + " there" + tail) + stop;
  auto cases = sse_cases::line_end_and_bound_cases(stream, "Hi there", head, tail, "\n\n" + stop,
                                                   sse_cases::kNothingShown);
  // Its text event ends within the bound; the events that end the answer pass it.
  for (auto& c : cases) {
    if (c.name == "an answer just beyond the bound") c.expected = sse_cases::kPastTheAnswerBound;
  }
  for (auto& c :
       sse_cases::endless_cases(event("content_block_delta", head + std::string(1000, 'm') + tail),
                                "ai: the AI service sent an event larger than 8 MiB")) {
    cases.push_back(std::move(c));
  }
  HttpFake fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("POST", "/v1/messages", sse_cases::reply_for(c, kSseHeaders));
    std::string text;
    auto stop_reason =
        stream_anthropic_text(transport_to(fake), "k", {}, sse_cases::appending_to(text), nullptr);
    fake.release_held();
    EXPECT_LE(text.size(), kMaxAnswerWireBytes);
    const std::string got =
        stop_reason ? text : std::string(stop_reason.error().code()) + ": " + stop_reason.error().message();
    EXPECT_TRUE(got == c.expected) << got.substr(0, 200);
    if (stop_reason) {
      EXPECT_EQ(*stop_reason, "end_turn");
    }
  }
}

TEST(AnthropicStream, TransportFailuresAreNetworkErrors) {
  HttpFake fake;
  // The server sends the head and one event, then falls silent.
  fake.route("POST", "/v1/messages",
             FakeReply::streamed(200, kSseHeaders,
                                 {event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"text":"Hi"}})")},
                                 true));
  AiTransport slow = transport_to(fake);
  slow.read = std::chrono::milliseconds(300);
  std::string text;
  auto silent = stream_anthropic_text(slow, "k", {}, sse_cases::appending_to(text), nullptr);
  fake.release_held();
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is_other("network"));
  EXPECT_EQ(silent.error().message(), "Operation timed out: no data for 300 ms");
  EXPECT_EQ(text, "Hi");

  AiTransport nowhere;
  nowhere.anthropic_base_url = "http://127.0.0.1:1/v1";
  auto refused = stream_anthropic_text(nowhere, "k", {}, {}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_other("network")) << refused.error().debug();

  core::CancelToken cancel;
  fake.route("POST", "/v1/messages", [&](const FakeRequest&) {
    cancel.cancel();
    return FakeReply::streamed(200, kSseHeaders, {}, true);
  });
  AiTransport cancelled = transport_to(fake);
  cancelled.cancel = cancel;
  auto abandoned = stream_anthropic_text(cancelled, "k", {}, {}, nullptr);
  fake.release_held();
  ASSERT_FALSE(abandoned);
  EXPECT_TRUE(abandoned.error().is_other("cancelled"));
}

TEST(VerifyAnthropicKey, JudgesTheStatusAlone) {
  HttpFake fake;
  struct Case {
    int status;
    const char* code;  // nullptr: accepted
    std::string message;
  } const kCases[] = {
      {200, nullptr, ""},
      {401, "ai_key", "the API key was rejected"},
      {403, "ai_key", "the API key was rejected"},
      {429, "ai", "unexpected response: 429"},
      {500, "ai", "unexpected response: 500"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    fake.route("GET", "/v1/models", FakeReply::http(c.status, R"({"data":[]})"));
    auto verdict = verify_anthropic_key(transport_to(fake), "sk-ant-k");
    if (c.code == nullptr) {
      EXPECT_TRUE(verdict) << verdict.error().debug();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().code(), c.code);
      EXPECT_EQ(verdict.error().message(), c.message);
    }
  }
  auto sent = fake.requests().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/v1/models?limit=1");
  EXPECT_EQ(sent.header("x-api-key"), "sk-ant-k");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_TRUE(sent.body.empty());
}

TEST(AnthropicKeys, AKeyWithALineBreakNeverReachesTheWire) {
  HttpFake fake;
  fake.route("GET", "/v1/models", FakeReply::http(200, "{}"));
  fake.route("POST", "/v1/messages", FakeReply::streamed(200, kSseHeaders, {}));
  const std::string key = "sk-ant-1\r\nX-Injected: yes";
  auto verdict = verify_anthropic_key(transport_to(fake), key);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), core::AppError::other("network", "invalid header in request"));
  auto streamed = stream_anthropic_text(transport_to(fake), key, {}, {}, nullptr);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), core::AppError::other("network", "invalid header in request"));
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace tavrin::ai
