#include "store/message_identity.h"

#include <functional>

#include "store/mail_state.h"
#include "store/test_support.h"

namespace tavrin::store {
namespace {

using testing::make_message;

// Whether a row is still the message read: only while nothing that makes it another message
// happened to it. Each case reads the newest message (the highest row id, which the next message
// stored takes once it is gone) and changes the store before asking.
class StillThatMessageRule : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    add_account("a1", "me@example.org");
    add_account("a2", "you@example.org");
    inbox_ = add_folder("a1", "INBOX", "inbox", "Inbox");
    archive_ = add_folder("a1", "Archive", "archive", "Archive");
    other_inbox_ = add_folder("a2", "INBOX", "inbox", "Inbox");
    // Two accounts of one server: folders made in the same second share a UIDVALIDITY.
    w([&](Connection& c) { return c.execute("UPDATE folders SET uidvalidity = 1700000000"); });
  }
  std::int64_t mail(const std::string& account, std::int64_t folder, std::uint32_t uid) {
    return store(make_message(account, folder, uid, "m" + std::to_string(++made_) + "@example.org", "s", 1)).message_id;
  }
  void remove(std::int64_t id) {
    w([&](Connection& c) -> Result<void> {
      TV_TRY(delete_messages_local(c, {id}));
      return testing::hand_out_message_ids_again(c);
    });
  }

  std::int64_t inbox_ = 0, archive_ = 0, other_inbox_ = 0;
  int made_ = 0;
};

TEST_F(StillThatMessageRule, OnlyTheMessageReadIsStillThatMessage) {
  struct Case {
    const char* name;
    // Answers the message that now holds the row id (nothing when none does).
    std::function<std::optional<std::int64_t>(std::int64_t read)> meanwhile;
    bool still;
  };
  const Case kCases[] = {
      {"nothing happened", [](std::int64_t read) { return read; }, true},
      {"read and starred",
       [&](std::int64_t read) {
         w([&](Connection& c) { return set_messages_flag(c, {read}, "flagged", true); });
         return read;
       },
       true},
      {"removed", [&](std::int64_t read) { remove(read); return std::optional<std::int64_t>(); }, false},
      {"removed, and a new message of the folder took its row id",
       [&](std::int64_t read) {
         remove(read);
         return mail("a1", inbox_, 900 + static_cast<std::uint32_t>(made_));
       },
       false},
      {"removed, and a message of another folder with the same UID took its row id",
       [&](std::int64_t read) {
         remove(read);
         return mail("a1", archive_, 7);
       },
       false},
      {"removed, and another account's message with the same UID took its row id",
       [&](std::int64_t read) {
         remove(read);
         return mail("a2", other_inbox_, 7);
       },
       false},
      {"its folder's UIDVALIDITY changed, and the new message with the same UID took its row id",
       [&](std::int64_t read) {
         remove(read);
         w([&](Connection& c) { return c.execute("UPDATE folders SET uidvalidity = uidvalidity + 1 WHERE id = ?1", inbox_); });
         return mail("a1", inbox_, 7);
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The UID of the message read is free again in every folder.
    w([&](Connection& conn) -> Result<void> {
      auto stmt = TV_TRY(conn.prepare("SELECT id FROM messages WHERE uid = 7"));
      TV_TRY(delete_messages_local(conn, TV_TRY(stmt.query_all([](const Row& r) { return r.int64(0); }))));
      return testing::hand_out_message_ids_again(conn);
    });
    w([&](Connection& conn) { return conn.execute("UPDATE folders SET uidvalidity = 1700000000"); });
    const std::int64_t read = mail("a1", inbox_, 7);
    const auto identity = w([&](Connection& conn) { return read_message_identity(conn, read); });
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, (MessageIdentity{read, inbox_, 1700000000, 7}));
    const auto now_there = c.meanwhile(read);
    if (now_there) {
      ASSERT_EQ(*now_there, read) << "the row id was not taken again";
    }
    EXPECT_EQ(w([&](Connection& conn) { return still_that_message(conn, *identity); }), c.still);
  }
  EXPECT_EQ(w([&](Connection& conn) { return read_message_identity(conn, 999999); }), std::nullopt);
}

}  // namespace
}  // namespace tavrin::store
