// What the tests of the product AI and the ChatGPT link share: the nine commands in a dispatcher
// over a migrated store, a fake vault, one loopback HTTPS service standing in for the Anthropic
// API (under "/anthropic/v1"), OpenAI's API (under "/openai/v1") and OpenAI's authorization
// server (its origin), a held clock, and a triage reset that records what it was asked. Test-only.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ai/chatgpt_session.h"
#include "ai/product_commands.h"
#include "ai/product_provider.h"
#include "core/clock.h"
#include "ipc/test_harness.h"
#include "platform/fake/fake_secret_vault.h"
#include "store/settings.h"
#include "support/answer_limits.h"
#include "support/http_fake.h"
#include "support/test_ca.h"

namespace tavrin::ai::testing {

using namespace std::chrono_literals;
using tavrin::testing::FakeReply;
using tavrin::testing::FakeRequest;
using tavrin::testing::HttpFake;

inline const std::vector<std::pair<std::string, std::string>> kEventStreamHeaders = {
    {"Content-Type", "text/event-stream"}};

// One Anthropic stream event as the service frames it.
inline std::string anthropic_event(const std::string& data) { return "event: x\ndata: " + data + "\n\n"; }

// A complete Anthropic text stream: one text delta per piece, then the stop reason.
inline std::string anthropic_stream(const std::vector<std::string>& pieces, const std::string& stop_reason) {
  std::string out = anthropic_event(R"({"type":"message_start","message":{"content":[]}})") +
                    anthropic_event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  for (const auto& piece : pieces) {
    out += anthropic_event(nlohmann::json{{"type", "content_block_delta"},
                                          {"index", 0},
                                          {"delta", {{"type", "text_delta"}, {"text", piece}}}}
                               .dump());
  }
  out += anthropic_event(R"({"type":"message_delta","delta":{"stop_reason":")" + stop_reason + R"("}})");
  return out + anthropic_event(R"({"type":"message_stop"})");
}

// A Responses stream line "data: <json>\n".
inline std::string responses_line(const nlohmann::json& event) { return "data: " + event.dump() + "\n"; }

// "response.completed" with one output item per text, each holding one output_text part.
inline std::string responses_completed(const std::vector<std::string>& texts) {
  nlohmann::json output = nlohmann::json::array();
  for (const auto& text : texts) {
    output.push_back({{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", text}}}}});
  }
  return responses_line({{"type", "response.completed"}, {"response", {{"output", output}}}});
}

// A linked session with the plan scope and an hour left on its token.
// Points the product AI's Claude requests at `service` (TLS with the test CA), with limits that
// only a silent service reaches and a short overload wait, and its secrets at `vault`.
inline void use_claude_service(ProductAiServices& ai, platform::SecretVault& vault,
                               const tavrin::testing::HttpFake& service) {
  ai.vault = &vault;
  ai.transport.connect = tavrin::testing::kAnsweredStep;
  ai.transport.read = tavrin::testing::kAnsweredStep;
  ai.transport.extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
  ai.transport.anthropic_base_url = service.base_url() + "/anthropic/v1";
  ai.claude_retry_wait = 10ms;
}

// The JSON bodies `service` received on `path`, in order.
inline std::vector<nlohmann::json> request_bodies(const tavrin::testing::HttpFake& service, std::string_view path) {
  std::vector<nlohmann::json> bodies;
  for (const auto& request : service.requests()) {
    if (request.path() == path) bodies.push_back(nlohmann::json::parse(request.body));
  }
  return bodies;
}

inline ChatgptSession linked_session(std::int64_t now) {
  return ChatgptSession{.client_id = "agtapp_client1",
                        .subject = "user-1",
                        .email = "noor@example.com",
                        .id_token = "header.payload.signature",
                        .access_token = "at-old",
                        .refresh_token = "rt-old",
                        .expires_at = now + 3600,
                        .scope = "openid email chatgpt.tokens.use.direct"};
}

struct ProductEnv {
  HttpFake service{HttpFake::Mode::Tls};
  platform::FakeSecretVault vault;
  core::FakeClock clock{1'800'000'000};

  std::mutex resets_mutex;
  std::vector<std::string> resets;  // guarded by resets_mutex
  std::optional<core::AppError> reset_failure;

  std::shared_ptr<ProductAiServices> services = make_services();
  ipc::testing::DispatchHarness harness{table()};

  std::shared_ptr<ProductAiServices> make_services() {
    auto made = std::make_shared<ProductAiServices>();
    use_claude_service(*made, vault, service);
    made->chatgpt.auth_origin = service.base_url();
    made->chatgpt.api_base_url = service.base_url() + "/openai/v1";
    made->chatgpt.connect = tavrin::testing::kAnsweredStep;
    // A whole answer, not a step: the bound cases stream megabytes through the sanitised TLS fake,
    // which takes a loaded machine minutes.
    made->chatgpt.total = std::chrono::minutes(5);
    made->chatgpt.revoke_head = tavrin::testing::kAnsweredStep;
    made->chatgpt.extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
    made->chatgpt.clock = &clock;
    made->reset_triage = [this](state::AppState&, std::string_view provider) -> core::Result<void> {
      std::lock_guard lock(resets_mutex);
      if (reset_failure) return *reset_failure;
      resets.emplace_back(provider);
      return core::ok();
    };
    made->open_browser = [](std::string_view) -> core::Result<void> {
      return core::AppError::other("opener", "no browser in this test");
    };
    return made;
  }

  ipc::CommandTable table() {
    ipc::CommandTable made;
    // The services are shared, so a test may still adjust them before its first call.
    add_product_ai_commands(made, std::shared_ptr<const ProductAiServices>(services));
    return made;
  }

  state::AppState& state() { return *harness.shell().state; }

  ipc::Reply call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    return harness.answer(std::move(name), std::move(args));
  }

  std::vector<std::string> reset_log() {
    std::lock_guard lock(resets_mutex);
    return resets;
  }

  std::size_t changed_events() { return harness.shell().events.payloads_of("tavrin:changed").size(); }

  std::optional<std::string> setting(std::string_view key) {
    auto value = state().db.with_conn([key](store::Connection& conn) { return store::read_setting(conn, key); });
    EXPECT_TRUE(value) << value.error().debug();
    return value ? *value : std::nullopt;
  }

  void put_setting(std::string_view key, std::string_view value) {
    auto written = state().db.with_conn([&](store::Connection& conn) { return store::write_setting(conn, key, value); });
    ASSERT_TRUE(written) << written.error().debug();
  }

  void put_session(const ChatgptSession& session) {
    ASSERT_TRUE(store_chatgpt_session(vault, session));
  }

  std::optional<ChatgptSession> stored_session() {
    auto loaded = load_chatgpt_session(vault);
    EXPECT_TRUE(loaded) << loaded.error().debug();
    return loaded ? *loaded : std::nullopt;
  }

  // Requests that reached `path`, in order.
  std::vector<FakeRequest> requests_to(std::string_view path) {
    std::vector<FakeRequest> found;
    for (auto& request : service.requests()) {
      if (request.path() == path) found.push_back(std::move(request));
    }
    return found;
  }
};

// "code: message" of a failed result, for EXPECT_EQ.
template <class T>
std::string failure(const core::Result<T>& result) {
  if (result) return "success";
  return std::string(result.error().code()) + ": " + result.error().message();
}

}  // namespace tavrin::ai::testing
