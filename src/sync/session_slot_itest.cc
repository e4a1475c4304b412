// The session slot against the scripted peer and Dovecot: a kept session reused without a second
// SELECT, the NOOP check of an idle session, hedged sign-ins and their slow-log line, and the
// STATUS probe.
#include "sync/session_slot.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "support/dovecot.h"
#include "support/imap_options.h"
#include "support/imap_peer.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavrin::sync {
namespace {

using namespace std::chrono_literals;
using tavrin::testing::ImapPeer;
using tavrin::testing::ImapPeerOptions;

// Generous limits for every step the peers answer (a loaded machine is slow to schedule them).
net::imap::ConnectOptions fast_options() {
  return tavrin::testing::imap_test_options(tavrin::testing::kImapAnsweredStep);
}

// The resolver keeps its own copy of the password and builds a new credential on each call,
// because one slot may ask more than once: for a hedged spare, or for a fresh sign-in after a
// dropped session.
CredentialResolver password(std::string value) {
  return [value] { return core::Result<net::LoginCredential>(net::LoginCredential::password(value)); };
}

// Points the plain log files at a fresh folder for one test.
class SlowLog {
 public:
  // The setting is process-wide, so a test declares its SlowLog before the peer and the slot; it
  // is then destroyed after them. The folder member is already built when this body runs, and it
  // is removed only after the destructor body has unset the variable.
  SlowLog() { ::setenv("APPDATA", dir_.path().c_str(), 1); }
  ~SlowLog() { ::unsetenv("APPDATA"); }
  std::string text() const { return tavrin::testing::read_file(dir_ / "com.tavrin.mail/vund-slow.log"); }

 private:
  tavrin::testing::TempDir dir_{"tavrin-slowlog"};
};

// With implicit TLS the handshake comes before the greeting, so the scripts start at the first
// IMAP line and never mention STARTTLS.
ImapPeerOptions tls_peer() {
  ImapPeerOptions o;
  o.implicit_tls = true;
  return o;
}

// Counts lines that contain the text, not occurrences, and matches anywhere in a line, so the tag
// in front of a command does not matter.
std::size_t count_commands(const std::vector<std::string>& lines, std::string_view command) {
  std::size_t n = 0;
  for (const auto& l : lines)
    if (l.find(command) != std::string::npos) ++n;
  return n;
}

// In the scripts a "C:" line is what the client has to send and an "S:" line is what the peer
// answers, with $tag standing for the tag of the client's command. This line has to agree with the
// address and the password "pw" that the tests give their slots.
const std::string kSignIn = "C: LOGIN \"ann@example.test\" \"pw\"";

TEST(SessionSlot, KeptSessionIsReusedWithoutASecondSelect) {
  ImapPeer peer({ImapPeer::script({"S: * OK ready", kSignIn, "S: $tag OK in", "C: SELECT \"INBOX\"",
                                   "S: * 2 EXISTS", "S: $tag OK [READ-WRITE] ok", "C: SELECT \"Sent\"",
                                   "S: $tag OK [READ-WRITE] ok"})},
                tls_peer());
  // Signing in and selecting are separate steps: open_account_session stops after the LOGIN, and
  // each select_folder call then adds at most one SELECT on the same connection.
  auto slot = make_session_slot({"127.0.0.1", peer.port(), "ann@example.test"}, password("pw"), fast_options());
  auto first = open_account_session(slot);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  // A marker value: a second sign-in would measure the credential lookup again and overwrite it.
  slot.cred_ms = 4242;
  auto again = open_account_session(slot);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(slot.cred_ms, 4242u);  // no sign-in, nothing measured
  ASSERT_TRUE(select_folder(slot, "INBOX").has_value());
  // This repeat has to be answered from selected_folder alone. The script expects SELECT "Sent"
  // next, so a second SELECT "INBOX" would be reported as a problem.
  ASSERT_TRUE(select_folder(slot, "INBOX").has_value());
  EXPECT_EQ(slot.selected_folder, "INBOX");
  ASSERT_TRUE(select_folder(slot, "Sent").has_value());
  EXPECT_EQ(slot.selected_folder, "Sent");
  // The session is closed before waiting for the peer, so that what the peer recorded is complete
  // when the checks below read it.
  slot.drop_session();
  peer.wait_done();
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(peer.problems().empty()) << peer.problems().front();
  EXPECT_EQ(count_commands(peer.received(0), "SELECT \"INBOX\""), 1u);
  EXPECT_EQ(peer.connections(), 1);
}

// The error has to be the resolver's own and not a network error from port 9. The resolver sleeps
// 30 ms before failing, which shows that cred_ms is filled in for a failed lookup as well.
TEST(SessionSlot, CredentialFailureLeavesTheSlotEmpty) {
  auto slot = make_session_slot({"127.0.0.1", 9, "ann@example.test"}, [] {
    std::this_thread::sleep_for(30ms);
    return core::Result<net::LoginCredential>(core::AppError::other("auth", "no stored credentials for this account"));
  });
  auto session = open_account_session(slot);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error(), core::AppError::other("auth", "no stored credentials for this account"));
  EXPECT_FALSE(slot.session.has_value());
  EXPECT_GE(slot.cred_ms, 30u);
}

// One session meets a SELECT that is answered NO, one that gets no answer and a name that cannot
// be sent. The error code separates them: "network" is for the connection, "folder" for the
// mailbox that was asked for.
TEST(SessionSlot, SelectFailuresAreFolderOrNetworkErrors) {
  ImapPeer peer({ImapPeer::script({"S: * OK ready", kSignIn, "S: $tag OK in", "C: SELECT \"INBOX\"",
                                   "S: $tag OK ok", "C: SELECT \"Gone \\\"x\\\"\"",
                                   "S: $tag NO Mailbox doesn't exist: Gone", "C: SELECT \"Sent\"", "EOF"})},
                tls_peer());
  // The last SELECT is never answered.
  auto silent_select =
      tavrin::testing::imap_test_options_silent(&net::imap::ImapTimeouts::command_inactivity, 500ms);
  auto slot = make_session_slot({"127.0.0.1", peer.port(), "ann@example.test"}, password("pw"), silent_select);
  ASSERT_TRUE(select_folder(slot, "INBOX").has_value());
  // The quotes inside the name have to reach the peer escaped with backslashes, as the script's
  // second SELECT spells out, while the error message shows the name as the caller gave it.
  auto gone = select_folder(slot, "Gone \"x\"");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), core::AppError::other("folder", "cannot open Gone \"x\": no response: Mailbox doesn't exist: Gone"));
  EXPECT_EQ(slot.selected_folder, "INBOX");
  // The peer now only waits for the connection to close, so the 500 ms inactivity limit ends this
  // call. With the generous limits of the other tests it would hang for much longer.
  auto silent = select_folder(slot, "Sent");
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), core::AppError::other("network", "io: timed out waiting for the server"));
  // A line break inside a name would split the IMAP command in two. The failure counts as a folder
  // error, since the name is at fault and not the connection.
  auto refused = select_folder(slot, "bad\r\nname");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "folder");
}

TEST(SessionSlot, WarmUpProbesAnIdleSessionWithNoop) {
  ImapPeer peer({ImapPeer::script({"S: * OK ready", kSignIn, "S: $tag OK in", "C: SELECT \"INBOX\"", "S: $tag OK ok",
                                   "C: NOOP", "S: * 3 EXISTS", "S: $tag OK ok", "C: NOOP", "EOF"}),
                 ImapPeer::script({"S: * OK ready", kSignIn, "S: $tag OK in", "C: SELECT \"INBOX\"", "S: $tag OK ok"})},
                tls_peer());
  // The slot gets a pointer to this clock, so the clock is declared first and outlives it. Only
  // idle time follows the fake clock; the wait for a NOOP answer takes real time, hence the short
  // noop_check.
  core::FakeClock clock;
  SessionTimeouts timeouts;
  timeouts.noop_check = 300ms;
  auto slot = make_session_slot({"127.0.0.1", peer.port(), "ann@example.test"}, password("pw"), fast_options(),
                                timeouts, &clock);
  // The watch callback tells a running warm-up whether a user is waiting or a stop was asked for.
  // None lets it run through to the SELECT.
  auto watch = [] { return QueueSignal::None; };
  auto inbox = [] { return core::Result<std::optional<std::string>>("INBOX"); };

  auto first = warm_up_session(slot, watch, inbox);  // signs in and selects
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_EQ(slot.selected_folder, "INBOX");
  clock.advance(59s);
  ASSERT_TRUE(warm_up_session(slot, watch, inbox).has_value());  // recent: nothing sent
  // Now 59 + 2 = 61 s have passed since the sign-in. The NOOP is sent only because the warm-up at
  // 59 s did not renew last_used; had it done so, the session would count as idle for 2 s.
  clock.advance(2s);
  ASSERT_TRUE(warm_up_session(slot, watch, inbox).has_value());  // idle 61 s: NOOP answered
  // An answered NOOP counts as use, so the next check needs a whole idle period of its own, which
  // the following 61 s provide.
  EXPECT_EQ(slot.last_used, clock.steady_now());
  clock.advance(61s);
  // The NOOP goes unanswered: the session is dropped and a fresh one signed in and selected.
  auto fresh = warm_up_session(slot, watch, inbox);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().debug();
  EXPECT_EQ(slot.selected_folder, "INBOX");
  slot.drop_session();
  peer.wait_done();
  EXPECT_TRUE(peer.problems().empty()) << peer.problems().front();
  // Both NOOPs belong to the first connection: the answered one and the one that led to its being
  // dropped. The second connection signs in and selects without any.
  EXPECT_EQ(count_commands(peer.received(0), "NOOP"), 2u);
  EXPECT_EQ(peer.connections(), 2);
}

TEST(SessionSlot, WarmUpInboxLookup) {
  // Port 9 answers nothing: a warm-up that tried to sign in would fail with a network error.
  auto slot = make_session_slot({"127.0.0.1", 9, "ann@example.test"}, password("pw"));
  auto none = [] { return QueueSignal::None; };

  // The inbox lookup fails with a store error, which has to come back unchanged rather than be
  // hidden by a failed connection.
  auto store_error = warm_up_session(
      slot, none, [] { return core::Result<std::optional<std::string>>(core::AppError::db("disk I/O error")); });
  ASSERT_FALSE(store_error.has_value());
  EXPECT_EQ(store_error.error(), core::AppError::db("disk I/O error"));

  // A new account before its first folder sweep: nothing to warm up, and no failure.
  auto no_inbox_yet = warm_up_session(slot, none, [] { return core::Result<std::optional<std::string>>(); });
  EXPECT_TRUE(no_inbox_yet.has_value()) << no_inbox_yet.error().debug();
  EXPECT_FALSE(slot.session.has_value());
}

// The first connection holds its greeting back for 1500 ms and never answers a LOGIN, so only the
// spare can win, however slow the machine is.
TEST(HedgedSignIn, SlowBackgroundSignInIsRacedWhenAUserWaits) {
  SlowLog log;
  ImapPeer peer({ImapPeer::script({"SLEEP 1500", "S: * OK slow", "EOF"}),
                 ImapPeer::script({"S: * OK ready", kSignIn, "S: $tag OK in"})},
                tls_peer());
  auto slot = make_session_slot({"127.0.0.1", peer.port(), "ann@example.test"}, password("pw"), fast_options());
  // Counts the polls of the watch: calls 1 to 30 answer None and call 31 is the first to report a
  // waiting user, which leaves the background sign-in pending alone for a while.
  int calls = 0;
  // The user opens a message once the background sign-in has been going for a while.
  auto watch = [&] { return ++calls > 30 ? QueueSignal::UserWaiting : QueueSignal::None; };
  auto result = warm_up_session(slot, watch, [] { return core::Result<std::optional<std::string>>("INBOX"); });
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  ASSERT_TRUE(slot.session.has_value());
  EXPECT_FALSE(slot.selected_folder.has_value());  // the queued request is served first
  std::string text = log.text();
  EXPECT_NE(text.find("] login hedged for a click: background login pending "), std::string::npos) << text;
  // The log calls the spare "second", whichever attempt ends first.
  EXPECT_NE(text.find("ms later, winner=second\n"), std::string::npos) << text;
  slot.drop_session();
  EXPECT_TRUE(peer.wait_done());
  // The abandoned first connection may have been cut at any step; the spare must have played out.
  for (const auto& problem : peer.problems()) EXPECT_EQ(problem.rfind("connection 0:", 0), 0u) << problem;
}

// A stop is not a failure: the warm-up returns a success with no session in the slot, and no hedge
// line is logged.
TEST(HedgedSignIn, StopRequestAbandonsTheSignIn) {
  SlowLog log;
  ImapPeer peer({ImapPeer::script({"SLEEP 1500", "S: * OK slow", "EOF"})}, tls_peer());
  auto slot = make_session_slot({"127.0.0.1", peer.port(), "ann@example.test"}, password("pw"), fast_options());
  // The stop comes once the background sign-in has reached the peer, which holds back its greeting.
  auto watch = [&] { return peer.connections() > 0 ? QueueSignal::Stop : QueueSignal::None; };
  auto result = warm_up_session(slot, watch, [] { return core::Result<std::optional<std::string>>("INBOX"); });
  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE(slot.session.has_value());
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(peer.wait_done()) << "the abandoned sign-in's connection was not closed";
  // The background sign-in, and no spare.
  EXPECT_EQ(peer.connections(), 1);
}

TEST(HedgedSignIn, BackgroundFinishingFirstNeedsNoSpare) {
  SlowLog log;
  ImapPeer peer({ImapPeer::script({"S: * OK ready", kSignIn, "S: $tag OK in"})}, tls_peer());
  auto target = SignInTarget{"127.0.0.1", peer.port(), "ann@example.test"};
  // The same function serves as the background attempt and as the spare, so a spare that was
  // started would show up as a second connection. Each run gets its own cancel token from the
  // caller.
  SignInFn attempt = [&](const core::CancelToken& cancel) {
    return sign_in_account(target, password("pw"), fast_options(), cancel).session;
  };
  auto start = std::chrono::steady_clock::now();
  auto outcome = hedge_pending_login(attempt, attempt, start, [] { return QueueSignal::None; }, start + 60s);
  EXPECT_TRUE(outcome.session.has_value());
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(log.text(), "");
}

// The user is waiting from the first poll, and both attempts meet the same wrong password on a
// real server. The log line has to carry the code and message that the caller gets: a message "m"
// reads "winner=none (auth (m))".
TEST(HedgedSignIn, BothFailingIsLoggedWithTheLastError) {
  SlowLog log;
  auto server = tavrin::testing::Dovecot::start();
  ASSERT_NE(server, nullptr);
  server->add_user("ann@example.test", "right");
  auto slot = make_session_slot({"localhost", server->tls_port(), "ann@example.test"}, password("wrong"),
                                fast_options());
  auto result = warm_up_session(slot, [] { return QueueSignal::UserWaiting; },
                                [] { return core::Result<std::optional<std::string>>("INBOX"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "auth");
  std::string text = log.text();
  EXPECT_NE(text.find(fmt::format("winner=none (auth ({}))\n", result.error().message())), std::string::npos) << text;
}

// The two saved messages take UIDs 1 and 2, so the next UID is 3, and flagging one as seen leaves
// one unseen. The server picks UIDVALIDITY itself, so the test only requires it to be non-zero.
TEST(FolderStatusProbe, ReadsTheFourNumbersFromDovecot) {
  auto server = tavrin::testing::Dovecot::start();
  ASSERT_NE(server, nullptr);
  server->add_user("ann@example.test", "pw");
  ASSERT_TRUE(server->save("ann@example.test", "INBOX", "Subject: one\r\n\r\nx\r\n"));
  ASSERT_TRUE(server->save("ann@example.test", "INBOX", "Subject: two\r\n\r\ny\r\n"));
  ASSERT_TRUE(server->add_flag("ann@example.test", "INBOX", 1, "\\Seen"));
  auto slot = make_session_slot({"localhost", server->tls_port(), "ann@example.test"}, password("pw"), fast_options());
  auto status = probe_folder_status(slot, "INBOX");
  ASSERT_TRUE(status.has_value()) << status.error().debug();
  EXPECT_NE(status->uidvalidity, 0u);
  EXPECT_EQ(status->uidnext, 3u);
  EXPECT_EQ(status->messages, 2u);
  EXPECT_EQ(status->unseen, 1u);
  EXPECT_TRUE(status->highest_modseq.has_value());  // Dovecot offers CONDSTORE
  // STATUS reads a mailbox without selecting it, so the slot must not record a selection that a
  // later select_folder would rely on.
  EXPECT_FALSE(slot.selected_folder.has_value());
  auto missing = probe_folder_status(slot, "Nope");
  ASSERT_FALSE(missing.has_value());
  // A refused STATUS has the code "imap", unlike a refused SELECT, which has "folder".
  EXPECT_EQ(missing.error().code(), "imap");
}

// The line for "Sent" with 99 messages has to be skipped. The INBOX line leaves out UIDNEXT and
// UNSEEN, so the expected status is 7, 0, 4, 0.
TEST(FolderStatusProbe, OnlyTheProbedMailboxCountsAndMissingItemsAreZero) {
  struct Case {
    const char* name;
    std::vector<std::string> exchange;  // after the sign-in
    FolderStatus status;
  } const kCases[] = {
      {"without CONDSTORE",
       {"C: CAPABILITY", "S: * CAPABILITY IMAP4rev1 ENABLE IDLE", "S: $tag OK done",
        "C: STATUS \"INBOX\" (UIDVALIDITY UIDNEXT MESSAGES UNSEEN)", "S: * STATUS \"Sent\" (MESSAGES 99 UNSEEN 9)",
        "S: * STATUS INBOX (UIDVALIDITY 7 MESSAGES 4)", "S: $tag OK done"},
       {7, 0, 4, 0, std::nullopt}},
      {"a refused CAPABILITY leaves the session without CONDSTORE",
       {"C: CAPABILITY", "S: $tag BAD not now", "C: STATUS \"INBOX\" (UIDVALIDITY UIDNEXT MESSAGES UNSEEN)",
        "S: * STATUS INBOX (UIDVALIDITY 7 MESSAGES 4)", "S: $tag OK done"},
       {7, 0, 4, 0, std::nullopt}},
      {"with CONDSTORE the mod-sequence is asked for too",
       {"C: CAPABILITY", "S: * CAPABILITY IMAP4rev1 CONDSTORE ENABLE", "S: $tag OK done", "C: ENABLE CONDSTORE",
        "S: * ENABLED CONDSTORE", "S: $tag OK enabled",
        "C: STATUS \"INBOX\" (UIDVALIDITY UIDNEXT MESSAGES UNSEEN HIGHESTMODSEQ)",
        "S: * STATUS INBOX (UIDVALIDITY 7 MESSAGES 4 HIGHESTMODSEQ 1234)", "S: $tag OK done",
        "C: STATUS \"INBOX\" (UIDVALIDITY UIDNEXT MESSAGES UNSEEN HIGHESTMODSEQ)",
        "S: * STATUS INBOX (UIDVALIDITY 7 MESSAGES 4 HIGHESTMODSEQ 1234)", "S: $tag OK done"},
       {7, 0, 4, 0, 1234}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string transcript = ImapPeer::script({"S: * OK ready", kSignIn, "S: $tag OK in"});
    // The case's lines continue the sign-in script, so the peer plays both as a single connection.
    for (const auto& line : c.exchange) transcript += "\n" + line;
    ImapPeer peer({transcript}, tls_peer());
    auto slot = make_session_slot({"127.0.0.1", peer.port(), "ann@example.test"}, password("pw"), fast_options());
    auto status = probe_folder_status(slot, "INBOX");
    ASSERT_TRUE(status.has_value()) << status.error().debug();
    EXPECT_EQ(*status, c.status);
    // Only the CONDSTORE script holds a second STATUS, and no second CAPABILITY or ENABLE before
    // it. In the other cases a second probe would run past the end of the script.
    if (c.status.highest_modseq) {
      // What the session offers is asked once.
      auto again = probe_folder_status(slot, "INBOX");
      ASSERT_TRUE(again.has_value()) << again.error().debug();
    }
    slot.drop_session();
    EXPECT_TRUE(peer.wait_done());
    for (const auto& problem : peer.problems()) ADD_FAILURE() << problem;
  }
}

}  // namespace
}  // namespace tavrin::sync
