// Signing in to a private Dovecot over implicit TLS: passwords (ASCII and UTF-8), XOAUTH2 tokens
// checked by the harness's introspection endpoint, and the failures a user meets.
#include "net/imap/connect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dovecot.h"
#include "support/imap_options.h"
#include "support/test_ca.h"

namespace tavrin::net::imap {
namespace {

using testing::Dovecot;
using testing::DovecotOptions;

// Returns a fresh copy on each call, so a test can alter its own options without touching those of
// another case.
ConnectOptions test_options() { return testing::imap_test_options(testing::kImapAnsweredStep); }

// One server serves the whole suite: it starts before the first test and goes after the last. The
// accounts and the token added at the start are the ones the tables below sign in with.
class ImapConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    DovecotOptions options;
    options.oauth2 = true;
    // The raw static pointer takes over ownership from the smart pointer, so TearDownTestSuite has
    // to delete it. If the start failed, the assertion that follows leaves this function before
    // the null pointer is used.
    server_ = Dovecot::start(options).release();
    ASSERT_NE(server_, nullptr);
    server_->add_user("ann@example.test", "s3cret pass");
    // Holds a two-byte and a three-byte UTF-8 character and a double quote, which cannot stand
    // bare in an IMAP quoted string. The sign-in case must spell the same bytes.
    server_->add_user("jorg@example.test", "p\xC3\xA4ss\xE2\x82\xAC" "w\"rd");
    server_->add_token("good-token", "ann@example.test");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static Dovecot* server_;
};
Dovecot* ImapConnect::server_ = nullptr;

TEST_F(ImapConnect, SignsInWithPasswordsAndTokens) {
  struct Case {
    const char* name;
    const char* host;
    const char* user;
    LoginCredential secret;
  } const kCases[] = {
      {"ascii password, DNS name", "localhost", "ann@example.test", LoginCredential::password("s3cret pass")},
      {"utf-8 password with a quote, IP address", "127.0.0.1", "jorg@example.test",
       LoginCredential::password("p\xC3\xA4ss\xE2\x82\xAC" "w\"rd")},
      {"xoauth2 token", "localhost", "ann@example.test", LoginCredential::access_token("good-token")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto session = imap_connect(c.host, server_->tls_port(), c.user, c.secret, test_options());
    ASSERT_TRUE(session.has_value()) << session.error().debug() << "\n" << server_->log();
    // The session is usable: the server answers a command as a signed-in user.
    auto inbox = session->select("INBOX");
    ASSERT_TRUE(inbox.has_value()) << inbox.error().text();
    EXPECT_TRUE(inbox->uidvalidity.has_value());
    EXPECT_TRUE(session->logout().has_value());
  }
}

// All cases share the code "auth", so the message prefix has to tell them apart: "no response"
// carries the server's NO, while "validate" means the password was turned down on the client's
// side.
TEST_F(ImapConnect, ReportsSignInFailuresWithTheirCodes) {
  struct Case {
    const char* name;
    const char* user;
    LoginCredential secret;
    const char* code;
    const char* message_prefix;
  } const kCases[] = {
      {"wrong password", "ann@example.test", LoginCredential::password("wrong"), "auth",
       "sign-in failed: no response: "},
      {"unknown user", "nobody@example.test", LoginCredential::password("x"), "auth", "sign-in failed: no response: "},
      {"password with a line feed is never sent", "ann@example.test", LoginCredential::password("s3cret\npass"),
       "auth", "sign-in failed: validate: "},
      {"refused token", "ann@example.test", LoginCredential::access_token("bad-token"), "auth",
       "sign-in failed: no response: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto session = imap_connect("localhost", server_->tls_port(), c.user, c.secret, test_options());
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().code(), c.code);
    // A find limited to position 0 tests for a prefix; what follows may be the server's own
    // wording, which is left open.
    EXPECT_EQ(session.error().message().rfind(c.message_prefix, 0), 0u) << session.error().message();
    // The error must not repeat the secret. For the unknown user the password is "x", so that
    // message may not contain the letter x at all.
    EXPECT_EQ(session.error().message().find(c.secret.secret), std::string::npos);
  }
}

TEST_F(ImapConnect, ReportsConnectionFailuresWithTheirCodes) {
  ConnectOptions untrusted = test_options();
  // Host and port stay those of a working sign-in; without the extra anchor the same certificate
  // no longer verifies.
  untrusted.tls.extra_trust_anchor.reset();
  // Picked once, because the case both dials this port and names it in the expected message.
  std::uint16_t closed_port = testing::free_port();
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    ConnectOptions options;
    std::string code;
    // Owned strings, since two of the prefixes come from fmt::format and a pointer into its
    // temporary would dangle once the table is built.
    std::string message_prefix;
  } const kCases[] = {
      {"plain IMAP on a port expected to speak TLS", "127.0.0.1", server_->plain_port(), test_options(),
       "plaintext_port",
       fmt::format("127.0.0.1:{} answered without encryption — this doesn't look like a TLS port. Most providers use "
                   "IMAP port 993; some use 143.",
                   server_->plain_port())},
      {"certificate not trusted", "localhost", server_->tls_port(), untrusted, "tls",
       "TLS handshake with localhost failed: certificate verify failed"},
      {"nothing listening", "127.0.0.1", closed_port, test_options(), "network",
       fmt::format("cannot reach 127.0.0.1:{}: Connection refused", closed_port)},
      {"name that does not resolve", "no-such-host.invalid", 993, test_options(), "network",
       "cannot reach no-such-host.invalid:993: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The credentials are valid ones in every case, so a failure here cannot be blamed on the
    // sign-in.
    auto session = imap_connect(c.host, c.port, "ann@example.test", LoginCredential::password("s3cret pass"), c.options);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().code(), c.code);
    EXPECT_EQ(session.error().message().rfind(c.message_prefix, 0), 0u) << session.error().message();
  }
}

}  // namespace
}  // namespace tavrin::net::imap
