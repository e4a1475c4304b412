// A server that floods the session, played by the scripted peer: endless untagged responses during
// SELECT, FETCH (alone and pipelined), SEARCH and IDLE, endless answers a SELECT, EXAMINE, STATUS,
// MOVE, COPY or expunge claims, endless FETCH responses during a body fetch, one response made of
// ever more literals, and one literal of 400 MB followed by ordinary traffic. Each flood ends the
// command with the error that names its bound, while the session holds no more than that bound and
// a constant.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "net/imap/connect.h"
#include "support/imap_options.h"
#include "support/imap_peer.h"

namespace tavrin::net::imap {
namespace {

using testing::ImapPeer;
using testing::ImapPeerOptions;

constexpr std::size_t kChunk = 64 * 1024;  // the session's read size
const std::string kLogin = ImapPeer::script({"S: * OK ready", "C: LOGIN \"ann@example.test\" \"pw\"", "S: $tag OK in"});

// The session's inactivity limit for a response of hundreds of megabytes: the whole response
// must arrive within it, and a loaded machine under the sanitizers reads slowly.
constexpr std::chrono::minutes kLargeResponseInactivity{4};

struct Peer {
  explicit Peer(std::string transcript, std::chrono::milliseconds read_limit = ImapPeerOptions{}.read_limit)
      : peer({kLogin + transcript}, tls(read_limit)) {}
  static ImapPeerOptions tls(std::chrono::milliseconds read_limit) {
    ImapPeerOptions po;
    po.implicit_tls = true;
    po.read_limit = read_limit;
    return po;
  }
  core::Result<Session> connect(const ConnectOptions& options) {
    return imap_connect("127.0.0.1", peer.port(), "ann@example.test", LoginCredential::password("pw"), options);
  }
  ImapPeer peer;
};

// Connects to `peer` with an inactivity limit of 500 ms (the other steps as a silent peer's).
core::Result<Session> connect_impatient(Peer& peer) {
  return peer.connect(
      testing::imap_test_options_silent(&ImapTimeouts::command_inactivity, std::chrono::milliseconds(500)));
}

ConnectOptions large_response_options() {
  auto options = testing::imap_test_options(testing::kImapAnsweredStep);
  options.timeouts.command_inactivity = kLargeResponseInactivity;
  return options;
}

// A SEARCH line naming 1,000 UIDs, the first of them the round's number (so that no two are equal).
std::string search_line() {
  std::string line = "* SEARCH $i";
  for (int uid = 1; uid <= 1000; ++uid) line += fmt::format(" {}", uid);
  return line + "\\r\\n";
}

// Endless untagged responses during a command. A flood of responses that collapse into one (the
// latest EXISTS, the same OK line again) keeps the session's memory flat and ends when the command
// has gone without an answer for its inactivity limit (short here); any other flood ends as soon as
// the responses nobody claimed reach their bound.
TEST(ImapPeerBounded, EndlessUntaggedResponsesEndTheCommand) {
  using Command = std::function<ImapResult<void>(Session&)>;
  const Command kSelect = [](Session& s) -> ImapResult<void> {
    auto r = s.select("INBOX");
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Command kFetch = [](Session& s) { return s.fetch("1:*", "(UID FLAGS)", true, [](FetchData&&) {}); };
  const Command kPipelinedFetch = [](Session& s) {
    return s.fetch_pipelined({"1:*"}, "(UID FLAGS)", true, [](std::size_t, FetchData&&) {},
                             [](std::size_t) { return true; });
  };
  const Command kSearch = [](Session& s) -> ImapResult<void> {
    auto r = s.uid_search("ALL");
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Command kIdle = [](Session& s) -> ImapResult<void> {
    if (auto started = s.idle_start(); !started) return started;
    auto woke = s.idle_wait(deadline_after(testing::kImapAnsweredStep));
    if (!woke) return std::unexpected(woke.error());
    EXPECT_EQ(*woke, IdleWake::NewData);
    return s.idle_done();
  };
  const std::string kTimedOut = "io: timed out waiting for the server";
  const std::string kUnclaimedBound = "parse: untagged responses the command did not claim passed 16 MiB";
  struct Case {
    const char* name;
    std::string transcript;
    Command command;
    bool collapses;  // the flood folds into one kept response; the inactivity limit ends it
    std::string error;
  } const kCases[] = {
      {"the same OK line during SELECT", ImapPeer::script({"C: SELECT \"INBOX\"", "REPEAT 0 0 * OK x\\r\\n"}), kSelect,
       true, kTimedOut},
      {"ever new OK lines during SELECT", ImapPeer::script({"C: SELECT \"INBOX\"", "REPEAT 0 0 * OK note $i\\r\\n"}),
       kSelect, false, kUnclaimedBound},
      {"EXISTS during UID FETCH",
       ImapPeer::script({"C: UID FETCH 1:* (UID FLAGS)", "REPEAT 0 0 * $i EXISTS\\r\\n"}), kFetch, true, kTimedOut},
      {"SEARCH lines during UID FETCH",
       ImapPeer::script({"C: UID FETCH 1:* (UID FLAGS)", "REPEAT 0 0 * SEARCH $i\\r\\n"}), kFetch, false,
       kUnclaimedBound},
      {"EXISTS during a pipelined UID FETCH",
       ImapPeer::script({"C: UID FETCH 1:* (UID FLAGS)", "REPEAT 0 0 * $i EXISTS\\r\\n"}), kPipelinedFetch, true,
       kTimedOut},
      {"SEARCH lines during a pipelined UID FETCH",
       ImapPeer::script({"C: UID FETCH 1:* (UID FLAGS)", "REPEAT 0 0 * SEARCH $i\\r\\n"}), kPipelinedFetch, false,
       kUnclaimedBound},
      {"SEARCH lines during UID SEARCH", ImapPeer::script({"C: UID SEARCH ALL", "REPEAT 0 0 " + search_line()}),
       kSearch, false, "parse: SEARCH answers name more than 8388608 messages"},
      {"EXISTS after IDLE",
       ImapPeer::script({"C: IDLE", "S: + idling", "REPEAT 0 0 * $i EXISTS\\r\\n"}), kIdle, true, kTimedOut},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.transcript);
    // Only the floods that collapse wait out the inactivity limit; the others must reach their
    // bound first, however slowly a loaded machine reads.
    auto options = c.collapses ? testing::imap_test_options_silent(&ImapTimeouts::command_inactivity,
                                                                   std::chrono::milliseconds(500))
                               : testing::imap_test_options(testing::kImapAnsweredStep);
    auto session = peer.connect(options);
    ASSERT_TRUE(session.has_value()) << session.error().debug();
    auto done = c.command(*session);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_LE(session->unsolicited_bytes(), kMaxUnsolicitedBytes);
    EXPECT_LE(session->input_capacity(), 2 * kChunk);
    if (c.collapses) {
      EXPECT_EQ(session->unsolicited().size(), 1u);
    } else if (c.error == kUnclaimedBound) {
      EXPECT_GT(session->unsolicited_bytes(), kMaxUnsolicitedBytes - kChunk);
    }
  }
}

// A flood that is always ahead of the client: the session never has to wait for data, and the
// command still ends once its inactivity limit has passed without a response it claims. The
// client takes 2 ms over each response, so the server's lines are always waiting to be read.
TEST(ImapPeerBounded, FloodAheadOfTheClientStillEndsTheCommand) {
  Peer peer(ImapPeer::script({"C: NOOP", "REPEAT 0 0 * $i EXISTS\\r\\n"}));
  auto session = connect_impatient(peer);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  auto done = session->execute(imap::Command("NOOP"), [](Untagged&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return false;
  });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "io: timed out waiting for the server");
  EXPECT_EQ(session->unsolicited().size(), 1u);
}

// The flood of EXISTS leaves the latest count, in the mailbox and as the one kept response.
TEST(ImapPeerBounded, CollapsedExistsFloodKeepsTheLatestCount) {
  Peer peer(ImapPeer::script({"C: NOOP", "REPEAT 100000 0 * $i EXISTS\\r\\n", "S: $tag OK done"}));
  auto session = peer.connect(testing::imap_test_options(testing::kImapAnsweredStep));
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  ASSERT_TRUE(session->noop().has_value());
  EXPECT_EQ(session->mailbox().exists, 100000u);
  ASSERT_EQ(session->unsolicited().size(), 1u);
  EXPECT_EQ(std::get<Exists>(session->unsolicited()[0].data).count, 100000u);
}

// Endless FETCH responses while a body is fetched (and while flags are set, which FETCH data
// answers too). Those for another message (a flag change, which a server may report at any time)
// reach the sink but do not keep the command open: it ends when no answer came for the inactivity
// limit. Those for the message asked for keep a fetch or a store open only up to the bound sized
// from the request (one message here: twice the inactivity limit).
TEST(ImapPeerBounded, EndlessFetchResponsesEndABodyFetchOrAFlagStore) {
  using Run = std::function<ImapResult<void>(Session&, std::size_t&)>;
  const std::string kBodyFetch = "C: UID FETCH 5 (UID BODY.PEEK[])";
  const Run kFetch = [](Session& s, std::size_t& handed) {
    return s.fetch("5", "(UID BODY.PEEK[])", true, [&](FetchData&&) { ++handed; });
  };
  const Run kPipelinedFetch = [](Session& s, std::size_t& handed) {
    return s.fetch_pipelined(
        {"5"}, "(UID BODY.PEEK[])", true, [&](std::size_t, FetchData&&) { ++handed; },
        [](std::size_t) { return true; });
  };
  const Run kStore = [](Session& s, std::size_t&) { return s.uid_store("5", "+FLAGS (\\Seen)"); };
  const std::string kOtherMessage = "REPEAT 0 0 * 1 FETCH (UID 1 FLAGS ())\\r\\n";
  const std::string kSameMessage = "REPEAT 0 0 * 1 FETCH (UID 5 FLAGS ())\\r\\n";
  const std::string kTimedOut = "io: timed out waiting for the server";
  const std::string kOverdue = "io: the server's answer did not end within 1 s";
  struct Case {
    const char* name;
    std::string command;
    std::string flood;
    Run run;
    std::string error;
    bool handed_on = true;  // the responses reach the caller's sink
  } const kCases[] = {
      {"another message's flags during a body fetch", kBodyFetch, kOtherMessage, kFetch, kTimedOut},
      {"another message's flags during a pipelined body fetch", kBodyFetch, kOtherMessage,
       kPipelinedFetch, kTimedOut},
      {"another message's flags during UID STORE", "C: UID STORE 5 +FLAGS (\\Seen)", kOtherMessage,
       kStore, kTimedOut, false},
      {"the asked-for message's flags during a body fetch", kBodyFetch, kSameMessage, kFetch,
       kOverdue},
      {"the asked-for message's flags during a pipelined body fetch", kBodyFetch, kSameMessage,
       kPipelinedFetch, kOverdue},
      {"the stored message's flags during UID STORE", "C: UID STORE 5 +FLAGS (\\Seen)", kSameMessage,
       kStore, kOverdue, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Peer peer(ImapPeer::script({c.command, c.flood}));
    auto session = connect_impatient(peer);
    ASSERT_TRUE(session.has_value()) << session.error().debug();
    std::size_t handed = 0;
    auto done = c.run(*session, handed);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_EQ(handed > 0, c.handed_on);
    EXPECT_TRUE(session->unsolicited().empty());
    EXPECT_LE(session->input_capacity(), 2 * kChunk);
  }
}

// Endless answers that a command claims as its own (the mailbox data of a SELECT or EXAMINE, the
// STATUS line, the COPYUID of a MOVE or COPY, the EXPUNGE answers of an expunge): each one restarts
// the inactivity limit, and the command still ends at the bound a FETCH of its messages gets (one
// message here: twice the inactivity limit), with the error that names it.
TEST(ImapPeerBounded, EndlessAnswersACommandClaimsEndItAtItsBound) {
  using Run = std::function<ImapResult<void>(Session&)>;
  auto done = [](auto r) -> ImapResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::string kCopyUid = "REPEAT 0 0 * OK [COPYUID 1 5 $i] done\\r\\n";
  const std::string kExpunge = "REPEAT 0 0 * 1 EXPUNGE\\r\\n";
  struct Case {
    const char* name;
    std::string command;
    std::string flood;
    Run run;
  } const kCases[] = {
      {"EXISTS during SELECT", "C: SELECT \"INBOX\"", "REPEAT 0 0 * $i EXISTS\\r\\n",
       [&](Session& s) { return done(s.select("INBOX")); }},
      {"UIDNEXT during EXAMINE", "C: EXAMINE \"INBOX\"", "REPEAT 0 0 * OK [UIDNEXT $i] next\\r\\n",
       [&](Session& s) { return done(s.examine("INBOX")); }},
      {"STATUS lines during STATUS", "C: STATUS \"INBOX\" (MESSAGES)",
       "REPEAT 0 0 * STATUS \"INBOX\" (MESSAGES $i)\\r\\n",
       [&](Session& s) { return done(s.status("INBOX", "(MESSAGES)")); }},
      {"COPYUID during UID MOVE", "C: UID MOVE 5 \"Archive\"", kCopyUid,
       [&](Session& s) { return done(s.uid_move("5", "Archive")); }},
      {"COPYUID during UID COPY", "C: UID COPY 5 \"Archive\"", kCopyUid,
       [&](Session& s) { return done(s.uid_copy("5", "Archive")); }},
      {"EXPUNGE during UID EXPUNGE", "C: UID EXPUNGE 5", kExpunge, [](Session& s) { return s.uid_expunge("5"); }},
      {"EXPUNGE during EXPUNGE", "C: EXPUNGE", kExpunge, [](Session& s) { return s.expunge(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Peer peer(ImapPeer::script({c.command, c.flood}));
    core::CancelToken cutoff;
    auto options = testing::imap_test_options_silent(&ImapTimeouts::command_inactivity, std::chrono::milliseconds(500));
    options.cancel = cutoff;
    auto session = peer.connect(options);
    ASSERT_TRUE(session.has_value()) << session.error().debug();
    // A command without a bound of its own is cut short long after its bound would have passed,
    // so that it fails here ("io: cancelled") rather than hangs.
    std::jthread watchdog([&](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait_for(lock, stop, std::chrono::seconds(10), [] { return false; });
      if (!stop.stop_requested()) cutoff.cancel();
    });
    auto r = c.run(*session);
    watchdog.request_stop();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "io: the server's answer did not end within 1 s");
    EXPECT_LE(session->input_capacity(), 2 * kChunk);
  }
}

// One FETCH response that goes on and on with 64 KiB literals: refused when the literal that would
// take it past the response bound is announced, before its bytes are read.
TEST(ImapPeerBounded, ResponseOfManyLiteralsFailsAtTheResponseBound) {
  Peer peer(ImapPeer::script({"C: UID FETCH 1 (UID BODY.PEEK[])", "REPEAT 1 0 * 1 FETCH (UID 1",
                              "REPEAT 0 65536  BODY[$i] {65536}\\r\\n"}));
  auto session = peer.connect(large_response_options());
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  // Where the announcement that passes the bound stands in the response: its first digit.
  std::uint64_t at = std::string_view("* 1 FETCH (UID 1").size();
  std::uint64_t refused_at = 0;
  for (int i = 1; refused_at == 0; ++i) {
    const std::string announcement = fmt::format(" BODY[{}] {{65536}}\r\n", i);
    const std::uint64_t line_end = at + announcement.size();
    if (line_end + 65536 > kMaxResponseSize) refused_at = at + announcement.find('{') + 1;
    at = line_end + 65536;
  }
  std::size_t delivered = 0;
  auto done = session->fetch("1", "(UID BODY.PEEK[])", true, [&](FetchData&&) { ++delivered; });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), fmt::format("parse: response larger than 528 MiB at offset {}", refused_at));
  EXPECT_EQ(delivered, 0u);
  EXPECT_LE(session->input_capacity(), kMaxResponseSize + kChunk);
}

// A message of 400 MB arrives as one literal and is handed on whole; once it has been taken the
// session's read buffer gives its memory back, and the session carries on.
TEST(ImapPeerBounded, LargeLiteralIsReadAndItsBufferGivenBack) {
  constexpr std::size_t kBody = 400'000'000;
  // The peer has sent the literal's end long before a loaded client has parsed it and sends its
  // NOOP: it waits for that as long as the session waits for the response.
  Peer peer(ImapPeer::script({"C: UID FETCH 7 (UID BODY.PEEK[])", fmt::format("S: * 1 FETCH (UID 7 BODY[] {{{}}}", kBody),
                              fmt::format("FLOOD {} x", kBody - 1), "S: )", "S: $tag OK done", "C: NOOP",
                              "S: * 3 EXISTS", "S: $tag OK nothing new"}),
            kLargeResponseInactivity);
  {
    auto session = peer.connect(large_response_options());
    ASSERT_TRUE(session.has_value()) << session.error().debug();
    std::size_t body_size = 0;
    auto fetched = session->fetch("7", "(UID BODY.PEEK[])", true, [&](FetchData&& f) {
      if (const std::string* body = f.body("")) body_size = body->size();
    });
    ASSERT_TRUE(fetched.has_value()) << fetched.error().text();
    EXPECT_EQ(body_size, kBody);
    auto noop = session->noop();
    ASSERT_TRUE(noop.has_value()) << noop.error().text() << "; peer: " << ::testing::PrintToString(peer.peer.problems());
    EXPECT_EQ(session->mailbox().exists, 3u);
    EXPECT_LE(session->input_capacity(), kKeptInputCapacity);
  }  // the session closes, which ends the peer's transcript
  EXPECT_TRUE(peer.peer.wait_done(kLargeResponseInactivity));
  EXPECT_TRUE(peer.peer.problems().empty()) << peer.peer.problems().front();
}

}  // namespace
}  // namespace tavrin::net::imap
