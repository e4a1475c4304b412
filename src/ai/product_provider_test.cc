#include "ai/product_provider.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/secrets.h"
#include "ai/chatgpt_responses.h"
#include "ai/event_stream_test_util.h"
#include "ai/product_test_env.h"
#include "support/answer_limits.h"

namespace tavrin::ai {
namespace {

using namespace testing;
using nlohmann::json;

TEST(ProductProvider, StoredChoiceReadsAsClaudeOnlyWhenExactlyClaude) {
  ProductEnv env;
  auto read = [&] {
    auto provider = load_tavrin_provider(env.state());
    EXPECT_TRUE(provider);
    return provider.value_or("");
  };
  EXPECT_EQ(read(), "chatgpt");  // absent
  for (auto [stored, expected] : std::vector<std::pair<std::string, std::string>>{
           {"claude", "claude"}, {"Claude", "chatgpt"}, {" claude", "chatgpt"}, {"chatgpt", "chatgpt"}, {"", "chatgpt"}}) {
    env.put_setting("tavrin_ai_provider", stored);
    EXPECT_EQ(read(), expected) << "stored '" << stored << "'";
  }
}

TEST(ProductProvider, UnknownProviderTextFailsWithoutTouchingTheNetwork) {
  ProductEnv env;
  auto answer = tavrin_provider_request(env.state(), *env.services, "Claude", "s", "u");
  EXPECT_EQ(failure(answer), "ai_provider: Unknown Tavrin AI provider");
  EXPECT_TRUE(env.service.requests().empty());
}

// ---- Claude ---------------------------------------------------------------------------------

struct ClaudeCase {
  std::string name;
  std::vector<FakeReply> replies;  // one per attempt, in order
  std::string expected;            // the answer, or "code: message"
  std::size_t attempts;
};

TEST(ProductProviderClaude, AnswersRetriesAndFailures) {
  const auto ok_stream = [](std::vector<std::string> pieces, std::string stop) {
    return FakeReply::streamed(200, kEventStreamHeaders, {anthropic_stream(pieces, stop)});
  };
  const std::vector<ClaudeCase> cases = {
      {"pieces joined, untrimmed",
       {ok_stream({" Hello", ", world\n"}, "end_turn")},
       " Hello, world\n",
       1},
      {"overloaded twice",
       {FakeReply::http(429, "{}"), FakeReply::http(529, "{}")},
       "ai_overloaded: the API is overloaded",
       2},
      {"overloaded then answered",
       {FakeReply::http(503, "{}"), ok_stream({"OK"}, "end_turn")},
       "OK",
       2},
      {"rate limited twice",
       {FakeReply::http(
           429,
           R"({"type":"error","error":{"type":"rate_limit_error","message":"Too many requests"}})")},
       "ai_overloaded: the AI service is limiting requests: Too many requests",
       2},
      {"rate limited for longer than the retry waits",
       {FakeReply::http(429, "{}", {{"Retry-After", "120"}}), ok_stream({"OK"}, "end_turn")},
       "ai_overloaded: the AI service is limiting requests (retry after 120 s): {}",
       1},
      {"a stream that ends before message_stop",
       {FakeReply::streamed(
           200, kEventStreamHeaders,
           {anthropic_event(
               R"({"type":"content_block_delta","index":0,"delta":{"text":"Half"}})")})},
       "network: the AI service's answer was cut off before its end",
       1},
      {"500 is not retried",
       {FakeReply::http(500, R"({"error":{"type":"api_error","message":"boom"}})")},
       "ai: the AI service answered with status 500: boom",
       1},
      {"400 without a message gives the body",
       {FakeReply::http(400, R"({"error":{"type":"invalid_request_error"}})")},
       R"(ai: the AI service answered with status 400: {"error":{"type":"invalid_request_error"}})",
       1},
      {"key rejected", {FakeReply::http(401, "{}")}, "ai_key: the API key was rejected", 1},
      {"cut at the token limit",
       {ok_stream({"Half an ans"}, "max_tokens")},
       "ai: Claude did not return a complete answer",
       1},
      {"only white space",
       {ok_stream({" \n\t"}, "end_turn")},
       "ai: Claude did not return a complete answer",
       1},
      {"overloaded error event is not retried",
       {FakeReply::streamed(
           200, kEventStreamHeaders,
           {anthropic_event(
               R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")})},
       "ai: Overloaded",
       1},
      {"text deltas without end",
       {FakeReply::repeating(200, kEventStreamHeaders, {},
                             [] {
                               std::string events;
                               for (int i = 0; i < 16; ++i) {
                                 events += anthropic_event(
                                     R"({"type":"content_block_delta","index":0,"delta":{"text":")" +
                                     std::string(1000, 'm') + R"("}})");
                               }
                               return events;
                             }())},
       "ai_too_long: the answer is too long to show",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProductEnv env;
    ASSERT_TRUE(accounts::store_secret(env.vault, kClaudeKeySecret, "sk-ant-test"));
    std::atomic<std::size_t> served{0};
    env.service.route("POST", "/anthropic/v1/messages", [&](const FakeRequest&) {
      std::size_t at = served++;
      return c.replies[std::min(at, c.replies.size() - 1)];
    });
    auto answer = tavrin_provider_request(env.state(), *env.services, "claude", "System text", "User text");
    EXPECT_EQ(answer ? *answer : failure(answer), c.expected);
    EXPECT_EQ(served.load(), c.attempts);
  }
}

TEST(ProductProviderClaude, SendsTheFixedRequestWithTheStoredKey) {
  ProductEnv env;
  ASSERT_TRUE(accounts::store_secret(env.vault, kClaudeKeySecret, "sk-ant-test"));
  env.service.route("POST", "/anthropic/v1/messages",
                    FakeReply::streamed(200, kEventStreamHeaders, {anthropic_stream({"fine"}, "end_turn")}));
  env.put_setting("tavrin_ai_provider", "claude");
  auto answer = tavrin_provider_complete(env.state(), *env.services, "", "Say OK.");
  ASSERT_TRUE(answer) << answer.error().debug();
  auto sent = env.requests_to("/anthropic/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-api-key").value_or(""), "sk-ant-test");
  EXPECT_EQ(sent[0].header("anthropic-version").value_or(""), "2023-06-01");
  EXPECT_EQ(sent[0].body,
            R"({"model":"claude-sonnet-5","max_tokens":2048,"system":"",)"
            R"("messages":[{"role":"user","content":"Say OK."}],"stream":true})");
}

TEST(ProductProviderClaude, NoKeyStoredFailsWithoutARequest) {
  ProductEnv env;
  auto answer = tavrin_provider_request(env.state(), *env.services, "claude", "s", "u");
  EXPECT_EQ(failure(answer), "ai_key: Connect Claude Console in Tavrin settings");
  EXPECT_TRUE(env.service.requests().empty());
}

// ---- ChatGPT --------------------------------------------------------------------------------

void route_models(ProductEnv& env, const std::string& body) {
  env.service.route("GET", "/openai/v1/models", FakeReply::http(200, body));
}

TEST(ProductProviderChatgpt, SendsTheResponsesRequestWithTheSettingsModel) {
  ProductEnv env;
  env.put_session(linked_session(env.clock.unix_now()));
  env.put_setting("tavrin_chatgpt_model", "  gpt-blank-edges ");
  env.service.route("POST", "/openai/v1/responses",
                    FakeReply::streamed(200, kEventStreamHeaders, {responses_completed({"Done"})}));
  auto answer = chatgpt_complete(env.state(), *env.services, "Be short.", "Hello");
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_EQ(*answer, "Done");
  auto sent = env.requests_to("/openai/v1/responses");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer at-old");
  EXPECT_EQ(sent[0].body,
            R"({"model":"  gpt-blank-edges ","instructions":"Be short.",)"
            R"("input":[{"role":"user","content":"Hello"}],"store":false,"stream":true})");
  EXPECT_TRUE(env.requests_to("/openai/v1/models").empty());
}

TEST(ProductProviderChatgpt, AutomaticModelIsTheFirstListedOneEveryTime) {
  for (std::optional<std::string> setting : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ProductEnv env;
    env.put_session(linked_session(env.clock.unix_now()));
    if (setting) env.put_setting("tavrin_chatgpt_model", *setting);
    route_models(env, R"({"models":[{"slug":"hidden","display_name":"H","visibility":"hide"},)"
                      R"({"slug":"gpt-a","display_name":"A","visibility":"list"},)"
                      R"({"slug":"gpt-b","display_name":"B","visibility":"list"}]})");
    env.service.route("POST", "/openai/v1/responses",
                      FakeReply::streamed(200, kEventStreamHeaders, {responses_completed({"x"})}));
    ASSERT_TRUE(chatgpt_complete(env.state(), *env.services, "s", "u"));
    ASSERT_TRUE(chatgpt_complete(env.state(), *env.services, "s", "u"));
    EXPECT_EQ(env.requests_to("/openai/v1/models").size(), 2u);
    for (const auto& sent : env.requests_to("/openai/v1/responses")) {
      EXPECT_EQ(json::parse(sent.body)["model"], "gpt-a");
    }
  }
}

TEST(ProductProviderChatgpt, PlanWithoutListedModelsFails) {
  ProductEnv env;
  env.put_session(linked_session(env.clock.unix_now()));
  route_models(env, R"({"models":[{"slug":"hidden","display_name":"H"}]})");
  EXPECT_EQ(failure(chatgpt_complete(env.state(), *env.services, "s", "u")),
            "chatgpt_plan: No models are available on this ChatGPT connection");
  EXPECT_TRUE(env.requests_to("/openai/v1/responses").empty());
}

struct StreamCase {
  std::string name;
  FakeReply reply;
  std::string expected;
};

// The answer of a linked account's request that the service answers with `reply`, or
// "code: message".
std::string chatgpt_outcome(const FakeReply& reply) {
  ProductEnv env;
  env.put_session(linked_session(env.clock.unix_now()));
  env.put_setting("tavrin_chatgpt_model", "gpt-a");
  env.service.route("POST", "/openai/v1/responses", reply);
  auto answer = chatgpt_complete(env.state(), *env.services, "s", "u");
  env.service.release_held();
  return answer ? *answer : failure(answer);
}

TEST(ProductProviderChatgpt, StreamOutcomes) {
  const std::string completed = responses_completed({"Hello ", "world"});
  const std::vector<StreamCase> cases = {
      {"two items joined with nothing between",
       FakeReply::streamed(200, kEventStreamHeaders,
                           {"event: response.created\n", responses_line({{"type", "response.created"}}), "\n",
                            ": comment\n", "data: not json\n", completed, responses_line({{"type", "error"}})}),
       "Hello world"},
      {"completed event cut into pieces mid-line",
       FakeReply::streamed(200, kEventStreamHeaders,
                           {completed.substr(0, 7), completed.substr(7, 30), completed.substr(37)}),
       "Hello world"},
      {"carriage returns and blanks around the payload",
       FakeReply::streamed(200, kEventStreamHeaders,
                           {"data:  " + completed.substr(6, completed.size() - 7) + " \r\n"}),
       "Hello world"},
      {"body ends on an unterminated completed line",
       FakeReply::streamed(200, kEventStreamHeaders, {completed.substr(0, completed.size() - 1)}),
       "chatgpt_response: The response ended before ChatGPT finished"},
      {"completed without text",
       FakeReply::streamed(200, kEventStreamHeaders, {responses_completed({" ", "\n"})}),
       "chatgpt_response: ChatGPT did not return text"},
      {"incomplete without a code",
       FakeReply::streamed(200, kEventStreamHeaders,
                           {responses_line({{"type", "response.incomplete"}, {"response", {{"output", json::array()}}}})}),
       "chatgpt_response: OpenAI could not complete the request (200)"},
      {"failed with the response's error code",
       FakeReply::streamed(200, kEventStreamHeaders,
                           {responses_line({{"type", "response.failed"},
                                            {"code", "invalid_grant"},
                                            {"response", {{"error", {{"code", "subscription_sharing_usage_limit_exceeded"}}}}}})}),
       "chatgpt_limit: Your ChatGPT plan or app usage limit has been reached"},
      {"error event with its own code",
       FakeReply::streamed(200, kEventStreamHeaders, {responses_line({{"type", "error"}, {"code", "invalid_grant"}})}),
       "chatgpt_auth: Reconnect ChatGPT to continue"},
      {"429 with a null code", FakeReply::http(429, R"({"error":{"code":null}})"),
       "chatgpt_limit: OpenAI is limiting requests right now"},
      {"an error that is itself a string gives no code", FakeReply::http(400, R"({"error":"invalid_grant"})"),
       "chatgpt_response: OpenAI could not complete the request (400)"},
      {"error object code decides", FakeReply::http(403, R"({"error":{"code":"subscription_sharing_user_not_eligible"}})"),
       "chatgpt_plan: This ChatGPT account or plan cannot power Tavrin right now"},
      {"connection cut mid-stream",
       FakeReply::raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 500\r\n\r\ndata: {}\n"),
       "network: The OpenAI connection was interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chatgpt_outcome(c.reply), c.expected);
  }
}

TEST(ProductProviderChatgpt, UnreachableServiceAndMissingLink) {
  ProductEnv env;
  EXPECT_EQ(failure(chatgpt_complete(env.state(), *env.services, "s", "u")),
            "chatgpt_auth: Connect your ChatGPT account in Tavrin settings");

  env.put_session(linked_session(env.clock.unix_now()));
  env.put_setting("tavrin_chatgpt_model", "gpt-a");
  env.services->chatgpt.api_base_url = [] {
    HttpFake gone(HttpFake::Mode::Tls);
    return gone.base_url();
  }() + "/openai/v1";
  EXPECT_EQ(failure(chatgpt_complete(env.state(), *env.services, "s", "u")), "network: Could not reach OpenAI");
}

TEST(ProductProviderChatgpt, AnyLineEndsAndABoundOnEachLine) {
  const std::string head =
      R"({"type":"response.completed","response":{"output":[{"content":[{"type":"output_text","text":")";
  const std::string tail = R"("}]}]}})";
  const std::string stream = "event: response.created\n" + responses_line({{"type", "response.created"}}) + "\n" +
                             responses_completed({"Hi ", "there"});
  std::vector<StreamCase> cases;
  for (auto& c : sse_cases::line_end_and_bound_cases(stream, "Hi there", head, tail, "\n")) {
    // The completed event within the bytes of the bound carries more text than an answer may
    // keep: it is refused all the same.
    if (c.name == "an answer just within the bound") c.expected = sse_cases::kPastTheAnswerBound;
    cases.push_back({c.name, sse_cases::reply_for(c, kEventStreamHeaders), c.expected});
  }
  // The text deltas are not kept (the completed event carries the answer), but they are data all
  // the same: a stream of them without end is refused at the answer bound.
  for (auto& c : sse_cases::endless_cases(responses_line({{"type", "response.output_text.delta"},
                                                          {"delta", std::string(1000, 'm')}}),
                                          sse_cases::kPastTheAnswerBound)) {
    cases.push_back({c.name, sse_cases::reply_for(c, kEventStreamHeaders), c.expected});
  }
  // An error body beyond its bound is not read to its end: it counts as unreadable, so its code
  // is not seen.
  cases.push_back({"an error body beyond its bound",
                   FakeReply::http(403, R"({"error":{"code":"subscription_sharing_user_not_eligible","message":")" +
                                            std::string(kMaxErrorBody, 'a') + R"("}})"),
                   "chatgpt_response: OpenAI could not complete the request (403)"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = chatgpt_outcome(c.reply);
    EXPECT_TRUE(got == c.expected) << got.substr(0, 200);
  }
}

TEST(ResponsesStreamReader, ReadsNoFurtherThanTheAnswerBound) {
  // Lines ended or not, the stream is read up to kMaxAnswerWireBytes (long before an unfinished
  // line could hold back kEventStreamLimit), and refused one byte beyond.
  ResponsesStreamReader exact;
  EXPECT_TRUE(exact.feed(std::string(kMaxAnswerWireBytes / 2 - 1, 'x') + "\n"));
  EXPECT_TRUE(exact.feed(std::string(kMaxAnswerWireBytes / 2, 'y')));

  ResponsesStreamReader over;
  EXPECT_TRUE(over.feed(std::string(kMaxAnswerWireBytes - 10, 'z')));
  EXPECT_EQ(failure(over.feed(std::string(11, 'z'))),
            "ai_too_long: the answer is too long to show");
}

// ---- Serialisation ---------------------------------------------------------------------------

TEST(ProductProvider, CompleteRequestsRunOneAtATime) {
  ProductEnv env;
  ASSERT_TRUE(accounts::store_secret(env.vault, kClaudeKeySecret, "sk-ant-test"));
  env.put_setting("tavrin_ai_provider", "claude");
  std::promise<void> first_arrived;
  auto arrived = first_arrived.get_future();
  std::promise<void> release_first;
  auto release = release_first.get_future().share();
  std::atomic<int> arrivals{0};
  env.service.route("POST", "/anthropic/v1/messages", [&](const FakeRequest&) {
    if (arrivals++ == 0) {
      first_arrived.set_value();
      release.wait();
    }
    return FakeReply::streamed(200, kEventStreamHeaders, {anthropic_stream({"answer"}, "end_turn")});
  });

  auto first = std::async(std::launch::async, [&] { return tavrin_provider_complete(env.state(), *env.services, "s", "1"); });
  if (arrived.wait_for(tavrin::testing::kAnsweredStep) != std::future_status::ready) {
    release_first.set_value();
    FAIL() << "the first request never reached the service: " << failure(first.get());
  }
  auto second = std::async(std::launch::async, [&] { return tavrin_provider_complete(env.state(), *env.services, "s", "2"); });
  // The second waits for the lock that the first holds through its whole exchange.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(arrivals.load(), 1);
  release_first.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(arrivals.load(), 2);
}

}  // namespace
}  // namespace tavrin::ai
