// STARTTLS, chosen only on port 143 (these tests hold the "port143" lock): a real sign-in through
// Dovecot, and the scripted peer refusing STARTTLS, injecting plaintext after its OK, or speaking
// TLS from the first byte.
#include <gtest/gtest.h>

#include "net/imap/connect.h"
#include "support/dovecot.h"
#include "support/imap_peer.h"
#include "support/imap_options.h"
#include "support/test_ca.h"

namespace tavrin::net::imap {
namespace {

using testing::ImapPeer;
using testing::ImapPeerOptions;

using Step = std::chrono::milliseconds ImapTimeouts::*;

// Signs in by host name and by address, then with a wrong password. Selecting INBOX shows that the
// session still takes commands after the switch to TLS.
TEST(ImapStartTls, SignsInToDovecotOnPort143) {
  testing::DovecotOptions options;
  options.listen_143 = true;
  auto server = testing::Dovecot::start(options);
  ASSERT_NE(server, nullptr);
  server->add_user("ann@example.test", "s3cret");
  // The first greeting waits for Dovecot's authentication to start.
  ConnectOptions options_for_dovecot = testing::imap_test_options(testing::kImapAnsweredStep);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto session =
        imap_connect(host, 143, "ann@example.test", LoginCredential::password("s3cret"), options_for_dovecot);
    ASSERT_TRUE(session.has_value()) << session.error().debug() << "\n" << server->log();
    EXPECT_TRUE(session->stream().is_tls());
    EXPECT_TRUE(session->select("INBOX").has_value());
  }
  // The server and the options are the ones that just worked, so only the password can explain the
  // failure, and it must show as "auth" and not as a network error.
  auto wrong = imap_connect("localhost", 143, "ann@example.test", LoginCredential::password("nope"), options_for_dovecot);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code(), "auth");
}

// Each row plays one scripted connection that must fail before the sign-in. Code and full message
// are both compared: a BAD and a NO to STARTTLS must read the same to the user, while silence
// counts as "network".
TEST(ImapStartTls, RefusesEveryWayAroundEncryption) {
  struct Case {
    const char* name;
    std::string transcript;
    bool implicit_tls;
    std::string code;
    std::string message;
    // A pointer to the member of ImapTimeouts that bounds the step. Rows whose peer answers leave
    // it out and get null.
    Step silent = nullptr;  // the step the peer leaves unanswered, if any
  } const kCases[] = {
      {"STARTTLS refused with BAD", ImapPeer::script({"S: * OK ready", "C: STARTTLS", "S: $tag BAD unknown command", "EOF"}),
       false, "starttls_unsupported",
       "127.0.0.1 does not offer encryption (STARTTLS) on port 143, and Vund never signs in over an unencrypted "
       "connection. Try IMAP port 993."},
      {"STARTTLS refused with NO", ImapPeer::script({"S: * OK ready", "C: STARTTLS", "S: $tag NO not now", "EOF"}),
       false, "starttls_unsupported",
       "127.0.0.1 does not offer encryption (STARTTLS) on port 143, and Vund never signs in over an unencrypted "
       "connection. Try IMAP port 993."},
      {"plaintext injected after the OK",
       ImapPeer::script({"S: * OK ready", "C: STARTTLS", "S: $tag OK Begin TLS\\r\\n* OK [CAPABILITY IMAP4rev1] evil", "EOF"}),
       false, "imap", "STARTTLS with 127.0.0.1 failed: parse: the server sent unencrypted data after STARTTLS"},
      {"STARTTLS never answered", ImapPeer::script({"S: * OK ready", "C: STARTTLS", "EOF"}), false, "network",
       "127.0.0.1 did not answer STARTTLS", &ImapTimeouts::starttls},
      {"TLS from the first byte", ImapPeer::script({"EOF"}), true, "network", "127.0.0.1 sent no greeting", &ImapTimeouts::greeting},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ImapPeerOptions po;
    po.port = 143;
    po.implicit_tls = c.implicit_tls;
    // Declared outside the inner block so that the lines outlive the peer, which is destroyed
    // there and gives up port 143 before the next row needs it.
    std::vector<std::string> received;
    {
      ImapPeer peer({c.transcript}, po);
      ASSERT_EQ(peer.port(), 143);
      // Rows with a silent step have to sit through a time-out, so they pass 500 ms for it; the
      // others use the same bound as the Dovecot test.
      auto options = c.silent != nullptr ? testing::imap_test_options_silent(c.silent, std::chrono::milliseconds(500))
                                         : testing::imap_test_options(testing::kImapAnsweredStep);
      auto session = imap_connect("127.0.0.1", 143, "ann@example.test", LoginCredential::password("pw"), options);
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().code(), c.code);
      EXPECT_EQ(session.error().message(), c.message);
      // The received lines are read only after the peer has finished, so the check for LOGIN
      // covers the whole connection. Index 0 is the one transcript the peer was given.
      peer.wait_done();
      received = peer.received(0);
    }
    // Whatever happened, the password never went out.
    for (const auto& line : received) EXPECT_EQ(line.find("LOGIN"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tavrin::net::imap
