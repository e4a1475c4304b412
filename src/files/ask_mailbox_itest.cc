// Ask your mailbox with the account's engine in front of a private Dovecot: sources whose bodies
// were never downloaded are fetched before the model sees them, so their excerpts hold body text.
#include <gtest/gtest.h>

#include "accounts/secrets.h"
#include "ai/product_test_env.h"
#include "files/ask_mailbox.h"
#include "ipc/fakes.h"
#include "store/settings.h"
#include "support/answer_limits.h"
#include "support/test_ca.h"
#include "sync/sync_test_support.h"

namespace tavrin::files {
namespace {

using namespace std::chrono_literals;
using sync::testing::eventually;

class AskMailboxWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.dovecot) << "dovecot could not be started";
    sync::testing::import_messages(*fx_.dovecot, "INBOX", 2, 1, "Harbour report");
    shell_ = std::make_unique<ipc::FakeShell>(*fx_.db, fx_.dir.path());
    engine_ = std::make_unique<sync::testing::EngineInState>(*shell_->state, fx_);
    ASSERT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM messages") == 2; }))
        << "the engine did not store the inbox";

    store::testing::must(
        fx_.db->with_conn([](store::Connection& c) { return store::write_setting(c, "tavrin_ai_provider", "claude"); }));
    ASSERT_TRUE(accounts::store_secret(vault_, ai::kClaudeKeySecret, "sk-ant-test"));
    services_.vault = &vault_;
    services_.transport.connect = tavrin::testing::kAnsweredStep;
    services_.transport.read = tavrin::testing::kAnsweredStep;
    services_.transport.extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
    services_.transport.anthropic_base_url = model_.base_url() + "/anthropic/v1";
    auto next = std::make_shared<std::atomic<int>>(0);
    model_.route("POST", "/anthropic/v1/messages", [next](const tavrin::testing::FakeRequest&) {
      const std::string text = next->fetch_add(1) == 0 ? R"({"queries":["harbour report"]})"
                                                       : R"({"answer":"Two reports.","sources":[1,2]})";
      return tavrin::testing::FakeReply::streamed(200, ai::testing::kEventStreamHeaders,
                                                  {ai::testing::anthropic_stream({text}, "end_turn")});
    });
  }

  sync::testing::MailFixture fx_;
  std::unique_ptr<ipc::FakeShell> shell_;
  std::unique_ptr<sync::testing::EngineInState> engine_;
  tavrin::testing::HttpFake model_{tavrin::testing::HttpFake::Mode::Tls};
  platform::FakeSecretVault vault_;
  ai::ProductAiServices services_;
};

TEST_F(AskMailboxWithEngine, MissingBodiesAreDownloadedBeforeTheAnswerRequest) {
  ASSERT_EQ(fx_.scalar("SELECT count(*) FROM messages WHERE body_state = 0"), 2);

  auto answer = ask_mailbox(*shell_->state, services_, fx_.account.id, "What do the harbour reports say?");
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_EQ(answer->text, "Two reports.");
  EXPECT_EQ(answer->sources.size(), 2u);

  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM messages WHERE body_state = 0"), 0);
  std::vector<std::string> excerpts;
  for (const auto& request : model_.requests()) {
    const auto body = nlohmann::json::parse(request.body);
    const auto user = body["messages"][0]["content"].get<std::string>();
    if (!user.starts_with("{")) continue;
    const auto shown = nlohmann::json::parse(user);
    for (const auto& excerpt : shown["source_excerpts"]) excerpts.push_back(excerpt["excerpt"]);
  }
  ASSERT_EQ(excerpts.size(), 2u);
  for (const auto& excerpt : excerpts) EXPECT_TRUE(excerpt.starts_with("Body of message")) << excerpt;
}

}  // namespace
}  // namespace tavrin::files
