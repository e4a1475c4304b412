// Sign-in cost against the local Dovecot over implicit TLS: imap_connect (TCP, TLS handshake,
// greeting, LOGIN) next to the same exchange written directly on OpenSSL, alternating, medians of
// many rounds. The client's own share is the median of the paired differences (the server's own
// time per login varies far more than the clients do).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "net/imap/connect.h"
#include "support/dovecot.h"
#include "support/test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The same steps with the C library and OpenSSL alone: resolve and connect, handshake (verified,
// host checked), greeting, LOGIN.
bool raw_login(std::uint16_t port, const std::string& ca) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &found) != 0) return false;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  std::string got;
  char buf[4096];
  auto read_until = [&](const char* needle) {
    while (ok && got.find(needle) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) ok = false;
      else got.append(buf, static_cast<std::size_t>(n));
    }
  };
  read_until("\r\n");
  std::string login = "a LOGIN \"ann@example.test\" \"pw\"\r\n";
  ok = ok && SSL_write(ssl, login.data(), static_cast<int>(login.size())) > 0;
  read_until("a OK");
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto server = tavrin::testing::Dovecot::start();
  if (!server) return 1;
  server->add_user("ann@example.test", "pw");
  const std::string ca = tavrin::testing::test_ca().ca_cert.string();
  tavrin::net::imap::ConnectOptions options;
  options.tls.extra_trust_anchor = ca;
  auto ours = [&] {
    auto session = tavrin::net::imap::imap_connect("localhost", server->tls_port(), "ann@example.test",
                                                   tavrin::net::LoginCredential::password("pw"), options);
    return session.has_value();
  };
  for (int i = 0; i < 10; ++i)
    if (!ours() || !raw_login(server->tls_port(), ca)) return 1;
  std::vector<double> client, raw, share;
  for (int i = 0; i < 100; ++i) {
    auto t0 = Clock::now();
    if (!ours()) return 1;
    client.push_back(ms_since(t0));
    auto t1 = Clock::now();
    if (!raw_login(server->tls_port(), ca)) return 1;
    raw.push_back(ms_since(t1));
    share.push_back(client.back() - raw.back());
  }
  double total = median(client);
  double baseline = median(raw);
  std::printf("bench imap_sign_in_total %.2f ms\n", total);
  std::printf("bench imap_sign_in_raw_openssl %.2f ms\n", baseline);
  std::printf("bench imap_sign_in_client_share %.2f ms\n", median(share));
  return 0;
}
