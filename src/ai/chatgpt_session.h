// The linked ChatGPT account: the stored session (secret `tavrin_chatgpt_session`), its status,
// the HTTP client of the account link (12 s to connect, 110 s for each request as a whole,
// redirects never followed), the token endpoint, the rule that keeps the access token fresh, the
// plan's model catalogue and the translation of OpenAI's error answers into the program's codes.
//
// Error codes (AppError::other): "network" "Could not reach OpenAI" (nothing came back),
// "chatgpt_response" (an answer that is not what was expected), "chatgpt_auth", "chatgpt_plan",
// "chatgpt_limit" (map_chatgpt_error). Secret-vault errors pass through unchanged. Tokens never
// appear in an error text or a log line.
//
// Thread contract: stateless functions; every call blocks on the vault or the network. The stored
// session changes only under AppState::chatgpt_lock (ensure_chatgpt_session waits for it; the
// sign-in and the disconnect try-lock it after taking provider_lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/timeouts.h"
#include "net/http.h"
#include "platform/secret_vault.h"
#include "state/app_state.h"

namespace tavrin::ai {

// The production origins of OpenAI's authorization server and API, kept here and nowhere else.
inline constexpr std::string_view kOpenAiAuthOrigin = "https://auth.openai.com";
inline constexpr std::string_view kOpenAiApiBaseUrl = "https://api.openai.com/v1";

// Secret names of the account link.
inline constexpr std::string_view kChatgptSessionSecret = "tavrin_chatgpt_session";
inline constexpr std::string_view kChatgptHostSecret = "tavrin_chatgpt_host";

// The grant that lets the program use the account's plan.
inline constexpr std::string_view kChatgptPlanScope = "chatgpt.tokens.use.direct";

// Where the account link's requests go and how long they may take. Tests point the addresses at
// loopback fakes, add their CA, shorten the time-outs and hold the clock.
struct ChatgptEndpoints {
  // Scheme and host of the authorization server, no trailing slash.
  std::string auth_origin = std::string(kOpenAiAuthOrigin);
  // The API origin followed by "/v1"; also the `resource` of every token request.
  std::string api_base_url = std::string(kOpenAiApiBaseUrl);
  std::chrono::milliseconds connect = core::Timeouts{}.chatgpt_connect;
  std::chrono::milliseconds total = core::Timeouts{}.chatgpt_total;
  // The wait for the head of the revocation answer.
  std::chrono::milliseconds revoke_head = std::chrono::seconds(5);
  std::optional<std::filesystem::path> extra_trust_anchor;
  // Unix time of token expiries and ID-token checks; the system clock when null.
  const core::Clock* clock = nullptr;

  std::int64_t unix_now() const { return (clock ? *clock : core::system_clock()).unix_now(); }
};

// The linked account as stored.
struct ChatgptSession {
  std::string client_id;
  std::string subject;
  std::string email;
  std::string id_token;
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds
  std::string scope;            // white-space separated; "" when none was granted
  bool operator==(const ChatgptSession&) const = default;
};

// Compact JSON with the keys client_id, subject, email, id_token, access_token, refresh_token
// (null when none), expires_at, scope, in this order.
std::string session_json(const ChatgptSession& session);
// The stored text back: any key order, other keys ignored, refresh_token absent or null allowed,
// every other key required with its type. None for anything else.
std::optional<ChatgptSession> parse_session_json(std::string_view text);

// The token endpoint's answer.
struct ChatgptTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::int64_t expires_in = 0;
  std::optional<std::string> scope;
};

// What the front end sees of the link: {"email": text or null, "planEnabled": bool}.
struct ChatgptStatus {
  std::optional<std::string> email;
  bool plan_enabled = false;
  bool operator==(const ChatgptStatus&) const = default;
};
void to_json(nlohmann::ordered_json& out, const ChatgptStatus& status);

// A model the plan offers: {"slug", "display_name"}.
struct ChatgptModel {
  std::string slug;
  std::string display_name;
  bool operator==(const ChatgptModel&) const = default;
};
void to_json(nlohmann::ordered_json& out, const ChatgptModel& model);

// A new client for one operation with the endpoints' time-outs (connect, whole request).
net::HttpClient chatgpt_http_client(const ChatgptEndpoints& endpoints);

// An OpenAI answer: its status, and its body when it could be read to the end.
struct OpenAiAnswer {
  long status = 0;
  std::optional<std::string> body;
};
// Sends the request and reads the answer. "network" "Could not reach OpenAI" when it cannot be
// sent or no answer head arrives; a body cut short (the whole-request time-out included) leaves
// `body` empty.
core::Result<OpenAiAnswer> send_to_openai(const net::HttpClient& client, const net::HttpRequest& request);
// The answer's body parsed as JSON when its status is 2xx ("chatgpt_response" "Unexpected OpenAI
// response" when unread or not JSON); map_chatgpt_error of its code and status otherwise.
core::Result<nlohmann::json> openai_success_json(const OpenAiAnswer& answer);

// The stored session; none when nothing is stored; "chatgpt_auth" "Reconnect ChatGPT" when the
// stored text is not a session.
core::Result<std::optional<ChatgptSession>> load_chatgpt_session(platform::SecretVault& vault);
// Replaces the stored session.
core::Result<void> store_chatgpt_session(platform::SecretVault& vault, const ChatgptSession& session);

// The session's e-mail and whether its scope, split on ASCII white space, holds the plan scope
// exactly; {null, false} without a session.
ChatgptStatus chatgpt_plan_status(const std::optional<ChatgptSession>& session);

// The error code of an OpenAI error body: error.code when a string, else error when a string.
std::optional<std::string> openai_error_code(std::string_view body);
// The program's error for an OpenAI error (code first, then the status).
core::AppError map_chatgpt_error(const std::optional<std::string>& code, long status);

// application/x-www-form-urlencoded text of the fields in order (a space becomes "+").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// POST of the form fields, in order, to the token endpoint.
core::Result<ChatgptTokens> chatgpt_token_request(const net::HttpClient& client, const ChatgptEndpoints& endpoints,
                                                  const std::vector<std::pair<std::string, std::string>>& fields);

// The access token of the stored session, refreshed first when 90 s or less of it remain. Waits
// for chatgpt_lock and holds it to the end.
core::Result<std::string> ensure_chatgpt_session(state::AppState& state, platform::SecretVault& vault,
                                                 const net::HttpClient& client, const ChatgptEndpoints& endpoints);

// The models of the plan whose visibility is "list", in the order the service lists them.
core::Result<std::vector<ChatgptModel>> fetch_chatgpt_models(const net::HttpClient& client,
                                                             const ChatgptEndpoints& endpoints,
                                                             std::string_view access_token);

}  // namespace tavrin::ai
