// Sending against a real SMTP server (aiosmtpd) over STARTTLS and implicit TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "net/smtp.h"
#include "support/answer_limits.h"
#include "support/smtp_server.h"
#include "support/test_ca.h"

namespace tavrin::net {
namespace {

using testing::SilentListener;
using testing::SmtpServer;

// Sends mail through a local server that the whole suite shares, and judges a send by two things:
// the result the client returns and the messages the server recorded. A test picks a listener and
// a security mode through account(), takes the trust anchor and idle bound from options(), and
// calls send_raw_message or smtp_transport. Because recorded messages pile up across tests, counts
// are compared with a value read just before the call, not with fixed numbers. Peers that never
// answer are played by SilentListener, which leaves the idle bound or a cancellation to end the
// exchange.
constexpr const char* kMessage =
    "From: Me <me@example.test>\r\n"
    "To: a@rcpt.test, B <b@rcpt.test>, c@rcpt.test\r\n"
    "Cc: d@rcpt.test\r\n"
    "Bcc: hidden@rcpt.test\r\n"
    "Subject: Hello\r\n"
    "Message-ID: <vund-1@example.test>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "\r\n"
    "Hi there.\r\n"
    ".a line that starts with a dot\r\n"
    ".\r\n"
    "The end.\r\n";

// The envelope expected for kMessage: addresses without display names, in the order To, Cc, Bcc.
// It is compared as a whole vector, so a change to the address fields above must be repeated here
// in the same order.
const std::vector<std::string> kRecipients = {"a@rcpt.test", "b@rcpt.test", "c@rcpt.test", "d@rcpt.test",
                                              "hidden@rcpt.test"};

class SmtpSend : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The first list holds name and password pairs,
  // the second name and token pairs. The second password belongs to a name that is no mail
  // address, which lets a test tell the sign-in name from the sender.
  static void SetUpTestSuite() {
    server_ = new SmtpServer({{{"me@example.test", "secret-pw"}, {"login-name", "other-pw"}},
                              {{"me@example.test", "good-token"}}});
  }
  // Clearing the pointer keeps a later run of the suite in the same process from seeing a deleted
  // server before SetUpTestSuite makes a new one.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Listener and security are chosen apart from each other, so a test can pair them wrongly on
  // purpose, such as implicit TLS against the starttls port. The second field, the IMAP user,
  // starts as nullopt, which means signing in with the mail address.
  SmtpAccount account(const std::string& listener, const std::string& security) const {
    return SmtpAccount{"me@example.test", std::nullopt, "127.0.0.1", server_->port(listener), security};
  }
  // Defaults for a peer that is expected to answer. The test CA has to be added as a trust anchor,
  // or the handshake with the test server fails, as the "untrusted certificate" case shows. Tests
  // change the returned copy, so nothing carries over between them.
  static SmtpOptions options() {
    SmtpOptions o;
    o.idle_timeout = testing::kAnsweredStep;
    o.extra_trust_anchor = testing::test_ca().ca_cert;
    return o;
  }

  static SmtpServer* server_;
};
SmtpServer* SmtpSend::server_ = nullptr;

// Builds the bytes the server should have seen. The text must match the line in kMessage exactly:
// if it is not found, find() gives npos and erase() throws std::out_of_range, so edit both
// together.
std::string without_bcc_line(std::string raw) {
  auto at = raw.find("Bcc: hidden@rcpt.test\r\n");
  return raw.erase(at, std::string("Bcc: hidden@rcpt.test\r\n").size());
}

// One message goes out under each mix of security mode, sign-in name and credential. The hidden
// recipient must show up in the envelope and be gone from the transmitted header, while the rest
// arrives byte for byte.
TEST_F(SmtpSend, DeliversIntactWithBccOnlyInTheEnvelope) {
  struct Case {
    const char* name;
    const char* listener;
    const char* security;
    std::optional<std::string> imap_user;
    LoginCredential secret;
    // The mechanisms the server may report. A password can go by PLAIN or LOGIN and either choice
    // passes; a token has to go by XOAUTH2.
    std::vector<std::string> mechanisms;
    const char* login;
  } kCases[] = {
      {"starttls password", "starttls", "starttls", std::nullopt, LoginCredential::password("secret-pw"),
       {"PLAIN", "LOGIN"}, "me@example.test"},
      {"empty security is starttls", "starttls", "", std::string(), LoginCredential::password("secret-pw"),
       {"PLAIN", "LOGIN"}, "me@example.test"},
      {"upper-case TLS is starttls", "starttls", "TLS", std::nullopt, LoginCredential::password("secret-pw"),
       {"PLAIN", "LOGIN"}, "me@example.test"},
      {"implicit tls password", "tls", "tls", std::nullopt, LoginCredential::password("secret-pw"),
       {"PLAIN", "LOGIN"}, "me@example.test"},
      {"sign-in name differs", "starttls", "starttls", std::string("login-name"),
       LoginCredential::password("other-pw"), {"PLAIN", "LOGIN"}, "login-name"},
      {"starttls xoauth2", "starttls", "starttls", std::nullopt, LoginCredential::access_token("good-token"),
       {"XOAUTH2"}, "me@example.test"},
      {"implicit tls xoauth2", "tls", "tls", std::nullopt, LoginCredential::access_token("good-token"),
       {"XOAUTH2"}, "me@example.test"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t before = server_->received().size();
    SmtpAccount a = account(c.listener, c.security);
    a.imap_user = c.imap_user;
    std::string raw = kMessage;
    auto sent = send_raw_message(a, c.secret, raw, options());
    // A failed ASSERT leaves the whole test function, not just this round, so later cases do not
    // run after it. The size check below works the same way and guards the call to back().
    ASSERT_TRUE(sent.has_value()) << sent.error().debug();
    EXPECT_EQ(raw, kMessage);  // the caller's bytes are not touched

    auto mails = server_->received();
    ASSERT_EQ(mails.size(), before + 1);
    const auto& m = mails.back();
    EXPECT_EQ(m.listener, c.listener);
    // For the starttls listener this shows that the upgrade really took place before the mail was
    // handed over, since that connection begins in plain text.
    EXPECT_TRUE(m.tls);
    EXPECT_EQ(m.login, c.login);
    EXPECT_NE(std::find(c.mechanisms.begin(), c.mechanisms.end(), m.mechanism), c.mechanisms.end()) << m.mechanism;
    EXPECT_EQ(m.mail_from, "me@example.test");
    EXPECT_EQ(m.rcpt_tos, kRecipients);
    // Also proves the dot handling of SMTP. A lone "." line ends the data, so unless the client
    // doubles leading dots and the server strips them again, the message would stop before "The
    // end." and ".a line" would lose its dot.
    EXPECT_EQ(m.raw, without_bcc_line(kMessage));
  }
}

// Walks through failures at each stage, from connecting to the reply after the data, and checks
// the error code, the start of its text and that the server recorded no new message.
TEST_F(SmtpSend, FailuresAreMappedAndNothingIsDelivered) {
  // Two kinds of silence: this peer never sends a greeting, the next one greets and then ignores
  // what follows. The bound has to work both for the first read and for a later step.
  SilentListener silent;
  SilentListener greets_then_silent("220 localhost ready\r\n");
  int closed_port = 0;
  {
    // Finds a port with no listener. The zeroed sin_port makes the kernel choose a free one,
    // getsockname reads which it was, and closing the socket without ever calling listen() leaves
    // connections to it refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    closed_port = ntohs(addr.sin_port);
    close(fd);
  }
  struct Case {
    const char* name;
    // A function, so the account is built when its case runs. The lambdas capture the fixture and
    // the local listeners by reference and must not outlive this test.
    std::function<SmtpAccount()> account;
    LoginCredential secret;
    std::string to;
    bool trust_test_ca;
    // A 5xx to a recipient or to the data gives "send_refused". A 4xx, a timeout, a TLS failure or
    // a failed connection gives "send_deferred". Trouble with the sign-in, such as a wrong
    // password or no usable mechanism, gives "send".
    const char* code;
    // Compared as a prefix, because the tail of some texts comes from below this layer: the TLS
    // cases fix just "tls error: " and leave the detail open.
    const char* message_prefix;
  } kCases[] = {
      {"550 to RCPT", [&] { return account("starttls", "starttls"); }, LoginCredential::password("secret-pw"),
       "reject@rcpt.test", true, "send_refused", "550 5.1.1 <reject@rcpt.test>: Recipient address rejected"},
      {"554 to the end of the data", [&] { return account("starttls", "starttls"); },
       LoginCredential::password("secret-pw"), "spam@rcpt.test", true, "send_refused",
       "554 5.7.1 Message refused as spam"},
      {"451 to RCPT", [&] { return account("starttls", "starttls"); }, LoginCredential::password("secret-pw"),
       "tempfail@rcpt.test", true, "send_deferred", "transient error (451): 4.3.0 Mailbox busy, try again later"},
      {"wrong password", [&] { return account("tls", "tls"); }, LoginCredential::password("nope"), "a@rcpt.test",
       true, "send", "the mail server refused the sign-in: 535 5.7.8 Authentication credentials invalid"},
      {"wrong token", [&] { return account("starttls", "starttls"); }, LoginCredential::access_token("bad"),
       "a@rcpt.test", true, "send", "the mail server refused the sign-in: 535"},
      {"no XOAUTH2 offered", [&] { return account("starttls_plain", "starttls"); },
       LoginCredential::access_token("good-token"), "a@rcpt.test", true, "send", "internal client error: "},
      {"no AUTH offered", [&] { return account("tls_noauth", "tls"); }, LoginCredential::password("secret-pw"),
       "a@rcpt.test", true, "send", "internal client error: the server offers no sign-in mechanism"},
      {"no STARTTLS offered", [&] { return account("plain", "starttls"); }, LoginCredential::password("secret-pw"),
       "a@rcpt.test", true, "send_deferred", "tls error: the server does not offer STARTTLS"},
      {"untrusted certificate", [&] { return account("tls", "tls"); }, LoginCredential::password("secret-pw"),
       "a@rcpt.test", false, "send_deferred", "tls error: "},
      {"implicit tls to a starttls port", [&] { return account("starttls", "tls"); },
       LoginCredential::password("secret-pw"), "a@rcpt.test", true, "send_deferred", "tls error: "},
      {"nobody listening", [&] { return SmtpAccount{"me@example.test", std::nullopt, "127.0.0.1",
                                                    static_cast<std::uint16_t>(closed_port), "starttls"}; },
       LoginCredential::password("secret-pw"), "a@rcpt.test", true, "send_deferred", "Connection error: "},
      {"silent server", [&] { return SmtpAccount{"me@example.test", std::nullopt, "127.0.0.1", silent.port(),
                                                 "starttls"}; },
       LoginCredential::password("secret-pw"), "a@rcpt.test", true, "send_deferred", "SMTP send timed out"},
      {"server silent after its greeting",
       [&] { return SmtpAccount{"me@example.test", std::nullopt, "127.0.0.1", greets_then_silent.port(),
                                "starttls"}; },
       LoginCredential::password("secret-pw"), "a@rcpt.test", true, "send_deferred", "SMTP send timed out"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t before = server_->received().size();
    SmtpOptions o = options();
    // Only a peer that stays silent for good meets the short bound; every other one answers.
    if (std::string_view(c.message_prefix) == "SMTP send timed out") o.idle_timeout = std::chrono::milliseconds(700);
    // Without the anchor the same listener and password that work elsewhere must fail in the
    // handshake, before any sign-in.
    if (!c.trust_test_ca) o.extra_trust_anchor.reset();
    std::string raw = "From: me@example.test\r\nTo: " + c.to + "\r\nSubject: x\r\n\r\nbody\r\n";
    auto sent = send_raw_message(c.account(), c.secret, raw, o);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().code(), c.code) << sent.error().message();
    EXPECT_TRUE(sent.error().message().starts_with(c.message_prefix)) << sent.error().message();
    // The spam case gets furthest: its body is transmitted in full and refused with 554 at the
    // end, and still must not be counted as received.
    EXPECT_EQ(server_->received().size(), before);
  }
}

// The idle bound is on silence, not on the whole exchange: a server that answers every step
// slowly but steadily takes longer in all than the bound, and the send still goes through.
TEST_F(SmtpSend, SlowButSteadyServerIsNotTimedOut) {
  std::size_t before = server_->received().size();
  SmtpOptions o = options();
  // Each answer comes 0.5 s after its command: well within the bound even on a loaded machine,
  // while the whole exchange outlasts it.
  o.idle_timeout = std::chrono::seconds(2);
  // Three recipients are needed for the timing. The five steps counted below take 2.5 s against a
  // bound of 2 s; with one recipient they would be three steps and 1.5 s, and the elapsed time
  // could fall short of the bound.
  std::string raw = "From: me@example.test\r\nTo: a@rcpt.test, b@rcpt.test, c@rcpt.test\r\n\r\nbody\r\n";
  auto start = std::chrono::steady_clock::now();
  auto sent = send_raw_message(account("slow", "tls"), LoginCredential::password("secret-pw"), raw, o);
  ASSERT_TRUE(sent.has_value()) << sent.error().debug();
  // MAIL, three RCPT and DATA at 0.5 s each: the exchange outlasted the bound.
  EXPECT_GT(std::chrono::steady_clock::now() - start, o.idle_timeout);
  EXPECT_EQ(server_->received().size(), before + 1);
}

// Once the end of the message went out, only the server's reply tells whether it was taken: the
// reply may come long after the idle bound (servers scan mail first), and an exchange that ends
// without it is reported as possibly delivered, never as a failure that could be sent again.
TEST_F(SmtpSend, TheEndOfTheMessageWaitsForItsOwnReply) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const char* to;
    // Idle bound and final wait are set separately to show which one applies. The first two cases
    // share the recipient and the 2 s idle bound; cutting the final wait to 1 s is what turns a
    // sent message into "send_interrupted".
    milliseconds idle;
    milliseconds final_reply;
    std::optional<milliseconds> cancel_after_end;
    const char* code;  // empty: sent
    const char* message_prefix;
  } const kCases[] = {
      {"reply after the idle bound", "late@rcpt.test", milliseconds(2000), testing::kAnsweredStep, std::nullopt, "",
       ""},
      {"reply after the final wait", "late@rcpt.test", milliseconds(2000), milliseconds(1000), std::nullopt,
       "send_interrupted", "no reply to the end of the message: SMTP send timed out"},
      {"connection cut after the end", "cut@rcpt.test", testing::kAnsweredStep, testing::kAnsweredStep, std::nullopt,
       "send_interrupted", "no reply to the end of the message: "},
      {"cancelled while the reply is awaited", "late@rcpt.test", testing::kAnsweredStep, testing::kAnsweredStep,
       milliseconds(300), "send_interrupted", "no reply to the end of the message: transport has been shut down"},
      // Sent; the silence after it gets the idle bound, not the wait for the reply.
      {"no answer to QUIT", "noquit@rcpt.test", milliseconds(2000), testing::kAnsweredStep, std::nullopt, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_->received().size();
    SmtpOptions o = options();
    o.idle_timeout = c.idle;
    o.final_reply_timeout = c.final_reply;
    // Declared out here so the thread outlives the callback that starts it. Its destructor joins
    // at the end of the round, so no timer runs on into the next case.
    std::jthread canceller;
    if (c.cancel_after_end) {
      o.cancel = core::CancelToken();
      // Starts the timer just before the end of the data goes out, so the 300 ms count from there
      // and not from the connection. The token is captured by copy, and cancelling a copy has to
      // cancel the running send.
      o.before_end_of_data = [&, token = *o.cancel]() mutable {
        canceller = std::jthread([token, wait = *c.cancel_after_end]() mutable {
          std::this_thread::sleep_for(wait);
          token.cancel();
        });
        // Lets the send go on. The case depends on that, since it expects the server to have the
        // message although the client was cancelled.
        return true;
      };
    }
    const std::string raw = std::string("From: me@example.test\r\nTo: ") + c.to + "\r\nSubject: x\r\n\r\nbody\r\n";
    const auto start = std::chrono::steady_clock::now();
    auto sent = send_raw_message(account("tls", "tls"), LoginCredential::password("secret-pw"), raw, o);
    // Taken right after the call, so that joining the canceller does not count towards it.
    const auto took = std::chrono::steady_clock::now() - start;
    if (*c.code == '\0') {
      EXPECT_TRUE(sent.has_value()) << sent.error().debug();
      // For the unanswered QUIT this is the real check: the send must return after roughly the 2 s
      // idle bound, well before the longer final wait would have run out.
      EXPECT_LT(took, c.final_reply);
    } else if (sent.has_value()) {
      // Records the failure without leaving the loop, so the check on the server's count below
      // still runs.
      ADD_FAILURE() << "reported as sent";
    } else {
      EXPECT_EQ(sent.error().code(), c.code) << sent.error().message();
      EXPECT_TRUE(sent.error().message().starts_with(c.message_prefix)) << sent.error().message();
      // A cancellation does not wait for the reply.
      if (c.cancel_after_end) {
        EXPECT_LT(took, testing::kLateReply);
      }
    }
    // The server has the message in every case.
    EXPECT_EQ(server_->received().size(), before + 1);
  }
}

// Cancels before the send starts and around its start. Before the end of the message the outcome
// is a plain "network" error, unlike the "send_interrupted" reported once the end has gone out.
TEST_F(SmtpSend, CancellingAbandonsTheExchange) {
  SilentListener silent;
  SmtpAccount a{"me@example.test", std::nullopt, "127.0.0.1", silent.port(), "starttls"};
  std::string raw = "From: me@example.test\r\nTo: a@rcpt.test\r\n\r\nbody\r\n";
  for (bool before_start : {true, false}) {
    SCOPED_TRACE(before_start ? "cancelled before" : "cancelled during");
    SmtpOptions o = options();
    // Far longer than the test should take, so a timeout cannot stand in for the cancellation.
    o.idle_timeout = std::chrono::minutes(10);
    o.cancel = core::CancelToken();
    if (before_start) o.cancel->cancel();
    // Runs in both rounds. In the first it cancels a token that is already cancelled, which must
    // do no harm; in the second it may fire before or after the send begins, and both orders must
    // give the same error.
    std::jthread canceller([token = *o.cancel]() mutable { token.cancel(); });
    auto sent = send_raw_message(a, LoginCredential::password("secret-pw"), raw, o);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), core::AppError::other("network", "transport has been shut down"));
  }
}

// Uses a password the server does not accept, so the error comes from the sign-in itself, the step
// that handles the secret.
TEST_F(SmtpSend, ErrorsNeverCarryTheSecret) {
  auto sent = send_raw_message(account("tls", "tls"), LoginCredential::password("hunter2-secret"),
                               "From: me@example.test\r\nTo: a@rcpt.test\r\n\r\nb\r\n", options());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message().find("hunter2-secret"), std::string::npos);
}

// Creating a transport succeeds even with a wrong password or a server without AUTH; the failure
// appears when verify() signs in. The count taken first covers all three transports, so none of
// them may leave a message behind.
TEST_F(SmtpSend, VerifySignsInWithoutSending) {
  std::size_t before = server_->received().size();
  auto good = smtp_transport(account("starttls", "starttls"), LoginCredential::password("secret-pw"), options());
  ASSERT_TRUE(good.has_value());
  auto verified = good->verify();
  EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error().description());

  auto no_auth = smtp_transport(account("tls_noauth", "tls"), LoginCredential::password("secret-pw"), options());
  ASSERT_TRUE(no_auth.has_value());
  auto refused = no_auth->verify();
  ASSERT_FALSE(refused.has_value());
  // verify() hands back the unmapped SmtpFailure, so the code has to be obtained through
  // map_smtp_error. The wrong password below is checked on the raw kind and reply code instead.
  EXPECT_EQ(map_smtp_error(refused.error()).code(), "send");

  auto wrong = smtp_transport(account("tls", "tls"), LoginCredential::password("nope"), options());
  ASSERT_TRUE(wrong.has_value());
  auto denied = wrong->verify();
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind, SmtpFailure::Kind::Permanent);
  EXPECT_EQ(denied.error().reply_code, 535);
  EXPECT_EQ(server_->received().size(), before);
}

}  // namespace
}  // namespace tavrin::net
