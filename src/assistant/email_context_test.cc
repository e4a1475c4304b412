/*
 * Runs build_email_context against a fixture's store with small conversations and checks which
 * emails are chosen, in which order, and how attachments are shared among them. Emails are named
 * c1, c2 and so on from oldest to newest, and the subject equals the name, so comparing subjects
 * checks choice and order at once. The two configurations differ only in provider, which decides
 * whether attachment blocks may appear.
 */
#include "assistant/email_context.h"

#include <gtest/gtest.h>

#include "assistant/completion_fixture.h"

namespace tavrin::assistant {
namespace {

// Adds a folder, a conversation builder and the two provider configurations to the shared fixture.
class EmailContextTest : public testing::StreamsFixture {
 protected:
  void SetUp() override {
    StreamsFixture::SetUp();
    folder("Inbox", "a1", "inbox");
  }

  // A conversation of `n` messages "c1" … "cn", one a minute, each with its body.
  void conversation(int n) {
    for (int i = 1; i <= n; ++i) {
      const std::string name = "c" + std::to_string(i);
      // The dates rise strictly, c1 at 1060, c2 at 1120 and so on, so no two emails tie. Each
      // email names the one before it, and c1 names none.
      auto id = mail(name, "Inbox", name, 1000 + 60 * i,
                     i > 1 ? std::optional("c" + std::to_string(i - 1)) : std::nullopt);
      body(id, "body of " + name);
    }
  }

  std::vector<std::string> subjects(const EmailContext& context) {
    std::vector<std::string> out;
    for (const auto& m : context.messages) out.push_back(m.subject);
    return out;
  }

  // Both ends are included: names(3, 10) gives eight names.
  static std::vector<std::string> names(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("c" + std::to_string(i));
    return out;
  }

  AiConfig anthropic_{.provider = ai::AiProvider::Anthropic};
  AiConfig openrouter_{.provider = ai::AiProvider::OpenRouter};
};

TEST_F(EmailContextTest, TheConversationEndsWithTheRequestedEmail) {
  conversation(40);
  struct Case {
    const char* name;
    std::string requested;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  // The limit counts the requested email too: 25 emails ending at c40 start at c16, and 8 ending
  // at c10 start at c3. For c1 nothing older exists, so the limit has no effect.
  const Case kCases[] = {
      {"the newest of 40 with the ask limit", "c40", kAskThreadLimit, names(16, 40)},
      {"an older email: newer ones stay out", "c10", kComposeThreadLimit, names(3, 10)},
      {"the first email alone", "c1", kAskThreadLimit, names(1, 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto context = build_email_context(state(), ids_.at(c.requested), c.limit, anthropic_);
    ASSERT_TRUE(context) << context.error().debug();
    EXPECT_EQ(subjects(*context), c.want);
    EXPECT_EQ(context->messages.back().body, "body of " + c.requested);
    EXPECT_EQ(context->messages.back().from, "bob@example.org");
  }
}

TEST_F(EmailContextTest, AReplyWithTheSameDateIsLeftOutAndAMissingBodyIsEmpty) {
  auto first = mail("x1", "Inbox", std::nullopt, 5000);
  auto twin = mail("x2", "Inbox", "twin", 6000, "x1");
  // Has the same date as the requested x2, so it must not appear: the context is x1 and x2 only.
  mail("x3", "Inbox", "same date", 6000, "x1");
  auto context = build_email_context(state(), twin, kAskThreadLimit, anthropic_);
  ASSERT_TRUE(context) << context.error().debug();
  ASSERT_EQ(context->messages.size(), 2u);
  EXPECT_EQ(context->messages[0].subject, "");  // NULL subject
  EXPECT_EQ(context->messages[0].body, "");     // never downloaded, no engine running
  EXPECT_EQ(context->messages[1].subject, "twin");
  (void)first;

  // An id this test did not store. The lookup by id has to report the same error as a message that
  // disappears later.
  auto unknown = build_email_context(state(), 987654, kAskThreadLimit, anthropic_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), store::message_gone_error());
  auto alone = load_ai_message(state(), 987654);
  ASSERT_FALSE(alone);
}

TEST_F(EmailContextTest, AttachmentsAreSharedNewestEmailFirstAndBlocksOnlyForAnthropic) {
  conversation(3);
  // Three PDFs per email: nine candidates for five blocks.
  for (int i = 1; i <= 3; ++i) {
    for (int k = 1; k <= 3; ++k) {
      // The bytes are no real PDF, so a file that gets no block has no text to fall back on
      // either.
      attach(ids_.at("c" + std::to_string(i)),
             {"c" + std::to_string(i) + "-" + std::to_string(k) + ".pdf", "application/pdf", "%PDF-1.4 not real"});
    }
  }
  auto anthropic = build_email_context(state(), ids_.at("c3"), kAskThreadLimit, anthropic_);
  ASSERT_TRUE(anthropic) << anthropic.error().debug();
  std::vector<std::string> block_names;
  for (const auto& b : anthropic->blocks) block_names.push_back(b.name);
  // c3 is served first and takes three of the five blocks, and c2 gets the remaining two.
  EXPECT_EQ(block_names, (std::vector<std::string>{"c3-1.pdf", "c3-2.pdf", "c3-3.pdf", "c2-1.pdf", "c2-2.pdf"}));
  // Messages run oldest first, so index 1 is c2. Its third file found no block left and is only
  // described in the note.
  EXPECT_NE(anthropic->messages[1].attachments.find("\"c2-3.pdf\" (PDF) \u2014 content couldn't be extracted."),
            std::string::npos)
      << anthropic->messages[1].attachments;
  // By the time c1 is reached the blocks are used up, so its note must not claim that a file was
  // provided.
  EXPECT_EQ(anthropic->messages[0].attachments.find("provided to you"), std::string::npos);

  auto openrouter = build_email_context(state(), ids_.at("c3"), kAskThreadLimit, openrouter_);
  ASSERT_TRUE(openrouter) << openrouter.error().debug();
  EXPECT_TRUE(openrouter->blocks.empty());
  // Without blocks each email still gets a note, so the model learns that the files exist.
  for (const auto& m : openrouter->messages) {
    EXPECT_EQ(m.attachments.find("provided to you"), std::string::npos) << m.attachments;
    EXPECT_FALSE(m.attachments.empty());
  }
}

}  // namespace
}  // namespace tavrin::assistant
