/*
 * Non-blocking sockets give each stream call its deadline: a call tries the operation first, and
 * when the socket is not ready it waits in poll for the time left, then tries again. Connecting
 * resolves the name on a helper thread and walks the addresses found; the TLS handshake, if one is
 * run, puts an OpenSSL session on the same descriptor, and reads and writes go through it from
 * then on. Descriptor, OpenSSL objects and cancel registration sit in one heap object that
 * outlives moves of the stream. Cancelling shuts the socket down, which looks like an end or an
 * error of the connection, so failure paths ask the token before they name the cause.
 */
#include "net/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/trust.h"

namespace tavrin::net {

Deadline deadline_after(std::chrono::milliseconds duration) {
  return std::chrono::steady_clock::now() + duration;
}

namespace {

NetError make_error(NetError::Kind kind, std::string text) { return NetError{kind, std::move(text)}; }

NetError cancelled_error() { return make_error(NetError::Kind::Cancelled, "cancelled"); }

NetError timeout_error() { return make_error(NetError::Kind::Timeout, "timed out"); }

// Rounds down to whole milliseconds, so 0 can also mean that less than one is left; wait_fd
// therefore checks the clock as well. The cap keeps the value within poll's int: with 150 s left,
// wait_fd polls for 60 s, 60 s and then 30 s.
int remaining_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events` or the deadline passes. Returns false on time-out.
bool wait_fd(int fd, short events, Deadline deadline) {
  for (;;) {
    int ms = remaining_ms(deadline);
    if (ms == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd, events, 0};
    // Errors and hang-ups wake poll even though `events` does not ask for them, which is how a
    // shutdown by the cancel token ends a wait early. A true result therefore means "try the call
    // again", not "the socket is usable".
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the following call report the error
    if (n == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

std::string errno_text(int err) { return std::strerror(err); }

// getaddrinfo cannot be bounded by a deadline, so names are resolved on a helper thread that is
// left behind when the deadline passes first; its state is shared so that it can finish safely.
struct Resolution {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int status = 0;
  addrinfo* result = nullptr;
  ~Resolution() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

// Starts the lookup and waits for it in short steps. The returned state owns the address list, so
// the caller must hold on to it while walking the list.
NetResult<std::shared_ptr<Resolution>> resolve(const std::string& host, std::uint16_t port, Deadline deadline,
                                               const std::optional<core::CancelToken>& cancel) {
  auto state = std::make_shared<Resolution>();
  std::string service = std::to_string(port);
  // The captures are copies: after a time-out or a cancel this thread outlives the call, and
  // references to the caller's variables would dangle.
  std::thread([state, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    std::lock_guard lock(state->mutex);
    state->status = status;
    state->result = found;
    state->done = true;
    state->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  while (!state->done) {
    if (cancel && cancel->is_cancelled()) return std::unexpected(cancelled_error());
    // Firing the token does not signal this condition variable, so the wait is cut into steps of
    // at most 50 ms and the token is asked between them. With 20 ms left, the step is 20 ms.
    auto step = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    state->done_cv.wait_until(lock, step);
    // `done` is tested again first, so an answer that arrives just as the deadline passes is still
    // used.
    if (!state->done && std::chrono::steady_clock::now() >= deadline) return std::unexpected(timeout_error());
  }
  if (state->status != 0) {
    std::string text = state->status == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(state->status);
    return std::unexpected(make_error(NetError::Kind::Resolve, text));
  }
  return state;
}

// Takes bare addresses such as "::1"; the bracketed form "[::1]" is not one here. The copy
// supplies the terminating NUL that inet_pton needs.
bool is_ip_literal(std::string_view host) {
  std::string h(host);
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &v6) == 1;
}

// A host name as TLS's server name: LDH labels separated by dots (an underscore is tolerated, as
// some internal names carry one).
bool valid_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Length of the current label, reset at each dot. In "a..b" the second dot finds it at 0 and the
  // name is refused; a 64th character in one label is refused below. Only ASCII passes, so an
  // international name must arrive already converted.
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

std::string openssl_error_text() {
  // Peeks instead of taking the entry off the queue, so start_tls can classify the same error and
  // then describe it.
  unsigned long code = ERR_peek_last_error();
  if (code == 0) return "unknown TLS error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// OpenSSL's reasons when the bytes it got were not a TLS record (an IMAP greeting, an HTTP page).
bool reason_means_not_tls(unsigned long code) {
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_RECORD_LENGTH_MISMATCH:
      return true;
    default:
      return false;
  }
}

bool ssl_wants_io(int err) { return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE; }

// Waits for the socket an SSL call asked for; false when the deadline passed first.
bool wait_for_ssl(int fd, int err, Deadline deadline) {
  return wait_fd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
}

// A failed SSL_read/SSL_write that was not a wait.
NetError ssl_transfer_error(int err) {
  // The peer's close_notify ends up here, and so does a bare end of the TCP stream, because
  // start_tls sets SSL_OP_IGNORE_UNEXPECTED_EOF.
  if (err == SSL_ERROR_ZERO_RETURN) return make_error(NetError::Kind::Closed, "connection closed");
  if (err == SSL_ERROR_SYSCALL) {
    if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return make_error(NetError::Kind::Closed, "connection closed");
    return make_error(NetError::Kind::Io, errno_text(errno));
  }
  return make_error(NetError::Kind::Tls, openssl_error_text());
}

// A TLS record starts with a content type 20…24; an IMAP greeting starts with "* ".
void note_first_record(int write_p, int /*version*/, int content_type, const void* buf, std::size_t len, SSL* ssl,
                       void* /*arg*/) {
  // Looks only at record headers that were received. The first byte is kept once, while the slot
  // still holds -1, so later records cannot overwrite what the peer opened with.
  if (write_p != 0 || content_type != SSL3_RT_HEADER || len == 0) return;
  auto* seen = static_cast<int*>(SSL_get_app_data(ssl));
  if (seen != nullptr && *seen < 0) *seen = static_cast<const unsigned char*>(buf)[0];
}

}  // namespace

// Owns everything behind a stream. Its address must stay fixed while a handshake runs, since
// OpenSSL holds a pointer to `first_record_type`.
struct TlsStream::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int first_record_type = -1;
  std::optional<core::CancelToken> cancel;
  // Shuts the socket down when the token fires; dropped (waiting for a running callback) before
  // the descriptor is closed, so the callback never touches a reused descriptor.
  core::CancelRegistration registration;

  ~Impl() { close(); }

  // Can be called repeatedly: each member is reset to its empty value, and the destructor calls
  // this again. The SSL object goes before the descriptor it uses; SSL_set_fd does not hand over
  // ownership, so the descriptor is closed here.
  void close() {
    registration = core::CancelRegistration();
    if (ssl != nullptr) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (ctx != nullptr) {
      SSL_CTX_free(ctx);
      ctx = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  bool cancelled() const { return cancel && cancel->is_cancelled(); }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
// Assigning destroys the target's old Impl and so closes its connection. A moved-from stream has
// no Impl and may only be destroyed or assigned to.
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

NetResult<TlsStream> TlsStream::connect(std::string_view host, std::uint16_t port, Deadline deadline,
                                        std::optional<core::CancelToken> cancel) {
  // OpenSSL writes to the socket with write(), which raises SIGPIPE when the peer has gone; a
  // closed connection must be an error of the call, not the end of the process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
  auto resolved = resolve(std::string(host), port, deadline, cancel);
  if (!resolved) return std::unexpected(resolved.error());
  std::string last_error = "no address";
  // One deadline covers all addresses: a refused address moves on to the next, while a time-out
  // ends the whole call.
  for (addrinfo* ai = (*resolved)->result; ai != nullptr; ai = ai->ai_next) {
    if (cancel && cancel->is_cancelled()) return std::unexpected(cancelled_error());
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno_text(errno);
      continue;
    }
    // Takes ownership of the descriptor at once, so every `continue` and early return below closes
    // it and drops the cancel registration.
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    impl->cancel = cancel;
    if (cancel) impl->registration = cancel->on_cancel([fd] { ::shutdown(fd, SHUT_RDWR); });
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      // Saved before `continue` destroys `impl`, whose cleanup could change errno.
      last_error = errno_text(errno);
      continue;
    }
    // The attempt is still in progress. The socket turns writable on success and on failure alike,
    // so SO_ERROR below tells which it was.
    if (rc != 0) {
      if (!wait_fd(fd, POLLOUT, deadline)) return std::unexpected(timeout_error());
      // Asked before SO_ERROR, as a shutdown by the token would otherwise pass for a failed
      // address and the loop would go on.
      if (impl->cancelled()) return std::unexpected(cancelled_error());
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last_error = errno_text(err);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return TlsStream(std::move(impl));
  }
  // Reached when no address accepted. The text is that of the last failure, or "no address" if the
  // list was empty.
  if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(timeout_error());
  return std::unexpected(make_error(NetError::Kind::Io, last_error));
}

NetResult<void> TlsStream::start_tls(std::string_view host, const TlsClientOptions& options, Deadline deadline) {
  Impl& s = *impl_;
  if (s.fd < 0) return std::unexpected(make_error(NetError::Kind::Closed, "connection closed"));
  bool ip = is_ip_literal(host);
  if (!ip && !valid_dns_name(host)) return std::unexpected(make_error(NetError::Kind::BadName, "invalid dns name"));
  ERR_clear_error();
  s.ctx = SSL_CTX_new(TLS_client_method());
  if (s.ctx == nullptr) return std::unexpected(make_error(NetError::Kind::Tls, openssl_error_text()));
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
  // Makes a peer that drops TCP without a close_notify read as an ordinary end of stream instead
  // of a protocol error.
  SSL_CTX_set_options(s.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Each read from the socket takes whatever has arrived, up to 64 KiB, rather than one record's
  // header and then its body: a body download reads hundreds of megabytes in records of a few
  // kilobytes, and two reads per record cost more than the decryption. Bytes read ahead wait in
  // the TLS layer, which read_some asks before it waits on the socket.
  SSL_CTX_set_read_ahead(s.ctx, 1);
  SSL_CTX_set_default_read_buffer_len(s.ctx, 64 * 1024);
  SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
  if (!load_trust(s.ctx, options.extra_trust_anchor))
    return std::unexpected(make_error(NetError::Kind::Tls, openssl_error_text()));
  s.ssl = SSL_new(s.ctx);
  if (s.ssl == nullptr) return std::unexpected(make_error(NetError::Kind::Tls, openssl_error_text()));
  std::string name(host);
  // An address is matched against the certificate's IP entries and no SNI is sent, since SNI
  // carries host names only.
  if (ip) {
    X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1)
      return std::unexpected(make_error(NetError::Kind::BadName, "invalid ip address"));
  } else {
    SSL_set_tlsext_host_name(s.ssl, name.c_str());
    if (SSL_set1_host(s.ssl, name.c_str()) != 1)
      return std::unexpected(make_error(NetError::Kind::BadName, "invalid dns name"));
  }
  SSL_set_fd(s.ssl, s.fd);
  s.first_record_type = -1;
  SSL_set_app_data(s.ssl, &s.first_record_type);
  SSL_set_msg_callback(s.ssl, note_first_record);
  for (;;) {
    if (s.cancelled()) return std::unexpected(cancelled_error());
    // SSL_get_error also consults this thread's error queue, so a stale entry could turn a plain
    // wait into a failure. The reads and writes below clear it for the same reason.
    ERR_clear_error();
    int rc = SSL_connect(s.ssl);
    if (rc == 1) break;
    int err = SSL_get_error(s.ssl, rc);
    if (ssl_wants_io(err)) {
      if (!wait_for_ssl(s.fd, err, deadline)) return std::unexpected(timeout_error());
      continue;
    }
    if (s.cancelled()) return std::unexpected(cancelled_error());
    unsigned long code = ERR_peek_last_error();
    // Either sign is enough: OpenSSL's reason, or a first byte outside 20 to 24. A greeting that
    // opens with "*" gives 42, hence NotTls; -1 means no header was seen and proves nothing.
    bool not_tls = reason_means_not_tls(code) ||
                   (s.first_record_type >= 0 && (s.first_record_type < 20 || s.first_record_type > 24));
    if (not_tls) return std::unexpected(make_error(NetError::Kind::NotTls, openssl_error_text()));
    // The error queue only says that verification failed; the verify result holds the actual
    // cause, such as an expired certificate or a wrong host name.
    long verify = SSL_get_verify_result(s.ssl);
    if (verify != X509_V_OK)
      return std::unexpected(make_error(NetError::Kind::Tls, fmt::format("certificate verify failed: {}",
                                                                       X509_verify_cert_error_string(verify))));
    // OpenSSL queued nothing, so the transport failed beneath it: errno's text is used if there is
    // one, else a fixed text.
    if (code == 0) {
      std::string text = err == SSL_ERROR_SYSCALL && errno != 0 ? errno_text(errno) : "connection closed during handshake";
      return std::unexpected(make_error(NetError::Kind::Tls, text));
    }
    return std::unexpected(make_error(NetError::Kind::Tls, openssl_error_text()));
  }
  // The first byte matters only for the handshake, so the hook and its pointer into Impl are
  // removed once it succeeds.
  SSL_set_msg_callback(s.ssl, nullptr);
  SSL_set_app_data(s.ssl, nullptr);
  return {};
}

bool TlsStream::is_tls() const { return impl_->ssl != nullptr && SSL_is_init_finished(impl_->ssl); }

std::size_t TlsStream::pending() const {
  return impl_->ssl != nullptr ? static_cast<std::size_t>(SSL_pending(impl_->ssl)) : 0;
}

// The deadline limits waiting only: data that is already there is returned even after it has
// passed. `capacity` must not be 0, since recv would then return 0, which is taken for the end of
// the stream.
NetResult<std::size_t> TlsStream::read_some(char* out, std::size_t capacity, Deadline deadline) {
  Impl& s = *impl_;
  if (s.fd < 0) return std::unexpected(make_error(NetError::Kind::Closed, "connection closed"));
  for (;;) {
    if (s.cancelled()) return std::unexpected(cancelled_error());
    if (s.ssl != nullptr) {
      ERR_clear_error();
      std::size_t got = 0;
      // Tried before any wait: bytes that OpenSSL has read ahead no longer make the socket
      // readable, so polling first could stall with data in hand.
      int rc = SSL_read_ex(s.ssl, out, capacity, &got);
      if (rc == 1) return got;
      int err = SSL_get_error(s.ssl, rc);
      if (ssl_wants_io(err)) {
        // The direction comes from OpenSSL, as a read may need to write first, for instance to
        // answer a key update.
        if (!wait_for_ssl(s.fd, err, deadline)) return std::unexpected(timeout_error());
        continue;
      }
      if (s.cancelled()) return std::unexpected(cancelled_error());
      return std::unexpected(ssl_transfer_error(err));
    }
    ssize_t n = ::recv(s.fd, out, capacity, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // After a shutdown by the token recv returns 0, so this test must come before the one for end
    // of stream.
    if (s.cancelled()) return std::unexpected(cancelled_error());
    if (n == 0) return std::unexpected(make_error(NetError::Kind::Closed, "connection closed"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_fd(s.fd, POLLIN, deadline)) return std::unexpected(timeout_error());
      continue;
    }
    if (errno == ECONNRESET) return std::unexpected(make_error(NetError::Kind::Closed, "connection reset"));
    return std::unexpected(make_error(NetError::Kind::Io, errno_text(errno)));
  }
}

// Empty data succeeds without touching the socket, provided the stream is open. After an error
// part of the data may already have been sent and the count is not reported, so the call cannot
// simply be repeated.
NetResult<void> TlsStream::write_all(std::string_view data, Deadline deadline) {
  Impl& s = *impl_;
  if (s.fd < 0) return std::unexpected(make_error(NetError::Kind::Closed, "connection closed"));
  while (!data.empty()) {
    if (s.cancelled()) return std::unexpected(cancelled_error());
    if (s.ssl != nullptr) {
      ERR_clear_error();
      std::size_t written = 0;
      int rc = SSL_write_ex(s.ssl, data.data(), data.size(), &written);
      if (rc == 1) {
        data.remove_prefix(written);
        continue;
      }
      int err = SSL_get_error(s.ssl, rc);
      // `data` stays unchanged here, because OpenSSL expects a write that had to wait to be
      // repeated with the same buffer and length.
      if (ssl_wants_io(err)) {
        if (!wait_for_ssl(s.fd, err, deadline)) return std::unexpected(timeout_error());
        continue;
      }
      if (s.cancelled()) return std::unexpected(cancelled_error());
      return std::unexpected(ssl_transfer_error(err));
    }
    ssize_t n = ::send(s.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send may accept only part: with 10 bytes to go and 4 taken, the next round sends the
      // remaining 6.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (s.cancelled()) return std::unexpected(cancelled_error());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(s.fd, POLLOUT, deadline)) return std::unexpected(timeout_error());
      continue;
    }
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
      return std::unexpected(make_error(NetError::Kind::Closed, "connection closed"));
    return std::unexpected(make_error(NetError::Kind::Io, errno_text(errno)));
  }
  return {};
}

void TlsStream::close() { impl_->close(); }

}  // namespace tavrin::net
