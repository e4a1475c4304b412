// A built draft sent to a real SMTP server (aiosmtpd): what arrives is the built message without
// its Bcc field, byte for byte, and the Bcc recipient is only in the envelope.
#include <gtest/gtest.h>

#include "compose/builder/outgoing.h"
#include "support/smtp_server.h"
#include "support/test_ca.h"

namespace tavrin::compose {
namespace {

class SendBuiltMessage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::SmtpServer({{{"ann@example.test", "pw"}}, {}}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static store::Account account() {
    store::Account a;
    a.email = "ann@example.test";
    a.display_name = "Ann Lee";
    a.smtp_host = "127.0.0.1";
    a.smtp_port = server_->port("tls");
    a.smtp_security = "tls";
    return a;
  }
  // Sends the built message and answers what the server received of it.
  static testing::ReceivedMail deliver(const std::string& built) {
    net::SmtpOptions options;
    options.extra_trust_anchor = testing::test_ca().ca_cert;
    const std::size_t before = server_->received().size();
    auto sent = send_raw_message(account(), net::LoginCredential::password("pw"), built, options);
    EXPECT_TRUE(sent.has_value()) << sent.error().debug();
    auto mails = server_->received();
    EXPECT_EQ(mails.size(), before + 1);
    return mails.size() > before ? mails.back() : testing::ReceivedMail{};
  }

  static testing::SmtpServer* server_;
};
testing::SmtpServer* SendBuiltMessage::server_ = nullptr;

TEST_F(SendBuiltMessage, ArrivesAsBuiltWithoutBcc) {
  store::Draft draft;
  draft.to = "Bob <bob@rcpt.test>";
  draft.cc = "carl@rcpt.test";
  draft.bcc = "Secret Sam <sam@rcpt.test>";
  draft.subject = "Ünïcode and dots";
  draft.body = "Hi Bob,\n.\n.leading dot\nbye\n";
  std::vector<OutgoingAttachment> attachments = {
      {"dots.txt", "text/plain", ".\r\n..\r\n.x\r\n"},
      {"unix.txt", "text/plain", "one\ntwo\n.\n"},
      {"blob.bin", "application/octet-stream", std::string("\0\r\n.\r\n\xff", 8)},
  };
  auto built = build_outgoing_message(account(), draft, {}, attachments, std::nullopt, false);
  ASSERT_TRUE(built.has_value());
  const testing::ReceivedMail mail = deliver(*built);
  EXPECT_EQ(mail.rcpt_tos, (std::vector<std::string>{"bob@rcpt.test", "carl@rcpt.test", "sam@rcpt.test"}));
  EXPECT_EQ(mail.mail_from, "ann@example.test");
  std::string expected = *built;
  auto bcc = expected.find("Bcc: Secret Sam <sam@rcpt.test>\r\n");
  ASSERT_NE(bcc, std::string::npos);
  expected.erase(bcc, std::string("Bcc: Secret Sam <sam@rcpt.test>\r\n").size());
  EXPECT_EQ(mail.raw, expected);
  EXPECT_EQ(mail.raw.find("sam@rcpt.test"), std::string::npos);
}

// An international domain goes to the server in its ASCII form, as written ("xn--") or typed in
// Unicode, in the envelope and in the header alike.
TEST_F(SendBuiltMessage, InternationalDomainsGoInTheirAsciiForm) {
  store::Draft draft;
  draft.to = "user@xn--mnchen-3ya.de";
  draft.cc = "Zoë <zoe@München.de>";
  draft.subject = "Grüße";
  draft.body = "Hallo\n";
  auto built = build_outgoing_message(account(), draft, {}, {}, std::nullopt, false);
  ASSERT_TRUE(built.has_value()) << built.error().debug();
  const testing::ReceivedMail mail = deliver(*built);
  EXPECT_EQ(mail.rcpt_tos, (std::vector<std::string>{"user@xn--mnchen-3ya.de", "zoe@xn--mnchen-3ya.de"}));
  EXPECT_NE(mail.raw.find("\r\nTo: user@xn--mnchen-3ya.de\r\n"), std::string::npos) << mail.raw;
  EXPECT_NE(mail.raw.find("<zoe@xn--mnchen-3ya.de>\r\n"), std::string::npos) << mail.raw;
}

}  // namespace
}  // namespace tavrin::compose
