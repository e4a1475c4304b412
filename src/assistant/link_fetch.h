// The agent's link fetch: which links an answer may open (those standing in the mail under
// discussion, in one normalised form), and the fetch of one page's readable text over HTTPS from
// public addresses only, following at most three redirects itself with the same guard on every
// hop, reading at most 512 KiB, text content types only.
//
// Thread contract: the link helpers are pure; fetch_page_text and fetch_url_text block for the
// name lookups and requests (each request at most `request_timeout`).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"
#include "net/url_guard.h"

namespace tavrin::assistant {

// Trimmed, a trailing run of . , ) ] ; " ' > removed, the fragment dropped; none unless it parses
// as an absolute http or https URL. The result is the URL's serialised form.
std::optional<std::string> normalize_fetch_url(std::string_view text);

// Adds to `links` every "http://" or "https://" link of the text (cut at white space, quotes,
// ")", "<", ">" and "]") that normalize_fetch_url accepts.
void collect_fetchable_links(std::string_view text, std::set<std::string>& links);

// How pages are reached. Production: the system resolver and the vetted addresses themselves.
struct LinkFetchServices {
  net::Resolver resolver{};  // empty: the system resolver
  // Where a vetted address is connected; empty: that address. Tests point it at a loopback server.
  std::function<net::SocketAddress(const net::SocketAddress&)> connect_to{};
  std::optional<std::filesystem::path> extra_trust_anchor{};
  std::chrono::milliseconds request_timeout = std::chrono::seconds(15);
  std::optional<core::CancelToken> cancel{};
};

inline constexpr std::size_t kFetchByteLimit = 524288;
inline constexpr std::size_t kFetchTextChars = 6000;

// The page's text: HTML through strip_html_text, other text with white-space runs collapsed.
// Failures: code "fetch_url" with "too many redirects", "redirect without a location",
// "bad redirect: …", "the page returned <status>", "the page is not text (<type>)", the guard's
// message, or the transport's text; "cancelled" when the cancel token fired.
core::Result<std::string> fetch_page_text(std::string_view url, std::size_t byte_limit,
                                          const LinkFetchServices& services);

// The `fetch_url` tool's text for the model given its `url` argument (trimmed, none when blank): a
// refusal, "Could not open …", "… returned no readable text." or the page text under the
// untrusted-content label. The url shown is always the argument as given.
std::string fetch_url_text(const std::optional<std::string>& url, const std::set<std::string>& fetchable_links,
                           const LinkFetchServices& services);

}  // namespace tavrin::assistant
