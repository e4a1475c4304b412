// Reading a message for the archive: the location from the store, then the bytes, flags and
// internal date from a private Dovecot, and what only a scripted server shows (pieces of the
// wrong length or repeated, answers for other UIDs, oversized messages, broken connections).
#include "archive/archive_source.h"

#include <ctime>

#include <gtest/gtest.h>

#include "archive/archive_test_env.h"
#include "net/imap/connect.h"
#include "support/answer_limits.h"
#include "support/dovecot.h"
#include "support/imap_options.h"
#include "support/imap_peer.h"

namespace tavrin::archive {
namespace {

using namespace std::chrono_literals;
using tavrin::testing::Dovecot;
using tavrin::testing::ImapPeer;

using archive::testing::kMailbox;

// The code and display text a refused read must carry. Both are compared exactly, because callers
// branch on the code while the text is shown or stored.
struct Failure {
  std::string code;
  std::string message;
};

// The fatal assertion leaves just this helper, so error() is not touched on a result that holds a
// value; the calling test records the failure and carries on.
void expect_failure(const core::Result<ArchiveMessage>& read, const Failure& want) {
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code(), want.code);
  EXPECT_EQ(read.error().message(), want.message);
}

// The expected codes and texts are spelled out here instead of using the header's constants, so a
// changed wording or code in the header makes these tests fail.
const Failure kResync{"archive_resync", "The mail folder changed; sync it before retrying the archive"};
const Failure kGone{"archive_missing", "The original message was no longer available on IMAP"};
const Failure kIncomplete{"archive_incomplete", "IMAP returned an incomplete original message"};
const Failure kImap{"archive_imap", "The IMAP server could not provide this archive message"};
const Failure kInterrupted{"network", "The IMAP connection was interrupted while reading the archive"};
// MapsServerMisbehaviour also compares against this text to find the case whose peer goes silent
// and give it the short limits.
const Failure kTooLong{"network", "Reading the archive message from IMAP took too long"};
const Failure kTooLarge{"archive_size", "Message exceeds the 128 MiB archive limit"};

// Stores one good message and one row for each way a lookup can be refused, then checks the
// location or the exact error.
TEST(ArchiveLocate, ReadsThePlaceOfAStoredMessage) {
  testing::ArchiveEnv env;
  env.add_account("a1", "archive@example.org");
  env.add_account("a2", "other@example.org");
  const auto inbox = env.add_folder("a1", "INBOX", 7);
  // No UIDVALIDITY is stored for this folder (NULL), the state of a folder that has not been
  // synchronised.
  const auto unsynced = env.add_folder("a1", "Never synced", std::nullopt);
  // 4294967296 is 2^32, one more than the largest value an IMAP UIDVALIDITY can hold.
  const auto huge = env.add_folder("a1", "Huge", 4'294'967'296);
  const auto other = env.add_folder("a2", "INBOX", 9);
  const auto found = env.add_message("a1", inbox, 42, 1'700'000'000);
  ASSERT_EQ(locate_archive_message(env.db(), "a1", found).value(),
            (ArchiveLocation{"INBOX", 7, 42, 1'700'000'000}));

  // The rows are inserted while this table is being initialised, so they are in the store before
  // the loop starts. The offset of 100 leaves room for the five messages added after `found`, so
  // that id stays unused. Every lookup asks for account a1, which makes the a2 message a miss
  // although its row exists.
  struct Case {
    const char* name;
    std::int64_t message_id;
    Failure failure;
  } const kCases[] = {
      {"no such message", found + 100, {"archive_missing", "Message not found in this mailbox"}},
      {"message of another account", env.add_message("a2", other, 5, 1), {"archive_missing", "Message not found in this mailbox"}},
      {"folder never synchronised", env.add_message("a1", unsynced, 5, 1), kResync},
      {"UIDVALIDITY beyond 32 bits", env.add_message("a1", huge, 5, 1), kResync},
      {"UID 0", env.add_message("a1", inbox, 0, 1), kResync},
      {"UID beyond 32 bits", env.add_message("a1", inbox, 4'294'967'296, 1), kResync},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto located = locate_archive_message(env.db(), "a1", c.message_id);
    ASSERT_FALSE(located.has_value());
    EXPECT_EQ(located.error().code(), c.failure.code);
    EXPECT_EQ(located.error().message(), c.failure.message);
  }
}

// Gives each test its own server holding one message with UID 1, flagged \Flagged and $Work, and a
// signed-in session. A fatal failure in SetUp keeps the test body from running, so the tests can
// dereference session_ without a check.
class ArchiveReadDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Dovecot::start();
    ASSERT_NE(server_, nullptr);
    server_->add_user(kMailbox, "pw");
    ASSERT_TRUE(server_->save(kMailbox, "INBOX", kMessage));
    ASSERT_TRUE(server_->add_flag(kMailbox, "INBOX", 1, "\\Flagged"));
    ASSERT_TRUE(server_->add_flag(kMailbox, "INBOX", 1, "$Work"));
    auto s = net::imap::imap_connect("localhost", server_->tls_port(), kMailbox, net::LoginCredential::password("pw"),
                                     tavrin::testing::imap_test_options(tavrin::testing::kAnsweredStep));
    ASSERT_TRUE(s.has_value()) << s.error().debug();
    session_.emplace(std::move(*s));
    // STATUS reports the number without selecting the folder, so the message keeps its \Recent
    // flag until the first read, which the flag test relies on.
    uid_validity_ = session_->status("INBOX").value().item("UIDVALIDITY").value();
  }

  // Lines end in CRLF as IMAP delivers them, so the bytes saved and the bytes read can be compared
  // directly.
  static constexpr std::string_view kMessage =
      "From: Bob <bob@example.org>\r\nTo: archive@example.org\r\nSubject: kept\r\n\r\nThe exact bytes.\r\n";
  std::unique_ptr<Dovecot> server_;
  std::optional<net::imap::Session> session_;
  std::uint32_t uid_validity_ = 0;
};

// Reads the saved message twice over one session and asks the server afterwards whether the read
// left a trace.
TEST_F(ArchiveReadDovecot, ReadsExactBytesFlagsAndDateWithoutMarkingItSeen) {
  auto read = read_archive_message(*session_, ArchiveLocation{"INBOX", uid_validity_, 1, 0});
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  EXPECT_EQ(read->raw, kMessage);
  EXPECT_EQ(read->size, kMessage.size());
  // As the server reports them: \Recent too, since no session has selected the folder before.
  EXPECT_EQ(read->flags, (std::vector<std::string>{"\\Flagged", "\\Recent", "$Work"}));
  ASSERT_TRUE(read->internal_date.has_value());
  // The internal date is the moment the server stored the message, a little before now. An hour
  // either way absorbs a slow run but still catches a wrong unit or a wrong epoch.
  EXPECT_LT(std::abs(*read->internal_date - static_cast<std::int64_t>(std::time(nullptr))), 3600);
  // The flags are asked from the server itself, not from the read's result: a read that selected
  // the folder for writing and fetched BODY[] would have set \Seen there.
  EXPECT_EQ(server_->flags(kMailbox, "INBOX", 1).find("\\Seen"), std::string::npos);
  // The session stays usable for the next message.
  EXPECT_TRUE(read_archive_message(*session_, ArchiveLocation{"INBOX", uid_validity_, 1, 0}).has_value());
}

// Three refusals from a real server: a UIDVALIDITY one higher than the real one, a UID that the
// one-message folder does not hold, and a folder that EXAMINE cannot open.
TEST_F(ArchiveReadDovecot, RefusesWhatIsNoLongerThere) {
  expect_failure(read_archive_message(*session_, ArchiveLocation{"INBOX", uid_validity_ + 1, 1, 0}), kResync);
  expect_failure(read_archive_message(*session_, ArchiveLocation{"INBOX", uid_validity_, 99, 0}), kGone);
  expect_failure(read_archive_message(*session_, ArchiveLocation{"Vanished", uid_validity_, 1, 0}), kImap);
}

// ---- Server behaviour played by the scripted peer ----------------------------------------------

std::vector<std::string> signed_in_and_examined(std::vector<std::string> rest) {
  // The common start of a transcript: "S:" lines are sent by the peer, "C:" lines are expected
  // from the client. UIDVALIDITY 7 has to agree with the location used in read_from_peer, or the
  // read would stop before the lines in `rest`.
  std::vector<std::string> lines = {"S: * OK ready", "C: LOGIN \"archive@example.org\" \"pw\"", "S: $tag OK in",
                                    "C: EXAMINE \"INBOX\"", "S: * OK [UIDVALIDITY 7] ok", "S: $tag OK [READ-ONLY] done"};
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Limits for a read from a peer that answers every step, and for one whose peer goes silent for good.
constexpr ArchiveReadLimits kAnsweredRead{tavrin::testing::kAnsweredStep, 2 * tavrin::testing::kAnsweredStep};
// The step limit of 2 s passes long before the 20 s for the whole read, so a silent peer is given
// up after one step and the test stays short.
constexpr ArchiveReadLimits kSilentPeerRead{2s, 20s};

// Reads UID 5 of INBOX (UIDVALIDITY 7) from a peer playing `lines` after the sign-in and EXAMINE.
core::Result<ArchiveMessage> read_from_peer(const std::vector<std::string>& lines,
                                            ArchiveReadLimits limits = kAnsweredRead) {
  tavrin::testing::ImapPeerOptions options;
  options.implicit_tls = true;
  ImapPeer peer({joined(signed_in_and_examined(lines))}, options);
  core::Result<ArchiveMessage> read;
  {
    // The session lives in an inner block so that it is closed before wait_done: a peer that reads
    // until the client hangs up would otherwise keep the test waiting.
    auto session = net::imap::imap_connect("127.0.0.1", peer.port(), kMailbox, net::LoginCredential::password("pw"),
                                           tavrin::testing::imap_test_options(tavrin::testing::kAnsweredStep));
    // A failed sign-in is handed back as the result of the read, so the caller's comparison
    // reports it.
    if (!session) return session.error();
    read = read_archive_message(*session, ArchiveLocation{"INBOX", 7, 5, 0}, limits);
  }
  peer.wait_done();
  // The streamed part is evaluated just when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(peer.problems().empty()) << peer.problems().front();
  return read;
}

const std::string kMeta = "C: UID FETCH 5 (UID RFC822.SIZE FLAGS INTERNALDATE)";

// A 10 MiB message must arrive as two full pieces and a rest: 4194304 + 4194304 + 2097152 =
// 10485760 bytes. The last request asks for the rest alone, not for another 4 MiB.
TEST(ArchiveReadPeer, FetchesLargeMessagesInFourMebibytePieces) {
  constexpr std::size_t kSize = 10u << 20;
  // Builds one body answer, which names the offset but not the requested length. The line break
  // after the literal's byte count is written as an escape, since a real one would end the
  // transcript line.
  auto piece = [](std::size_t offset, std::size_t length, char fill) {
    return "S: * 1 FETCH (UID 5 BODY[]<" + std::to_string(offset) + "> {" + std::to_string(length) + "}\\r\\n" +
           std::string(length, fill) + ")";
  };
  auto read = read_from_peer({kMeta,
                              "S: * 1 FETCH (UID 5 RFC822.SIZE " + std::to_string(kSize) +
                                  " FLAGS (\\Seen) INTERNALDATE \"01-Mar-2025 10:30:00 +0100\")",
                              "S: $tag OK done",
                              "C: UID FETCH 5 (UID BODY.PEEK[]<0.4194304>)", piece(0, 4194304, 'a'), "S: $tag OK done",
                              "C: UID FETCH 5 (UID BODY.PEEK[]<4194304.4194304>)", piece(4194304, 4194304, 'b'),
                              "S: $tag OK done", "C: UID FETCH 5 (UID BODY.PEEK[]<8388608.2097152>)",
                              piece(8388608, 2097152, 'c'), "S: $tag OK done"});
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  ASSERT_EQ(read->raw.size(), kSize);
  // Each piece has its own fill letter, so pieces swapped or written at the wrong offset would
  // show.
  EXPECT_EQ(read->raw, std::string(4194304, 'a') + std::string(4194304, 'b') + std::string(2097152, 'c'));
  EXPECT_EQ(read->flags, std::vector<std::string>{"\\Seen"});
  // 10:30 at +0100 is 09:30 UTC on 1 March 2025, which is 1740821400; ignoring the zone would give
  // 3600 more.
  EXPECT_EQ(read->internal_date, 1'740'821'400);
}

// Each case plays one odd or faulty server answer. Where a transcript has no body request, as for
// the empty and the oversized message, the read must settle the matter from the size alone.
TEST(ArchiveReadPeer, MapsServerMisbehaviour) {
  // Announces 10 bytes, so the one body request that follows is <0.10>; the cases built on it
  // differ in how the peer answers that request.
  const std::string size10 = "S: * 1 FETCH (UID 5 RFC822.SIZE 10 FLAGS ())";
  const std::string body10 = "C: UID FETCH 5 (UID BODY.PEEK[]<0.10>)";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<Failure> failure;  // none: success with an empty message
  } const kCases[] = {
      {"empty message needs no body request", {kMeta, "S: * 1 FETCH (UID 5 RFC822.SIZE 0)", "S: $tag OK done"}, {}},
      {"other UIDs only", {kMeta, "S: * 1 FETCH (UID 6 RFC822.SIZE 10)", "S: * 2 FETCH (FLAGS ())", "S: $tag OK done"},
       kGone},
      {"one byte above the limit",
       {kMeta, "S: * 1 FETCH (UID 5 RFC822.SIZE 134217729)", "S: $tag OK done"}, kTooLarge},
      {"meta refused", {kMeta, "S: $tag NO no such message"}, kImap},
      {"short piece", {kMeta, size10, "S: $tag OK done", body10, "S: * 1 FETCH (UID 5 BODY[]<0> {9}\\r\\n123456789)",
                       "S: $tag OK done"}, kIncomplete},
      {"piece sent twice",
       {kMeta, size10, "S: $tag OK done", body10, "S: * 1 FETCH (UID 5 BODY[]<0> {10}\\r\\n0123456789)",
        "S: * 1 FETCH (UID 5 BODY[]<0> {10}\\r\\n0123456789)", "S: $tag OK done"},
       kIncomplete},
      {"no piece", {kMeta, size10, "S: $tag OK done", body10, "S: $tag OK done"}, kIncomplete},
      {"connection closed", {kMeta, size10, "S: $tag OK done", body10, "CLOSE"}, kInterrupted},
      // The transcript ends: the peer reads on until the client gives up and closes.
      {"server silent", {kMeta}, kTooLong},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Just the silent case has to wait for a limit to pass; the others keep the generous limits so
    // that a slow machine does not turn them into time-outs.
    const bool silent = c.failure && c.failure->message == kTooLong.message;
    auto read = read_from_peer(c.lines, silent ? kSilentPeerRead : kAnsweredRead);
    if (!c.failure) {
      ASSERT_TRUE(read.has_value()) << read.error().debug();
      EXPECT_TRUE(read->raw.empty());
      continue;
    }
    expect_failure(read, *c.failure);
  }
}

// Needs its own transcript because the shared one answers EXAMINE with UIDVALIDITY 7. Here the
// peer says 8, and the script goes from the EXAMINE answer straight to the end of the connection,
// so a FETCH would be reported as a problem.
TEST(ArchiveReadPeer, ChangedUidValidityStopsBeforeAnyFetch) {
  tavrin::testing::ImapPeerOptions options;
  options.implicit_tls = true;
  ImapPeer peer({ImapPeer::script({"S: * OK ready", "C: LOGIN \"archive@example.org\" \"pw\"", "S: $tag OK in",
                                   "C: EXAMINE \"INBOX\"", "S: * OK [UIDVALIDITY 8] ok", "S: $tag OK [READ-ONLY] done",
                                   "EOF"})},
                options);
  {
    auto session = net::imap::imap_connect("127.0.0.1", peer.port(), kMailbox, net::LoginCredential::password("pw"),
                                           tavrin::testing::imap_test_options(tavrin::testing::kAnsweredStep));
    ASSERT_TRUE(session.has_value()) << session.error().debug();
    expect_failure(read_archive_message(*session, ArchiveLocation{"INBOX", 7, 5, 0}), kResync);
  }
  peer.wait_done();
  EXPECT_TRUE(peer.problems().empty());
}

}  // namespace
}  // namespace tavrin::archive
