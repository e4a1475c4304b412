// The SMTP client (a send or a connection test) against a server whose replies the input writes:
// a loopback peer answers each command line of the client with the next reply of the input (the
// first one is the greeting), sends the next one unasked when the client waits, and closes once
// none is left. After STARTTLS (or from the start with implicit TLS) the peer speaks TLS with the
// test CA, which the client trusts. Whatever the replies:
//   - before TLS the client sends no AUTH, MAIL, RCPT or DATA, nothing of the message and not the
//     secret in any form the sign-in mechanisms would carry;
//   - the message goes out only after the server accepted a sign-in (a 235 reply after AUTH), and
//     a send or a connection test succeeds only then.
//
// Input: a byte of choices (bit 0: implicit TLS, bit 1: an access token instead of a password,
// bit 2: a connection test instead of a send), then the replies separated by NUL bytes (the first
// kMaxReplies of them: each unasked one costs a short wait).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/unicode.h"
#include "harness.h"
#include "net/smtp.h"
#include "support/test_ca.h"

namespace {

using tavrin::fuzz::check;

constexpr std::string_view kUser = "fuzz@example.test";
constexpr std::string_view kSecret = "s3cret-Pa55-9f3a";
constexpr std::string_view kBody = "Subject: hi\r\n\r\nBODY-7c1e-MARKER\r\n";
constexpr std::string_view kBodyMarker = "BODY-7c1e-MARKER";

// How long the peer waits for the client before it takes the client to be waiting for more of a
// reply. The client runs in this process: it answers within microseconds when it has something
// to say; after a reply to STARTTLS it may first set up its TLS configuration (a few ms).
constexpr int kClientQuietMs = 10;
constexpr int kClientStartsTlsMs = 100;
constexpr std::size_t kMaxReplies = 32;

SSL_CTX* server_tls() {
  static SSL_CTX* ctx = [] {
    const auto& ca = tavrin::testing::test_ca();
    SSL_CTX* made = SSL_CTX_new(TLS_server_method());
    check(made && SSL_CTX_use_certificate_chain_file(made, ca.server_cert.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(made, ca.server_key.c_str(), SSL_FILETYPE_PEM) == 1,
          "the peer's TLS context cannot be made");
    return made;
  }();
  return ctx;
}

// Every form in which a sign-in could carry the secret.
std::vector<std::string> secret_forms() {
  using tavrin::core::base64_encode;
  const std::string user(kUser);
  const std::string secret(kSecret);
  return {secret, base64_encode(std::string(1, '\0') + user + '\0' + secret), base64_encode(secret),
          base64_encode("user=" + user + "\x01" + "auth=Bearer " + secret + "\x01\x01")};
}

class Peer {
 public:
  Peer(int listen_fd, std::vector<std::string> replies, bool implicit_tls)
      : listen_fd_(listen_fd), replies_(std::move(replies)), implicit_tls_(implicit_tls) {}

  void run() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    fd_ = ::accept(listen_fd_, nullptr, nullptr);
    if (fd_ < 0) return;
    timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Small replies go out at once: held back for an acknowledgement, they would look like a
    // server that waits.
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // With implicit TLS the greeting is the first reply there, answering the connection.
    if (implicit_tls_) tls_commands_after_auth_.push_back(false);
    if ((!implicit_tls_ || start_tls()) && send_next()) converse();
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  bool tls() const { return ssl_ != nullptr; }
  const std::string& plain_bytes() const { return plain_bytes_; }
  const std::vector<std::string>& plain_commands() const { return plain_commands_; }
  const std::string& tls_bytes() const { return tls_bytes_; }
  bool auth_sent_in_tls() const { return auth_sent_; }
  // A 235 reply answered AUTH (or a line after it), before the message arrived.
  bool granted_before_message() const { return granted_before_message_; }

 private:
  bool start_tls() {
    ssl_ = SSL_new(server_tls());
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }

  // Sends the next reply; false when none is left (the peer then closes).
  bool send_next() {
    if (next_ >= replies_.size()) return false;
    const std::string& reply = replies_[next_++];
    if (ssl_) count_tls_replies(reply);
    if (reply.empty()) return true;
    if (ssl_) return SSL_write(ssl_, reply.data(), static_cast<int>(reply.size())) > 0;
    return ::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
  }

  // The client takes the n-th complete reply in TLS (a line of a code and a space, or of the code
  // alone) as the answer to its n-th command line there, whether the peer sent it as an answer or
  // unasked while the client was busy. A sign-in is accepted when a 235 answers AUTH or a line
  // after it.
  void count_tls_replies(std::string_view bytes) {
    for (char c : bytes) {
      if (c != '\n') {
        reply_line_ += c;
        continue;
      }
      const bool is_final = reply_line_.size() >= 4 &&
                            std::all_of(reply_line_.begin(), reply_line_.begin() + 3,
                                        [](char d) { return d >= '0' && d <= '9'; }) &&
                            (reply_line_[3] == ' ' || reply_line_ == reply_line_.substr(0, 3) + "\r");
      if (is_final) tls_replies_grant_.push_back(reply_line_.starts_with("235"));
      reply_line_.clear();
    }
    match_replies_to_commands();
  }

  void count_tls_command() {
    tls_commands_after_auth_.push_back(auth_sent_);
    match_replies_to_commands();
  }

  void match_replies_to_commands() {
    const std::size_t answered = std::min(tls_replies_grant_.size(), tls_commands_after_auth_.size());
    for (; matched_ < answered; ++matched_) {
      if (tls_replies_grant_[matched_] && tls_commands_after_auth_[matched_] && !message_seen_) {
        granted_before_message_ = true;
      }
    }
  }

  // Waits for the client; false when it stays quiet.
  bool client_speaks() {
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    const int wait = std::exchange(next_wait_ms_, kClientQuietMs);
    return ::poll(&p, 1, wait) == 1;
  }

  void converse() {
    std::string inbox;
    bool after_starttls = false;
    while (true) {
      if (!client_speaks()) {
        // Sending nothing to a waiting client would only wait again.
        while (next_ < replies_.size() && replies_[next_].empty()) ++next_;
        if (!send_next()) return;
        continue;
      }
      if (!ssl_ && after_starttls) {
        // A TLS handshake record after STARTTLS: the client took the reply as the go-ahead.
        unsigned char first = 0;
        if (::recv(fd_, &first, 1, MSG_PEEK) == 1 && first == 0x16) {
          if (!start_tls()) return;
          inbox.clear();
          continue;
        }
      }
      char buffer[4096];
      int n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
      if (n <= 0) return;
      (ssl_ ? tls_bytes_ : plain_bytes_).append(buffer, static_cast<std::size_t>(n));
      if (ssl_ && tls_bytes_.find(kBodyMarker) != std::string::npos) message_seen_ = true;
      inbox.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = inbox.find('\n')) != std::string::npos;) {
        std::string line = inbox.substr(0, end + 1);
        inbox.erase(0, end + 1);
        if (in_data_) {
          // The message's lines get no reply; its end does.
          if (line != ".\r\n") continue;
          in_data_ = false;
          count_tls_command();
        } else if (!ssl_) {
          plain_commands_.push_back(line);
          after_starttls = tavrin::core::ascii_istarts_with(line, "STARTTLS");
          if (after_starttls) next_wait_ms_ = kClientStartsTlsMs;
        } else {
          if (tavrin::core::ascii_istarts_with(line, "AUTH")) auth_sent_ = true;
          count_tls_command();
          if (tavrin::core::ascii_istarts_with(line, "DATA")) {
            in_data_ = next_ < replies_.size() && replies_[next_].starts_with("354");
          }
        }
        if (!send_next()) return;
      }
    }
  }

  int listen_fd_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::vector<std::string> replies_;
  bool implicit_tls_;
  std::size_t next_ = 0;
  std::string plain_bytes_;
  std::vector<std::string> plain_commands_;
  std::string tls_bytes_;
  bool auth_sent_ = false;
  bool message_seen_ = false;
  bool granted_before_message_ = false;
  std::string reply_line_;                     // the reply line being sent in TLS, not yet ended
  std::vector<bool> tls_replies_grant_;        // per complete reply in TLS: whether it is a 235
  std::vector<bool> tls_commands_after_auth_;  // per command line in TLS: whether AUTH came by then
  std::size_t matched_ = 0;                    // replies and commands paired so far
  bool in_data_ = false;
  int next_wait_ms_ = kClientQuietMs;
};

int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  check(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
        "the peer cannot listen on the loopback address");
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

TV_FUZZ_TARGET(smtp_replies) {
  using namespace tavrin::net;
  tavrin::fuzz::Input input(data, size);
  const std::uint8_t choices = input.byte();
  const bool implicit_tls = (choices & 1) != 0;
  const bool token = (choices & 2) != 0;
  const bool connection_test = (choices & 4) != 0;
  std::vector<std::string> replies;
  for (std::string_view rest = input.rest(); !rest.empty() && replies.size() < kMaxReplies;) {
    std::size_t end = rest.find('\0');
    replies.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }

  // The test CA stands in for the system store as well: libcurl reads the whole bundle file of the
  // system store at every handshake, which would make each run wait on it.
  static const bool trust_set = ::setenv("SSL_CERT_FILE", tavrin::testing::test_ca().ca_cert.c_str(), 1) == 0;
  check(trust_set, "SSL_CERT_FILE cannot be set");
  std::uint16_t port = 0;
  const int listen_fd = listen_on_loopback(port);
  (void)server_tls();
  SmtpAccount account{.email = std::string(kUser),
                      .imap_user = std::nullopt,
                      .smtp_host = "127.0.0.1",
                      .smtp_port = port,
                      .smtp_security = implicit_tls ? "tls" : "starttls"};
  SmtpOptions options;
  options.idle_timeout = std::chrono::seconds(3);
  options.extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
  auto secret =
      token ? LoginCredential::access_token(std::string(kSecret)) : LoginCredential::password(std::string(kSecret));
  auto transport = smtp_transport(account, secret, options);
  check(transport.has_value(), "no client for a loopback server");

  Peer peer(listen_fd, std::move(replies), implicit_tls);
  std::thread server([&] { peer.run(); });
  std::expected<void, SmtpFailure> outcome;
  if (connection_test) {
    outcome = transport->verify();
  } else {
    outcome = transport->send(SmtpEnvelope{std::string(kUser), {"to@example.test"}}, {kBody});
  }
  server.join();
  ::close(listen_fd);

  for (const auto& command : peer.plain_commands()) {
    for (std::string_view word : {"AUTH", "MAIL", "RCPT", "DATA"}) {
      check(!tavrin::core::ascii_istarts_with(command, word), "the client sent a command before TLS that needs TLS");
    }
  }
  check(peer.plain_bytes().find(kBodyMarker) == std::string::npos, "the message went out before TLS");
  for (const auto& form : secret_forms()) {
    check(peer.plain_bytes().find(form) == std::string::npos, "the secret went out before TLS");
  }
  if (peer.tls_bytes().find(kBodyMarker) != std::string::npos) {
    check(peer.granted_before_message(), "the message went out without an accepted sign-in");
  }
  if (outcome) {
    check(peer.tls() && peer.auth_sent_in_tls() && peer.granted_before_message(),
          "an exchange succeeded without an accepted sign-in over TLS");
    if (!connection_test) {
      check(peer.tls_bytes().find(kBodyMarker) != std::string::npos, "a send succeeded without the message");
    }
  }
  return 0;
}
