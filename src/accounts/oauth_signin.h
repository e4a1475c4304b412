// OAuth 2 sign-in in the user's browser: the authorization-code grant with PKCE (S256) and a
// redirect to a loopback listener on 127.0.0.1 opened for one sign-in only. The browser is opened
// through a BrowserOpener (the desktop's opener in production, a scripted client in tests); the
// listener answers the redirect with a small page and hands the code on for the exchange
// (accounts/oauth.h). Log target vund_lib::mail::oauth.
//
// The listener serves its connections side by side. Each connection gets a read time-out (a
// browser may open a speculative connection and send nothing on it), after which it counts as an
// empty request, is answered 404 and the wait goes on; a silent connection never delays another.
// Only a request carrying the sign-in's `state` can end the wait, so no other local process can
// end or cancel a user's sign-in.
//
// Thread contract: the functions are thread-safe; each sign-in has its own listener, state and
// verifier. authorize_in_browser blocks until the redirect decides or the limit passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/oauth.h"
#include "core/error.h"

namespace tavrin::accounts {

// Opens an address in the user's browser. Error: the desktop's failure.
using BrowserOpener = std::function<core::Result<void>(std::string_view url)>;

struct SignInOptions {
  // Waiting for the deciding redirect.
  std::chrono::milliseconds limit{std::chrono::seconds(600)};
  // Waiting for one connection's request.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(5)};
};

// 32 random bytes as unpadded base64url: 43 characters.
std::string random_url_token();
// Unpadded base64url of the SHA-256 of the verifier: 43 characters.
std::string pkce_challenge(std::string_view verifier);

// The provider's authorization address with client_id, redirect_uri, response_type=code, scope,
// code_challenge, code_challenge_method=S256, state, then access_type=offline (Google only) and
// prompt (consent for Google, select_account for Microsoft), form-encoded in this order.
std::string build_authorize_url(const OAuthEndpoints& endpoints, const OAuthClientConfig& config,
                                std::string_view redirect_uri, std::string_view code_challenge,
                                std::string_view state);

// application/x-www-form-urlencoded decoding of one name or value: "+" is a space, "%XX" a byte;
// a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view text);

// The value of the first query pair named exactly `name` (names and values form-decoded:
// percent escapes, "+" as a space); none when no pair has that name.
std::optional<std::string> redirect_query_param(std::string_view url, std::string_view name);

// "oauth" for any error but "access_denied"; for "access_denied": "oauth_cancelled" when the
// trimmed description is empty, "access_denied" or contains "AADSTS65004", else
// "oauth_consent_blocked".
std::string classify_oauth_error(std::string_view error, std::string_view description);

// One line of HTML: the title in an h2 and the text in a p, both escapes for &, < and >.
std::string oauth_result_page(std::string_view title, std::string_view text);

// A TCP listener on 127.0.0.1 at a port the system picks. Closed on destruction.
class LoopbackListener {
 public:
  // Errors: "oauth" "cannot bind loopback port: <reason>"; "oauth" <reason> when the port cannot
  // be read.
  static core::Result<LoopbackListener> open();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Serves connections until a request with the matching `state` decides: with a `code` (the code is
// returned, after the page "Vund is connected"), or with an `error` (its classified code and
// description; the page "Authorization was cancelled" or "Authorization failed"). A request
// target that makes no URL gets "HTTP/1.1 400 Bad Request", anything else (no or another state)
// "HTTP/1.1 404 Not Found", and the wait goes on. Errors: "oauth" "authorization timed out" after
// `options.limit`; "oauth" with the reason when accepting fails.
core::Result<std::string> handle_oauth_redirect(const LoopbackListener& listener, std::string_view expected_state,
                                                const SignInOptions& options);

// The whole browser half: listener, verifier, challenge and state, the authorization address
// opened with `open_browser` (failure: "oauth" "cannot open browser: <reason>"), then the wait.
// The listener is closed whichever way it ends.
core::Result<AuthorizationGrant> authorize_in_browser(const OAuthEndpoints& endpoints, const OAuthClientConfig& config,
                                                      const BrowserOpener& open_browser,
                                                      const SignInOptions& options = {});

}  // namespace tavrin::accounts
