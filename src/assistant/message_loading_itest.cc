// Loading an email for the model with the account's engine in front of a private Dovecot: a body
// never downloaded is fetched first; without an engine, or for a body already settled, nothing
// is requested.
#include "assistant/message_loading.h"

#include <gtest/gtest.h>

#include "assistant/helpers.h"
#include "sync/sync_test_support.h"

namespace tavrin::assistant {
namespace {

using sync::testing::kUser;

// Each test gets three inbox messages synced by a running engine, with their bodies not yet
// requested.
class MessageLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.dovecot) << "dovecot could not be started";
    sync::testing::import_messages(*fx_.dovecot, "INBOX", 3);
    engines_[fx_.account.id] = sync::start_sync_engine(fx_.services(), fx_.account);
    // The engine stores messages in the background, so the tests may start only once all three
    // rows are there.
    ASSERT_TRUE(sync::testing::eventually([&] { return fx_.scalar("SELECT count(*) FROM messages") == 3; }))
        << "the engine did not store the inbox";
  }
  // Lets go of the engine while the store and server in fx_ still exist.
  void TearDown() override { engines_.clear(); }

  std::int64_t id_of_uid(std::uint32_t uid) {
    return fx_.scalar("SELECT id FROM messages WHERE uid = ?1", static_cast<std::int64_t>(uid));
  }
  // The tests meet three values: 0 for never downloaded, 1 once a body is stored, 2 for downloaded
  // without any text.
  std::int64_t body_state(std::int64_t id) { return fx_.scalar("SELECT body_state FROM messages WHERE id = ?1", id); }

  sync::testing::MailFixture fx_;
  sync::EngineMap engines_;
};

TEST_F(MessageLoading, ABodyNeverDownloadedIsFetchedThroughTheEngine) {
  const auto id = id_of_uid(2);
  // Without this precondition the fetch could find the body already stored and prove nothing about
  // the engine.
  ASSERT_EQ(body_state(id), 0);
  auto message = fetch_body_for_ai(*fx_.db, engines_, id);
  ASSERT_TRUE(message) << message.error().debug();
  EXPECT_EQ(message->from, "Bob Sender <bob@example.org>");
  EXPECT_EQ(message->date, format_ymd(fx_.scalar("SELECT date FROM messages WHERE id = ?1", id)));
  EXPECT_EQ(message->subject, "Message 2");
  EXPECT_NE(message->body.find("Body of message 2."), std::string::npos) << message->body;
  EXPECT_TRUE(message->attachments.empty());
  EXPECT_EQ(body_state(id), 1);
}

TEST_F(MessageLoading, NothingIsRequestedWithoutAnEngineOrForASettledBody) {
  const auto no_engine = id_of_uid(1);
  // With an empty map nobody can be asked, yet the call succeeds with an empty body. The state
  // stays 0, so a later call with an engine can still fetch it.
  auto alone = fetch_body_for_ai(*fx_.db, sync::EngineMap{}, no_engine);
  ASSERT_TRUE(alone) << alone.error().debug();
  EXPECT_EQ(alone->body, "");
  EXPECT_EQ(body_state(no_engine), 0);

  // Downloaded without HTML or text: not asked for again, even with the engine running.
  const auto settled = id_of_uid(3);
  // Sets the state by hand, as the imported messages do have text.
  store::testing::must(fx_.db->with_conn(
      [&](store::Connection& c) { return c.execute("UPDATE messages SET body_state = 2 WHERE id = ?1", settled); }));
  auto empty = fetch_body_for_ai(*fx_.db, engines_, settled);
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_EQ(empty->body, "");
  // Had the engine been asked, the real message's text would have been stored here.
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM message_bodies WHERE message_id = ?1", settled), 0);

  // No row has this id, so the error comes from the final read and carries the store's code.
  auto unknown = fetch_body_for_ai(*fx_.db, engines_, 424242);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "db");
}

// An empty name counts as missing, and a name alone is not enough: without an address the sender
// is unknown.
TEST(MessageSender, FormatsNameAndAddress) {
  using Opt = std::optional<std::string>;
  EXPECT_EQ(format_sender(Opt("Ann"), Opt("ann@x.test")), "Ann <ann@x.test>");
  EXPECT_EQ(format_sender(Opt(""), Opt("ann@x.test")), "ann@x.test");
  EXPECT_EQ(format_sender(std::nullopt, Opt("ann@x.test")), "ann@x.test");
  EXPECT_EQ(format_sender(Opt("Ann"), std::nullopt), "unknown");
}

}  // namespace
}  // namespace tavrin::assistant
