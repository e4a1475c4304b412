// The linked ChatGPT account: where the OpenAI account link talks to, and the HTTP client of its
// requests (12 s to connect, 110 s for each request as a whole, redirects never followed).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/timeouts.h"
#include "net/http.h"

namespace tavrin::ai {

// The production origins of OpenAI's authorization server and API, kept here and nowhere else.
inline constexpr std::string_view kOpenAiAuthOrigin = "https://auth.openai.com";
inline constexpr std::string_view kOpenAiApiBaseUrl = "https://api.openai.com/v1";

// Where the account link's requests go and how long they may take. Tests point the addresses at
// loopback fakes, add their CA and shorten the time-outs.
struct ChatgptEndpoints {
  // Scheme and host of the authorization server, no trailing slash.
  std::string auth_origin = std::string(kOpenAiAuthOrigin);
  // The API origin followed by "/v1"; also the `resource` of every token request.
  std::string api_base_url = std::string(kOpenAiApiBaseUrl);
  std::chrono::milliseconds connect = core::Timeouts{}.chatgpt_connect;
  std::chrono::milliseconds total = core::Timeouts{}.chatgpt_total;
  std::optional<std::filesystem::path> extra_trust_anchor;
};

// A new client for one operation with the endpoints' time-outs.
net::HttpClient chatgpt_http_client(const ChatgptEndpoints& endpoints);

}  // namespace tavrin::ai
