// Changes the server refuses for a while, against a private Dovecot whose ACL plugin takes the
// user's rights on a folder away (the folder then opens read-only, and a move out of it is
// refused): a refused change is tried again on a schedule of time, not at every replay, and
// reaches the server once the server takes it; a change given up at the end of the schedule leaves
// the store with the server's state of its messages at once, and the window is told which change
// on which message was undone, and why.
#include <gtest/gtest.h>

#include "store/mail_state.h"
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
    const auto id = stored("id", folder, uid);
    must(f.db->with_conn([&](store::Connection& c) -> core::Result<void> {
      auto tx = TV_TRY(store::Transaction::begin(c));
      for (const auto& group : TV_TRY(store::locate_messages_by_folder(c, {id})))
        TV_TRY(store::enqueue_pending_op(c, group.account_id, kind, store::message_op_payload(group).to_json()));
      TV_TRY(store::delete_messages_local(c, {id}));
      return tx.commit();
    }));
    replay_pending_ops(*ctx);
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
  import_messages(*f.dovecot, "Archive", 700);
  ASSERT_TRUE(f.dovecot->add_flag(kUser, "Archive", 2, "\\Flagged"));
  const auto archive = f.add_folder("Archive", "archive");
  ASSERT_NO_FATAL_FAILURE(sync(archive, "Archive"));
  ASSERT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", archive), 700);
  ASSERT_GT(f.scalar("SELECT highest_modseq FROM folders WHERE id = ?1", archive), 0);
  ASSERT_EQ(stored("is_starred", archive, 2), 1);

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

}  // namespace
}  // namespace tavrin::sync::given_up_test
