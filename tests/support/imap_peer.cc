/*
 * Plays scripted IMAP conversations to a client over loopback sockets. An accept thread gives the
 * n-th connection the n-th transcript, and a worker thread per connection walks through it line by
 * line. Tags taken from received commands feed later replies of the same transcript. The workers
 * share the lists of problems, received lines and open sockets under one mutex; a stop flag and
 * socket shutdown let the destructor cut waits short. After wait_done() a test still has to look
 * at problems(), because a transcript that failed counts as finished too.
 */
#include "support/imap_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "support/test_ca.h"

namespace tavrin::testing {

namespace {

// `tags` holds the tags of the commands received so far on the connection, in order. None when the
// text names a command that has not arrived.
std::optional<std::string> expand(std::string text, const std::vector<std::string>& tags) {
  // With tags a1 and a2 received, "$tag OK" becomes "a2 OK" and "$tag1 OK" becomes "a1 OK", while
  // "$tag3 OK" gives none.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 4, "$tag") == 0) {
      std::size_t end = i + 4;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      if (end == i + 4) {
        // Before the first command there is no tag to echo, so the text goes out as an untagged
        // response.
        out += tags.empty() ? "*" : tags.back();
      } else {
        std::size_t n = std::stoul(text.substr(i + 4, end - i - 4));
        if (n < 1 || n > tags.size()) return std::nullopt;
        out += tags[n - 1];
      }
      i = end - 1;
    } else if (text.compare(i, 4, "\\r\\n") == 0) {
      out += "\r\n";
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One connection's socket with optional TLS on top. It frees the TLS objects but leaves fd open,
// which play() closes.
struct Conn {
  explicit Conn(int socket) : fd(socket) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string buffer;
  std::string ended;  // why the last read returned nothing: end of stream, time-out or error

  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  bool send(const std::string& data) {
    if (ssl != nullptr) return SSL_write(ssl, data.data(), static_cast<int>(data.size())) > 0;
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would kill the test process. A partial write counts as failure.
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // Reads more bytes; false at end of stream, time-out or error, which `ended` then names.
  bool fill() {
    char buf[8192];
    if (ssl != nullptr) {
      // Cleared so that a value left by an earlier call does not end up in the message.
      errno = 0;
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        const int err = SSL_get_error(ssl, n);
        ended = fmt::format("TLS read error {}, {}", err, errno != 0 ? std::strerror(errno) : "no system error");
        return false;
      }
      buffer.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ended = n == 0 ? "end of stream" : std::strerror(errno);
      return false;
    }
    buffer.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Strips LF or CRLF and keeps bytes after the line for the next call. An unfinished last line is
  // not returned.
  bool read_line(std::string& line) {
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        line = buffer.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buffer.erase(0, nl + 1);
        return true;
      }
      if (!fill()) return false;
    }
  }

  bool start_tls() {
    const auto& ca = test_ca();
    ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, ca.server_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return SSL_accept(ssl) == 1;
  }
};

}  // namespace

std::string ImapPeer::script(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// Undone by expand(): the inner line ends are spelled out as four characters each, and the "S: "
// step adds the last one.
std::string ImapPeer::line_text(std::string_view bytes) {
  if (bytes.ends_with("\r\n")) bytes.remove_suffix(2);
  std::string out;
  for (auto at = bytes.find("\r\n"); at != std::string_view::npos; at = bytes.find("\r\n")) {
    out += bytes.substr(0, at);
    out += "\\r\\n";
    bytes.remove_prefix(at + 2);
  }
  return out + std::string(bytes);
}

// received_ gets one slot per transcript up front, so workers can index it directly. When
// listening fails, port_ stays 0 and no thread starts.
ImapPeer::ImapPeer(std::vector<std::string> transcripts, ImapPeerOptions options)
    : transcripts_(std::move(transcripts)), options_(options), received_(transcripts_.size()) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options_.port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    problems_.push_back(fmt::format("cannot listen on port {}", options_.port));
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

ImapPeer::~ImapPeer() {
  // The order matters: once the accept thread is joined, workers_ and open_fds_ no longer grow.
  // Shutting the sockets down then wakes workers blocked in a read, so that joining them does not
  // wait out the read limit.
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ImapPeer::run() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Surplus connections are counted as well, so connections() can exceed the number of
    // transcripts.
    std::size_t index = static_cast<std::size_t>(accepted_++);
    if (index >= transcripts_.size()) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      // Registered before the worker starts, so the worker's own removal finds the entry.
      open_fds_.push_back(fd);
    }
    workers_.emplace_back([this, fd, index] { play(fd, index); });
  }
}

void ImapPeer::play(int fd, std::size_t index) {
  // A limit of 1500 ms becomes 1 s and 500000 us. A zero limit would mean no time-out at all.
  timeval tv{};
  tv.tv_sec = options_.read_limit.count() / 1000;
  tv.tv_usec = static_cast<suseconds_t>((options_.read_limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Conn conn(fd);
  std::vector<std::string> tags;
  auto problem = [&](std::string text) {
    std::lock_guard lock(mutex_);
    problems_.push_back(fmt::format("connection {}: {}", index, text));
  };
  auto record = [&](const std::string& line) {
    std::lock_guard lock(mutex_);
    received_[index].push_back(line);
  };
  // A step's text with the tags it names, or none (a problem) when it names a command not received.
  auto expanded = [&](const std::string& text) {
    auto out = expand(text, tags);
    if (!out) problem(fmt::format("'{}' names a command not received yet", text));
    return out;
  };
  bool ok = !options_.implicit_tls || conn.start_tls();
  if (!ok) problem("TLS handshake failed");
  std::istringstream lines(transcripts_[index]);
  std::string step;
  bool closed = false;
  while (ok && std::getline(lines, step)) {
    if (step.empty()) continue;
    if (step.rfind("S: ", 0) == 0) {
      auto text = expanded(step.substr(3));
      ok = text && conn.send(*text + "\r\n");
    } else if (step.rfind("C: ", 0) == 0 || step.rfind("C+ ", 0) == 0 || step == "C+") {
      std::string line;
      if (!conn.read_line(line)) {
        problem(fmt::format("expected '{}', got nothing ({})", step, conn.ended));
        ok = false;
        break;
      }
      record(line);
      std::string want = step.size() > 3 ? step.substr(3) : "";
      std::string got = line;
      if (step[1] == ':') {  // a command: its tag is the client's, the rest is compared
        auto space = line.find(' ');
        // "a3 NOOP" gives tag "a3" and leaves "NOOP" to compare. A line without a space is all
        // tag, and the rest is empty.
        tags.push_back(line.substr(0, space));
        got = space == std::string::npos ? "" : line.substr(space + 1);
        if (want == "*") got = want;
      }
      if (got != want) {
        problem(fmt::format("expected '{}', got '{}'", want, got));
        ok = false;
      }
    } else if (step == "TLS") {
      if (!conn.start_tls()) {
        problem("TLS handshake failed");
        ok = false;
      }
    } else if (step.rfind("SLEEP ", 0) == 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(step.substr(6)));
      // Short naps instead of one long sleep, so that the destructor is not held up by a long
      // pause.
      while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (step.rfind("FLOOD ", 0) == 0) {
      const std::string filler(64 * 1024, 'x');
      std::size_t text_at = step.find(' ', 6);
      std::size_t left = std::stoull(step.substr(6, text_at - 6));
      auto text = expanded(step.substr(text_at + 1));
      ok = text.has_value();
      // A failed send ends the flood but leaves ok as it is: a client that hangs up midway is an
      // expected outcome. FLOOD 100000 sends 65536 bytes, then 34464.
      bool sending = ok && conn.send(*text);
      while (sending && !stopping_ && left > 0) {
        std::size_t n = std::min(left, filler.size());
        sending = conn.send(filler.substr(0, n));
        left -= n;
      }
    } else if (step.rfind("REPEAT ", 0) == 0) {
      std::istringstream fields(step.substr(7));
      std::uint64_t rounds = 0;
      std::size_t fill = 0;
      fields >> rounds >> fill;
      // Drops the one space after the fill count, so further leading spaces stay part of the text.
      fields.get();
      std::string text;
      std::getline(fields, text);
      auto expanded_text = expanded(text);
      ok = expanded_text.has_value();
      const std::string filler(fill, 'x');
      const std::size_t number_at = ok ? expanded_text->find("$i") : std::string::npos;
      bool sending = ok;
      // "REPEAT 2 3 n$i:" sends "n1:xxx" and then "n2:xxx". The first "$i" alone is replaced.
      for (std::uint64_t round = 1; sending && !stopping_ && (rounds == 0 || round <= rounds); ++round) {
        std::string piece = *expanded_text;
        if (number_at != std::string::npos) piece.replace(number_at, 2, std::to_string(round));
        sending = conn.send(piece + filler);
      }
    } else if (step == "CLOSE") {
      closed = true;
      break;
    } else if (step == "EOF") {
      std::string line;
      while (conn.read_line(line)) record(line);
      closed = true;
      break;
    } else {
      problem(fmt::format("bad transcript line '{}'", step));
      ok = false;
    }
  }
  // Skipped after a mismatch, so that the client sees the connection close at once.
  if (ok && !closed) {
    std::string line;
    while (!stopping_ && conn.read_line(line)) record(line);
  }
  {
    // Removed before the close: the system may reuse the number, and the destructor would then
    // shut down an unrelated descriptor.
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
  }
  ::close(fd);
  // Counted last, so wait_done() returns true only after the connections of all transcripts are
  // closed.
  ++finished_;
}

bool ImapPeer::wait_done(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (finished_.load() >= static_cast<int>(transcripts_.size())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<std::string> ImapPeer::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

std::vector<std::string> ImapPeer::received(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < received_.size() ? received_[index] : std::vector<std::string>{};
}

}  // namespace tavrin::testing
