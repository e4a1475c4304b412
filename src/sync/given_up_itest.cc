// Changes the server refuses for a while, against a private Dovecot whose ACL plugin takes the
// user's rights on a folder away (the folder then opens read-only, and a move out of it is
// refused): a refused change is tried again on a schedule of time, not at every replay, and
// reaches the server once the server takes it; a change given up at the end of the schedule leaves
// the store with the server's state of its messages at once, and the window is told which change
// on which message was undone, and why.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "store/mail_state.h"
#include "support/faulty_imap_proxy.h"
#include "sync/folder_sync.h"
#include "sync/operations.h"
#include "sync/sync_test_support.h"

// Its own namespace: the folder's tests are compiled as one unit, and helper names repeat.
namespace tavrin::sync::given_up_test {
namespace {

using namespace std::chrono_literals;
using store::testing::must;
using testing::import_messages;
using testing::kUser;
using testing::MailFixture;
using Fault = tavrin::testing::FaultyImapProxy::Fault;

// Rights that leave a folder readable and nothing more: it opens read-only.
const std::vector<std::string> kReadOnly = {"lookup", "read"};
// Rights to read a folder and add messages to it: it opens read-write, and Dovecot answers a
// STORE there with OK while it keeps no flag.
const std::vector<std::string> kNoFlags = {"lookup", "read", "insert"};

bool has_flag(const std::string& flags, std::string_view flag) { return flags.find(flag) != std::string::npos; }

class GivenUpChange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.dovecot);
    ctx.emplace(f.context());
    ctx->clock = &clock;
  }

  // Puts `count` messages into a server folder and synchronises it once; answers its id.
  std::int64_t synced(std::string_view mailbox, int count) {
    if (mailbox != "INBOX") (void)f.dovecot->create_mailbox(kUser, mailbox);
    import_messages(*f.dovecot, mailbox, count);
    const auto folder = f.add_folder(mailbox, std::nullopt);
    sync(folder, mailbox);
    return folder;
  }

  void sync(std::int64_t folder, std::string_view mailbox) {
    auto done = sync_folder(*ctx, folder, mailbox);
    ASSERT_TRUE(done.has_value()) << done.error().debug();
  }

  // Leaves the user only `rights` on a folder. Dovecot keeps the rights a session had when it
  // opened the folder: the engine's next command signs in afresh (as it does after any failure).
  void take_rights(std::string_view mailbox, const std::vector<std::string>& rights) {
    ASSERT_TRUE(f.dovecot->set_rights(kUser, mailbox, rights));
    ctx->slot.drop_session();
  }

  std::int64_t stored(std::string_view column, std::int64_t folder, std::uint32_t uid) {
    return f.scalar(fmt::format("SELECT {} FROM messages WHERE folder_id = ?1 AND uid = ?2", column), folder, uid);
  }

  // The user's changes as the mailbox commands make them: applied here and queued in one step,
  // then the replay the command asks the engine for.
  void mark(std::int64_t folder, std::uint32_t uid, std::string_view flag, bool on) {
    must(store::apply_flag_change(*f.db, {stored("id", folder, uid)}, {std::string(flag), on}));
    replay_pending_ops(*ctx);
  }
  void remove(std::int64_t folder, std::uint32_t uid, std::string_view kind) {
    queue_removal(folder, uid, kind);
    replay_pending_ops(*ctx);
  }
  // A removal (delete, archive, junk) applied here and queued, without a replay.
  void queue_removal(std::int64_t folder, std::uint32_t uid, std::string_view kind) {
    const auto id = stored("id", folder, uid);
    must(f.db->with_conn([&](store::Connection& c) -> core::Result<void> {
      auto tx = TV_TRY(store::Transaction::begin(c));
      for (const auto& group : TV_TRY(store::locate_messages_by_folder(c, {id})))
        TV_TRY(store::enqueue_pending_op(c, group.account_id, kind, store::message_op_payload(group).to_json()));
      TV_TRY(store::delete_messages_local(c, {id}));
      return tx.commit();
    }));
  }

  // After the first refusal, a replay at each time the schedule gives, each refused again: the
  // last gives the change up.
  void refuse_to_the_end() {
    for (auto delay : kOpRetryDelays) {
      clock.advance(delay);
      replay_pending_ops(*ctx);
    }
  }

  std::vector<std::string> queue() { return f.texts("SELECT kind || ' ' || state || ' ' || attempts FROM pending_ops"); }

  // The engine's session goes through `proxy` from now on, and a command's answer is bounded at a
  // second of silence per 100 messages (two seconds for a STORE of one message). The engine's
  // cancel token cuts its calls short.
  void through(const tavrin::testing::FaultyImapProxy& proxy) {
    auto options = testing::fast_connect();
    options.timeouts.command_inactivity = 1s;
    options.cancel = ctx->cancel;
    ctx->slot = make_session_slot(
        {"127.0.0.1", proxy.port(), std::string(kUser)},
        [] { return core::Result<net::LoginCredential>(net::LoginCredential::password(std::string(testing::kPassword))); },
        options);
  }

  std::int64_t message_id(std::int64_t folder, std::uint32_t uid) { return stored("id", folder, uid); }

  // On a CONDSTORE server, 700 messages in Archive, the second starred, synchronised once (the
  // folder's HIGHESTMODSEQ recorded); answers the folder's id.
  std::int64_t starred_archive() {
    import_messages(*f.dovecot, "Archive", 700);
    EXPECT_TRUE(f.dovecot->add_flag(kUser, "Archive", 2, "\\Flagged"));
    const auto archive = f.add_folder("Archive", "archive");
    sync(archive, "Archive");
    EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", archive), 700);
    EXPECT_GT(f.scalar("SELECT highest_modseq FROM folders WHERE id = ?1", archive), 0);
    EXPECT_EQ(stored("is_starred", archive, 2), 1);
    return archive;
  }

  MailFixture f{testing::with_rights()};
  core::FakeClock clock;
  std::optional<EngineContext> ctx;
};

// The user's rights on INBOX are taken away for a minute, while they star a message there and go
// on working in another folder (ten changes, each followed by a replay): the star waits for its
// time instead of spending an attempt at every replay, and reaches the server once it is allowed.
TEST_F(GivenUpChange, StarRefusedWhileTenUserActionsPassReachesTheServerOnceAllowed) {
  const auto inbox = synced("INBOX", 3);
  const auto work = synced("Work", 10);
  ASSERT_NO_FATAL_FAILURE(take_rights("INBOX", kReadOnly));
  mark(inbox, 2, "flagged", true);
  ASSERT_EQ(queue(), std::vector<std::string>{"set_flag pending 1"});

  for (std::uint32_t uid = 1; uid <= 10; ++uid) {
    clock.advance(6s);
    mark(work, uid, "seen", true);
  }
  for (std::uint32_t uid = 1; uid <= 10; ++uid) {
    SCOPED_TRACE(uid);
    EXPECT_TRUE(has_flag(f.dovecot->flags(kUser, "Work", uid), "\\Seen"));
  }
  // Tried again once in that minute, when its time came.
  EXPECT_EQ(queue(), std::vector<std::string>{"set_flag pending 2"});
  EXPECT_EQ(stored("is_starred", inbox, 2), 1);
  EXPECT_TRUE(f.events.payloads("ops:failed").empty());

  ASSERT_TRUE(f.dovecot->restore_rights(kUser, "INBOX"));
  clock.advance(kOpRetryDelays[1]);
  replay_pending_ops(*ctx);
  EXPECT_TRUE(has_flag(f.dovecot->flags(kUser, "INBOX", 2), "\\Flagged"));
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(f.events.payloads("ops:failed").empty());
}

// A change the server refuses to the end of the schedule is given up: right then, before any
// synchronisation, the store shows the server's state of the message (and still after one), and
// ops:failed names the change, the message and the server's reason.
TEST_F(GivenUpChange, ChangeGivenUpLeavesTheStoreAsTheServerAndIsNamed) {
  const auto inbox = synced("INBOX", 3);
  ASSERT_NO_FATAL_FAILURE(take_rights("INBOX", kReadOnly));
  struct Case {
    const char* name;
    std::uint32_t uid;
    const char* change;  // a mark ("flagged", "seen") set, or a removal ("delete")
    const char* action;
    const char* reason;  // the start of the failure's text
  } const kCases[] = {
      {"star", 1, "flagged", "star", "INBOX is read-only on the server"},
      {"read mark", 2, "seen", "read", "INBOX is read-only on the server"},
      {"delete", 3, "delete", "delete", "no response: Permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    f.events.clear();
    const bool removal = std::string_view(c.change) == "delete";
    if (removal) {
      remove(inbox, c.uid, c.change);
    } else {
      mark(inbox, c.uid, c.change, true);
    }
    ASSERT_EQ(f.scalar("SELECT attempts FROM pending_ops WHERE state = 'pending'"), 1);
    refuse_to_the_end();
    ASSERT_EQ(f.scalar("SELECT count(*) FROM pending_ops WHERE state = 'pending'"), 0);

    const auto server = f.dovecot->flags(kUser, "INBOX", c.uid);
    auto expect_as_on_server = [&] {
      if (removal) {
        EXPECT_EQ(stored("count(*)", inbox, c.uid), 1);
        EXPECT_EQ(f.dovecot->uids(kUser, "INBOX").size(), 3u);
        return;
      }
      const char* column = std::string_view(c.change) == "flagged" ? "is_starred" : "is_read";
      EXPECT_EQ(stored(column, inbox, c.uid),
                has_flag(server, std::string_view(c.change) == "flagged" ? "\\Flagged" : "\\Seen") ? 1 : 0);
    };
    expect_as_on_server();
    ASSERT_NO_FATAL_FAILURE(sync(inbox, "INBOX"));
    expect_as_on_server();

    const auto failed = f.events.payloads("ops:failed");
    ASSERT_EQ(failed.size(), 1u);
    const auto event = nlohmann::json::parse(failed[0]);
    EXPECT_EQ(event["kind"], removal ? c.change : "set_flag");
    EXPECT_TRUE(event["message"].get<std::string>().starts_with(c.reason)) << failed[0];
    EXPECT_EQ(event.value("change", nlohmann::json()), (nlohmann::json{{"action", c.action},
                                               {"messages", 1},
                                               {"subject", fmt::format("Message {}", c.uid)},
                                               {"folder", "INBOX"}}))
        << failed[0];
  }
}

// On a CONDSTORE server, a message far below the newest 500 of a folder of 700 is unstarred here
// while the server keeps no flag change there (it answers the STORE with OK all the same).
// Meanwhile another client takes the star away and sets it again, which synchronisations see (and
// the waiting change hides) while the folder's recorded HIGHESTMODSEQ moves past it. Once the
// change is given up the star is in the store, and stays there.
TEST_F(GivenUpChange, AnotherClientsStarSeenDuringTheWaitSurvivesTheGiveUp) {
  std::int64_t archive = 0;
  ASSERT_NO_FATAL_FAILURE(archive = starred_archive());

  ASSERT_NO_FATAL_FAILURE(take_rights("Archive", kNoFlags));
  mark(archive, 2, "flagged", false);
  ASSERT_EQ(queue(), std::vector<std::string>{"set_flag pending 1"});

  ASSERT_TRUE(f.dovecot->remove_flag(kUser, "Archive", 2, "\\Flagged"));
  ASSERT_TRUE(f.dovecot->add_flag(kUser, "Archive", 2, "\\Flagged"));
  const auto modseq = f.scalar("SELECT highest_modseq FROM folders WHERE id = ?1", archive);
  for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(sync(archive, "Archive"));
  ASSERT_GT(f.scalar("SELECT highest_modseq FROM folders WHERE id = ?1", archive), modseq);
  ASSERT_EQ(stored("is_starred", archive, 2), 0);  // the user's change, while it waits

  refuse_to_the_end();
  ASSERT_EQ(queue(), std::vector<std::string>{"set_flag failed 4"});
  EXPECT_EQ(stored("is_starred", archive, 2), 1);
  const auto failed = f.events.payloads("ops:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(failed[0])["message"], "the server did not keep the change in Archive");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(sync(archive, "Archive"));
    EXPECT_EQ(stored("is_starred", archive, 2), 1);
  }
  EXPECT_TRUE(has_flag(f.dovecot->flags(kUser, "Archive", 2), "\\Flagged"));
}


// A server that answers the STORE of one change with its own message's FETCH without end (the
// answer overruns its bound), or with a line that cannot be read: that answer is the change's
// attempt, counted and given up on schedule like a refusal, while the change queued after it, on
// another message, reaches the server in the same replay.
TEST_F(GivenUpChange, StoreAnswerThatOverrunsOrCannotBeReadIsCountedAndHoldsNothingElse) {
  struct Case {
    const char* name;
    Fault fault;
  } const kCases[] = {{"overrun", Fault::overrun}, {"unreadable", Fault::garble}};
  tavrin::testing::FaultyImapProxy proxy(f.dovecot->plain_port());
  through(proxy);
  const auto inbox = synced("INBOX", 4);
  std::uint32_t bad = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    f.events.clear();
    proxy.clear_rules();
    proxy.add_rule({c.fault, fmt::format("UID STORE {} ", bad), "", ""});
    const std::uint32_t good = bad + 1;
    const int caught_before = proxy.caught();
    must(store::apply_flag_change(*f.db, {message_id(inbox, bad)}, {"flagged", true}));
    must(store::apply_flag_change(*f.db, {message_id(inbox, good)}, {"flagged", true}));
    replay_pending_ops(*ctx);
    EXPECT_TRUE(has_flag(f.dovecot->flags(kUser, "INBOX", good), "\\Flagged"));
    ASSERT_EQ(queue(), std::vector<std::string>{"set_flag pending 1"});

    refuse_to_the_end();
    EXPECT_EQ(proxy.caught() - caught_before, kMaxOpAttempts);
    EXPECT_EQ(queue(), std::vector<std::string>{"set_flag failed 4"});
    EXPECT_EQ(stored("is_starred", inbox, bad), 0);
    EXPECT_EQ(stored("is_starred", inbox, good), 1);
    const auto failed = f.events.payloads("ops:failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(failed[0])["code"], "imap") << failed[0];
    must(f.db->with_conn([](store::Connection& conn) { return conn.execute("DELETE FROM pending_ops"); }));
    bad += 2;
  }
}

// The user's rights on INBOX are taken away while they star a message there, and come back a few
// seconds into the change's second wait; nothing else happens (no user action, no new mail, no
// round): the running engine still wakes for the end of that wait and the star reaches the server
// within 10 s of it. The schedule is shortened for the test; the engine's rounds are an hour apart.
TEST_F(GivenUpChange, ChangeRefusedForAWhileReachesTheServerWhenItsWaitEndsWithNothingElseHappening) {
  const auto inbox = synced("INBOX", 3);
  ASSERT_TRUE(f.dovecot->set_rights(kUser, "INBOX", kReadOnly));
  auto services = f.services();
  services.timeouts.sync_tick = std::chrono::hours(1);
  services.timeouts.op_retry_delays = {3s, 8s, 1h, 1h};
  auto engine = start_sync_engine(services, f.account);
  ASSERT_TRUE(f.events.wait_for_status("idle", 60s));

  must(store::apply_flag_change(*f.db, {message_id(inbox, 2)}, {"flagged", true}));
  request_ops_replay(*engine);
  auto attempts_reach = [&](std::int64_t n) {
    return testing::eventually([&] { return f.scalar("SELECT attempts FROM pending_ops") >= n; }, 30s);
  };
  ASSERT_TRUE(attempts_reach(1));
  ASSERT_TRUE(attempts_reach(2));  // its first wait ended and the server refused it again
  const auto wait_ends = f.scalar("SELECT retry_at FROM pending_ops");
  ASSERT_TRUE(f.dovecot->restore_rights(kUser, "INBOX"));

  const bool arrived = testing::eventually(
      [&] { return has_flag(f.dovecot->flags(kUser, "INBOX", 2), "\\Flagged"); },
      std::chrono::seconds(std::max<std::int64_t>(wait_ends + 10 - unix_now(), 1)));
  EXPECT_TRUE(arrived) << "the wait ended at " << wait_ends << ", now " << unix_now();
  EXPECT_LE(unix_now(), wait_ends + 10);
  EXPECT_TRUE(testing::eventually([&] { return queue().empty(); }, 10s));
}

// The clock is set back right after a change's fourth counted failure, whose wait is the longest
// of the schedule: by a second, or by a year. The change is not given up early, nor held longer
// than that wait from the moment the clock moved.
TEST_F(GivenUpChange, ClockSetBackLeavesTheLastWaitAsLongAsTheScheduleGives) {
  const auto inbox = synced("INBOX", 3);
  ASSERT_NO_FATAL_FAILURE(take_rights("INBOX", kReadOnly));
  struct Case {
    const char* name;
    std::chrono::seconds back;
  } const kCases[] = {{"a second", 1s}, {"a year", std::chrono::hours(24 * 365)}};
  std::uint32_t uid = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    mark(inbox, uid, "flagged", true);
    for (std::size_t i = 0; i + 1 < kOpRetryDelays.size(); ++i) {
      clock.advance(kOpRetryDelays[i]);
      replay_pending_ops(*ctx);
    }
    ASSERT_EQ(queue(), std::vector<std::string>{"set_flag pending 4"});

    clock.advance(-c.back);
    replay_pending_ops(*ctx);
    EXPECT_EQ(queue(), std::vector<std::string>{"set_flag pending 4"});
    clock.advance(kOpRetryDelays.back() - 2s);
    replay_pending_ops(*ctx);
    EXPECT_EQ(queue(), std::vector<std::string>{"set_flag pending 4"});
    clock.advance(2s);
    replay_pending_ops(*ctx);
    EXPECT_EQ(queue(), std::vector<std::string>{"set_flag failed 4"});
    must(f.db->with_conn([](store::Connection& conn) { return conn.execute("DELETE FROM pending_ops"); }));
    ++uid;
  }
}

// A read mark of three messages that the server keeps for the first two only (it takes the STORE
// for those two, and never for the third): the two are done at the first attempt, only the third
// waits, and when it is given up the store takes the server's mark for it alone and ops:failed
// names one message.
TEST_F(GivenUpChange, ReadMarkKeptForTwoOfThreeIsUndoneAndNamedForTheThirdOnly) {
  tavrin::testing::FaultyImapProxy proxy(f.dovecot->plain_port());
  through(proxy);
  const auto inbox = synced("INBOX", 3);
  proxy.add_rule({Fault::rewrite, "UID STORE 1:3 +FLAGS (\\Seen)", "UID STORE 1:2 +FLAGS (\\Seen)", ""});
  proxy.add_rule({Fault::rewrite, "UID STORE 3 +FLAGS (\\Seen)", "NOOP", ""});
  must(store::apply_flag_change(*f.db, {message_id(inbox, 1), message_id(inbox, 2), message_id(inbox, 3)},
                                {"seen", true}));
  replay_pending_ops(*ctx);
  ASSERT_EQ(queue(), std::vector<std::string>{"set_flag pending 1"});
  for (std::uint32_t uid : {1u, 2u}) EXPECT_TRUE(has_flag(f.dovecot->flags(kUser, "INBOX", uid), "\\Seen"));
  EXPECT_EQ(f.scalar("SELECT json_array_length(payload, '$.uids') FROM pending_ops"), 1);

  refuse_to_the_end();
  EXPECT_EQ(queue(), std::vector<std::string>{"set_flag failed 4"});
  EXPECT_EQ(stored("is_read", inbox, 1), 1);
  EXPECT_EQ(stored("is_read", inbox, 2), 1);
  EXPECT_EQ(stored("is_read", inbox, 3), 0);
  EXPECT_FALSE(has_flag(f.dovecot->flags(kUser, "INBOX", 3), "\\Seen"));
  const auto failed = f.events.payloads("ops:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(failed[0]).value("change", nlohmann::json()),
            (nlohmann::json{{"action", "read"}, {"messages", 1}, {"subject", "Message 3"}, {"folder", "INBOX"}}))
      << failed[0];
}

// On a CONDSTORE server, an unstar of a message far below the newest 500 of 700 is given up (the
// server keeps no flag change in the folder) by a program that is killed right after the give-up,
// before its undo. Started again on the same store, the engine's first round leaves the message
// starred, as on the server, and the user is told.
TEST_F(GivenUpChange, ProgramKilledDuringTheUndoOfAGivenUpMarkIsSetRightByItsNextStart) {
  std::int64_t archive = 0;
  ASSERT_NO_FATAL_FAILURE(archive = starred_archive());

  ASSERT_NO_FATAL_FAILURE(take_rights("Archive", kNoFlags));
  mark(archive, 2, "flagged", false);
  for (std::size_t i = 0; i + 1 < kOpRetryDelays.size(); ++i) {
    clock.advance(kOpRetryDelays[i]);
    replay_pending_ops(*ctx);
  }
  ASSERT_EQ(queue(), std::vector<std::string>{"set_flag pending 4"});
  // Its last wait is over (the child runs on the system clock).
  must(f.db->with_conn([](store::Connection& c) { return c.execute("UPDATE pending_ops SET retry_at = NULL"); }));
  ctx->slot.drop_session();

  const int status = testing::replay_in_child(f, "undoing");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(stored("is_starred", archive, 2), 0);  // the undo did not run

  // Started again: its first round ends.
  f.events.clear();
  auto services = f.services();
  services.timeouts.sync_tick = std::chrono::hours(1);
  auto engine = start_sync_engine(services, f.account);
  ASSERT_TRUE(f.events.wait_for_status("idle", 60s));
  EXPECT_EQ(stored("is_starred", archive, 2), 1);
  EXPECT_TRUE(has_flag(f.dovecot->flags(kUser, "Archive", 2), "\\Flagged"));
  EXPECT_EQ(queue(), std::vector<std::string>{"set_flag failed 4"});
  const auto failed = f.events.payloads("ops:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(failed[0])["message"], "the server did not keep the change in Archive");
}


// One command of a change that a server answers without end, or wrongly, while it answers the
// sign-in and everything else.
struct NeverEnding {
  const char* name;
  const char* kind;  // the change on Work's first message: "set_flag" (a star) or "archive"
  Fault fault;
  const char* match;  // the command caught
  const char* flood;  // overrun: the line the server repeats
  std::chrono::milliseconds bound;  // within which the change's command ends, at 1 s of inactivity
  const char* code;    // of the give-up
  const char* reason;  // the start of its message
};

const NeverEnding kNeverEnding[] = {
    {"MoveAnsweredWithEndlessCopyUid", "archive", Fault::overrun, "UID MOVE 1 ",
     "* OK [COPYUID 1 {uid} 9{uid}] moved", 2s, "imap", "io: the server's answer did not end within 2 s"},
    {"SelectOfItsFolderAnsweredWithEndlessExists", "set_flag", Fault::overrun, "SELECT \"Work\"", "* 3 EXISTS",
     2s, "folder", "cannot open Work: io: the server's answer did not end within 2 s"},
    {"SelectOfItsFolderAnsweredWithGarbage", "set_flag", Fault::garble, "SELECT \"Work\"", "", 0s, "folder",
     "cannot open Work: parse: "},
    {"StoreNeverAnsweredWhileOtherMessagesAreFetched", "set_flag", Fault::overrun, "UID STORE 1 ",
     "* 2 FETCH (UID 2 FLAGS ())", 1s, "imap", "io: timed out waiting for the server"},
};

void PrintTo(const NeverEnding& c, std::ostream* out) { *out << c.name; }

class ServerThatNeverEnds : public GivenUpChange, public ::testing::WithParamInterface<NeverEnding> {};

// The change's command is caught by the proxy, the change queued after it (a star in INBOX) is not:
// the replay ends within the command's bound, counts the change (attempt 1, a time for the next),
// and the star reaches the server in that replay. The change is then tried on its schedule, given
// up at the fifth attempt, undone in the store (at the latest by the folder's next synchronisation)
// and named, with the server's answer as the reason.
TEST_P(ServerThatNeverEnds, CountsTheChangeAndHoldsNothingBehindIt) {
  const auto& c = GetParam();
  tavrin::testing::FaultyImapProxy proxy(f.dovecot->plain_port());
  through(proxy);
  (void)f.dovecot->create_mailbox(kUser, "Archive");
  f.add_folder("Archive", "archive");
  // Work first: the session is left with INBOX selected, so the change sends its own SELECT.
  const auto work = synced("Work", 3);
  const auto inbox = synced("INBOX", 3);

  // What a replay of one change takes here, signing in included.
  ctx->slot.drop_session();
  must(store::apply_flag_change(*f.db, {message_id(inbox, 3)}, {"seen", true}));
  const auto started = std::chrono::steady_clock::now();
  replay_pending_ops(*ctx);
  const auto idle = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(queue().empty());

  proxy.add_rule({c.fault, c.match, "", c.flood});
  const bool archive = std::string_view(c.kind) == "archive";
  if (archive) {
    queue_removal(work, 1, "archive");
  } else {
    must(store::apply_flag_change(*f.db, {message_id(work, 1)}, {"flagged", true}));
  }
  must(store::apply_flag_change(*f.db, {message_id(inbox, 2)}, {"flagged", true}));

  // A replay the old way never ends: it is cut short well past what the bound allows.
  const auto limit = c.bound + 4 * idle + 2s;
  std::atomic<bool> done{false};
  const auto replay_started = std::chrono::steady_clock::now();
  std::thread replay([&] {
    replay_pending_ops(*ctx);
    done = true;
  });
  const bool ended = testing::eventually([&] { return done.load(); }, std::chrono::ceil<std::chrono::milliseconds>(limit * 5));
  if (!ended) ctx->cancel.cancel();
  replay.join();
  const auto took = std::chrono::steady_clock::now() - replay_started;
  ASSERT_TRUE(ended) << "the replay did not end; cut short after "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_LT(took, limit) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms; a replay without fault "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(idle).count() << " ms";

  EXPECT_TRUE(has_flag(f.dovecot->flags(kUser, "INBOX", 2), "\\Flagged"));
  ASSERT_EQ(queue(), std::vector<std::string>{fmt::format("{} pending 1", c.kind)});
  EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops WHERE retry_at > ?1", clock.unix_now()), 1);
  EXPECT_EQ(proxy.caught(), 1);

  refuse_to_the_end();
  EXPECT_EQ(queue(), std::vector<std::string>{fmt::format("{} failed 4", c.kind)});
  // An undo that cannot read the server's marks (its SELECT meets the same answer) leaves them to
  // the folder's next synchronisation.
  proxy.clear_rules();
  ASSERT_NO_FATAL_FAILURE(sync(work, "Work"));
  if (archive) {
    EXPECT_EQ(stored("count(*)", work, 1), 1);
  } else {
    EXPECT_EQ(stored("is_starred", work, 1), 0);
  }
  EXPECT_EQ(f.dovecot->uids(kUser, "Work").size(), 3u);
  EXPECT_FALSE(has_flag(f.dovecot->flags(kUser, "Work", 1), "\\Flagged"));
  const auto failed = f.events.payloads("ops:failed");
  ASSERT_EQ(failed.size(), 1u);
  const auto event = nlohmann::json::parse(failed[0]);
  EXPECT_EQ(event["code"], c.code) << failed[0];
  EXPECT_TRUE(event["message"].get<std::string>().starts_with(c.reason)) << failed[0];
  EXPECT_EQ(event.value("change", nlohmann::json()).value("folder", ""), "Work") << failed[0];
}

INSTANTIATE_TEST_SUITE_P(Answers, ServerThatNeverEnds, ::testing::ValuesIn(kNeverEnding),
                         [](const ::testing::TestParamInfo<NeverEnding>& param_info) { return param_info.param.name; });

// The server cannot be reached for a while (its kept connection cut, every new one refused) while
// the user stars a message in Work and one in INBOX: however many replays run, over more than the
// whole schedule, nothing is counted or given up; once it can be reached, both land in one replay.
TEST_F(GivenUpChange, ServerThatNeverEndsUnreachableForAWhileHoldsTheQueueAndGivesNothingUp) {
  tavrin::testing::FaultyImapProxy proxy(f.dovecot->plain_port());
  through(proxy);
  const auto work = synced("Work", 3);
  const auto inbox = synced("INBOX", 3);
  proxy.refuse_connections();
  must(store::apply_flag_change(*f.db, {message_id(work, 1)}, {"flagged", true}));
  must(store::apply_flag_change(*f.db, {message_id(inbox, 2)}, {"flagged", true}));
  for (std::int64_t i = 0; i < kMaxOpAttempts + 2; ++i) {
    SCOPED_TRACE(i);
    replay_pending_ops(*ctx);
    ASSERT_EQ(queue(), (std::vector<std::string>{"set_flag pending 0", "set_flag pending 0"}));
    ASSERT_EQ(f.scalar("SELECT count(*) FROM pending_ops WHERE retry_at IS NOT NULL"), 0);
    clock.advance(kOpRetryDelays.back());
  }
  EXPECT_TRUE(f.events.payloads("ops:failed").empty());
  EXPECT_EQ(stored("is_starred", work, 1), 1);
  EXPECT_EQ(stored("is_starred", inbox, 2), 1);

  proxy.allow_connections();
  replay_pending_ops(*ctx);
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(has_flag(f.dovecot->flags(kUser, "Work", 1), "\\Flagged"));
  EXPECT_TRUE(has_flag(f.dovecot->flags(kUser, "INBOX", 2), "\\Flagged"));
}

// The server let the engine's kept connection go while it was unused (a server's idle limit, a
// router's) and takes new ones: the user's star lands at the first replay and nothing is counted.
TEST_F(GivenUpChange, KeptConnectionTheServerLetGoCountsNothingAgainstTheChange) {
  tavrin::testing::FaultyImapProxy proxy(f.dovecot->plain_port());
  through(proxy);
  const auto inbox = synced("INBOX", 3);
  ASSERT_TRUE(ctx->slot.session.has_value());
  proxy.refuse_connections();
  proxy.allow_connections();
  mark(inbox, 2, "flagged", true);
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(has_flag(f.dovecot->flags(kUser, "INBOX", 2), "\\Flagged"));
}

// A round of the running engine meets a SELECT of Work answered with endless EXISTS: the round ends
// with that answer shown as its error, a star the user makes meanwhile in INBOX reaches the server,
// and once the server answers again the next round ends well.
TEST_F(GivenUpChange, ServerThatNeverEndsSelectInARoundEndsTheRoundAndTheNextGoesOn) {
  tavrin::testing::FaultyImapProxy proxy(f.dovecot->plain_port());
  (void)f.dovecot->create_mailbox(kUser, "Work");
  import_messages(*f.dovecot, "Work", 3);
  const auto inbox = synced("INBOX", 3);
  proxy.add_rule({Fault::overrun, "SELECT \"Work\"", "", "* 3 EXISTS"});
  must(f.db->with_conn([&](store::Connection& c) {
    return c.execute("UPDATE accounts SET imap_port = ?2 WHERE id = ?1", f.account.id, proxy.port());
  }));
  f.account.imap_port = proxy.port();
  auto services = f.services();
  services.connect.timeouts.command_inactivity = 1s;
  services.timeouts.sync_tick = 3s;
  auto engine = start_sync_engine(services, f.account);

  ASSERT_TRUE(f.events.wait_until(
      [](const auto& events) {
        for (const auto& e : events)
          if (e.name == "sync:status" && e.payload["state"] == "error") return true;
        return false;
      },
      60s));
  const auto statuses = f.events.payloads("sync:status");
  const auto shown = std::find_if(statuses.begin(), statuses.end(),
                                  [](const std::string& p) { return p.find("\"error\"") != std::string::npos; });
  ASSERT_NE(shown, statuses.end());
  EXPECT_EQ(nlohmann::json::parse(*shown)["message"], "io: the server's answer did not end within 2 s") << *shown;
  EXPECT_GE(proxy.caught(), 1);

  must(store::apply_flag_change(*f.db, {message_id(inbox, 2)}, {"flagged", true}));
  request_ops_replay(*engine);
  EXPECT_TRUE(testing::eventually([&] { return has_flag(f.dovecot->flags(kUser, "INBOX", 2), "\\Flagged"); }, 30s));

  // A round of INBOX alone (IDLE's news) may end idle before the next full round: the next full
  // round is seen by Work's messages, and a round after it ends idle.
  proxy.clear_rules();
  EXPECT_TRUE(testing::eventually(
      [&] {
        return f.scalar("SELECT count(*) FROM messages m JOIN folders f ON f.id = m.folder_id "
                        "WHERE f.imap_name = 'Work'") == 3;
      },
      60s));
  f.events.clear();
  EXPECT_TRUE(f.events.wait_for_status("idle", 60s));
}
}  // namespace
}  // namespace tavrin::sync::given_up_test
