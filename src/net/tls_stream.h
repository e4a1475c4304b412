// A TCP connection that can carry TLS (OpenSSL): connect with a deadline, an optional TLS
// handshake (implicit TLS at once, or later for STARTTLS), and reads and writes that each carry a
// deadline. Blocking calls; one thread uses a stream at a time. A core::CancelToken, shared with
// another thread, cuts every blocking call short by shutting the socket down.
//
// The first connect switches SIGPIPE off for the process (OpenSSL writes with write()), so that a
// peer that went away is an error of the call.
//
// Servers are verified against the system trust store and the host name (or IP address) that the
// caller connected to. Tests may add one extra trust anchor; production code never sets it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"

namespace tavrin::net {

using Deadline = std::chrono::steady_clock::time_point;

// now + duration on the steady clock.
Deadline deadline_after(std::chrono::milliseconds duration);

// What went wrong on a stream. `text` is a description for messages (never holds payload bytes).
struct NetError {
  enum class Kind {
    Timeout,    // the deadline passed
    Closed,     // the peer closed the connection (end of stream)
    Io,         // a socket error (reset, refused, unreachable …)
    Resolve,    // the host name could not be resolved
    Tls,        // TLS failed: certificate, protocol, alert
    NotTls,     // the peer answered the handshake with something that is not TLS
    BadName,    // the host is not a valid TLS server name
    Cancelled,  // the cancel token fired
  };
  Kind kind;
  std::string text;
};

template <class T>
using NetResult = std::expected<T, NetError>;

struct TlsClientOptions {
  // A PEM file with one more trusted CA. Only tests set it (their test CA).
  std::optional<std::filesystem::path> extra_trust_anchor;
};

class TlsStream {
 public:
  // Resolves `host` and tries each address in turn until one accepts, all before `deadline`.
  // TCP_NODELAY is switched on (a failure to do so is ignored). Errors: Timeout, Resolve (the
  // resolver's text), Io (the last connect error's text), Cancelled. When `cancel` fires, every
  // blocking call of the stream fails with Cancelled.
  static NetResult<TlsStream> connect(std::string_view host, std::uint16_t port, Deadline deadline,
                                      std::optional<core::CancelToken> cancel = std::nullopt);

  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  // Runs the TLS handshake on the connection. The configuration is built for this call only:
  // TLS 1.2 or 1.3, system trust store (+ the extra anchor), server name `host` checked as a DNS
  // name (sent as SNI) or as an IP address. Errors: BadName, Timeout, NotTls (the reply was not a
  // TLS record, e.g. an IMAP greeting), Tls (OpenSSL's description), Cancelled.
  NetResult<void> start_tls(std::string_view host, const TlsClientOptions& options, Deadline deadline);

  bool is_tls() const;

  // Reads at least one byte into `out`. Errors: Closed at end of stream, Timeout, Io, Tls,
  // Cancelled.
  NetResult<std::size_t> read_some(char* out, std::size_t capacity, Deadline deadline);

  // Writes all of `data`. Errors: Timeout, Io, Closed, Tls, Cancelled.
  NetResult<void> write_all(std::string_view data, Deadline deadline);

  // Bytes already read from the socket by the TLS layer but not yet returned by read_some.
  std::size_t pending() const;

  // Closes the socket without a TLS close_notify. Later calls fail with Closed.
  void close();

 private:
  struct Impl;
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::net
