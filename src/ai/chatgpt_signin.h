// Linking a ChatGPT account: the authorization-code sign-in with PKCE in the user's browser
// against OpenAI's authorization server, the one-shot listener on 127.0.0.1 that receives the
// redirect at "/auth/callback", the code exchange, the verification of the OpenID Connect ID
// token (RS256 against the server's published keys) and the stored session.
//
// Thread contract: chatgpt_connect blocks its thread for the whole sign-in (the browser wait
// included) while holding provider_lock and chatgpt_lock; the listener serves one connection at a
// time on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "ai/chatgpt_session.h"
#include "core/error.h"
#include "net/http.h"

namespace tavrin::ai {

// The program's public registration: the client id of a first sign-in, and the prefix of every
// application id the server hands back for it.
inline constexpr std::string_view kChatgptPublicClientId = "tavrin_desktop_agent";
inline constexpr std::string_view kChatgptRegistrationPrefix = "agtapp_";
inline constexpr std::string_view kChatgptScopes =
    "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";

struct ChatgptListenerLimits {
  // The whole wait for the browser's redirect.
  std::chrono::milliseconds browser = std::chrono::seconds(240);
  // Reading one connection's request line.
  std::chrono::milliseconds request_line = std::chrono::seconds(3);
  // Writing the result page.
  std::chrono::milliseconds page_write = std::chrono::seconds(2);
};

// The bytes of the page every accepted redirect is answered with.
std::string chatgpt_result_page();

// Serves connections on the listening socket `listen_fd` one after another until a GET of
// "/auth/callback?…" carries `expected_state`; answers it with the result page and returns its
// query parameters (of a repeated name the last value counts). Requests that fail a check are
// closed without an answer. Errors: "chatgpt_auth" "ChatGPT sign-in timed out" after
// `limits.browser`; an Io error when accepting fails.
core::Result<std::map<std::string, std::string>> serve_chatgpt_callback(int listen_fd, std::string_view expected_state,
                                                                        const ChatgptListenerLimits& limits);

// The claims of a verified ID token.
struct ChatgptIdentity {
  std::string subject;
  std::string email;
};

// Verifies the ID token's RS256 signature against the key set of the authorization server and
// its claims (iss, aud, exp, nonce, sub, email). Errors: "chatgpt_auth" "OpenAI sign-in identity
// could not be verified"; the key-set fetch's "network", "chatgpt_response" or mapped errors.
core::Result<ChatgptIdentity> verify_chatgpt_id_token(const net::HttpClient& client, const ChatgptEndpoints& endpoints,
                                                      std::string_view id_token, std::string_view client_id,
                                                      std::string_view nonce);

}  // namespace tavrin::ai
