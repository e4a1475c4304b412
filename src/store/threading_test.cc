/*
 * Checks how message ids and subjects become comparison keys, and how stored messages gather into
 * conversations through those keys. References are tried first; subject, date and shared
 * participants are only a fallback. Most conversation tests store messages one by one and then
 * compare the returned thread ids or read the threads table with SQL. The batch test instead
 * prepares its messages, marks those that others in the batch refer to, and stores them in one
 * transaction, in that order.
 */
#include "store/threading.h"

#include <gtest/gtest.h>

#include "store/messages.h"
#include "store/test_support.h"

namespace tavrin::store {
namespace {

using testing::kT0;
using testing::make_message;
using testing::must;

constexpr std::int64_t kDay = 86'400;

// Spaces and angle brackets are stripped at both ends, however nested, while case is kept. An id
// with nothing left inside, such as " <<>> ", yields no key rather than an empty one that would
// match other empty ones.
TEST(NormalizeMessageId, Forms) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } kCases[] = {
      {"<<id-1>>", "id-1"}, {"<id-1>", "id-1"}, {" id-1 ", "id-1"}, {"<ID-1>", "ID-1"},
      {" < id-2 > ", "id-2"}, {"<>", std::nullopt}, {" <<>> ", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_message_id(c.in), c.out);
  }
}

// Reply and forward prefixes are stripped repeatedly, runs of spaces shrink to one, and the rest
// is lowercased beyond ASCII too. The near misses mark the limits: a counter may be empty but
// holds digits only, no space may precede the colon, and the spelling "rE" is not taken as a
// prefix, so "rE[2]: x" is merely lowercased.
TEST(NormalizeSubject, Forms) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } kCases[] = {
      {"Re: RE[2]: Fwd:  Quarterly   Report ", "quarterly report"},
      {"AW: SV: Termin", "termin"},
      {"Re[2a]: x", "re[2a]: x"},
      {"Re[]: x", "x"},
      {"rE[2]: x", "re[2]: x"},
      {"Re : x", "re : x"},
      {"回复: 项目 Plan", "项目 plan"},
      {"RES: Rif: ODP: Antw: status", "status"},
      {"Re:", std::nullopt},
      {"   ", std::nullopt},
      {"ÄRGER im Büro", "ärger im büro"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_subject(c.in), c.out);
  }
}

class ThreadingTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    add_account("a", "ann@example.org");
    add_account("b", "bert@example.org");
    inbox_ = add_folder("a", "INBOX", "inbox", "Inbox");
    sent_ = add_folder("a", "Sent", "sent", "Sent");
    other_inbox_ = add_folder("b", "INBOX", "inbox", "Inbox");
  }
  std::int64_t thread_count() { return scalar("SELECT count(*) FROM threads"); }
  // Reads the counter kept on the thread row instead of counting messages, so the tests notice
  // when the two drift apart.
  std::int64_t message_count(std::int64_t thread) {
    return scalar("SELECT message_count FROM threads WHERE id = " + std::to_string(thread));
  }

  std::int64_t inbox_ = 0, sent_ = 0, other_inbox_ = 0;
  std::uint32_t next_uid_ = 1;
};

TEST_F(ThreadingTest, ReplyStoredBeforeItsParentIsJoinedByTheParent) {
  auto reply = make_message("a", inbox_, 1, "reply-1", "Re: Plan", kT0 + 100);
  reply.in_reply_to = "<parent-1>";
  reply.references_ids = {"<parent-1>"};
  auto r = store(reply);
  auto p = store(make_message("a", inbox_, 2, "parent-1", "Plan", kT0));
  EXPECT_EQ(p.thread_id, r.thread_id);
  EXPECT_EQ(thread_count(), 1);
  EXPECT_EQ(message_count(r.thread_id), 2);
  // The parent is stored last but is 100 seconds older, so the conversation's date must be its
  // newest message's, not that of the latest one stored.
  EXPECT_EQ(scalar("SELECT last_date FROM threads"), kT0 + 100);
}

TEST_F(ThreadingTest, ReferencesReachingTwoConversationsMergeIntoTheSmallerId) {
  auto first = store(make_message("a", inbox_, 1, "x-1", "One", kT0));
  auto second = store(make_message("a", inbox_, 2, "y-1", "Two", kT0 + 10));
  ASSERT_NE(first.thread_id, second.thread_id);
  auto joining = make_message("a", sent_, 1, "z-1", "Re: both", kT0 + 20);
  // The references run against the order of storing, so the surviving id cannot simply come from
  // the order in which messages were stored or listed.
  joining.references_ids = {"<y-1>", "<x-1>"};
  auto joined = store(joining);
  EXPECT_EQ(joined.thread_id, std::min(first.thread_id, second.thread_id));
  EXPECT_EQ(thread_count(), 1);
  EXPECT_EQ(message_count(joined.thread_id), 3);
  // Merging must also move the messages of the conversation that goes away; a correct thread count
  // alone would not show that.
  EXPECT_EQ(scalar("SELECT count(DISTINCT thread_id) FROM messages"), 1);
}

TEST_F(ThreadingTest, SameMessageInTwoFoldersSharesAConversationButNotAcrossAccounts) {
  auto a = store(make_message("a", inbox_, 1, "same", "Hello", kT0));
  auto b = store(make_message("a", sent_, 7, "same", "Hello", kT0));
  auto other = store(make_message("b", other_inbox_, 1, "same", "Hello", kT0));
  EXPECT_EQ(a.thread_id, b.thread_id);
  EXPECT_NE(other.thread_id, a.thread_id);
  EXPECT_EQ(message_count(a.thread_id), 2);
}

// The subjects differ as well, so the subject fallback cannot join the two and hide a comparison
// that ignores case.
TEST_F(ThreadingTest, IdentifiersDifferingInCaseAreDifferentKeys) {
  auto a = store(make_message("a", inbox_, 1, "ID-1", "One", kT0));
  auto b = store(make_message("a", inbox_, 2, "id-1", "Two", kT0));
  EXPECT_NE(a.thread_id, b.thread_id);
}

// Bob receives the original and sends the reply, which makes him the shared participant; addresses
// compare without regard to case. The window includes its end: 30 days (2,592,000 seconds) still
// joins, 31 days does not.
TEST_F(ThreadingTest, SubjectFallback) {
  struct Case {
    const char* name;
    std::int64_t later;
    const char* from;
    bool with_in_reply_to;
    bool joins;
  } kCases[] = {
      {"shared participant after 10 days", 10 * kDay, "BOB@Example.org", false, true},
      {"exactly 30 days", 30 * kDay, "bob@example.org", false, true},
      {"31 days later", 31 * kDay, "bob@example.org", false, false},
      {"no shared participant", 10 * kDay, "carl@example.org", false, false},
      {"In-Reply-To whose parent is not stored", 10 * kDay, "bob@example.org", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same ids and UIDs, and a conversation left from the case before would
    // be a candidate for this one's subject.
    w([](Connection& conn) { return conn.execute_batch("DELETE FROM messages; DELETE FROM threads"); });
    auto original = make_message("a", inbox_, 1, "orig", "Hello", kT0, "ann@example.org");
    original.to_addrs = {Address{std::nullopt, "bob@example.org"}};
    auto first = store(original);
    auto reply = make_message("a", inbox_, 2, "answer", "Re: Hello", kT0 + c.later, c.from);
    // Naming a parent rules out the subject fallback even when that parent is not stored, though
    // subject, date and participant would all fit.
    if (c.with_in_reply_to) reply.in_reply_to = "<missing-parent>";
    auto second = store(reply);
    EXPECT_EQ(second.thread_id == first.thread_id, c.joins);
  }
}

// Copies of a conversation moved to another folder arrive together as new messages. The one the
// others refer to is placed by their references, not taken by its subject into another
// conversation that shares a participant; a message of the batch that nobody refers to still is.
TEST_F(ThreadingTest, ABatchPlacesAMessageByTheReferencesOfTheOthersBeforeItsSubject) {
  const std::vector<Address> to_ann = {Address{std::nullopt, "ann@example.org"}};
  auto other = make_message("a", inbox_, 1, "other", "Re: Office move", kT0, "carol@example.org");
  other.in_reply_to = "<elsewhere>";
  other.to_addrs = to_ann;
  const auto stranger = store(other);

  // Its subject normalizes to "office move", as the stranger's does, and both went to ann, so the
  // subject fallback alone would put it in the stranger's conversation.
  auto forwarded = make_message("a", sent_, 1, "fwd", "Fwd: Office move", kT0 + 10);
  auto answer = make_message("a", sent_, 2, "answer", "Re: Fwd: Office move", kT0 + 20);
  answer.in_reply_to = "<fwd>";
  answer.references_ids = {"<fwd>"};
  forwarded.to_addrs = to_ann;
  answer.to_addrs = to_ann;
  // Shares a participant with the stranger's conversation only.
  auto lone = make_message("a", sent_, 3, "lone", "Office move", kT0 + 30, "carol@example.org");
  std::vector<PreparedMessage> batch;
  for (const auto* m : {&forwarded, &answer, &lone}) batch.push_back(prepare_message(*m));
  std::vector<PreparedMessage*> pointers;
  // Pointers are taken only once the batch is complete, since a push_back that reallocates would
  // leave earlier ones dangling.
  for (auto& p : batch) pointers.push_back(&p);
  // Must precede the storing: the first message is placed before the answer that refers to it has
  // a row.
  mark_referenced_alongside(pointers);
  std::vector<std::int64_t> threads;
  w([&](Connection& conn) -> Result<void> {
    auto tx = TV_TRY(Transaction::begin(conn));
    for (const auto& p : batch) threads.push_back(TV_TRY(store_message_in_transaction(conn, p, false))->thread_id);
    return tx.commit();
  });
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], stranger.thread_id);
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_EQ(threads[2], stranger.thread_id);
}

TEST_F(ThreadingTest, SubjectFallbackLooksAtTheEightNewestCandidatesOnly) {
  // Nine conversations titled "Status"; the oldest is the only one with carl in it.
  std::vector<std::int64_t> threads;
  // Dates run from kT0 to kT0 + 480, one minute apart. For a message at kT0 + 600 the eight newest
  // candidates are numbers 1 to 8, which leaves out number 0, the one with carl.
  for (int i = 0; i < 9; ++i) {
    auto m = make_message("a", inbox_, static_cast<std::uint32_t>(i + 1), "s-" + std::to_string(i), "Status",
                          kT0 + i * 60, i == 0 ? "carl@example.org" : "dora" + std::to_string(i) + "@example.org");
    m.references_ids = {"<unrelated-" + std::to_string(i) + ">"};  // keeps them from joining each other
    threads.push_back(store(m).thread_id);
  }
  auto from_carl = store(make_message("a", inbox_, 100, "c-1", "Re: Status", kT0 + 600, "carl@example.org"));
  EXPECT_EQ(std::count(threads.begin(), threads.end(), from_carl.thread_id), 0);

  // The newest candidate sharing a participant wins over an older one that shares more.
  auto m = make_message("a", inbox_, 101, "c-2", "Status", kT0 + 700, "dora8@example.org");
  // Candidates are now tried from c-1 at kT0 + 600, which has carl, before s-8 at kT0 + 480, which
  // has dora8; the first match decides, not the sender's.
  m.to_addrs = {Address{std::nullopt, "dora7@example.org"}, Address{std::nullopt, "carl@example.org"}};
  EXPECT_EQ(store(m).thread_id, from_carl.thread_id);
}

TEST_F(ThreadingTest, RefreshDeletesAnEmptiedConversationAndKeepsANullSnippet) {
  auto stored = store(make_message("a", inbox_, 1, "m", "Hi", kT0));
  EXPECT_EQ(scalar("SELECT snippet IS NULL FROM threads"), 1);
  w([&](Connection& c) { return c.execute("DELETE FROM messages WHERE id = ?1", stored.message_id); });
  // False tells the caller that no message was left and the thread row is gone, so its id must not
  // be used further.
  EXPECT_FALSE(w([&](Connection& c) { return refresh_thread(c, stored.thread_id); }));
  EXPECT_EQ(thread_count(), 0);
}

// Sender and date are the same for both, so a missing subject must not count as equal to another
// missing one; it stays NULL in the thread row.
TEST_F(ThreadingTest, MessageWithoutAnyKeyGetsItsOwnConversation) {
  auto a = store(make_message("a", inbox_, 1, std::nullopt, std::nullopt, kT0));
  auto b = store(make_message("a", inbox_, 2, std::nullopt, std::nullopt, kT0));
  EXPECT_NE(a.thread_id, b.thread_id);
  EXPECT_EQ(scalar("SELECT count(*) FROM threads WHERE subject_norm IS NULL"), 2);
}

}  // namespace
}  // namespace tavrin::store
