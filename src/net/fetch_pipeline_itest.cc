// Pipelined FETCH against the scripted peer: the peer reads every command before it sends the first
// answer (a session that waits for an answer before sending the next command gets none and fails on
// its deadline), each answer reaches the sink with its command's index, completions sent in another
// order than the commands are each matched to their own command (a session that waited for them
// in order would miss one and fail on its deadline), and a refused command or a stop asked for by
// the caller leaves the session in step with the server (the answers of the commands already sent
// are read, not handed on).
#include <gtest/gtest.h>

#include "net/imap/connect.h"
#include "support/imap_options.h"
#include "support/imap_peer.h"

namespace tavrin::net::imap {
namespace {

using testing::ImapPeer;
using testing::ImapPeerOptions;

// Sign-in (command 1), every FETCH command, then every answer, then a NOOP that shows the session is
// still in step. Answers name their command's tag as $tag2, $tag3, …
std::string pipelined_script(std::initializer_list<std::string_view> commands,
                             std::initializer_list<std::string_view> answers) {
  std::string out = ImapPeer::script({"S: * OK ready", "C: LOGIN \"ann@example.test\" \"pw\"", "S: $tag OK in"});
  out += "\n" + ImapPeer::script(commands) + "\n" + ImapPeer::script(answers);
  return out + "\n" + ImapPeer::script({"C: NOOP", "S: $tag OK still in step"});
}

TEST(FetchPipelined, AnswersGoToTheirCommandAndTheSessionStaysInStep) {
  struct Case {
    const char* name;
    std::string transcript;
    std::vector<std::string> sets;
    std::size_t stop_after;  // `done` answers false for this index
    std::vector<std::pair<std::size_t, std::uint32_t>> sunk;  // (command index, UID)
    std::vector<std::size_t> done;
    std::optional<ImapError::Kind> error;
  } const kCases[] = {
      {"all answered",
       pipelined_script({"C: FETCH 1:2 (UID)", "C: FETCH 3 (UID)"},
                        {"S: * 1 FETCH (UID 11)", "S: * 2 FETCH (UID 12)", "S: $tag2 OK a", "S: * 3 FETCH (UID 13)",
                         "S: $tag3 OK b"}),
       {"1:2", "3"}, 99, {{0, 11}, {0, 12}, {1, 13}}, {0, 1}, std::nullopt},
      {"the middle command refused",
       pipelined_script({"C: FETCH 1 (UID)", "C: FETCH 2 (UID)", "C: FETCH 3 (UID)"},
                        {"S: * 1 FETCH (UID 11)", "S: $tag2 OK a", "S: $tag3 NO no such message",
                         "S: * 3 FETCH (UID 13)", "S: $tag4 OK c"}),
       {"1", "2", "3"}, 99, {{0, 11}}, {0}, ImapError::Kind::No},
      {"completions in another order than the commands",
       pipelined_script({"C: FETCH 1 (UID)", "C: FETCH 2 (UID)", "C: FETCH 3 (UID)"},
                        {"S: * 3 FETCH (UID 13)", "S: $tag4 OK c", "S: * 2 FETCH (UID 12)", "S: $tag3 OK b",
                         "S: * 1 FETCH (UID 11)", "S: $tag2 OK a"}),
       {"1", "2", "3"}, 99, {{0, 13}, {0, 12}, {0, 11}}, {0, 1, 2}, std::nullopt},
      {"a later command refused before an earlier one completes",
       pipelined_script({"C: FETCH 1 (UID)", "C: FETCH 2 (UID)"},
                        {"S: $tag3 BAD Invalid messageset", "S: * 1 FETCH (UID 11)", "S: $tag2 OK a"}),
       {"1", "2"}, 99, {}, {}, ImapError::Kind::Bad},
      {"the caller stops after the first",
       pipelined_script({"C: FETCH 1 (UID)", "C: FETCH 2 (UID)"},
                        {"S: * 1 FETCH (UID 11)", "S: $tag2 OK a", "S: * 2 FETCH (UID 12)", "S: $tag3 OK b"}),
       {"1", "2"}, 0, {{0, 11}}, {0}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ImapPeerOptions po;
    po.implicit_tls = true;
    ImapPeer peer({c.transcript}, po);
    {
      auto session = imap_connect("127.0.0.1", peer.port(), "ann@example.test", LoginCredential::password("pw"),
                                  testing::imap_test_options(std::chrono::seconds(10)));
      ASSERT_TRUE(session.has_value()) << session.error().debug();
      std::vector<std::pair<std::size_t, std::uint32_t>> sunk;
      std::vector<std::size_t> done;
      auto r = session->fetch_pipelined(
          c.sets, "(UID)", false, [&](std::size_t i, FetchData&& d) { sunk.emplace_back(i, d.uid.value_or(0)); },
          [&](std::size_t i) {
            done.push_back(i);
            return i != c.stop_after;
          });
      if (c.error) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, *c.error) << r.error().text();
      } else {
        EXPECT_TRUE(r.has_value()) << r.error().text();
      }
      EXPECT_EQ(sunk, c.sunk);
      EXPECT_EQ(done, c.done);
      auto noop = session->noop();
      EXPECT_TRUE(noop.has_value()) << noop.error().text();
      EXPECT_TRUE(session->unsolicited().empty());
    }
    EXPECT_TRUE(peer.wait_done()) << "the transcript was not played to its end";
    for (const auto& problem : peer.problems()) ADD_FAILURE() << problem;
  }
}

}  // namespace
}  // namespace tavrin::net::imap
