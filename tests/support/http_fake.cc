/*
 * Serves prepared HTTP/1.1 answers on a loopback port, plain or over TLS, and records the requests
 * it could read. The constructor binds the port and starts accept_loop, which gives each
 * connection a thread running serve: handshake, one request, route lookup, reply, close. mutex_
 * guards what these threads share with the test: routes, recorded requests, open descriptors, and
 * the stop and release state. Shutdown has a fixed order: stop flag and sockets first, then the
 * acceptor, then the connection threads.
 */
#include "support/http_fake.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/harness.h"
#include "support/test_ca.h"

namespace tavrin::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Leaves out the blank line that ends the head; callers append it.
std::string head_text(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_for(status)) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text;
}

// One connection, plain or TLS.
class Connection {
 public:
  // Takes ownership of ssl but not of fd, which serve closes. A null ssl means plain socket calls.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_) {
      // Sends the TLS close notice, so the socket must still be open when this destructor runs.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  // Reads more bytes into `buffer`; false at end or error.
  bool read_more(std::string& buffer) {
    char chunk[4096];
    long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::read(fd_, chunk, sizeof chunk);
    // Zero is the peer's close; a negative result is an error, which includes the receive timeout
    // set in serve.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a hung-up client
      // into an error return instead of a SIGPIPE.
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request; none when the peer closed or sent something unreadable.
std::optional<FakeRequest> read_request(Connection& conn) {
  std::string buffer;
  std::size_t head_end;
  // The head can arrive in pieces, and the last read may already carry part of the body; those
  // bytes stay in buffer for the code below.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!conn.read_more(buffer)) return std::nullopt;
  }
  FakeRequest request;
  // A view into buffer, so it must not be used after the body loops append, which may reallocate.
  // The request fields take copies before that.
  std::string_view head(buffer.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto first_space = request_line.find(' ');
  auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    // The last header line has no line break of its own inside head, which stops before the blank
    // line.
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    at = end + 2;
  }
  std::size_t body_start = head_end + 4;
  // Content-Length takes precedence over chunked encoding when a request has both.
  if (auto length = request.header("Content-Length")) {
    std::size_t want = std::stoul(*length);
    while (buffer.size() < body_start + want) {
      if (!conn.read_more(buffer)) return std::nullopt;
    }
    request.body = buffer.substr(body_start, want);
    // Drops bytes past the body, so that raw holds just this request.
    buffer.resize(body_start + want);
  } else if (auto encoding = request.header("Transfer-Encoding"); encoding && iequals(*encoding, "chunked")) {
    std::size_t pos = body_start;
    while (true) {
      std::size_t size_end;
      while ((size_end = buffer.find("\r\n", pos)) == std::string::npos) {
        if (!conn.read_more(buffer)) return std::nullopt;
      }
      // The size is hexadecimal, and parsing stops at a chunk extension: "1a;x=1" gives 26.
      std::size_t size = std::stoul(buffer.substr(pos, size_end - pos), nullptr, 16);
      std::size_t data_start = size_end + 2;
      // The extra 2 is the line break after the data. For "3\r\nabc\r\n0\r\n\r\n", counted from
      // the body's start, the first chunk's data begins at 3 and pos moves to 8; the zero chunk
      // then moves it to 13, the end.
      while (buffer.size() < data_start + size + 2) {
        if (!conn.read_more(buffer)) return std::nullopt;
      }
      request.body += buffer.substr(data_start, size);
      pos = data_start + size + 2;
      if (size == 0) break;
    }
    buffer.resize(pos);
  } else {
    buffer.resize(body_start);
  }
  request.raw = std::move(buffer);
  return request;
}

}  // namespace

// Without a '?' find returns npos and the whole target is the path. "/a?b=1" gives "/a" here and
// "b=1" from query().
std::string FakeRequest::path() const { return target.substr(0, target.find('?')); }

std::string FakeRequest::query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Names compare without regard to case; the first of several equal names wins.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The bytes go out exactly as given, with no status line or headers added.
FakeReply FakeReply::raw(std::string bytes) {
  FakeReply reply;
  reply.parts.push_back(std::move(bytes));
  return reply;
}

// The length counts the body's bytes, and "Connection: close" matches serve, which answers one
// request per connection.
FakeReply FakeReply::http(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  headers.emplace_back("Connection", "close");
  return raw(head_text(status, headers) + "\r\n" + body);
}

// Adds no Content-Length and no chunk framing: unless the caller's headers say otherwise, the body
// ends when the connection closes. The head is the first part and each chunk a separate write
// after it.
FakeReply FakeReply::streamed(int status, std::vector<std::pair<std::string, std::string>> headers,
                              std::vector<std::string> chunks, bool hold_open) {
  headers.emplace_back("Connection", "close");
  FakeReply reply = raw(head_text(status, headers) + "\r\n");
  reply.hold_open = hold_open;
  for (auto& chunk : chunks) reply.parts.push_back(std::move(chunk));
  return reply;
}

// The unit is stored once and written in a loop by serve, so a huge body needs little memory. With
// times 0 it repeats until a write fails.
FakeReply FakeReply::repeating(int status, std::vector<std::pair<std::string, std::string>> headers,
                               std::vector<std::string> chunks, std::string unit, std::uint64_t times) {
  FakeReply reply = streamed(status, std::move(headers), std::move(chunks));
  reply.repeated = std::move(unit);
  reply.repeat_times = times;
  return reply;
}

HttpFake::HttpFake(Mode mode) : mode_(mode) {
  if (mode_ == Mode::Tls) {
    // OpenSSL writes with write(), which raises SIGPIPE when a client hung up mid-answer (a client
    // that stops reading an oversized body); the write's error is enough.
    std::signal(SIGPIPE, SIG_IGN);
    const TestCa& ca = test_ca();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, ca.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      harness_failure("http fake", "cannot load the test certificate");
    }
    tls_ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    harness_failure("http fake", "cannot listen on 127.0.0.1");
  }
  // Port 0 let the kernel choose, so the real port has to be read back.
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) harness_failure("http fake", "pipe failed");
  // Started last, because the thread uses the listening socket, the wake pipe and the TLS context.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpFake::~HttpFake() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Makes blocked reads and writes return. The lock matters: serve removes and closes a
    // descriptor under it too, so no number here can already belong to another file.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  released_.notify_all();
  // The acceptor polls without a timeout, so only this byte ends its wait when no client connects.
  if (::write(wake_pipe_[1], "x", 1) != 1) harness_failure("http fake", "cannot wake the acceptor");
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    // The acceptor is gone, so no thread can be added any more. The joins happen outside the lock
    // because serve takes it before it returns.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  if (tls_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

std::string HttpFake::base_url() const {
  return (mode_ == Mode::Tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Replaces an earlier handler for the same method and path. The path is matched without its query,
// and routes may change while the server runs.
void HttpFake::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void HttpFake::route(const std::string& method, const std::string& path, FakeReply reply) {
  route(method, path, [reply = std::move(reply)](const FakeRequest&) { return reply; });
}

// Returns a copy, since connection threads may append at any moment.
std::vector<FakeRequest> HttpFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpFake::release_held() {
  {
    std::lock_guard lock(mutex_);
    ++release_generation_;
  }
  released_.notify_all();
}

void HttpFake::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so stopping wins over a waiting client.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // The destructor has already gone through open_fds_, so a connection added now would miss its
    // shutdown.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpFake::serve(int fd) {
  // Keeps a silent client from holding this thread forever, in the handshake as well as in the
  // request.
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = nullptr;
  bool usable = true;
  if (tls_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      usable = false;
      ERR_clear_error();
    }
  }
  {
    // The inner scope destroys conn, and with it the TLS session, before the descriptor is closed
    // below. After a failed handshake conn gets no session, so it is freed here instead.
    Connection conn(fd, usable ? ssl : nullptr);
    if (!usable && ssl) SSL_free(ssl);
    std::optional<FakeRequest> request = usable ? read_request(conn) : std::nullopt;
    if (request) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the reply is sent, so a test that has its answer finds the request in
        // requests(). The handler is copied and runs outside the lock, so it may call route() or
        // requests() itself.
        requests_.push_back(*request);
        if (auto it = routes_.find({request->method, request->path()}); it != routes_.end()) handler = it->second;
      }
      FakeReply reply = handler ? handler(*request) : FakeReply::http(404, "", {});
      bool writing = true;
      for (const auto& part : reply.parts) {
        writing = conn.write_all(part);
        if (!writing) break;
      }
      for (std::uint64_t n = 0; writing && !reply.repeated.empty() && (reply.repeat_times == 0 || n < reply.repeat_times);
           ++n) {
        writing = conn.write_all(reply.repeated);
      }
      if (reply.hold_open) {
        std::unique_lock lock(mutex_);
        // Waits for a change from the current value, so one release frees only the replies already
        // held. If it is 4, release_held makes it 5 and wakes this one; a reply that starts to
        // wait afterwards needs 6.
        std::uint64_t generation = release_generation_;
        released_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
      }
    }
  }
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace tavrin::testing
