#include "assistant/completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "assistant/agent_round.h"
#include "assistant/commands.h"
#include "assistant/recorded_channel.h"
#include "ipc/test_harness.h"
#include "support/http_fake.h"
#include "support/paced_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavrin::assistant {
namespace {

using nlohmann::json;
using tavrin::testing::FakeReply;
using tavrin::testing::FakeRequest;
using tavrin::testing::HttpFake;
using testing::delta;
using testing::RecordedChannel;
using testing::text_of;
using Events = std::vector<std::string>;

const Citation kCitation{3, 41, 7, 2, "Rent", "Ann <ann@example.org>"};
const std::vector<std::pair<std::string, std::string>> kSse = {{"Content-Type", "text/event-stream"}};

std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }
// Anthropic events.
std::string text_event(const std::string& text) {
  return sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})");
}
// The event that ends a whole answer.
const std::string kMessageStop = sse(R"({"type":"message_stop"})");
const std::string kThinking = sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})");
// OpenAI-compatible chunks.
std::string content_chunk(const std::string& text) {
  return sse(R"({"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})");
}
const std::string kReasoningChunk = sse(R"({"choices":[{"index":0,"delta":{"reasoning":"thinking"}}]})");

// Streams through the dispatcher's state (ai_cancel included) against a loopback model service
// speaking both APIs.
class CompletionTest : public ::testing::Test {
 protected:
  static ipc::CommandTable table() {
    ipc::CommandTable t;
    add_assistant_commands(t);
    return t;
  }

  CompletionTransport transport() const {
    CompletionTransport t;
    t.transport.anthropic_base_url = service_.base_url() + "/v1";
    t.transport.extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
    t.overload_wait = std::chrono::milliseconds(10);
    return t;
  }

  // A job of `requests` user messages to the Anthropic API, or to the OpenAI-compatible one.
  CompletionJob job(std::vector<std::string> questions, bool openai = false) const {
    CompletionJob j{.config = {.api_key = "sk-k", .model = "m"}, .system = "Be brief.", .citations = {kCitation}};
    if (openai) j.config.endpoint = AiEndpoint{service_.base_url() + "/api/v1", false};
    for (auto& q : questions) j.requests.push_back(single_user_message(std::move(q)));
    return j;
  }

  // Runs a job of one question against `service` (a loopback service that writes as fast as it is
  // read) on the OpenAI-compatible API or the Anthropic one; answers the events the page received
  // once the service has seen its connection closed (or after 20 s).
  Events stream_from(const tavrin::testing::PacedServer& service, bool openai) {
    CompletionTransport fast = transport();
    fast.transport.anthropic_base_url = service.base_url() + "/v1";
    CompletionJob j = job({"Q"}, openai);
    if (openai) j.config.endpoint = AiEndpoint{service.base_url() + "/v1", false};
    RecordedChannel page;
    spawn_ai_stream(state(), "req-paced", fast, std::move(j), page.channel);
    page.wait_for_end();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service.replying() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return page.messages();
  }

  // Runs the job to its end and answers the events the page received.
  Events stream(CompletionJob j, const std::string& request_id = "req") {
    RecordedChannel page;
    spawn_ai_stream(state(), request_id, transport(), std::move(j), page.channel);
    page.wait_for_end();
    return page.messages();
  }

  // Answers the scripted replies in turn, the last one for every later request.
  void script(const std::string& path, std::vector<FakeReply> replies) {
    auto shared = std::make_shared<std::vector<FakeReply>>(std::move(replies));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    service_.route("POST", path, [shared, next](const FakeRequest&) {
      const std::size_t i = (*next)++;
      return (*shared)[std::min(i, shared->size() - 1)];
    });
  }

  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : service_.requests()) out.push_back(json::parse(r.body));
    return out;
  }

  // The model sends the piece "Part" and then holds the stream open until release_held.
  void stall_after_one_piece() {
    service_.route("POST", "/v1/messages", [](const FakeRequest&) {
      return FakeReply::streamed(200, kSse, {text_event("Part")}, true);
    });
  }
  // Waits (20 s at most) until the stream's first event has reached the page.
  static void wait_for_first_piece(const RecordedChannel& page) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (page.messages().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ipc::Reply cancel(const std::string& id) { return harness_.answer("ai_cancel", {{"requestId", id}}); }
  state::AppState& state() { return *harness_.shell().state; }

  HttpFake service_{HttpFake::Mode::Tls};
  ipc::testing::DispatchHarness harness_{table()};
};

const std::string kDone = text_of(StreamDone{{kCitation}});
const std::string kReasoning = text_of(StreamReasoning{});
const FakeReply kOverloaded = FakeReply::http(529, R"({"error":{"message":"busy"}})");

TEST_F(CompletionTest, AnthropicRequestsRunInOrderAndEndWithDoneOrTheFirstError) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    std::size_t questions;
    Events events;
    std::size_t requests_sent;
  };
  const FakeReply hello = FakeReply::streamed(200, kSse, {kThinking + text_event("Hel"), text_event("lo") + kMessageStop});
  const FakeReply cut = FakeReply::streamed(200, kSse, {text_event("Hel")});
  const FakeReply limited_for_long =
      FakeReply::http(429, R"({"error":{"message":"Too many requests"}})", {{"Retry-After", "60"}});
  const FakeReply refused = FakeReply::http(400, R"({"error":{"message":"prompt is too long"}})");
  const Case kCases[] = {
      {"one request", {hello}, 1, {kReasoning, delta("Hel"), delta("lo"), kDone}, 1},
      {"two requests, one reasoning event", {hello}, 2, {kReasoning, delta("Hel"), delta("lo"), delta("Hel"), delta("lo"), kDone}, 2},
      {"overloaded once: sent again", {kOverloaded, hello}, 1, {kReasoning, delta("Hel"), delta("lo"), kDone}, 2},
      {"overloaded twice: the error", {kOverloaded}, 1, {text_of(StreamError{"ai_overloaded", "the API is overloaded"})}, 2},
      {"the second request fails: no third",
       {hello, refused},
       3,
       {kReasoning, delta("Hel"), delta("lo"), text_of(StreamError{"ai", "the AI service answered with status 400: prompt is too long"})},
       2},
      {"a rejected key", {FakeReply::http(401, "{}")}, 1, {text_of(StreamError{"ai_key", "the API key was rejected"})}, 1},
      {"an answer without its end: the text stays, then the cut",
       {cut},
       1,
       {delta("Hel"), text_of(StreamError{"network", std::string(ai::kAnswerCutOff)})},
       1},
      {"rate limited for longer than the retry waits: no retry",
       {limited_for_long, hello},
       1,
       {text_of(StreamError{"ai_overloaded",
                            "the AI service is limiting requests (retry after 60 s): Too many requests"})},
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    script("/v1/messages", c.replies);
    const std::size_t before = service_.requests().size();
    std::vector<std::string> questions;
    for (std::size_t i = 0; i < c.questions; ++i) questions.push_back("Q" + std::to_string(i));
    EXPECT_EQ(stream(job(questions)), c.events);
    EXPECT_EQ(service_.requests().size() - before, c.requests_sent);
  }
}

TEST_F(CompletionTest, AttachmentsGoWithTheFirstAnthropicRequestOnly) {
  script("/v1/messages", {FakeReply::streamed(200, kSse, {text_event("ok") + kMessageStop})});
  auto j = job({"Q1", "Q2"});
  j.attachments = {{"application/pdf", "JVBERi0=", "a.pdf", ai::AiAttachmentKind::Document}};
  j.max_tokens = 8192;
  EXPECT_EQ(stream(std::move(j)), (Events{delta("ok"), delta("ok"), kDone}));
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["messages"][0]["content"][1]["text"], "Attachment \"a.pdf\":");
  EXPECT_EQ(sent[1]["messages"][0]["content"], "Q2");
  for (const auto& body : sent) {
    EXPECT_EQ(body["system"], "Be brief.");
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["model"], "m");
  }
}

TEST_F(CompletionTest, OpenAiCompatibleRetriesTheTokenKeyOnce) {
  const FakeReply token_refused = FakeReply::http(
      400, R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' instead.","param":"max_tokens"}})");
  const FakeReply answer =
      FakeReply::streamed(200, kSse, {kReasoningChunk + content_chunk("Hi"), kReasoningChunk + content_chunk("!") + sse("[DONE]") + content_chunk("late")});
  script("/api/v1/chat/completions", {token_refused, answer});
  EXPECT_EQ(stream(job({"Q"}, true)), (Events{kReasoning, delta("Hi"), delta("!"), kDone}));
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].contains("max_tokens"));
  EXPECT_EQ(sent[1]["max_completion_tokens"], 8192);
  EXPECT_FALSE(sent[1].contains("max_tokens"));
  EXPECT_EQ(sent[1]["messages"][0], (json{{"role", "system"}, {"content", "Be brief."}}));

  script("/api/v1/chat/completions", {token_refused});
  auto refused_twice = stream(job({"Q"}, true));
  ASSERT_EQ(refused_twice.size(), 1u);
  EXPECT_NE(refused_twice[0].find(R"("code":"ai_token_param")"), std::string::npos) << refused_twice[0];
}

TEST_F(CompletionTest, CancelWhileStreamingEndsWithoutATerminalEvent) {
  stall_after_one_piece();
  RecordedChannel page;
  spawn_ai_stream(state(), "req-live", transport(), job({"Q"}), page.channel);
  // The cancel lands once the first piece has reached the page.
  wait_for_first_piece(page);
  EXPECT_EQ(cancel("req-live").json_text(), "null");
  page.wait_for_end();
  service_.release_held();
  EXPECT_EQ(page.messages(), (Events{delta("Part")}));
  EXPECT_EQ(cancel("req-live").json_text(), "null");

  // A finished request stays cancellable by id, without effect.
  script("/v1/messages", {FakeReply::streamed(200, kSse, {text_event("ok") + kMessageStop})});
  RecordedChannel finished;
  spawn_ai_stream(state(), "req-done", transport(), job({"Q"}), finished.channel);
  finished.wait_for_end();
  EXPECT_EQ(cancel("req-done").json_text(), "null");
  EXPECT_EQ(finished.messages(), (Events{delta("ok"), kDone}));
}

// The program ends while a request streams from a model that stalls: the state cancels the task
// and waits for it before anything it uses goes (a task left running would use the freed state,
// which AddressSanitizer reports), and the page's stream ends without a terminal event.
TEST_F(CompletionTest, EndingTheStateStopsAStalledStreamFirst) {
  stall_after_one_piece();
  tavrin::testing::TempDir dir{"tavrin-ending"};
  auto own = state::new_app_state(ipc::testing::open_test_store(dir.path()), dir.path());
  RecordedChannel page;
  spawn_ai_stream(*own, "req-stalled", transport(), job({"Q"}), page.channel);
  wait_for_first_piece(page);
  own.reset();
  EXPECT_TRUE(page.ended());
  EXPECT_EQ(page.messages(), (Events{delta("Part")}));
  service_.release_held();
}

TEST_F(CompletionTest, AFinishedRequestLeavesTheRegistry) {
  script("/v1/messages", {FakeReply::streamed(200, kSse, {text_event("ok") + kMessageStop}), kOverloaded});
  for (const char* id : {"req-done", "req-failed"}) {
    RecordedChannel page;
    spawn_ai_stream(state(), id, transport(), job({"Q"}), page.channel);
    page.wait_for_end();
    EXPECT_FALSE(state().cancel_ai_request(id)) << id << " is still registered";
  }
}

TEST_F(CompletionTest, CancelDuringTheOverloadWaitSendsNothingMore) {
  script("/v1/messages", {kOverloaded});
  CompletionTransport slow = transport();
  slow.overload_wait = std::chrono::seconds(60);
  RecordedChannel page;
  spawn_ai_stream(state(), "req-wait", slow, job({"Q"}), page.channel);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (service_.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cancel("req-wait").json_text(), "null");
  page.wait_for_end();  // well before the 60 s wait would be over
  EXPECT_TRUE(page.messages().empty());
  EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(CompletionTest, CancelAnswersNullForAnyIdAndRefusesAMissingOne) {
  for (const char* id : {"never-used", "never-used", ""}) EXPECT_EQ(cancel(id).json_text(), "null");
  // A handle registered again under the same id replaces the first without firing it.
  core::CancelToken first;
  core::CancelToken second;
  state().register_ai_request("twice", first);
  state().register_ai_request("twice", second);
  EXPECT_EQ(cancel("twice").json_text(), "null");
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_TRUE(second.is_cancelled());

  for (const json& args : {json::object(), json{{"requestId", 5}}, json{{"requestId", nullptr}}}) {
    SCOPED_TRACE(args.dump());
    auto reply = harness_.answer("ai_cancel", args);
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::ShellError);
    EXPECT_NE(reply.text.find("requestId"), std::string::npos) << reply.text;
  }
}

// A service that sends 1,000 characters an event, without pause and without end: the page gets
// the text up to what it shows and then "ai_too_long", and the service sees its connection closed
// right there, not after the answer's byte bound as it did when only the page stopped.
TEST_F(CompletionTest, AnAnswerLongerThanThePageShowsIsReadNoFurtherOnEitherApi) {
  const std::string kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  const std::string kText(1000, 'z');
  struct Case {
    const char* name;
    bool openai;
    std::string event;
  } const kCases[] = {
      {"anthropic", false, text_event(kText)},
      {"openai-compatible", true, content_chunk(kText)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> parts = {kHead};
    for (std::size_t sent = 0; sent < (std::size_t{4} << 20); sent += c.event.size())
      parts.push_back(c.event);
    tavrin::testing::PacedServer service(parts, std::chrono::milliseconds(0));
    const Events events = stream_from(service, c.openai);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), text_of(stream_error_of(answer_too_long())));
    std::string text;
    for (std::size_t i = 0; i + 1 < events.size(); ++i)
      text += json::parse(events[i])["text"].get<std::string>();
    EXPECT_EQ(text, std::string(kMaxAnswerChars, 'z'));

    const std::size_t to_the_bound =
        kHead.size() + (kMaxAnswerChars / kText.size() + 1) * c.event.size();
    EXPECT_LE(service.bytes_sent(), to_the_bound + (std::size_t{1} << 20));
  }
}

// Answers of deltas of 1,000 characters, of one character and of none, from a service that sends
// them without pause and without end: every one ends within the answer's byte bound
// (kMaxAnswerWireBytes, which 1,000-character deltas do not reach before the text's bound), with
// "ai_too_long", or "ai_no_answer" for the answer of empty deltas, which had nothing to show.
// Tiny and empty deltas used to be read until the text's bound, for megabytes more.
class EveryAnswerBoundOnTheWire : public CompletionTest {};

TEST_F(EveryAnswerBoundOnTheWire, TinyAndEmptyDeltasStopWithinTheAnswersByteBound) {
  const std::string kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  // What the connection's buffers may hold beyond what the client read when it hung up.
  const std::size_t kBuffered = std::size_t{1} << 20;
  struct Case {
    const char* name;
    bool openai;
    std::size_t chars;  // of each delta
  } const kCases[] = {
      {"anthropic, 1,000 characters", false, 1000},
      {"anthropic, one character", false, 1},
      {"anthropic, empty", false, 0},
      {"openai-compatible, 1,000 characters", true, 1000},
      {"openai-compatible, one character", true, 1},
      {"openai-compatible, empty", true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text(c.chars, 'z');
    const std::string event = c.openai ? content_chunk(text) : text_event(text);
    // Some 16 KiB to a part, to 20 MiB in all: more than any bound ever let through.
    std::string batch;
    while (batch.size() < 16 * 1024) batch += event;
    std::vector<std::string> parts = {kHead};
    for (std::size_t sent = 0; sent < (std::size_t{20} << 20); sent += batch.size())
      parts.push_back(batch);
    tavrin::testing::PacedServer service(parts, std::chrono::milliseconds(0));
    const Events events = stream_from(service, c.openai);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              text_of(stream_error_of(c.chars == 0 ? ai::answer_without_text() : answer_too_long())));
    EXPECT_LE(service.bytes_sent(), kHead.size() + ai::kMaxAnswerWireBytes + kBuffered)
        << "bytes the service wrote before it saw the connection closed";
  }
}

// The byte bound still lets the longest real answer through: an OpenAI-compatible service
// streaming the most tokens the program asks for, one token an event in its wordiest chunks (ids,
// model name, a choice list) and one character a token as Chinese text can be, is read whole.
TEST_F(EveryAnswerBoundOnTheWire, TheLongestAnswerInOneTokenEventsIsReadWhole) {
  const std::string kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  std::string chunk = sse(R"({"id":"chatcmpl-AbCdEfGhIjKlMnOpQrStUvWxYz012","object":"chat.completion.chunk",)"
                          R"("created":1734567890,"model":"a-rather-long-model-name-2024-07-18","service_tier":)"
                          R"("default","system_fingerprint":"fp_0aa8d3e20b","choices":[{"index":0,"delta":)"
                          R"({"content":"文"},"logprobs":null,"finish_reason":null}],"usage":null})");
  chunk.insert(chunk.size() - 2, 440 - chunk.size(), ' ');  // 440 bytes an event
  std::string answer;
  std::vector<std::string> parts = {kHead};
  for (std::uint32_t token = 0; token < kAgentMaxTokens; ++token) {
    if (token % 64 == 0) parts.emplace_back();
    parts.back() += chunk;
    answer += "文";
  }
  parts.push_back(sse("[DONE]"));
  ASSERT_GT(kHead.size() + chunk.size() * kAgentMaxTokens, std::size_t{6} << 20);
  tavrin::testing::PacedServer service(parts, std::chrono::milliseconds(0));
  const Events events = stream_from(service, true);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(json::parse(events.back())["type"], "done") << events.back();
  std::string text;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) text += json::parse(events[i])["text"].get<std::string>();
  EXPECT_EQ(text, answer);
}

TEST_F(CompletionTest, ATaskThatThrowsEndsWithAnInternalError) {
  RecordedChannel page;
  spawn_ai_task(state(), "req-throw", page.channel, [](const core::CancelToken&) -> core::Result<std::vector<Citation>> {
    throw std::runtime_error("broken");
  });
  page.wait_for_end();
  ASSERT_EQ(page.messages().size(), 1u);
  EXPECT_NE(page.messages()[0].find(R"("code":"internal")"), std::string::npos) << page.messages()[0];
}

}  // namespace
}  // namespace tavrin::assistant
