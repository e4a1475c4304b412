#include "ai/product_provider.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/secrets.h"
#include "ai/anthropic.h"
#include "ai/chatgpt_responses.h"
#include "core/json.h"
#include "core/unicode.h"
#include "platform/linux/libnotify_notifier.h"
#include "platform/linux/libsecret_vault.h"
#include "store/settings.h"

namespace tavrin::ai {

namespace {

constexpr std::string_view kClaudeModel = "claude-sonnet-5";
constexpr std::uint32_t kClaudeMaxTokens = 2048;

core::Result<std::string> claude_complete(const ProductAiServices& services, std::string_view system,
                                          std::string_view user) {
  auto key = TV_TRY(accounts::load_secret(*services.vault, kClaudeKeySecret));
  if (!key) return core::AppError::other("ai_key", "Connect Claude Console in Tavrin settings");
  const CompletionRequest request{.model = std::string(kClaudeModel),
                                  .system = std::string(system),
                                  .messages = {PromptMessage{.role = "user", .content = std::string(user)}},
                                  .attachments = {},
                                  .max_tokens = kClaudeMaxTokens};
  std::string answer;
  AiTransport transport = services.transport;
  std::optional<std::chrono::seconds> retry_after;
  transport.retry_after = &retry_after;
  auto attempt = [&]() {
    answer.clear();
    AnswerChars taken;
    return stream_anthropic_text(
        transport, *key, request,
        [&answer, &taken](std::string_view piece) -> core::Result<void> {
          if (taken.take(piece) < piece.size()) return answer_too_long();
          answer += piece;
          return core::ok();
        },
        nullptr);
  };
  auto stop_reason = attempt();
  const auto wait = overload_retry_wait(retry_after, services.claude_retry_wait);
  if (!stop_reason && stop_reason.error().is_other("ai_overloaded") && wait) {
    std::this_thread::sleep_for(*wait);
    stop_reason = attempt();
  }
  if (!stop_reason) return stop_reason.error();
  if (*stop_reason == "max_tokens" || core::trim(answer).empty()) {
    return core::AppError::other("ai", "Claude did not return a complete answer");
  }
  return answer;
}

}  // namespace

std::string_view provider_name(TavrinAiProvider provider) {
  return provider == TavrinAiProvider::Claude ? kClaudeProvider : kChatgptProvider;
}

TavrinAiProvider provider_from_setting(const std::optional<std::string>& stored) {
  return stored && *stored == kClaudeProvider ? TavrinAiProvider::Claude : TavrinAiProvider::Chatgpt;
}

ProductAiServices default_product_ai_services() {
  ProductAiServices services;
  services.vault = &platform::system_secret_vault();
  services.open_browser = [](std::string_view url) {
    platform::GioOpener opener;
    return opener.open_url(url);
  };
  return services;
}

core::Result<std::string> load_tavrin_provider(state::AppState& state) {
  auto stored = TV_TRY(state.db.with_read_conn(
      "Tavrin AI provider", [](store::Connection& conn) { return store::read_setting(conn, "tavrin_ai_provider"); }));
  return std::string(provider_name(provider_from_setting(stored)));
}

core::Result<std::optional<std::string>> load_chatgpt_model(state::AppState& state) {
  return state.db.with_read_conn(
      "chatgpt model", [](store::Connection& conn) { return store::read_setting(conn, "tavrin_chatgpt_model"); });
}

core::Result<std::string> tavrin_provider_request(state::AppState& state, const ProductAiServices& services,
                                                  std::string_view provider, std::string_view system,
                                                  std::string_view user) {
  if (provider == kClaudeProvider) return claude_complete(services, system, user);
  if (provider == kChatgptProvider) return chatgpt_complete(state, services, system, user);
  return core::AppError::other("ai_provider", "Unknown Tavrin AI provider");
}

core::Result<std::string> tavrin_provider_complete(state::AppState& state, const ProductAiServices& services,
                                                   std::string_view system, std::string_view user) {
  std::lock_guard lock(state.provider_lock);
  auto provider = TV_TRY(load_tavrin_provider(state));
  return tavrin_provider_request(state, services, provider, system, user);
}

core::Result<std::string> chatgpt_complete(state::AppState& state, const ProductAiServices& services,
                                           std::string_view system, std::string_view user) {
  const net::HttpClient client = chatgpt_http_client(services.chatgpt);
  auto token = TV_TRY(ensure_chatgpt_session(state, *services.vault, client, services.chatgpt));
  auto model = TV_TRY(load_chatgpt_model(state));
  if (!model || model->empty()) {
    // Chosen anew for every request: the plan's first listed model.
    auto listed = TV_TRY(fetch_chatgpt_models(client, services.chatgpt, token));
    if (listed.empty()) {
      return core::AppError::other("chatgpt_plan", "No models are available on this ChatGPT connection");
    }
    model = std::move(listed.front().slug);
  }

  nlohmann::ordered_json body;
  body["model"] = *model;
  body["instructions"] = system;
  body["input"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", user}}});
  body["store"] = false;
  body["stream"] = true;
  net::HttpRequest request;
  request.method = "POST";
  request.url = services.chatgpt.api_base_url + "/responses";
  request.headers = {{"Authorization", fmt::format("Bearer {}", token)}, {"Content-Type", "application/json"}};
  // Text that is not valid UTF-8 goes with U+FFFD in place of the bad bytes.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::optional<long> status;
  std::string error_body;
  ResponsesStreamReader reader;
  std::optional<core::Result<std::string>> outcome;
  auto streamed = client.stream(request, {.on_head =
                                              [&](const net::HttpResponse& head) {
                                                status = head.status;
                                                return true;
                                              },
                                          .on_chunk = [&](std::string_view chunk) {
                                            if (*status < 200 || *status > 299) {
                                              // A body beyond kMaxErrorBody is not read on: it counts as unreadable.
                                              error_body.append(chunk);
                                              return error_body.size() <= kMaxErrorBody;
                                            }
                                            auto step = reader.feed(chunk);
                                            if (!step) {
                                              outcome = step.error();
                                            } else if (*step) {
                                              outcome = std::move(**step);
                                            }
                                            return !outcome.has_value();
                                          }});
  if (!status) return core::AppError::other("network", "Could not reach OpenAI");
  if (*status < 200 || *status > 299) {
    // Only error.code counts here; an `error` that is itself a string gives no code.
    std::optional<std::string> code;
    if (streamed) {
      auto parsed = core::parse_json_lenient(error_body).value_or(nlohmann::json::value_t::discarded);
      if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object() &&
          parsed["error"].contains("code") && parsed["error"]["code"].is_string()) {
        code = parsed["error"]["code"].get<std::string>();
      }
    }
    return map_chatgpt_error(code, *status);
  }
  if (outcome) return std::move(*outcome);
  if (!streamed) return core::AppError::other("network", "The OpenAI connection was interrupted");
  return core::AppError::other("chatgpt_response", "The response ended before ChatGPT finished");
}

}  // namespace tavrin::ai
