#include "assistant/recap.h"

#include <gtest/gtest.h>

#include "assistant/citations.h"
#include "assistant/completion_fixture.h"
#include "store/mail_state.h"
#include "store/message_identity.h"
#include "store/test_support.h"

namespace tavrin::assistant {
namespace {

using nlohmann::json;
using testing::delta;
using testing::progress;
using testing::RecordedChannel;
using testing::text_of;
using Events = std::vector<std::string>;

class RecapTest : public testing::StreamsFixture {
 protected:
  void SetUp() override {
    StreamsFixture::SetUp();
    folder("Inbox", "a1", "inbox");
    folder("Inbox2", "a2", "inbox");
    folder("Archive", "a1", "archive");
    anthropic_key();
  }

  ipc::Reply recap(std::int64_t folder_id, Events& events) {
    RecordedChannel page;
    auto reply = stream_call("ai_recap", {{"folderId", folder_id}}, page);
    events = page.messages();
    return reply;
  }
};

TEST_F(RecapTest, SummarisesTheNewestTwentyAndCitesThemInOrder) {
  for (int i = 1; i <= 25; ++i) {
    auto id = mail("u" + std::to_string(i), "Inbox", "Subject " + std::to_string(i), 1000 + i);
    body(id, "text " + std::to_string(i));
  }
  mail("read", "Inbox", "Already read", 5000, std::nullopt, "x@example.org", std::nullopt, true);
  answer_anthropic({"You have ", "mail [1]."});
  Events events;
  ASSERT_EQ(recap(folders_.at("Inbox"), events).json_text(), "null");

  Events want;
  std::vector<Citation> citations;
  for (std::uint64_t i = 1; i <= 20; ++i) {
    want.push_back(progress(i, 20));
    const std::string name = "u" + std::to_string(26 - i);
    const auto identity = must([&](store::Connection& c) { return store::read_message_identity(c, ids_.at(name)); });
    citations.push_back(
        citation_of(i, *identity, std::nullopt, "Subject " + std::to_string(26 - i), "bob@example.org"));
  }
  // Thread ids come from the store; compare them as read.
  const json done = json::parse(events.back());
  for (std::size_t i = 0; i < citations.size(); ++i) {
    citations[i].thread_id = done["citations"][i]["threadId"].get<std::int64_t>();
  }
  want.push_back(delta("You have mail [1]."));
  want.push_back(text_of(StreamDone{citations}));
  EXPECT_EQ(events, want);

  const json sent = request_bodies().at(0);
  EXPECT_EQ(sent["max_tokens"], 8192);
  const std::string user = sent["messages"][0]["content"];
  EXPECT_NE(user.find("There are 5 more, older unread emails"), std::string::npos) << user;
  EXPECT_NE(user.find("text 25"), std::string::npos);
  EXPECT_EQ(user.find("text 5\n"), std::string::npos);
}

TEST_F(RecapTest, ANegativeFolderTakesEveryInbox) {
  mail("a", "Inbox", std::nullopt, 1000, std::nullopt, "ann@example.org", "");
  mail("b", "Inbox2", "From the other account", 2000, std::nullopt, "cy@example.org", "Cy");
  mail("c", "Archive", "Not an inbox", 3000);
  answer_anthropic({"ok"});
  Events events;
  ASSERT_EQ(recap(-1, events).json_text(), "null");
  const json done = json::parse(events.back());
  ASSERT_EQ(done["citations"].size(), 2u) << events.back();
  EXPECT_EQ(done["citations"][0]["subject"], "From the other account");
  EXPECT_EQ(done["citations"][0]["from"], "Cy");
  EXPECT_EQ(done["citations"][1]["subject"], "");
  EXPECT_EQ(done["citations"][1]["from"], "ann@example.org");
}

// A citation opens the message summarised or none: a message deleted while the summary streams
// is cited as gone, with nothing of the new mail that took its row id meanwhile.
TEST_F(RecapTest, StillThatMessageAloneIsCited) {
  const auto older = mail("older", "Inbox", "Older", 1000);
  const auto newest = mail("newest", "Inbox", "Newest", 2000);
  body(older, "older text");
  body(newest, "newest text");
  std::optional<std::int64_t> newcomer;
  service_.route("POST", "/v1/messages", [&](const tavrin::testing::FakeRequest&) {
    if (!newcomer) {
      must([&](store::Connection& c) -> store::Result<void> {
        TV_TRY(store::delete_messages_local(c, {newest}));
        return store::testing::hand_out_message_ids_again(c);
      });
      newcomer = mail("newcomer", "Inbox", "Newcomer", 500);
    }
    return tavrin::testing::FakeReply::streamed(200, testing::kSseHeaders,
                                                {testing::anthropic_text("Two mails [1] [2].") + testing::kAnthropicEnd});
  });
  Events events;
  ASSERT_EQ(recap(folders_.at("Inbox"), events).json_text(), "null");
  ASSERT_EQ(newcomer, newest);  // the row id was taken again
  const json done = json::parse(events.back());
  ASSERT_EQ(done["citations"].size(), 2u) << events.back();
  EXPECT_EQ(done["citations"][0]["index"], 1);
  EXPECT_EQ(done["citations"][0]["gone"], true);
  EXPECT_EQ(done["citations"][0]["subject"], "");
  EXPECT_EQ(done["citations"][0]["threadId"], nullptr);
  EXPECT_EQ(done["citations"][1]["index"], 2);
  EXPECT_EQ(done["citations"][1]["messageId"], older);
  EXPECT_EQ(done["citations"][1]["gone"], false);
  EXPECT_EQ(events.back().find("Newcomer"), std::string::npos) << events.back();
}

TEST_F(RecapTest, NoUnreadMailOrNoKeyIsTheCommandsAnswer) {
  mail("old", "Inbox", "Read", 1000, std::nullopt, "x@example.org", std::nullopt, true);
  Events events;
  EXPECT_EQ(recap(folders_.at("Inbox"), events).json_text(), R"({"code":"mail","message":"no unread messages"})");
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(vault_.remove("anthropic_api_key"));
  EXPECT_EQ(recap(-1, events).error.code, "ai_key");
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace tavrin::assistant
