// Body downloads against a scripted server that stops answering at each step of a download (after
// the greeting, after LOGIN, after SELECT, in the middle of the FETCH answer): the request ends
// within its own budget with the download's time-out error, however long the connection's own
// limits are, and the next request is served on a fresh connection. The warm-up's SELECT stays
// inside the warm-up's limit the same way.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "store/messages.h"
#include "support/imap_options.h"
#include "support/imap_peer.h"
#include "sync/body_download.h"
#include "sync/body_worker.h"
#include "sync/sync_test_support.h"

namespace tavrin::sync {
namespace {

using namespace std::chrono_literals;
using store::testing::must;
using tavrin::testing::ImapPeer;
using tavrin::testing::ImapPeerOptions;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kUid = 7;
const std::string kRaw = "From: Bob <bob@example.org>\r\nSubject: Hello\r\n\r\nThe body text.\r\n";

// Lines of a connection that signs in, selects the inbox and answers the fetch of kUid.
std::vector<std::string> sign_in_lines() {
  return {"S: * OK ready", "C: LOGIN \"ann@example.test\" \"pw\"", "S: $tag OK signed in"};
}
std::vector<std::string> select_lines() {
  return {"C: SELECT \"INBOX\"", "S: * 1 EXISTS", "S: * OK [UIDVALIDITY 1] ok", "S: $tag OK [READ-WRITE] selected"};
}
std::vector<std::string> fetch_lines() {
  return {"C: UID FETCH 7 (UID BODY.PEEK[])", fmt::format("S: * 1 FETCH (UID 7 BODY[] {{{}}}", kRaw.size()),
          "S: " + ImapPeer::line_text(kRaw), "S: )", "S: $tag OK fetched"};
}
std::string transcript(std::vector<std::vector<std::string>> parts) {
  std::string out;
  for (const auto& part : parts)
    for (const auto& line : part) out += line + "\n";
  return out;
}

class BodyStallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.dovecot);
    inbox = f.add_folder("INBOX", "inbox");
    auto m = store::testing::make_message(f.account.id, inbox, kUid, "stall@example.org", "Hello", 1700000000);
    message = must(f.db->with_conn([&](store::Connection& c) { return store::store_message(c, m, false); }))->message_id;
  }

  // A context on the peer whose every connection limit is far longer than any budget below, so
  // that only the budget can end a stalled step quickly.
  EngineContext context_on(const ImapPeer& peer) {
    auto ctx = f.context();
    ctx.slot.target.port = peer.port();
    ctx.slot.connect_options = tavrin::testing::imap_test_options(60s);
    return ctx;
  }

  std::int64_t body_state() { return f.scalar("SELECT body_state FROM messages WHERE id = ?1", message); }

  testing::MailFixture f;
  std::int64_t inbox = 0;
  std::int64_t message = 0;
};

TEST_F(BodyStallTest, EachStalledStepEndsTheRequestWithinItsBudgetAndTheNextIsServed) {
  struct Case {
    const char* name;
    std::string stalled;
  } const kCases[] = {
      {"after the greeting", transcript({{"S: * OK ready", "EOF"}})},
      {"after LOGIN", transcript({sign_in_lines(), {"EOF"}})},
      {"after SELECT", transcript({sign_in_lines(), select_lines(), {"EOF"}})},
      {"in the middle of the FETCH answer",
       transcript({sign_in_lines(), select_lines(),
                   {"C: UID FETCH 7 (UID BODY.PEEK[])", fmt::format("S: * 1 FETCH (UID 7 BODY[] {{{}}}", kRaw.size()),
                    "S: From: Bob", "EOF"}})},
  };
  const std::string served = transcript({sign_in_lines(), select_lines(), fetch_lines(),
                                         {"C: LOGOUT", "S: * BYE bye", "S: $tag OK bye"}});
  // Budgets a loaded machine meets for a served download (TLS, sign-in, SELECT, FETCH; a sanitised
  // suite beside twice the core count in busy processes took more than 6 s) yet far below the
  // connection's own 60 s limits.
  BodyWorkerTimings timings;
  timings.request_budget = 15000ms;
  timings.download_limit = 12000ms;

  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    must(f.db->with_conn([&](store::Connection& conn) -> core::Result<void> {
      TV_TRY(conn.execute("DELETE FROM message_bodies WHERE message_id = ?1", message));
      TV_TRY(conn.execute("UPDATE messages SET body_state = 0 WHERE id = ?1", message));
      return core::ok();
    }));
    ImapPeerOptions po;
    po.implicit_tls = true;
    po.read_limit = 60s;
    ImapPeer peer({c.stalled, served}, po);
    auto channel = std::make_shared<RequestChannel>();
    std::jthread worker([ctx = context_on(peer), channel, timings](std::stop_token stop) mutable {
      run_body_worker(std::move(ctx), channel, stop, timings);
    });

    auto [first_reply, first] = core::make_oneshot<core::Result<void>>();
    const auto asked = Steady::now();
    channel->send(FetchBody{message, std::move(first_reply), asked});
    auto outcome = first.wait_for(45s);
    const auto took = Steady::now() - asked;
    ASSERT_TRUE(outcome.has_value()) << "no answer within 45 s";
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().code(), "network") << outcome->error().debug();
    EXPECT_EQ(outcome->error().message(), "timed out fetching message body");
    // The budget is 15 s and every connection limit 60 s: anything near the latter means a step
    // ran outside the budget.
    EXPECT_LT(took, 40s);
    EXPECT_EQ(body_state(), 0);

    auto [second_reply, second] = core::make_oneshot<core::Result<void>>();
    channel->send(FetchBody{message, std::move(second_reply), Steady::now()});
    auto served_outcome = second.wait_for(45s);
    ASSERT_TRUE(served_outcome.has_value());
    EXPECT_TRUE(*served_outcome) << served_outcome->error().debug();
    EXPECT_EQ(body_state(), 1);
    channel->send(Stop{});
    worker.join();
    EXPECT_TRUE(peer.wait_done(10s));
    for (const auto& problem : peer.problems()) ADD_FAILURE() << problem;
  }
}

TEST_F(BodyStallTest, WarmUpSelectThatIsNeverAnsweredEndsWithTheWarmUpLimit) {
  ImapPeerOptions po;
  po.implicit_tls = true;
  po.read_limit = 60s;
  ImapPeer peer({transcript({sign_in_lines(), {"C: SELECT \"INBOX\"", "EOF"}})}, po);
  auto ctx = context_on(peer);
  ctx.slot.timeouts.hedged_sign_in = 5000ms;
  const auto started = Steady::now();
  auto warmed = warm_up_session(ctx.slot, {}, [] { return core::Result<std::optional<std::string>>(std::string("INBOX")); });
  ASSERT_FALSE(warmed);
  EXPECT_EQ(warmed.error().code(), "network");
  EXPECT_EQ(warmed.error().message(), "timed out signing in");
  EXPECT_LT(Steady::now() - started, 20s);
}

}  // namespace
}  // namespace tavrin::sync
