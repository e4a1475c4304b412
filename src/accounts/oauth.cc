/*
 * Talks to the providers' token and identity endpoints and turns their JSON answers into values or
 * errors. Both grants build an ordered field list, encode it as a form and pass through one
 * posting routine, which separates refusals from answers to be parsed. Identity lookup takes a
 * parsed token answer and either reads the ID token locally or asks Google twice. Parser errors
 * are given the code "oauth" with their text kept, while errors from the HTTP client pass through
 * unchanged. The only shared state is a client and a transport, each built once on first use and
 * constant afterwards.
 */
#include "accounts/oauth.h"

#include <array>

#include <nlohmann/json.hpp>

#include "content/calendar_links.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/unicode.h"

namespace tavrin::accounts {

namespace {

using core::AppError;

constexpr auto kOAuthRequestLimit = std::chrono::seconds(15);

// Keeps the given order and escapes names and values separately, so that an & or = inside a value
// cannot split a field. For example, refresh_token with 1//x becomes refresh_token=1%2F%2Fx. The
// pairs are views, so the strings behind them must live until this returns.
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += content::form_urlencode(name);
    body += '=';
    body += content::form_urlencode(value);
  }
  return body;
}

const std::string& token_endpoint(const OAuthTransport& transport, OAuthProvider provider) {
  switch (provider) {
    case OAuthProvider::Google:
      return transport.endpoints.google_token;
    case OAuthProvider::Microsoft:
      return transport.endpoints.microsoft_token;
  }
  // Reached only by a value outside the enumeration; each named provider returns above.
  return transport.endpoints.google_token;
}

// Posts a grant to the provider's token endpoint; a refusal becomes "<failure>: <body>".
core::Result<TokenResponse> post_grant(const OAuthTransport& transport, OAuthProvider provider, std::string body,
                                       std::string_view failure, bool refresh) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = token_endpoint(transport, provider);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = std::move(body);
  net::HttpResponse response = TV_TRY(transport.http->send(request));
  if (response.status < 200 || response.status > 299) {
    // The raw body is searched, so the distinction works even when the refusal is not valid JSON.
    // It is limited to refreshes: the same text in a refused code exchange keeps the plain "oauth"
    // code.
    bool expired = refresh && response.body.find("invalid_grant") != std::string::npos;
    return AppError::other(expired ? "oauth_expired" : "oauth", std::string(failure) + ": " + response.body);
  }
  return parse_token_response(response.body);
}

std::string mail_access_message() {
  return "Google did not grant mail access. Make sure the scope " + std::string(kGmailScope) +
         " is added under Data access in your Google Cloud project, and that you approve it on the consent "
         "screen (it may be an unticked checkbox).";
}

// Checks the granted scope before asking for the address, so an account without mail access fails
// before the second request is made. Both requests use the access token just obtained, first as a
// query parameter and then as a bearer header.
core::Result<std::string> google_identity(const OAuthTransport& transport, const TokenResponse& tokens) {
  net::HttpRequest info;
  info.url = transport.endpoints.google_tokeninfo + "?access_token=" + content::form_urlencode(tokens.access_token);
  net::HttpResponse info_response = TV_TRY(transport.http->send(info));
  // Parsing is lenient because every unusable answer should end the same way: unreadable text, a
  // non-object or a scope that is not a string leaves scope empty and leads to the mail-access
  // message.
  nlohmann::json info_json = core::parse_json_lenient(info_response.body).value_or(nlohmann::json::value_t::discarded);
  std::string scope;
  if (info_json.is_object()) {
    if (auto it = info_json.find("scope"); it != info_json.end() && it->is_string()) scope = it->get<std::string>();
  }
  // The scope field can list several scopes in one string, hence a search rather than an equality
  // test.
  if (scope.find(kGmailScope) == std::string::npos) return AppError::other("oauth", mail_access_message());

  net::HttpRequest user;
  user.url = transport.endpoints.google_userinfo;
  user.headers = {{"Authorization", "Bearer " + tokens.access_token}};
  net::HttpResponse user_response = TV_TRY(transport.http->send(user));
  // Here the parser's own text is reported, unlike above, so parsing is strict.
  auto parsed = core::parse_json_strict(user_response.body);
  if (!parsed) return AppError::other("oauth", parsed.error().message());
  auto email = core::required_string(*parsed, "email");
  if (!email) return AppError::other("oauth", email.error().message());
  return std::move(*email);
}

}  // namespace

const net::HttpClient& oauth_http_client() {
  // A function-local static is initialised once even when several threads arrive together. The
  // lambda is called on the spot because the time limit has to be in the options before the client
  // is constructed.
  static const net::HttpClient client([] {
    net::HttpClientOptions options;
    options.timeouts.total = kOAuthRequestLimit;
    return options;
  }());
  return client;
}

const OAuthTransport& default_oauth_transport() {
  // Points at the shared client, which is itself a static and therefore meets the rule that the
  // client outlives the transport.
  static const OAuthTransport transport{&oauth_http_client(), OAuthEndpoints{}};
  return transport;
}

std::optional<OAuthClientConfig> oauth_client_config(OAuthProvider provider) {
  switch (provider) {
    case OAuthProvider::Google:
      // No client id means no registration at all, which resolve_login_credentials reports as a
      // configuration error before any request is made.
      if (std::string_view(TAVRIN_GOOGLE_CLIENT_ID).empty()) return std::nullopt;
      return OAuthClientConfig{TAVRIN_GOOGLE_CLIENT_ID, TAVRIN_GOOGLE_CLIENT_SECRET, provider};
    case OAuthProvider::Microsoft:
      if (std::string_view(TAVRIN_MICROSOFT_CLIENT_ID).empty()) return std::nullopt;
      return OAuthClientConfig{TAVRIN_MICROSOFT_CLIENT_ID, "", provider};
  }
  return std::nullopt;
}

// The match is exact and case-sensitive, so "Gmail" gives none just as "yahoo" does.
std::optional<OAuthProvider> oauth_provider_for_account(std::string_view account_provider) {
  if (account_provider == "gmail") return OAuthProvider::Google;
  if (account_provider == "microsoft") return OAuthProvider::Microsoft;
  return std::nullopt;
}

core::Result<TokenResponse> parse_token_response(std::string_view body) {
  // Replaces only the error code, so callers see one code for every unreadable answer while the
  // text still tells which field was at fault.
  auto as_oauth = [](const AppError& e) { return AppError::other("oauth", e.message()); };
  auto parsed = core::parse_json_strict(body);
  if (!parsed) return as_oauth(parsed.error());
  const nlohmann::json& json = *parsed;
  TokenResponse response;
  auto access = core::required_string(json, "access_token");
  if (!access) return as_oauth(access.error());
  response.access_token = std::move(*access);
  auto refresh = core::optional_string(json, "refresh_token");
  if (!refresh) return as_oauth(refresh.error());
  response.refresh_token = std::move(*refresh);
  auto id = core::optional_string(json, "id_token");
  if (!id) return as_oauth(id.error());
  response.id_token = std::move(*id);
  // Null counts as missing and leaves the caller's default lifetime in force. The unsigned check
  // rejects -1, 3599.5 and the string "3599" rather than converting them, so the expiry
  // calculation never receives a wrapped or truncated number.
  if (auto it = json.find("expires_in"); it != json.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) {
      return AppError::other("oauth", "invalid type for field `expires_in`: expected an unsigned integer");
    }
    response.expires_in = it->get<std::uint64_t>();
  }
  return response;
}

core::Result<TokenResponse> exchange_code(const OAuthTransport& transport, const OAuthClientConfig& config,
                                          const AuthorizationGrant& grant) {
  // The fields are views into config and grant; they are encoded into an owned string before the
  // request is sent.
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {"client_id", config.client_id},         {"code", grant.code},
      {"code_verifier", grant.code_verifier},  {"grant_type", "authorization_code"},
      {"redirect_uri", grant.redirect_uri}};
  if (!config.client_secret.empty()) fields.emplace_back("client_secret", config.client_secret);
  return post_grant(transport, config.provider, form_body(fields), "token exchange failed", false);
}

core::Result<TokenResponse> refresh_access_token(const OAuthTransport& transport, const OAuthClientConfig& config,
                                                 std::string_view refresh_token) {
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {"client_id", config.client_id}, {"refresh_token", refresh_token}, {"grant_type", "refresh_token"}};
  if (!config.client_secret.empty()) fields.emplace_back("client_secret", config.client_secret);
  // The final argument allows "oauth_expired", letting a caller tell a refresh token that no
  // longer works from other refusals.
  return post_grant(transport, config.provider, form_body(fields), "token refresh failed", true);
}

core::Result<std::string> fetch_oauth_identity(const OAuthTransport& transport, const TokenResponse& tokens,
                                               OAuthProvider provider) {
  switch (provider) {
    case OAuthProvider::Microsoft: {
      std::optional<std::string> address;
      // The order of names is the order of preference. A missing ID token and one without a usable
      // claim end in the same error.
      if (tokens.id_token) address = decode_jwt_payload(*tokens.id_token, {"preferred_username", "email", "upn"});
      if (!address) return AppError::other("oauth", "Microsoft did not return an account address");
      return std::move(*address);
    }
    case OAuthProvider::Google:
      return google_identity(transport, tokens);
  }
  return AppError::other("oauth", "unknown provider");
}

// Works on views into the token up to the decoding step. For aaa.bbb.ccc the first dot is at 3 and
// the segment becomes bbb; without a second dot the rest of the token is taken, and without a
// first one there is no payload.
std::optional<std::string> decode_jwt_payload(std::string_view token, const std::vector<std::string_view>& names) {
  auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view segment = token.substr(first_dot + 1);
  segment = segment.substr(0, segment.find('.'));
  auto bytes = core::base64url_decode(segment);
  if (!bytes) return std::nullopt;
  nlohmann::json payload = core::parse_json_lenient(*bytes).value_or(nlohmann::json::value_t::discarded);
  if (!payload.is_object()) return std::nullopt;
  for (std::string_view name : names) {
    auto it = payload.find(name);
    if (it == payload.end() || !it->is_string()) continue;
    std::string_view value = core::trim(it->get_ref<const std::string&>());
    // An empty claim ends the search instead of falling through. With names a and b, a = 5 and b =
    // " x " gives "x", but a = "  " and b = "x" gives none.
    if (value.empty()) return std::nullopt;
    // The value is a view into payload, which is destroyed on return, so it is copied out here.
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace tavrin::accounts
