#include "ai/openai_compat.h"

#include <gtest/gtest.h>

#include "ai/event_stream_test_util.h"
#include "core/json.h"
#include "support/http_fake.h"

namespace tavrin::ai {
namespace {

using nlohmann::ordered_json;
using testing::FakeReply;
using testing::FakeRequest;
using testing::HttpFake;

const std::vector<std::pair<std::string, std::string>> kChatSseHeaders = {{"Content-Type", "text/event-stream"}};

std::string data(const std::string& payload) { return "data: " + payload + "\n\n"; }

// A chunk with one choice whose delta is `delta` (a JSON object text).
std::string choice(const std::string& delta, const char* finish_reason = nullptr) {
  std::string finish = finish_reason ? "\"" + std::string(finish_reason) + "\"" : "null";
  return data(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
              delta + R"(,"finish_reason":)" + finish + "}]}");
}

std::string tool_fragment(int index, const std::string& fields) {
  return choice(R"({"tool_calls":[{"index":)" + std::to_string(index) + "," + fields + "}]}");
}

TEST(OpenAiAddresses, NormalizeBaseUrl) {
  struct Case {
    std::string_view text;
    std::optional<std::string> expected;
  } const kCases[] = {
      {"http://localhost:11434/v1", "http://localhost:11434/v1"},
      {"  https://api.example.com/v1/chat/completions/ ", "https://api.example.com/v1"},
      {"https://api.example.com/v1//chat/completions", "https://api.example.com/v1"},
      {"https://API.Example.com/V1/", "https://API.Example.com/V1"},
      {"ftp://files.example.com/v1", std::nullopt},
      {"http://", std::nullopt},
      {"localhost:11434/v1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_base_url(c.text), c.expected);
  }
}

TEST(OpenAiAddresses, OllamaRootUrl) {
  struct Case {
    std::string_view text;
    std::string expected;
  } const kCases[] = {
      {"http://localhost:11434/v1/", "http://localhost:11434"},
      {"http://localhost:11434/v1/v1", "http://localhost:11434/v1"},
      {" http://box:11434// ", "http://box:11434"},
      {"http://box:11434/api", "http://box:11434/api"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ollama_root_url(c.text), c.expected);
  }
  EXPECT_TRUE(openrouter_base_url().ends_with("/api/v1"));
}

TEST(OpenAiBodies, TextAndToolRequests) {
  CompletionRequest text{.model = "llama3", .system = "", .messages = {{"user", "Q"}, {"assistant", "A"}}, .max_tokens = 8192};
  EXPECT_EQ(core::dump_json(build_chat_request(text, kMaxTokensKey)),
            R"({"model":"llama3","messages":[{"role":"system","content":""},{"role":"user","content":"Q"},)"
            R"({"role":"assistant","content":"A"}],"stream":true,"max_tokens":8192})");
  auto switched = build_chat_request(text, kMaxCompletionTokensKey);
  EXPECT_EQ(switched["max_completion_tokens"], 8192);
  EXPECT_FALSE(switched.contains("max_tokens"));

  ToolRequest tools{.model = "gpt",
                    .system = "S",
                    .messages = {ordered_json{{"role", "user"}, {"content", "Q"}}},
                    .tools = {},
                    .max_tokens = 100};
  EXPECT_EQ(core::dump_json(build_tool_chat_request(tools, kMaxTokensKey, "none")),
            R"({"model":"gpt","messages":[{"role":"system","content":"S"},{"role":"user","content":"Q"}],)"
            R"("stream":true,"max_tokens":100})");
  tools.tools = {ordered_json{{"type", "function"}, {"function", {{"name", "fetch_url"}}}}};
  EXPECT_EQ(core::dump_json(build_tool_chat_request(tools, kMaxCompletionTokensKey, "none")),
            R"({"model":"gpt","messages":[{"role":"system","content":"S"},{"role":"user","content":"Q"}],)"
            R"("stream":true,"max_completion_tokens":100,"tools":[{"type":"function","function":{"name":"fetch_url"}}],)"
            R"("tool_choice":"auto","reasoning_effort":"none"})");
  EXPECT_FALSE(build_tool_chat_request(tools, kMaxTokensKey, std::nullopt).contains("reasoning_effort"));
}

TEST(OpenAiStream, HeadersDependOnKeyAndProvider) {
  HttpFake fake;
  fake.route("POST", "/v1/chat/completions", FakeReply::streamed(200, kChatSseHeaders, {data("[DONE]")}));
  struct Case {
    const char* name;
    OpenAiEndpoint endpoint;
    std::optional<std::string> authorization, referer, title;
  } const kCases[] = {
      {"local without key", {fake.base_url() + "/v1", "", false}, std::nullopt, std::nullopt, std::nullopt},
      {"custom with key", {fake.base_url() + "/v1", "sk-1", false}, "Bearer sk-1", std::nullopt, std::nullopt},
      {"openrouter", {fake.base_url() + "/v1", "sk-or-1", true}, "Bearer sk-or-1", "https://github.com/tavrin/tavrin",
       "Vund"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReasoningNotice notice;
    auto finish = stream_openai_text({}, c.endpoint, {.model = "m"}, kMaxTokensKey, {}, notice);
    ASSERT_TRUE(finish) << finish.error().debug();
    FakeRequest sent = fake.requests().back();
    EXPECT_EQ(sent.header("authorization"), c.authorization);
    EXPECT_EQ(sent.header("http-referer"), c.referer);
    EXPECT_EQ(sent.header("x-title"), c.title);
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.body, core::dump_json(build_chat_request({.model = "m"}, kMaxTokensKey)));
  }
}

struct ToolRun {
  core::Result<AssistantTurn> turn = AssistantTurn{};
  std::string answer;
  std::vector<std::string> deltas;
  int reasoning_events = 0;
};

ToolRun run_tools(HttpFake& fake, std::vector<std::string> chunks) {
  fake.route("POST", "/chat/completions", FakeReply::streamed(200, kChatSseHeaders, std::move(chunks)));
  ToolRun run;
  AnswerSink sink{&run.answer, [&](std::string_view text) {
                    run.deltas.emplace_back(text);
                    return core::ok();
                  }};
  ReasoningNotice notice{[&] { ++run.reasoning_events; }};
  ToolRequest request{.model = "m", .system = "s", .messages = {}, .tools = {ordered_json{{"type", "function"}}}, .max_tokens = 1};
  run.turn = stream_openai_tools({}, {fake.base_url(), "", false}, request, kMaxTokensKey, std::nullopt, sink, notice);
  return run;
}

TEST(OpenAiStream, ToolCallsAreAccumulatedByIndex) {
  HttpFake fake;
  std::vector<std::string> chunks = {
      choice(R"({"role":"assistant","content":null,"reasoning":"Think"})"),
      choice(R"({"content":"","reasoning_content":"more"})"),
      choice(R"({"content":"Let me look."})"),
      tool_fragment(0, R"("id":"call_a","type":"function","function":{"name":"search_emails","arguments":""})"),
      tool_fragment(1, R"("id":"call_b","function":{"name":"fetch_url"})"),
  };
  // The first call's arguments in ten fragments, interleaved with the second call's.
  const std::string arguments = R"({"query":"from:ana invoice","limit":10})";
  for (std::size_t i = 0; i < 10; ++i) {
    std::size_t size = arguments.size() / 10 + (i == 9 ? arguments.size() % 10 : 0);
    ordered_json function = {{"arguments", arguments.substr(i * (arguments.size() / 10), size)}};
    chunks.push_back(tool_fragment(0, R"("function":)" + function.dump()));
    if (i == 4) chunks.push_back(tool_fragment(1, R"("id":"","function":{"name":"","arguments":"{\"url\":\"https://x.test\"}"})"));
  }
  chunks.push_back(tool_fragment(1, R"("function":{"name":"fetch_url2"})"));
  chunks.push_back(choice("{}", "stop"));
  chunks.push_back(data(R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":5}})"));
  chunks.push_back(data("[DONE]") + choice(R"({"content":"after done"})"));

  auto run = run_tools(fake, chunks);
  ASSERT_TRUE(run.turn) << run.turn.error().debug();
  EXPECT_EQ(*run.turn, (AssistantTurn{.text = "Let me look.",
                                      .tool_calls = {{"call_a", "search_emails", ordered_json{{"query", "from:ana invoice"}, {"limit", 10}}},
                                                     {"call_b", "fetch_url2", ordered_json{{"url", "https://x.test"}}}},
                                      .thinking = {},
                                      .stop_reason = "tool_use"}));
  EXPECT_EQ(run.deltas, std::vector<std::string>{"Let me look."});
  EXPECT_EQ(run.answer, "Let me look.");
  EXPECT_EQ(run.reasoning_events, 1);
}

TEST(OpenAiStream, TurnsWithoutToolCalls) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    AssistantTurn turn;
    int reasoning_events;
  } const kCases[] = {
      {"finish reason as sent", {choice(R"({"content":"Hi"})"), choice("{}", "length"), data("[DONE]")},
       {.text = "Hi", .stop_reason = "length"}, 0},
      {"a finish reason without [DONE], in a last event without its blank line",
       {choice(R"({"content":"a"})"), R"(data: {"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})"},
       {.text = "ab", .stop_reason = "stop"}, 0},
      {"empty reasoning values raise no notice",
       {choice(R"({"reasoning":"","reasoning_content":{}})"), choice(R"({"reasoning":[],"reasoning_content":7})"), choice(R"({"reasoning":null})"),
        data("[DONE]")},
       {}, 0},
      {"undecodable chunks are skipped",
       {data("not json"), data(R"({"choices":[{"delta":{"content":5}}]})"), data(R"({"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})"),
        data(R"({"error":{"code":1}})"), choice(R"({"content":"ok"})"), data("[DONE]")},
       {.text = "ok"}, 0},
      {"empty or cut-off arguments give {}",
       {tool_fragment(0, R"("id":"c1","function":{"name":"a","arguments":"  "})"),
        tool_fragment(1, R"("id":"c2","function":{"name":"b","arguments":"{\"q\":"})"), data("[DONE]")},
       {.tool_calls = {{"c1", "a", ordered_json::object()}, {"c2", "b", ordered_json::object()}}, .stop_reason = "tool_use"}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpFake fake;
    auto run = run_tools(fake, c.chunks);
    ASSERT_TRUE(run.turn) << run.turn.error().debug();
    EXPECT_EQ(*run.turn, c.turn);
    EXPECT_EQ(run.reasoning_events, c.reasoning_events);
  }
}

TEST(OpenAiStream, TextRequestsForwardContentAndIgnoreToolCalls) {
  HttpFake fake;
  // Split inside a multi-byte character and between the two line feeds of an event.
  const std::string stream = choice(R"({"content":"Bonjour, ça va"})") +
                             tool_fragment(0, R"("id":"c","function":{"name":"n","arguments":"{}"})") +
                             choice(R"({"reasoning":"hmm","content":" ?"})", "stop") + data("[DONE]");
  std::size_t in_char = stream.find("\xc3\xa7") + 1;
  std::size_t between = stream.find("\n\n", in_char) + 1;
  fake.route("POST", "/chat/completions",
             FakeReply::streamed(200, kChatSseHeaders,
                                 {stream.substr(0, in_char), stream.substr(in_char, between - in_char), stream.substr(between)}));
  std::vector<std::string> pieces;
  int reasoning = 0;
  ReasoningNotice notice{[&] { ++reasoning; }};
  CompletionRequest request{.model = "m", .attachments = {{"image/png", "AA==", "a.png", AiAttachmentKind::Image}}};
  auto finish = stream_openai_text(
      {}, {fake.base_url(), "", false}, request, kMaxTokensKey,
      [&](std::string_view text) {
        pieces.emplace_back(text);
        return core::ok();
      },
      notice);
  ASSERT_TRUE(finish) << finish.error().debug();
  EXPECT_EQ(*finish, "stop");
  EXPECT_EQ(pieces, (std::vector<std::string>{"Bonjour, ça va", " ?"}));
  EXPECT_EQ(reasoning, 1);
  const std::string body = fake.requests().back().body;
  for (const char* absent : {"tools", "tool_choice", "reasoning_effort", "image/png"}) {
    EXPECT_EQ(body.find(absent), std::string::npos) << absent;
  }
}

TEST(OpenAiStream, FailuresCarryTheirCodes) {
  const std::string token_message = "Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' instead.";
  struct Case {
    const char* name;
    FakeReply reply;
    const char* code;
    std::string message;
  } const kCases[] = {
      {"rate limited", FakeReply::http(429, R"({"error":{"message":"Rate limit reached for requests","code":"rate_limit_exceeded"}})"),
       "ai_overloaded", "the AI service is limiting requests: Rate limit reached for requests"},
      {"rate limited, plain text", FakeReply::http(429, "Too Many Requests\n", {{"Content-Type", "text/plain"}}), "ai_overloaded",
       "the AI service is limiting requests: Too Many Requests"},
      {"unavailable", FakeReply::http(503, "upstream"), "ai_overloaded", "the API is overloaded"},
      {"bad key", FakeReply::http(401, R"({"error":{"message":"No auth credentials found","code":401}})"), "ai_key",
       "the API key was rejected"},
      {"token parameter", FakeReply::http(400, ordered_json{{"error", {{"message", token_message}, {"param", "max_tokens"}}}}.dump()),
       "ai_token_param", "the AI service answered with status 400: " + token_message},
      {"unknown model", FakeReply::http(404, R"({"error":"model 'llama9' not found"})"), "ai",
       R"(the AI service answered with status 404: {"error":"model 'llama9' not found"})"},
      {"error chunk after text",
       FakeReply::streamed(200, kChatSseHeaders,
                           {choice(R"({"content":"Partial"})"),
                            data(R"({"error":{"message":"Provider returned error","code":502},"choices":[]})") + choice(R"({"content":"never"})")}),
       "ai", "Provider returned error"},
      // The connection ends cleanly, but the service never said the answer was whole.
      {"text without [DONE] or a finish reason", FakeReply::streamed(200, kChatSseHeaders, {choice(R"({"content":"Partial"})")}),
       "network", std::string(kAnswerCutOff)},
      {"a plain JSON answer", FakeReply::http(200, R"({"id":"x","choices":[{"message":{"content":"hi"}}]})"), "network",
       std::string(kAnswerCutOff)},
  };
  HttpFake fake;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake.route("POST", "/chat/completions", c.reply);
    std::string text;
    ReasoningNotice notice;
    auto finish = stream_openai_text({}, {fake.base_url(), "k", false}, {.model = "m"},
                                     kMaxTokensKey, sse_cases::appending_to(text), notice);
    ASSERT_FALSE(finish);
    EXPECT_EQ(finish.error().code(), c.code);
    EXPECT_EQ(finish.error().message(), c.message);
    EXPECT_TRUE(text.empty() || text == "Partial") << text;

    std::string answer;
    AnswerSink sink{&answer, {}};
    auto turn = stream_openai_tools({}, {fake.base_url(), "k", false}, {.model = "m"}, kMaxTokensKey, std::nullopt,
                                    sink, notice);
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error(), finish.error()) << "the request with tools fails alike";
    EXPECT_EQ(answer, text) << "what was shown stays";
  }

  fake.route("POST", "/chat/completions", FakeReply::streamed(200, kChatSseHeaders, {choice(R"({"content":"Hi"})")}, true));
  AiTransport slow;
  slow.read = std::chrono::milliseconds(300);
  ReasoningNotice notice;
  auto silent = stream_openai_text(slow, {fake.base_url(), "", false}, {.model = "m"}, kMaxTokensKey, {}, notice);
  fake.release_held();
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is_other("network"));
  EXPECT_EQ(silent.error().message(), "Operation timed out: no data for 300 ms");
}

TEST(OpenAiStream, AnyLineEndsAndABoundOnEachEvent) {
  const std::string head = R"({"choices":[{"delta":{"content":")";
  const std::string tail = R"("},"finish_reason":"stop"}]})";
  const std::string stream = choice(R"({"content":"Hi"})") + choice(R"({"content":" there"})", "stop") + data("[DONE]");
  auto cases = sse_cases::line_end_and_bound_cases(stream, "Hi there", head, tail, "\n\n", sse_cases::kNothingShown);
  for (auto& c :
       sse_cases::endless_cases(choice(R"({"content":")" + std::string(1000, 'm') + R"("})"),
                                "ai: the AI service sent an event larger than 8 MiB")) {
    cases.push_back(std::move(c));
  }
  HttpFake fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("POST", "/chat/completions", sse_cases::reply_for(c, kChatSseHeaders));
    std::string text;
    ReasoningNotice notice;
    auto finish = stream_openai_text({}, {fake.base_url(), "", false}, {.model = "m"},
                                     kMaxTokensKey, sse_cases::appending_to(text), notice);
    fake.release_held();
    EXPECT_LE(text.size(), kMaxAnswerWireBytes);
    const std::string got = finish ? text : std::string(finish.error().code()) + ": " + finish.error().message();
    EXPECT_TRUE(got == c.expected) << got.substr(0, 200);
    if (finish) {
      EXPECT_EQ(*finish, "stop");
    }
  }
}

TEST(OllamaShow, PostsTheModelNameToTheServerRoot) {
  HttpFake fake;
  fake.route("POST", "/api/show", FakeReply::http(200, R"({"capabilities":["completion","tools"]})"));
  auto response = ollama_show(http_client(), ollama_root_url(fake.base_url() + "/v1/"), "llama3.1:8b");
  ASSERT_TRUE(response) << response.error().debug();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"capabilities":["completion","tools"]})");
  EXPECT_EQ(fake.requests().back().body, R"({"model":"llama3.1:8b"})");
}

}  // namespace
}  // namespace tavrin::ai
