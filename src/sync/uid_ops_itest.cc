// The fallbacks of moving and removing UIDs, played against the scripted IMAP peer: a server
// without MOVE gets COPY and a deletion; a server without UID EXPUNGE gets a plain EXPUNGE that
// spares the other messages already marked \Deleted; a refused UID EXPUNGE is not "unsupported".
#include "sync/uid_ops.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "support/imap_options.h"
#include "support/imap_peer.h"
#include "support/temp_dir.h"
#include "sync/operations.h"

namespace tavrin::sync {
namespace {

using namespace std::chrono_literals;
using tavrin::testing::ImapPeer;

// The fallbacks touch no store; the context still needs one.
store::Db& scratch_db() {
  // The directory is declared before the database, so at exit it is destroyed after it, since
  // statics go in reverse order of construction. Both are made on the first call and shared by the
  // later ones, so a test must not count on finding an empty store.
  static tavrin::testing::TempDir dir("tavrin-uidops");
  static store::Db db = *store::Db::open(dir / "tavrin.db");
  return db;
}

// The peer expects the account's session to come from this slot alone: it logs in with a fixed
// password on the loopback port the peer was given.
EngineContext peer_context(std::uint16_t port) {
  EngineContext ctx{.db = scratch_db()};
  ctx.account.id = "acct";
  ctx.slot = make_session_slot({"127.0.0.1", port, "ann@example.test"},
                               [] { return core::Result<net::LoginCredential>(net::LoginCredential::password("pw")); },
                               tavrin::testing::imap_test_options(3s));
  return ctx;
}

// Opening part of the scripts that go through play(). It covers the greeting, the login, whose
// exact text is left open by the wildcard, and the SELECT. A test's own script has to continue
// right after the folder is selected.
const std::string kSignedIn = ImapPeer::script({
    "S: * OK ready",
    "C: *",
    "S: $tag OK logged in",
    "C: SELECT \"INBOX\"",
    "S: * 9 EXISTS",
    "S: * OK [UIDVALIDITY 7] ok",
    "S: $tag OK [READ-WRITE] selected",
});

// What the peer saw in one run: the client's lines with their tags cut off, and the departures
// from the script that the peer noted.
struct Played {
  std::vector<std::string> lines;
  std::vector<std::string> problems;
};

// Runs one conversation: the peer gets the sign-in script followed by rest, INBOX is selected,
// then act does the operation under test. Only after the context has gone out of scope does it
// wait for the peer and read its records, so they cover the whole session.
template <class F>
Played play(const std::string& rest, F&& act) {
  tavrin::testing::ImapPeerOptions options;
  options.implicit_tls = true;
  ImapPeer peer({kSignedIn + "\n" + rest}, options);
  {
    auto ctx = peer_context(peer.port());
    // EXPECT is needed here because the ASSERT macros return without a value, which a function
    // returning Played cannot do.
    EXPECT_TRUE(select_folder(ctx.slot, "INBOX"));
    act(ctx);
  }
  peer.wait_done();
  Played out;
  // Drops the tag, so that "a3 UID MOVE 3:4" becomes "UID MOVE 3:4". A line without a space stays
  // whole, because npos + 1 wraps to 0.
  for (auto& l : peer.received(0)) out.lines.push_back(l.substr(l.find(' ') + 1));
  out.problems = peer.problems();
  return out;
}

// Returns the lines that follow the first SELECT. It relies on play() having removed the tags,
// since it looks for SELECT at the start of a line. The append comes before the test, which keeps
// the SELECT itself out of the result.
std::vector<std::string> after_select(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool seen = false;
  for (const auto& l : lines) {
    if (seen) out.push_back(l);
    if (l.starts_with("SELECT")) seen = true;
  }
  return out;
}

// A refused UID MOVE falls back to a copy and a deletion only on a server that does not offer
// MOVE; from one that offers it, the refusal is the move's own failure and nothing is copied.
TEST(UidOpsFallbacks, MoveFallsBackOnlyWhenTheServerDoesNotOfferIt) {
  // The first two cases show that BAD and NO lead to the same fallback when MOVE is absent from
  // the capabilities. The third differs in the advertised MOVE, and there the refusal must reach
  // the caller.
  struct Case {
    const char* name;
    const char* refusal;
    const char* capabilities;
    bool falls_back;
  } const kCases[] = {
      {"unknown command, MOVE not offered", "S: $tag BAD unknown command", "S: * CAPABILITY IMAP4rev1 UIDPLUS",
       true},
      {"refused, MOVE not offered", "S: $tag NO not here", "S: * CAPABILITY IMAP4rev1 UIDPLUS", true},
      {"refused by a server offering MOVE", "S: $tag NO [TRYCREATE] no such mailbox",
       "S: * CAPABILITY IMAP4rev1 UIDPLUS MOVE", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The capabilities are asked for after the refusal, so a move that succeeds would cost no
    // extra round trip. The script also fixes the wire form of the arguments: UIDs {4, 3} become
    // 3:4, and the quote inside the mailbox name is escaped with a backslash.
    std::string rest = ImapPeer::script({
        "C: UID MOVE 3:4 \"Arch\\\"ive\"",
        c.refusal,
        "C: CAPABILITY",
        c.capabilities,
        "S: $tag OK done",
    });
    if (c.falls_back) {
      // EXPUNGE responses carry sequence numbers, not UIDs. The number 3 comes twice because
      // removing message 3 moves the next one down into its place.
      rest += "\n" + ImapPeer::script({
                         "C: UID COPY 3:4 \"Arch\\\"ive\"",
                         "S: $tag OK copied",
                         "C: UID STORE 3:4 +FLAGS (\\Deleted)",
                         "S: $tag OK stored",
                         "C: UID EXPUNGE 3:4",
                         "S: * 3 EXPUNGE",
                         "S: * 3 EXPUNGE",
                         "S: $tag OK expunged",
                     });
    }
    auto played = play(rest, [&](EngineContext& ctx) {
      auto r = move_uids(ctx, {4, 3}, "Arch\"ive");
      if (c.falls_back) {
        EXPECT_TRUE(r) << r.error().debug();
      } else {
        // ASSERT leaves only the lambda, so play() still waits for the peer and returns its
        // records.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "imap");
        // The message holds the server's text without the bracketed TRYCREATE code.
        EXPECT_EQ(r.error().message(), "no response: no such mailbox");
      }
    });
    // The streamed part is evaluated only when the expectation fails, so problems[0] is not read
    // from an empty vector.
    EXPECT_TRUE(played.problems.empty()) << played.problems[0];
    // Five lines are MOVE, CAPABILITY, COPY, STORE and EXPUNGE; two are MOVE and CAPABILITY, which
    // proves that nothing was copied.
    EXPECT_EQ(after_select(played.lines).size(), c.falls_back ? 5u : 2u);
  }
}

// UIDs 3 and 7 both carry \Deleted, but only 7 may go. The script therefore demands that the flag
// be lifted from 3 before the plain EXPUNGE, which removes every flagged message, and put back
// afterwards. The 5 in the EXPUNGE response is a sequence number and need not match UID 7.
TEST(UidOpsFallbacks, UnknownUidExpungeSparesOtherDeletedMessages) {
  auto played = play(ImapPeer::script({
                         "C: UID STORE 7 +FLAGS (\\Deleted)",
                         "S: $tag OK stored",
                         "C: UID EXPUNGE 7",
                         "S: $tag BAD unknown command",
                         "C: UID SEARCH DELETED",
                         "S: * SEARCH 3 7",
                         "S: $tag OK searched",
                         "C: UID SEARCH UID 7 DELETED",
                         "S: * SEARCH 7",
                         "S: $tag OK searched",
                         "C: UID STORE 3 -FLAGS.SILENT (\\Deleted)",
                         "S: $tag OK stored",
                         "C: EXPUNGE",
                         "S: * 5 EXPUNGE",
                         "S: $tag OK expunged",
                         "C: UID STORE 3 +FLAGS.SILENT (\\Deleted)",
                         "S: $tag OK stored",
                     }),
                     [](EngineContext& ctx) {
                       auto r = delete_uids(ctx, "7");
                       EXPECT_TRUE(r) << r.error().debug();
                     });
  EXPECT_TRUE(played.problems.empty()) << played.problems[0];
}

// The counterpart of the BAD answer above: NO means the server knows the command and declined it,
// so the error goes to the caller.
TEST(UidOpsFallbacks, RefusedUidExpungeIsAFailureNotAFallback) {
  auto played = play(ImapPeer::script({
                         "C: UID STORE 7 +FLAGS (\\Deleted)",
                         "S: $tag OK stored",
                         "C: UID EXPUNGE 7",
                         "S: $tag NO [EXPUNGEISSUED] cannot expunge now",
                     }),
                     [](EngineContext& ctx) {
                       auto r = delete_uids(ctx, "7");
                       ASSERT_FALSE(r);
                       EXPECT_EQ(r.error().code(), "imap");
                     });
  EXPECT_TRUE(played.problems.empty()) << played.problems[0];
  // Compares whole lines, so the expected "UID EXPUNGE 7" passes and only the plain command is
  // caught.
  for (const auto& l : played.lines) EXPECT_NE(l, "EXPUNGE");
}

// Builds its own peer instead of using play(), because execute_pending_op selects the folder
// itself. After the SELECT, the next command is refused whatever its text, and the operation must
// stop there with the messages untouched.
TEST(UidOpsFallbacks, DeleteWithoutATrashFolderFailsAndExpungesNothing) {
  tavrin::testing::ImapPeerOptions options;
  options.implicit_tls = true;
  ImapPeer peer({ImapPeer::script({
                    "S: * OK ready",
                    "C: *",
                    "S: $tag OK logged in",
                    "C: SELECT \"INBOX\"",
                    "S: * OK [UIDVALIDITY 7] ok",
                    "S: $tag OK [READ-WRITE] selected",
                    "C: *",
                    "S: $tag NO [NOPERM] cannot create mailboxes here",
                })},
                options);
  {
    auto ctx = peer_context(peer.port());
    nlohmann::json payload = {{"folderId", 1}, {"imapName", "INBOX"}, {"uids", {7}}};
    auto r = execute_pending_op(ctx, "delete", payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "folder");
    EXPECT_TRUE(r.error().message().starts_with("no trash folder to move the messages to: ")) << r.error().message();
  }
  peer.wait_done();
  EXPECT_TRUE(peer.problems().empty());
  // These lines still have their tags. The substring search therefore also catches the UID forms
  // of both commands.
  for (const auto& l : peer.received(0)) {
    EXPECT_EQ(l.find("EXPUNGE"), std::string::npos) << l;
    EXPECT_EQ(l.find("STORE"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace tavrin::sync
