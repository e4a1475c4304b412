// OAuth 2 with Google and Microsoft, token side: the program's client registrations, the
// providers' endpoint addresses, the authorization-code exchange, the refresh grant and the lookup
// of the address that signed in. Requests are form posts and GETs through one shared HTTPS client
// limited to 15 s per request.
//
// Thread contract: pure functions and immutable values; safe from any thread. Requests block.
// Tokens and client secrets never appear in an error text or a log line; error bodies of the
// token endpoint do (they carry the provider's error code and description).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "net/http.h"

namespace tavrin::accounts {

enum class OAuthProvider { Google, Microsoft };

// The program's client registration with one provider, fixed at build time.
struct OAuthClientConfig {
  std::string client_id;
  std::string client_secret;  // empty when the registration has none
  OAuthProvider provider = OAuthProvider::Google;
};

// What the browser sign-in hands to the code exchange.
struct AuthorizationGrant {
  std::string code;
  std::string code_verifier;
  std::string redirect_uri;
};

// The token endpoint's answer to both grants.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds
  std::optional<std::string> id_token;
};

// The Gmail full-access scope the sign-in asks for and the identity check requires.
inline constexpr std::string_view kGmailScope = "https://mail.google.com/";

// Where the requests go. The defaults are the providers' published production addresses, kept
// here and nowhere else; tests pass their loopback fakes instead.
struct OAuthEndpoints {
  std::string google_authorize = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token = "https://oauth2.googleapis.com/token";
  std::string google_tokeninfo = "https://www.googleapis.com/oauth2/v3/tokeninfo";
  std::string google_userinfo = "https://openidconnect.googleapis.com/v1/userinfo";
  std::string microsoft_authorize = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  std::string microsoft_token = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
};

// An HTTP client and the endpoints it talks to. The client must outlive the value.
struct OAuthTransport {
  const net::HttpClient* http = nullptr;
  OAuthEndpoints endpoints;
};

// The one HTTPS client of the OAuth requests: created on first use, shared by the process, each
// request limited to 15 s in all.
const net::HttpClient& oauth_http_client();
// oauth_http_client() with the production endpoints.
const OAuthTransport& default_oauth_transport();

// The build's registration for `provider`; none when the build carries no client id for it
// (CMake options TAVRIN_GOOGLE_CLIENT_ID, TAVRIN_GOOGLE_CLIENT_SECRET, TAVRIN_MICROSOFT_CLIENT_ID).
std::optional<OAuthClientConfig> oauth_client_config(OAuthProvider provider);
// The provider of an account's `provider` label: "gmail" → Google, "microsoft" → Microsoft.
std::optional<OAuthProvider> oauth_provider_for_account(std::string_view account_provider);

// The token endpoint's JSON answer: "access_token" (a string) is required; "refresh_token" and
// "id_token" (strings) and "expires_in" (an unsigned integer) may be missing or null. Error
// "oauth" with the parser's text.
core::Result<TokenResponse> parse_token_response(std::string_view body);

// Exchanges an authorization code for tokens (form fields client_id, code, code_verifier,
// grant_type=authorization_code, redirect_uri, then client_secret when not empty). Errors:
//   "network" (the HTTP client's text) when the request does not complete;
//   "oauth" "token exchange failed: <body>" for a status outside 2xx;
//   "oauth" with the parser's text for an unreadable answer.
core::Result<TokenResponse> exchange_code(const OAuthTransport& transport, const OAuthClientConfig& config,
                                          const AuthorizationGrant& grant);

// Refreshes with a refresh token (form fields client_id, refresh_token, grant_type=refresh_token,
// then client_secret when not empty). Errors as exchange_code, but a refusal is
// "token refresh failed: <body>" with code "oauth_expired" when the body contains "invalid_grant".
core::Result<TokenResponse> refresh_access_token(const OAuthTransport& transport, const OAuthClientConfig& config,
                                                 std::string_view refresh_token);

// The address of the account that signed in. Microsoft: from the ID token's claims
// preferred_username, email, upn (no request); none → "oauth" "Microsoft did not return an
// account address". Google: the token information must list kGmailScope (else "oauth" with the
// mail-access message), then the user information's `email` (unreadable → "oauth" with the
// parser's text). Requests that do not complete → "network".
core::Result<std::string> fetch_oauth_identity(const OAuthTransport& transport, const TokenResponse& tokens,
                                               OAuthProvider provider);

// The first usable claim of `names` in the (unverified) payload of a JSON Web Token: claims that
// are missing or not strings are skipped; the first string claim decides, trimmed, and an empty
// one gives none. None too when the payload is not unpadded base64url of a JSON object.
std::optional<std::string> decode_jwt_payload(std::string_view token, const std::vector<std::string_view>& names);

}  // namespace tavrin::accounts
