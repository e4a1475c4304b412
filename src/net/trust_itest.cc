// Every TLS client trusts the same certificate authorities: a CA named only by OpenSSL's
// SSL_CERT_FILE is trusted by the IMAP connection (Dovecot), the SMTP connection (aiosmtpd) and the
// HTTPS client (a loopback fake) alike, and none of them trusts it without that variable.
#include "net/trust.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http.h"
#include "net/imap/connect.h"
#include "net/smtp.h"
#include "support/answer_limits.h"
#include "support/dovecot.h"
#include "support/http_fake.h"
#include "support/imap_options.h"
#include "support/smtp_server.h"
#include "support/test_ca.h"

namespace tavrin::net {
namespace {

using tavrin::testing::FakeReply;
using tavrin::testing::HttpFake;

// Runs `body` in a child process forked from this one (which runs no thread of its own here), so
// that the variable it sets reaches nothing else; answers what the child wrote to `out`.
std::string output_of_child(const std::function<void(int out)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) out += "child failed\n";
  return out;
}

TEST(TrustFromTheEnvironment, EveryTlsClientTrustsTheCaThatSslCertFileNames) {
  auto dovecot = tavrin::testing::Dovecot::start();
  ASSERT_NE(dovecot, nullptr);
  dovecot->add_user("ann@example.test", "pw");
  tavrin::testing::SmtpServer smtp({{{"ann@example.test", "pw"}}, {}});
  const auto ca = tavrin::testing::test_ca().ca_cert;

  const std::string outcomes = output_of_child([&](int out) {
    HttpFake portal(HttpFake::Mode::Tls);
    portal.route("GET", "/ok", FakeReply::http(200, "ok"));
    // Each client with no trust anchor of its own: an empty text when it reached its server, else
    // its error.
    const std::vector<std::pair<std::string, std::function<std::string()>>> clients = {
        {"imap",
         [&]() -> std::string {
           auto options = tavrin::testing::imap_test_options(tavrin::testing::kImapAnsweredStep);
           options.tls.extra_trust_anchor.reset();
           auto session = imap::imap_connect("localhost", dovecot->tls_port(), "ann@example.test",
                                             LoginCredential::password("pw"), options);
           return session ? "" : session.error().message();
         }},
        {"smtp",
         [&]() -> std::string {
           SmtpAccount account{"ann@example.test", std::nullopt, "localhost", smtp.port("tls"), "tls"};
           SmtpOptions options;
           options.idle_timeout = tavrin::testing::kAnsweredStep;
           auto sent = send_raw_message(account, LoginCredential::password("pw"),
                                        "From: ann@example.test\r\nTo: bob@rcpt.test\r\n\r\nHi\r\n", options);
           return sent ? "" : sent.error().message();
         }},
        {"https",
         [&]() -> std::string {
           HttpRequest request;
           request.url = portal.base_url() + "/ok";
           auto answer = HttpClient().send(request);
           return answer ? "" : answer.error().message();
         }},
    };
    std::string lines;
    for (bool named : {false, true}) {
      if (named) ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
      for (const auto& [name, reach] : clients) {
        const std::string failure = reach();
        lines += (named ? "named " : "unnamed ") + name + ": " + (failure.empty() ? "reached" : failure) + "\n";
      }
    }
    if (::write(out, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) ::_exit(1);
  });

  EXPECT_EQ(outcomes,
            "unnamed imap: TLS handshake with localhost failed: certificate verify failed: unable to get local "
            "issuer certificate\n"
            "unnamed smtp: tls error: SSL certificate problem: unable to get local issuer certificate\n"
            "unnamed https: SSL certificate problem: unable to get local issuer certificate\n"
            "named imap: reached\nnamed smtp: reached\nnamed https: reached\n");
  EXPECT_EQ(smtp.received().size(), 1u);
}

}  // namespace
}  // namespace tavrin::net
