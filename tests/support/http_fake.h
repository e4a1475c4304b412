// A loopback HTTP/1.1 server for tests of the program's web clients (OAuth, AI, archive, update,
// unsubscribe). It listens on 127.0.0.1 on a port of its own (bound to port 0), plain or with TLS
// from the test CA (certificate for localhost and 127.0.0.1). A test scripts each answer byte for
// byte and reads back every request exactly as it arrived.
//
// One request per connection: the fake reads the request (Content-Length or chunked body), records
// it, asks the route's handler for the reply, writes the reply's parts in order and closes the
// connection (unless the reply holds it open). Connections are served in parallel, each on its own
// thread; a handler may block (to hold a request in flight while the test looks).
//
// Thread contract: every member is thread-safe. The destructor closes all connections and joins
// every thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decoded when it came chunked
  std::string raw;   // every byte of the request as received

  std::string path() const;   // target up to "?"
  std::string query() const;  // after "?", empty when none
  // The first header with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeReply {
  // Written one after another, each flushed before the next.
  std::vector<std::string> parts;
  // After the parts, keep the connection open (sending nothing) until release_held() or the
  // fake's end: a stalled server.
  bool hold_open = false;
  // After the parts, `repeated` written again and again: `repeat_times` times, or until the client
  // hangs up or the fake ends when 0 (a server that never stops sending). Nothing when empty.
  std::string repeated;
  std::uint64_t repeat_times = 0;

  // Exactly these bytes.
  static FakeReply raw(std::string bytes);
  // "HTTP/1.1 <status> <reason>", the headers, Content-Length, "Connection: close", the body.
  static FakeReply http(int status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers = {
                            {"Content-Type", "application/json"}});
  // A status line and headers without Content-Length ("Connection: close" ends the body), then
  // each chunk as a part of its own: for streamed answers such as server-sent events.
  static FakeReply streamed(int status, std::vector<std::pair<std::string, std::string>> headers,
                            std::vector<std::string> chunks, bool hold_open = false);
  // As streamed, then `unit` written again and again (`times` times; 0: without end).
  static FakeReply repeating(int status, std::vector<std::pair<std::string, std::string>> headers,
                             std::vector<std::string> chunks, std::string unit, std::uint64_t times = 0);
};

class HttpFake {
 public:
  enum class Mode { Plain, Tls };
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit HttpFake(Mode mode = Mode::Plain);
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://localhost:<port>".
  std::string base_url() const;

  // Answers requests with this method and path (query not compared). A later route for the same
  // method and path replaces the earlier one. Unrouted requests get 404 with an empty body.
  void route(const std::string& method, const std::string& path, Handler handler);
  void route(const std::string& method, const std::string& path, FakeReply reply);

  // Every request received so far, in arrival order.
  std::vector<FakeRequest> requests() const;
  // Closes the connections that replies hold open.
  void release_held();

 private:
  void accept_loop();
  void serve(int fd);

  Mode mode_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  void* tls_ctx_ = nullptr;  // SSL_CTX

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<FakeRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  bool stopping_ = false;
  std::uint64_t release_generation_ = 0;

  std::thread acceptor_;
};

}  // namespace tavrin::testing
