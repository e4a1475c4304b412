// Server behaviour that Dovecot cannot be made to show, played by the scripted peer: a plain-text
// server on a TLS port, a silent greeting, a connection closed at once, "authenticated but not
// connected", a sign-in or command that is never answered, and unsolicited responses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/imap/connect.h"
#include "support/imap_peer.h"
#include "support/imap_options.h"
#include "support/test_ca.h"

namespace tavrin::net::imap {
namespace {

using testing::ImapPeer;
using testing::ImapPeerOptions;

using Step = std::chrono::milliseconds ImapTimeouts::*;

// Every step that the peer answers gets a generous limit; the one it leaves unanswered shows in
// 300 ms.
ConnectOptions silent_at(Step step) {
  return testing::imap_test_options_silent(step, std::chrono::milliseconds(300));
}
ConnectOptions answered() { return testing::imap_test_options(testing::kImapAnsweredStep); }

const std::string kToken = "tok-123";
const std::string kXoauth = xoauth2_initial_response("ann@example.test", kToken);

TEST(ImapPeerConnect, ClassifiesServerBehaviour) {
  struct Case {
    const char* name;
    std::string transcript;
    bool implicit_tls;
    LoginCredential secret;
    std::string code;
    std::string message;  // exact; "{port}" is replaced by the peer's port
    Step silent = nullptr;  // the step the peer leaves unanswered, if any
  } const kCases[] = {
      {"plain IMAP where TLS was expected", ImapPeer::script({"S: * OK IMAP4rev1 ready", "EOF"}), false,
       LoginCredential::password("pw"), "plaintext_port",
       "127.0.0.1:{port} answered without encryption — this doesn't look like a TLS port. Most providers use IMAP "
       "port 993; some use 143."},
      {"silent greeting", ImapPeer::script({"EOF"}), true, LoginCredential::password("pw"), "network",
       "127.0.0.1 sent no greeting", &ImapTimeouts::greeting},
      {"closed right after the handshake", ImapPeer::script({"CLOSE"}), true, LoginCredential::password("pw"),
       "network", "127.0.0.1 closed the connection"},
      {"xoauth2 to a mailbox with IMAP switched off",
       ImapPeer::script({"S: * OK ready", "C: AUTHENTICATE XOAUTH2", "S: + ", "C+ " + kXoauth,
                         "S: + eyJzdGF0dXMiOiI0MDAifQ==", "C+",
                         "S: $tag NO AUTHENTICATE failed: User is authenticated but not connected.", "EOF"}),
       true, LoginCredential::access_token(kToken), "imap_disabled", std::string(kImapDisabledMessage)},
      {"the same server text after LOGIN is a plain auth failure",
       ImapPeer::script({"S: * OK ready", "C: LOGIN \"ann@example.test\" \"pw\"",
                         "S: $tag NO LOGIN failed: User is authenticated but not connected.", "EOF"}),
       true, LoginCredential::password("pw"), "auth",
       "sign-in failed: no response: LOGIN failed: User is authenticated but not connected."},
      {"sign-in never answered", ImapPeer::script({"S: * OK ready", "C: *", "EOF"}), true,
       LoginCredential::password("pw"), "auth", "127.0.0.1 did not answer the sign-in", &ImapTimeouts::sign_in},
      {"garbage greeting", ImapPeer::script({"S: )(garbage", "EOF"}), true, LoginCredential::password("pw"), "imap",
       "bad greeting from 127.0.0.1: parse: expected tag, '*' or '+' at offset 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ImapPeerOptions po;
    po.implicit_tls = c.implicit_tls;
    ImapPeer peer({c.transcript}, po);
    auto session = imap_connect("127.0.0.1", peer.port(), "ann@example.test", c.secret,
                                c.silent != nullptr ? silent_at(c.silent) : answered());
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().code(), c.code);
    std::string want = c.message;
    if (auto at = want.find("{port}"); at != std::string::npos) want.replace(at, 6, std::to_string(peer.port()));
    EXPECT_EQ(session.error().message(), want);
    peer.wait_done();
    EXPECT_TRUE(peer.problems().empty()) << peer.problems().front();
  }
}

TEST(ImapPeerConnect, GreetingWithByeIsAcceptedAndSignInStillSent) {
  ImapPeerOptions po;
  po.implicit_tls = true;
  ImapPeer peer({ImapPeer::script({"S: * BYE going away soon", "C: LOGIN \"ann@example.test\" \"pw\"",
                                   "S: $tag OK welcome"})},
                po);
  auto session = imap_connect("127.0.0.1", peer.port(), "ann@example.test", LoginCredential::password("pw"),
                              answered());
  EXPECT_TRUE(session.has_value()) << session.error().debug();
}

TEST(ImapPeerSession, CommandNeverAnsweredIsANetworkFailure) {
  ImapPeerOptions po;
  po.implicit_tls = true;
  ImapPeer peer({ImapPeer::script({"S: * OK ready", "C: LOGIN \"ann@example.test\" \"pw\"", "S: $tag OK in",
                                   "C: SELECT \"INBOX\"", "S: * 3 EXISTS", "EOF"})},
                po);
  auto session = imap_connect("127.0.0.1", peer.port(), "ann@example.test", LoginCredential::password("pw"),
                              silent_at(&ImapTimeouts::command_inactivity));
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  auto selected = session->select("INBOX");
  ASSERT_FALSE(selected.has_value());
  auto error = map_imap_error(selected.error());
  EXPECT_EQ(error.code(), "network");
  EXPECT_EQ(error.message(), "io: timed out waiting for the server");
}

TEST(ImapPeerSession, UnsolicitedResponsesAreKeptAndTracked) {
  ImapPeerOptions po;
  po.implicit_tls = true;
  ImapPeer peer({ImapPeer::script({"S: * OK ready", "C: LOGIN \"ann@example.test\" \"pw\"", "S: $tag OK in",
                                   "C: SELECT \"INBOX\"", "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 42] ok",
                                   "S: * OK [UIDNEXT 7] ok", "S: $tag OK [READ-WRITE] done", "C: NOOP",
                                   "S: * 2 EXPUNGE", "S: * 4 EXISTS", "S: * 1 FETCH (UID 3 FLAGS (\\Seen))",
                                   "S: * OK [ALERT] maintenance tonight", "S: $tag OK done", "C: LOGOUT",
                                   "S: * BYE bye", "S: $tag OK done", "CLOSE"})},
                po);
  auto session = imap_connect("127.0.0.1", peer.port(), "ann@example.test", LoginCredential::password("pw"),
                              answered());
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  auto info = session->select("INBOX");
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->exists, 3u);
  EXPECT_EQ(info->uidvalidity, 42u);
  EXPECT_EQ(info->uidnext, 7u);
  EXPECT_TRUE(session->unsolicited().empty());
  ASSERT_TRUE(session->noop().has_value());
  EXPECT_EQ(session->mailbox().exists, 4u);
  ASSERT_EQ(session->unsolicited().size(), 4u);
  EXPECT_EQ(std::get<Expunge>(session->unsolicited()[0].data).seq, 2u);
  EXPECT_EQ(std::get<FetchData>(session->unsolicited()[2].data).uid, 3u);
  EXPECT_EQ(std::get<StatusResponse>(session->unsolicited()[3].data).code->name, "ALERT");
  EXPECT_TRUE(session->logout().has_value());
  EXPECT_TRUE(session->bye_received());
  peer.wait_done();
  EXPECT_TRUE(peer.problems().empty()) << peer.problems().front();
}

// A server that sends bytes without ending the line (here four times the bound, then silence):
// the command fails as soon as the line passes the bound, with an error naming it, as a failure
// of the connection; the session never holds more than the bound and one read of the connection,
// and sends nothing more on a connection whose next response cannot be found.
TEST(ImapPeerSession, NothingLostToAnEndlessLineTheCommandFailsAtTheBound) {
  ImapPeerOptions po;
  po.implicit_tls = true;
  ImapPeer peer({ImapPeer::script({"S: * OK ready", "C: LOGIN \"ann@example.test\" \"pw\"", "S: $tag OK in",
                                   "C: NOOP", fmt::format("FLOOD {} * OK ", 4 * kMaxLineLength), "EOF"})},
                po);
  auto session = imap_connect("127.0.0.1", peer.port(), "ann@example.test", LoginCredential::password("pw"),
                              answered());
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  auto done = session->noop();
  ASSERT_FALSE(done.has_value());
  auto error = map_imap_error(done.error());
  EXPECT_EQ(error.code(), "network");
  EXPECT_EQ(error.message(), "parse: line longer than 16 MiB at offset 0");
  EXPECT_LE(session->input_capacity(), kMaxLineLength + 64 * 1024);

  auto after = session->select("INBOX");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind, ImapError::Kind::ConnectionLost);
  EXPECT_TRUE(peer.wait_done());
  EXPECT_EQ(peer.received(0).size(), 2u);  // LOGIN and NOOP: nothing after the endless line
}

// A session lives for days and every IDLE wake-up is unsolicited: what a command did not consume
// is kept only until the next command starts.
TEST(ImapPeerSession, UnsolicitedResponsesLastUntilTheNextCommand) {
  ImapPeerOptions po;
  po.implicit_tls = true;
  constexpr int kWakeUps = 50;
  std::string script = ImapPeer::script({"S: * OK ready", "C: LOGIN \"ann@example.test\" \"pw\"", "S: $tag OK in",
                                         "C: SELECT \"INBOX\"", "S: * 3 EXISTS", "S: $tag OK [READ-WRITE] done"});
  for (int i = 0; i < kWakeUps; ++i) {
    script += ImapPeer::script({"C: IDLE", "S: + idling", "S: * OK still here"});
    script += "S: * " + std::to_string(4 + i) + " EXISTS\n";
    script += ImapPeer::script({"C+ DONE", "S: * 1 EXPUNGE", "S: $tag OK idle done"});
  }
  script += ImapPeer::script(
      {"C: NOOP", "S: $tag OK nothing new", "C: LOGOUT", "S: * BYE bye", "S: $tag OK done", "CLOSE"});
  ImapPeer peer({script}, po);
  auto session = imap_connect("127.0.0.1", peer.port(), "ann@example.test", LoginCredential::password("pw"),
                              answered());
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  ASSERT_TRUE(session->select("INBOX").has_value());
  for (int i = 0; i < kWakeUps; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(session->idle_start().has_value());
    auto wake = session->idle_wait(deadline_after(std::chrono::seconds(30)));
    ASSERT_TRUE(wake.has_value()) << wake.error().text();
    EXPECT_EQ(*wake, IdleWake::NewData);
    auto done = session->idle_done();
    ASSERT_TRUE(done.has_value()) << done.error().text();
    // This wake-up's EXISTS and the EXPUNGE that came with DONE; none of the earlier rounds.
    ASSERT_EQ(session->unsolicited().size(), 2u);
    EXPECT_EQ(std::get<Exists>(session->unsolicited()[0].data).count, static_cast<std::uint32_t>(4 + i));
    EXPECT_EQ(std::get<Expunge>(session->unsolicited()[1].data).seq, 1u);
  }
  ASSERT_TRUE(session->noop().has_value());
  EXPECT_TRUE(session->unsolicited().empty());
  EXPECT_TRUE(session->logout().has_value());
  peer.wait_done();
  EXPECT_TRUE(peer.problems().empty()) << peer.problems().front();
}

}  // namespace
}  // namespace tavrin::net::imap
