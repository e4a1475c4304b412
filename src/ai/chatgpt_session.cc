/*
 * Keeps a linked account usable: it loads the stored session, renews its access token when that is
 * about to run out, and uses such a token to list models. Requests made here go through
 * send_to_openai, then openai_success_json, which yields JSON or an error from map_chatgpt_error,
 * and the caller then checks the shape it needs. The vault's copy of the session is the shared
 * state; ensure_chatgpt_session holds chatgpt_lock from loading it to storing the renewed one.
 * Parsers refuse a wrong type as a whole instead of returning a half-filled value.
 */
#include "ai/chatgpt_session.h"

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "accounts/secrets.h"
#include "core/json.h"

namespace tavrin::ai {

namespace {

using nlohmann::json;

core::AppError not_reached() { return core::AppError::other("network", "Could not reach OpenAI"); }
core::AppError unexpected_answer() { return core::AppError::other("chatgpt_response", "Unexpected OpenAI response"); }

bool is_success(long status) { return status >= 200 && status <= 299; }

// Points into `object`, so the result must not outlive it; callers make sure first that it is a
// JSON object.
const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A required string member; none when absent or of another kind.
std::optional<std::string> required_text(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A required whole number that fits in 64 signed bits.
std::optional<std::int64_t> required_int64(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  // The parser keeps non-negative whole numbers as unsigned, and is_number_integer is true for
  // those as well, so this test must come first: 9223372036854775808 is refused here instead of
  // wrapping to a negative number. A value written 3600.0 is a float and gives none.
  if (value->is_number_unsigned()) {
    auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// An optional string member into `out`: absent or null gives none; false for another kind.
bool optional_text(const json& object, std::string_view key, std::optional<std::string>& out) {
  const json* value = member(object, key);
  if (!value || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// One optional member of the wrong type refuses the whole answer: "scope": 5 gives none even
// beside a good access token, while "scope": null merely leaves scope empty.
std::optional<ChatgptTokens> parse_tokens(const json& parsed) {
  if (!parsed.is_object()) return std::nullopt;
  ChatgptTokens tokens;
  auto access = required_text(parsed, "access_token");
  auto expires_in = required_int64(parsed, "expires_in");
  if (!access || !expires_in) return std::nullopt;
  tokens.access_token = std::move(*access);
  tokens.expires_in = *expires_in;
  if (!optional_text(parsed, "refresh_token", tokens.refresh_token) ||
      !optional_text(parsed, "id_token", tokens.id_token) || !optional_text(parsed, "scope", tokens.scope)) {
    return std::nullopt;
  }
  return tokens;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

// ordered_json keeps the keys in the order of insertion, where plain json would sort them. dump
// throws when a string is not valid UTF-8, which store_chatgpt_session relies on catching.
std::string session_json(const ChatgptSession& session) {
  nlohmann::ordered_json out;
  out["client_id"] = session.client_id;
  out["subject"] = session.subject;
  out["email"] = session.email;
  out["id_token"] = session.id_token;
  out["access_token"] = session.access_token;
  // Naming the type in one branch gives both branches the same one, so nullptr becomes a JSON
  // null.
  out["refresh_token"] = session.refresh_token ? nlohmann::ordered_json(*session.refresh_token) : nullptr;
  out["expires_at"] = session.expires_at;
  out["scope"] = session.scope;
  return out.dump();
}

std::optional<ChatgptSession> parse_session_json(std::string_view text) {
  // A failed parse becomes a discarded value, which the object test below refuses along with
  // arrays, numbers and other non-objects.
  json parsed = core::parse_json_lenient(text).value_or(json::value_t::discarded);
  if (!parsed.is_object()) return std::nullopt;
  ChatgptSession session;
  auto client_id = required_text(parsed, "client_id");
  auto subject = required_text(parsed, "subject");
  auto email = required_text(parsed, "email");
  auto id_token = required_text(parsed, "id_token");
  auto access_token = required_text(parsed, "access_token");
  auto expires_at = required_int64(parsed, "expires_at");
  auto scope = required_text(parsed, "scope");
  if (!client_id || !subject || !email || !id_token || !access_token || !expires_at || !scope) return std::nullopt;
  if (!optional_text(parsed, "refresh_token", session.refresh_token)) return std::nullopt;
  session.client_id = std::move(*client_id);
  session.subject = std::move(*subject);
  session.email = std::move(*email);
  session.id_token = std::move(*id_token);
  session.access_token = std::move(*access_token);
  session.expires_at = *expires_at;
  session.scope = std::move(*scope);
  return session;
}

void to_json(nlohmann::ordered_json& out, const ChatgptStatus& status) {
  out = nlohmann::ordered_json::object();
  out["email"] = status.email ? nlohmann::ordered_json(*status.email) : nullptr;
  out["planEnabled"] = status.plan_enabled;
}

void to_json(nlohmann::ordered_json& out, const ChatgptModel& model) {
  out = nlohmann::ordered_json::object();
  out["slug"] = model.slug;
  out["display_name"] = model.display_name;
}

// The two callbacks fill `status` and `body` as the answer arrives, and both return true to keep
// it coming. What was filled by the end tells the outcomes apart: no status, a status with a
// broken body, or both complete.
core::Result<OpenAiAnswer> send_to_openai(const net::HttpClient& client, const net::HttpRequest& request) {
  std::optional<long> status;
  std::string body;
  auto sent = client.stream(request, {.on_head =
                                          [&](const net::HttpResponse& head) {
                                            status = head.status;
                                            return true;
                                          },
                                      .on_chunk =
                                          [&](std::string_view chunk) {
                                            body.append(chunk);
                                            return true;
                                          }});
  // The status is tested before `sent`, because a transfer can fail after its head arrived. A 401
  // whose body breaks off then still reaches the caller as a 401, not as a network error.
  if (!status) return not_reached();
  if (!sent) return OpenAiAnswer{.status = *status, .body = std::nullopt};
  return OpenAiAnswer{.status = *status, .body = std::move(body)};
}

core::Result<json> openai_success_json(const OpenAiAnswer& answer) {
  if (!is_success(answer.status)) {
    // An unread error body gives no code, so the status alone picks the error.
    return map_chatgpt_error(answer.body ? openai_error_code(*answer.body) : std::nullopt, answer.status);
  }
  if (!answer.body) return unexpected_answer();
  json parsed = core::parse_json_lenient(*answer.body).value_or(json::value_t::discarded);
  // Only text that is not JSON is refused here; a body of `null` or `[]` passes, so each caller
  // has to check the shape itself.
  if (parsed.is_discarded()) return unexpected_answer();
  return parsed;
}

net::HttpClient chatgpt_http_client(const ChatgptEndpoints& endpoints) {
  net::HttpClientOptions options;
  options.timeouts = net::HttpTimeouts{.connect = endpoints.connect, .total = endpoints.total, .idle = {}};
  options.extra_trust_anchor = endpoints.extra_trust_anchor;
  return net::HttpClient(std::move(options));
}

core::Result<std::optional<ChatgptSession>> load_chatgpt_session(platform::SecretVault& vault) {
  auto stored = TV_TRY(accounts::load_secret(vault, kChatgptSessionSecret));
  // Nothing stored is a normal result and not an error, unlike stored text that does not parse.
  if (!stored) return std::optional<ChatgptSession>();
  auto session = parse_session_json(*stored);
  if (!session) return core::AppError::other("chatgpt_auth", "Reconnect ChatGPT");
  return session;
}

core::Result<void> store_chatgpt_session(platform::SecretVault& vault, const ChatgptSession& session) {
  std::string text;
  try {
    // The text is built in full before the vault is touched, so a session that cannot be written
    // as JSON leaves the stored one as it was.
    text = session_json(session);
  } catch (const json::exception&) {  // text that is not UTF-8
    return core::AppError::other("chatgpt_auth", "Could not save the ChatGPT session");
  }
  return accounts::store_secret(vault, kChatgptSessionSecret, text);
}

ChatgptStatus chatgpt_plan_status(const std::optional<ChatgptSession>& session) {
  if (!session) return {};
  bool enabled = false;
  std::string_view scope = session->scope;
  std::size_t at = 0;
  // Each turn skips white space, then takes the word from `at` up to `end`. With "openid
  // chatgpt.tokens.use.direct" the first word spans 0 to 6 and does not match, the second spans 7
  // to 32 and ends the loop. Trailing white space yields one last empty word, which matches
  // nothing.
  while (at < scope.size() && !enabled) {
    while (at < scope.size() && is_ascii_space(scope[at])) ++at;
    std::size_t end = at;
    while (end < scope.size() && !is_ascii_space(scope[end])) ++end;
    // Whole words are compared, so a longer scope that merely begins with the plan scope does not
    // count.
    enabled = scope.substr(at, end - at) == kChatgptPlanScope;
    at = end;
  }
  return ChatgptStatus{.email = session->email, .plan_enabled = enabled};
}

std::optional<std::string> openai_error_code(std::string_view body) {
  json parsed = core::parse_json_lenient(body).value_or(json::value_t::discarded);
  if (!parsed.is_object()) return std::nullopt;
  const json* error = member(parsed, "error");
  if (!error) return std::nullopt;
  // Two shapes are read: {"error": {"code": "x"}} and {"error": "x"}. An error object without a
  // string code falls through both tests and gives none.
  if (error->is_object()) {
    if (auto code = required_text(*error, "code")) return code;
  }
  if (error->is_string()) return error->get<std::string>();
  return std::nullopt;
}

// Codes are tested before the status because they say more: a 429 with
// subscription_sharing_usage_limit_exceeded reports the plan's limit, while a 429 with an unknown
// code or none reports limited requests. An empty `code` equals none of the literals and falls
// through to the status.
core::AppError map_chatgpt_error(const std::optional<std::string>& code, long status) {
  if (code == "invalid_grant") return core::AppError::other("chatgpt_auth", "Reconnect ChatGPT to continue");
  if (code == "subscription_sharing_user_not_eligible" || code == "subscription_sharing_usage_unavailable") {
    return core::AppError::other("chatgpt_plan", "This ChatGPT account or plan cannot power Tavrin right now");
  }
  if (code == "subscription_sharing_usage_limit_exceeded") {
    return core::AppError::other("chatgpt_limit", "Your ChatGPT plan or app usage limit has been reached");
  }
  if (status == 401) return core::AppError::other("chatgpt_auth", "Reconnect ChatGPT to continue");
  if (status == 429) return core::AppError::other("chatgpt_limit", "OpenAI is limiting requests right now");
  return core::AppError::other("chatgpt_response", fmt::format("OpenAI could not complete the request ({})", status));
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto encode = [](std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The bytes must be unsigned: with a signed char, those from 0x80 up would be negative and c
    // >> 4 would index outside kHex. The two UTF-8 bytes of "é", C3 and A9, come out as %C3%A9.
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '*') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    // The "=" is written even for an empty name and value, so `out` is empty only before the first
    // field and this test places each "&" correctly.
    if (!out.empty()) out += '&';
    encode(name, out);
    out += '=';
    encode(value, out);
  }
  return out;
}

core::Result<ChatgptTokens> chatgpt_token_request(const net::HttpClient& client, const ChatgptEndpoints& endpoints,
                                                  const std::vector<std::pair<std::string, std::string>>& fields) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = endpoints.auth_origin + "/api/accounts/oauth/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_encode(fields);
  auto answer = TV_TRY(send_to_openai(client, request));
  // A refused request leaves here with its mapped error, so a refresh token answered with
  // invalid_grant asks the user to reconnect; parse_tokens sees successful answers only.
  auto tokens = parse_tokens(TV_TRY(openai_success_json(answer)));
  if (!tokens) return unexpected_answer();
  return std::move(*tokens);
}

core::Result<std::string> ensure_chatgpt_session(state::AppState& state, platform::SecretVault& vault,
                                                 const net::HttpClient& client, const ChatgptEndpoints& endpoints) {
  // Held across the network call and the store, so two callers cannot both send the same refresh
  // token. The one that waited loads the session the first has just renewed and usually returns at
  // the expiry test.
  std::lock_guard lock(state.chatgpt_lock);
  auto stored = TV_TRY(load_chatgpt_session(vault));
  if (!stored) return core::AppError::other("chatgpt_auth", "Connect your ChatGPT account in Tavrin settings");
  ChatgptSession session = std::move(*stored);
  // Tested before the expiry, so no refresh is sent for a session that may not use the plan.
  if (!chatgpt_plan_status(session).plan_enabled) {
    return core::AppError::other("chatgpt_plan", "Allow your ChatGPT plan to be used in Tavrin");
  }
  // With the clock at 1000, a token that expires at 1091 is returned as it is, while one that
  // expires at 1090 is refreshed. The margin leaves the caller time to use the token. Moving it
  // out empties just the local copy, not the vault's.
  if (session.expires_at > endpoints.unix_now() + 90) return std::move(session.access_token);
  if (!session.refresh_token) return core::AppError::other("chatgpt_auth", "Reconnect ChatGPT to continue");

  auto tokens = TV_TRY(chatgpt_token_request(client, endpoints,
                                             {{"grant_type", "refresh_token"},
                                              {"client_id", session.client_id},
                                              {"refresh_token", *session.refresh_token},
                                              {"resource", endpoints.api_base_url}}));
  session.access_token = std::move(tokens.access_token);
  // The clock is read again after the answer, since expires_in is a duration and the request
  // itself may have taken a while.
  session.expires_at = endpoints.unix_now() + tokens.expires_in;
  // An answer without a new refresh token or scope leaves the old value standing; overwriting it
  // with none would make the next refresh impossible or drop the plan grant.
  if (tokens.refresh_token) session.refresh_token = std::move(tokens.refresh_token);
  if (tokens.scope) session.scope = std::move(*tokens.scope);
  // Stored before the token is handed out and before the scope is tested again, so a replaced
  // refresh token is kept even when the plan grant is gone. The next call then loads the reduced
  // scope and stops at the first plan test.
  TV_TRY(store_chatgpt_session(vault, session));
  if (!chatgpt_plan_status(session).plan_enabled) {
    return core::AppError::other("chatgpt_plan", "ChatGPT plan permission was removed");
  }
  return std::move(session.access_token);
}

core::Result<std::vector<ChatgptModel>> fetch_chatgpt_models(const net::HttpClient& client,
                                                             const ChatgptEndpoints& endpoints,
                                                             std::string_view access_token) {
  net::HttpRequest request;
  request.url = endpoints.api_base_url + "/models";
  request.headers = {{"Authorization", fmt::format("Bearer {}", access_token)}};
  auto answer = TV_TRY(send_to_openai(client, request));
  json catalog = TV_TRY(openai_success_json(answer));
  if (!catalog.is_object()) return unexpected_answer();
  const json* models = member(catalog, "models");
  if (!models || !models->is_array()) return unexpected_answer();
  std::vector<ChatgptModel> listed;
  for (const json& model : *models) {
    // One malformed entry refuses the whole catalogue, even an entry that would not have been
    // listed, so a caller does not get a silently shortened list.
    if (!model.is_object()) return unexpected_answer();
    auto slug = required_text(model, "slug");
    auto display_name = required_text(model, "display_name");
    std::optional<std::string> visibility;
    if (!slug || !display_name || !optional_text(model, "visibility", visibility)) return unexpected_answer();
    // A model with absent or null visibility is left out, since an empty optional does not equal
    // "list".
    if (visibility == "list") listed.push_back({std::move(*slug), std::move(*display_name)});
  }
  return listed;
}

}  // namespace tavrin::ai
