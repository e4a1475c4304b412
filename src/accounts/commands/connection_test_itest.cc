/*
 * Runs test_password_mail_connection against a Dovecot, a test SMTP server and listeners that stay
 * silent. ConnectionEnv stores an account row with its secret, and the tests hand the resulting id
 * to the command. Two kinds of failure are kept apart: a side that cannot connect or sign in is
 * reported inside a successful result, while an account that cannot be tested at all makes the
 * call itself fail.
 */
#include "accounts/commands/account_commands.h"

#include <gtest/gtest.h>

#include "accounts/commands/account_test_env.h"
#include "core/json.h"
#include "support/answer_limits.h"
#include "support/smtp_server.h"

namespace tavrin::accounts {
namespace {

using namespace std::chrono_literals;
using testing::AccountEnv;
using testing::kPassword;
using testing::kUser;

// The SMTP server knows the same user and password as the Dovecot, so one stored secret is right
// or wrong for both sides.
struct ConnectionEnv : AccountEnv {
  // A password account signing in as the servers' user on the given ports, with `secret` stored.
  ConnectionEnv() : smtp({{{std::string(kUser), std::string(kPassword)}}, {}}) {}

  std::string add(std::uint16_t imap_port, std::uint16_t smtp_port, std::string_view secret) {
    store::Account a;
    a.id = "acc-" + std::to_string(++count);
    a.email = std::to_string(count) + "-" + std::string(kUser);  // addresses are unique per row
    a.imap_user = std::string(kUser);
    a.provider = "custom";
    a.imap_host = "localhost";
    a.imap_port = imap_port;
    a.smtp_host = "localhost";
    a.smtp_port = smtp_port;
    a.smtp_security = "tls";
    EXPECT_TRUE(shell.state->db.with_conn([&](store::Connection& c) { return store::insert_account(c, a); }));
    // The secret is filed under "mail:" plus the account id. A row without this entry is what the
    // no-secret case below relies on.
    EXPECT_TRUE(vault.write("mail:" + a.id, secret));
    return a.id;
  }

  tavrin::testing::SmtpServer smtp;
  int count = 0;
};

TEST(ConnectionTest, BothSidesReportTheirOutcome) {
  ConnectionEnv env;
  ASSERT_TRUE(env.dovecot);
  auto ctx = env.ctx();

  auto good = test_password_mail_connection(ctx, env.services,
                                            env.add(env.dovecot->tls_port(), env.smtp.port("tls"), kPassword));
  ASSERT_TRUE(good) << good.error().debug();
  EXPECT_EQ(core::dump_json(to_json(*good)), R"({"imap":true,"smtp":true,"imapError":null,"smtpError":null})");

  auto wrong = test_password_mail_connection(ctx, env.services,
                                             env.add(env.dovecot->tls_port(), env.smtp.port("tls"), "wrong"));
  // A refused password is still a completed test: the call succeeds and each side carries its own
  // error text.
  ASSERT_TRUE(wrong) << wrong.error().debug();
  EXPECT_FALSE(wrong->imap);
  EXPECT_FALSE(wrong->smtp);
  ASSERT_TRUE(wrong->imap_error);
  // The search leaves out the first letter so that it matches both "Authentication" and
  // "authentication".
  EXPECT_TRUE(wrong->imap_error->starts_with("sign-in failed") || wrong->imap_error->find("uthentication") != std::string::npos)
      << *wrong->imap_error;
  ASSERT_TRUE(wrong->smtp_error);
  // 535 is the SMTP reply code for refused credentials, so the server's own reply has to reach the
  // error text.
  EXPECT_NE(wrong->smtp_error->find("535"), std::string::npos) << *wrong->smtp_error;
}

TEST(ConnectionTest, SilentServersTimeOutWithTheirTexts) {
  ConnectionEnv env;
  ASSERT_TRUE(env.dovecot);
  tavrin::testing::SilentListener silent_imap;
  tavrin::testing::SilentListener silent_smtp;
  // A short limit only where the peer never answers: the real SMTP server's TLS handshake may take
  // seconds on a loaded machine.
  env.services.imap_test_limit = 300ms;
  auto ctx = env.ctx();

  struct Case {
    const char* name;
    bool imap_silent;
    bool smtp_silent;
  };
  const Case kCases[] = {{"both silent", true, true}, {"IMAP silent only", true, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The environment is shared by both cases, so this limit is set anew each time. The IMAP limit
    // can stay fixed because IMAP is silent in both.
    env.services.timeouts.smtp_test = c.smtp_silent ? 300ms : tavrin::testing::kAnsweredStep;
    auto id = env.add(c.imap_silent ? silent_imap.port() : env.dovecot->tls_port(),
                      c.smtp_silent ? silent_smtp.port() : env.smtp.port("tls"), kPassword);
    auto test = test_password_mail_connection(ctx, env.services, id);
    ASSERT_TRUE(test) << test.error().debug();
    EXPECT_FALSE(test->imap);
    EXPECT_EQ(test->imap_error, "IMAP connection timed out");
    // In the second case IMAP times out and SMTP still succeeds, so a failure on one side must not
    // spoil the other's result.
    EXPECT_EQ(test->smtp, !c.smtp_silent);
    if (c.smtp_silent) {
      EXPECT_EQ(test->smtp_error, "SMTP connection timed out");
    } else {
      EXPECT_EQ(test->smtp_error, std::nullopt);
    }
  }
}

TEST(ConnectionTest, AccountsThatCannotBeTested) {
  ConnectionEnv env;
  // This row has no stored secret either, so its expected message shows that the kind of account
  // is checked before the secret.
  env.insert("oauth-id", "o@example.test", "oauth");
  env.insert("no-secret", "n@example.test", "password");
  auto ctx = env.ctx();
  struct Case {
    const char* id;
    const char* code;
    const char* message;
  };
  const Case kCases[] = {
      {"missing", "account", "Mail account not found"},
      {"oauth-id", "account", "Select a password-based mailbox"},
      {"no-secret", "auth", "Reconnect this mailbox first"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    auto test = test_password_mail_connection(ctx, env.services, c.id);
    ASSERT_FALSE(test);
    EXPECT_EQ(test.error().code(), c.code);
    EXPECT_EQ(test.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tavrin::accounts
