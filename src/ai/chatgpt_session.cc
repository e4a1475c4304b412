#include "ai/chatgpt_session.h"

namespace tavrin::ai {

net::HttpClient chatgpt_http_client(const ChatgptEndpoints& endpoints) {
  net::HttpClientOptions options;
  options.timeouts = net::HttpTimeouts{.connect = endpoints.connect, .total = endpoints.total, .idle = {}};
  options.extra_trust_anchor = endpoints.extra_trust_anchor;
  return net::HttpClient(std::move(options));
}

}  // namespace tavrin::ai
