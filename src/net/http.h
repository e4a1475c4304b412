// An HTTP/HTTPS client over libcurl for the program's web services (OAuth, AI, archive, update,
// unsubscribe): one request at a time per call, with headers and body, time-outs per request
// (connecting, the whole request, and an idle watchdog that ends a transfer when no byte moves),
// redirects never followed, only http and https, TLS verified against the system trust store and
// the host name. A test may add one extra trust anchor; nothing reads one from the environment.
// `resolve` pins host names to addresses (CURLOPT_RESOLVE) without touching the resolver.
//
// Thread contract: an HttpClient is immutable after construction and safe to share between
// threads; each call makes its own connection. Calls block until the answer is complete, a
// time-out passes, or the request's CancelToken fires (checked at least once a second).
// Errors never carry request headers or bodies (they may hold credentials).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"

namespace tavrin::net {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Zero means "no limit" for total and idle, and curl's default (300 s) for connect.
struct HttpTimeouts {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds total{0};
  std::chrono::milliseconds idle{0};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Names and values must not hold CR or LF (refused with code "network").
  std::vector<HttpHeader> headers;
  // Sent as is (with its Content-Length) when not empty, and always for POST, PUT and PATCH.
  std::string body;
  // Overrides the client's time-outs for this request.
  std::optional<HttpTimeouts> timeouts;
  // Cancels the request from another thread: the call fails with code "cancelled".
  std::optional<core::CancelToken> cancel;
};

struct HttpResponse {
  long status = 0;
  // Header fields of the final response, in the order received, values without surrounding
  // white space.
  std::vector<HttpHeader> headers;
  std::string body;

  // The value of the first header with this name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// The delay the answer's Retry-After header asks for: delta-seconds, or an HTTP date less
// `unix_now` (a date already past asks for none). None when the header is absent or unreadable.
std::optional<std::chrono::seconds> retry_after(const HttpResponse& head, std::int64_t unix_now);

struct HttpClientOptions {
  HttpTimeouts timeouts;
  // A PEM file with more trusted CAs, added to the system store. Only tests set it.
  std::optional<std::filesystem::path> extra_trust_anchor;
  // A DER certificate that replaces every other trust anchor (system store and
  // extra_trust_anchor): the only root a server certificate may chain to.
  std::optional<std::string> sole_trust_anchor_der;
  // CURLOPT_RESOLVE entries, "host:port:address". When there are any, no proxy is used.
  std::vector<std::string> resolve;
  // A longer answer body fails with code "network", "response too large".
  std::size_t max_body_bytes = std::size_t{64} << 20;
  std::string user_agent = "Tavrin/0.3.2";
  // Time for the idle watchdog; the system clock when null. Must outlive the client.
  const core::Clock* clock = nullptr;
};

// Callbacks of a streamed request, called on the calling thread. Returning false from either one
// ends the transfer; the call then fails with code "cancelled".
struct HttpStreamHandlers {
  // Once, with the status and headers of the final response (body empty), before any chunk.
  std::function<bool(const HttpResponse& head)> on_head;
  // For each piece of the body as it arrives.
  std::function<bool(std::string_view chunk)> on_chunk;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  // Sends the request and reads the whole answer, whatever its status. Errors:
  //   "network": the request could not be completed (no connection, TLS failure, a time-out, an
  //     answer above max_body_bytes, a malformed URL or header); the message is curl's text,
  //     "Operation timed out: no data for <n> ms" for the idle watchdog, and "Operation timed out:
  //     the request took longer than <n> ms" for the total time (checked with each piece of the
  //     body too, so that an answer that keeps arriving ends on time; curl's own limit backs it);
  //   "cancelled" "request cancelled": the cancel token fired.
  core::Result<HttpResponse> send(const HttpRequest& request) const;

  // Like send, but hands the body to `handlers` as it arrives; answers the head (body empty).
  core::Result<HttpResponse> stream(const HttpRequest& request, const HttpStreamHandlers& handlers) const;

 private:
  HttpClientOptions options_;
};

}  // namespace tavrin::net
