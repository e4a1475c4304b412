// A built draft sent to a real SMTP server (aiosmtpd): what arrives is the built message without
// its Bcc field, byte for byte, and the Bcc recipient is only in the envelope.
#include <gtest/gtest.h>

#include "compose/builder/outgoing.h"
#include "support/smtp_server.h"
#include "support/test_ca.h"

namespace tavrin::compose {
namespace {

TEST(SendBuiltMessage, ArrivesAsBuiltWithoutBcc) {
  testing::SmtpServer server({{{"ann@example.test", "pw"}}, {}});
  store::Account account;
  account.email = "ann@example.test";
  account.display_name = "Ann Lee";
  account.smtp_host = "127.0.0.1";
  account.smtp_port = server.port("tls");
  account.smtp_security = "tls";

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
  auto built = build_outgoing_message(account, draft, {}, attachments, std::nullopt, false);
  ASSERT_TRUE(built.has_value());

  net::SmtpOptions options;
  options.extra_trust_anchor = testing::test_ca().ca_cert;
  auto sent = send_raw_message(account, net::LoginCredential::password("pw"), *built, options);
  ASSERT_TRUE(sent.has_value()) << sent.error().debug();

  auto mails = server.received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, (std::vector<std::string>{"bob@rcpt.test", "carl@rcpt.test", "sam@rcpt.test"}));
  EXPECT_EQ(mails[0].mail_from, "ann@example.test");
  std::string expected = *built;
  auto bcc = expected.find("Bcc: Secret Sam <sam@rcpt.test>\r\n");
  ASSERT_NE(bcc, std::string::npos);
  expected.erase(bcc, std::string("Bcc: Secret Sam <sam@rcpt.test>\r\n").size());
  EXPECT_EQ(mails[0].raw, expected);
  EXPECT_EQ(mails[0].raw.find("sam@rcpt.test"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::compose
