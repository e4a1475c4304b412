// The product's own AI: one entry point through which triage, on-demand analysis, reply
// suggestions, ask-your-mailbox, the style summary and the connection test send one system text
// and one user text and get back the model's whole answer. The answer comes from the provider the
// user chose for the product (setting `tavrin_ai_provider`): Claude with the user's Claude Console
// key (secret `tavrin_claude_api_key`), or the linked ChatGPT account through the Responses API.
// Nothing is streamed to the page; the answer is collected and returned in one piece.
//
// Error codes (AppError::other): "ai_provider" for an unknown provider text; Claude: "ai_key",
// "ai_overloaded" (after one retry 2 s later, or as long as the service's Retry-After asks within
// kMaxRetryAfter; no retry when it asks for longer), "ai", "network"; ChatGPT: "chatgpt_auth",
// "chatgpt_plan", "chatgpt_limit", "chatgpt_response", "network". Store and secret-vault errors
// pass through unchanged. No key or token appears in an error text or a log line.
//
// Thread contract: every call blocks its thread for the whole exchange. `provider_lock` of
// AppState serialises product requests with every change of the provider, the Claude key, the
// ChatGPT link and the triage configuration; lock order: provider_lock, then chatgpt_lock, then a
// store connection.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/oauth_signin.h"
#include "ai/chatgpt_session.h"
#include "ai/chatgpt_signin.h"
#include "ai/http_client.h"
#include "core/error.h"
#include "platform/secret_vault.h"
#include "state/app_state.h"

namespace tavrin::ai {

// The product provider, stored as the text "claude" or "chatgpt".
enum class TavrinAiProvider { Claude, Chatgpt };

inline constexpr std::string_view kClaudeProvider = "claude";
inline constexpr std::string_view kChatgptProvider = "chatgpt";

// "claude" or "chatgpt".
std::string_view provider_name(TavrinAiProvider provider);
// The provider a stored setting value means: exactly "claude" is Claude; anything else, and no
// value, is ChatGPT (the default).
TavrinAiProvider provider_from_setting(const std::optional<std::string>& stored);

// Switches off the automatic triage of every account whose triage runs on `provider` ("claude" or
// "chatgpt"). Provided by the triage code and handed in by whoever builds the command table; the
// provider, key and link commands call it while holding provider_lock.
using TriageReset = std::function<core::Result<void>(state::AppState& state, std::string_view provider)>;

// What the product AI reaches outside the store: the secret vault, the Anthropic service (base
// address, trust and time-outs in `transport`), the OpenAI account link with the browser and the
// limits of its sign-in, and the triage switch-off.
// Production uses default_product_ai_services(); tests point the addresses at loopback fakes.
struct ProductAiServices {
  platform::SecretVault* vault = nullptr;
  AiTransport transport{};
  ChatgptEndpoints chatgpt{};
  // The wait before the one retry of an overloaded Claude request.
  std::chrono::milliseconds claude_retry_wait{std::chrono::seconds(2)};
  TriageReset reset_triage;
  accounts::BrowserOpener open_browser;
  ChatgptListenerLimits sign_in{};
};

// Secret name of the Claude Console key.
inline constexpr std::string_view kClaudeKeySecret = "tavrin_claude_api_key";

// The desktop's vault, the production addresses and time-outs, the default browser, no triage
// reset.
ProductAiServices default_product_ai_services();

// The current product provider, "claude" or "chatgpt", read from the setting on the reader
// connection (timed read labelled "Tavrin AI provider"). Fails only with a store error.
core::Result<std::string> load_tavrin_provider(state::AppState& state);

// The setting `tavrin_chatgpt_model` (timed read labelled "chatgpt model").
core::Result<std::optional<std::string>> load_chatgpt_model(state::AppState& state);

// One completion through the named provider, which must be exactly "claude" or "chatgpt" (else
// "ai_provider" "Unknown Tavrin AI provider", without touching the network). Answers the model's
// text exactly as received. The caller holds provider_lock for the whole call.
core::Result<std::string> tavrin_provider_request(state::AppState& state, const ProductAiServices& services,
                                                  std::string_view provider, std::string_view system,
                                                  std::string_view user);

// The normal way to call the product AI: waits for provider_lock, reads the provider, runs
// tavrin_provider_request and releases the lock on every path.
core::Result<std::string> tavrin_provider_complete(state::AppState& state, const ProductAiServices& services,
                                                   std::string_view system, std::string_view user);

// The ChatGPT branch of tavrin_provider_request: a fresh session token, the model (setting, or the
// first model the plan lists), one streamed Responses request read to its completed event.
core::Result<std::string> chatgpt_complete(state::AppState& state, const ProductAiServices& services,
                                           std::string_view system, std::string_view user);

}  // namespace tavrin::ai
