#include "ai/product_commands.h"

#include <gtest/gtest.h>

#include "accounts/secrets.h"
#include "ai/product_test_env.h"
#include "store/accounts.h"
#include "store/test_support.h"
#include "triage/config.h"

namespace tavrin::ai {
namespace {

using namespace testing;
using nlohmann::json;

std::string status_json(std::string_view provider, bool claude) {
  return fmt::format(R"({{"provider":"{}","claudeConfigured":{}}})", provider, claude);
}

// ---- Provider selection ---------------------------------------------------------------------

TEST(ProviderCommands, SelectRefusesAnythingButTheTwoNames) {
  ProductEnv env;
  for (const char* bad : {"Claude", "chatgpt ", "", "openai"}) {
    EXPECT_EQ(env.call("tavrin_provider_select", {{"provider", bad}}).json_text(),
              R"({"code":"ai_provider","message":"Choose ChatGPT or Claude"})");
  }
  EXPECT_FALSE(env.setting("tavrin_ai_provider"));
  EXPECT_TRUE(env.reset_log().empty());
  EXPECT_EQ(env.changed_events(), 0u);
}

TEST(ProviderCommands, SelectingTheCurrentProviderChangesNothing) {
  ProductEnv env;
  EXPECT_EQ(env.call("tavrin_provider_select", {{"provider", "chatgpt"}}).json_text(), status_json("chatgpt", false));
  EXPECT_FALSE(env.setting("tavrin_ai_provider"));  // absent reads as chatgpt: nothing written
  EXPECT_TRUE(env.reset_log().empty());
  EXPECT_EQ(env.changed_events(), 0u);
}

TEST(ProviderCommands, SwitchingResetsTheOutgoingProvidersTriageThenStores) {
  ProductEnv env;
  env.put_setting("tavrin_ai_provider", "other");
  EXPECT_EQ(env.call("tavrin_provider_select", {{"provider", "claude"}}).json_text(), status_json("claude", false));
  EXPECT_EQ(env.setting("tavrin_ai_provider"), "claude");
  EXPECT_EQ(env.reset_log(), std::vector<std::string>{"chatgpt"});
  EXPECT_EQ(env.changed_events(), 1u);

  EXPECT_EQ(env.call("tavrin_provider_select", {{"provider", "chatgpt"}}).json_text(), status_json("chatgpt", false));
  EXPECT_EQ(env.reset_log(), (std::vector<std::string>{"chatgpt", "claude"}));
  EXPECT_EQ(env.changed_events(), 2u);
}

TEST(ProviderCommands, SwitchingSwitchesOffOnlyTheOutgoingProvidersEnabledTriage) {
  ProductEnv env;
  env.services->reset_triage = triage::reset_triage_for_provider;
  auto& db = env.state().db;
  const std::vector<std::tuple<std::string, int, std::string>> configs = {
      {"a", 1, "chatgpt"}, {"b", 1, "claude"}, {"c", 0, "chatgpt"}};
  for (const auto& [id, enabled, provider] : configs) {
    ASSERT_TRUE(db.with_conn([&](store::Connection& conn) -> core::Result<void> {
      TV_TRY(store::insert_account(conn, store::testing::make_account(id, id + "@example.com")));
      TV_TRY(conn.execute("INSERT INTO tavrin_triage_config (account_id, enabled, provider, last_error) "
                          "VALUES (?1, ?2, ?3, 'old')",
                          id, enabled, provider));
      return core::ok();
    }));
  }
  EXPECT_EQ(env.call("tavrin_provider_select", {{"provider", "claude"}}).json_text(), status_json("claude", false));
  auto rows = db.with_conn([](store::Connection& conn) -> core::Result<std::vector<std::string>> {
    auto stmt = TV_TRY(conn.prepare(
        "SELECT account_id || ':' || enabled || ':' || generation || ':' || IFNULL(last_error, '-') "
        "FROM tavrin_triage_config ORDER BY account_id"));
    return stmt.query_all([](const store::Row& r) { return r.text(0); });
  });
  ASSERT_TRUE(rows) << rows.error().debug();
  EXPECT_EQ(*rows, (std::vector<std::string>{"a:0:2:-", "b:1:1:old", "c:0:1:old"}));
}

TEST(ProviderCommands, FailedTriageResetKeepsTheSetting) {
  ProductEnv env;
  env.reset_failure = core::AppError::db("disk I/O error");
  EXPECT_EQ(env.call("tavrin_provider_select", {{"provider", "claude"}}).json_text(),
            R"({"code":"db","message":"database error: disk I/O error"})");
  EXPECT_FALSE(env.setting("tavrin_ai_provider"));
  EXPECT_EQ(env.changed_events(), 0u);
}

TEST(ProviderCommands, StatusPassesCredentialStoreFailuresOn) {
  ProductEnv env;
  env.vault.set_fault([](auto, std::string_view) { return platform::VaultFailure::Unavailable; });
  auto reply = env.call("tavrin_provider_status");
  EXPECT_EQ(reply.kind, ipc::Reply::Kind::Error);
  EXPECT_EQ(reply.error.code, "secrets_unavailable");
}

// ---- Claude key -----------------------------------------------------------------------------

TEST(ClaudeKeyCommands, KeyIsTrimmedVerifiedAndStored) {
  ProductEnv env;
  env.service.route("GET", "/anthropic/v1/models", FakeReply::http(200, R"({"data":[]})"));
  EXPECT_EQ(env.call("tavrin_claude_set_key", {{"key", "  sk-ant-1 \n"}}).json_text(), status_json("chatgpt", true));
  auto checks = env.requests_to("/anthropic/v1/models");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].query(), "limit=1");
  EXPECT_EQ(checks[0].header("x-api-key").value_or(""), "sk-ant-1");
  EXPECT_EQ(accounts::load_secret(env.vault, kClaudeKeySecret).value_or(std::nullopt), "sk-ant-1");
  EXPECT_EQ(env.reset_log(), std::vector<std::string>{"claude"});
  EXPECT_EQ(env.changed_events(), 1u);
}

TEST(ClaudeKeyCommands, RefusedKeysChangeNothing) {
  struct Case {
    std::string key;
    std::optional<FakeReply> check;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" \t ", std::nullopt, R"({"code":"ai_key","message":"Enter a Claude Console API key"})"},
      {"sk-bad", FakeReply::http(401, "{}"), R"({"code":"ai_key","message":"the API key was rejected"})"},
      {"sk-odd", FakeReply::http(404, "{}"), R"({"code":"ai","message":"unexpected response: 404"})"},
  };
  for (const auto& c : cases) {
    ProductEnv env;
    if (c.check) env.service.route("GET", "/anthropic/v1/models", *c.check);
    EXPECT_EQ(env.call("tavrin_claude_set_key", {{"key", c.key}}).json_text(), c.expected);
    EXPECT_EQ(env.requests_to("/anthropic/v1/models").size(), c.check ? 1u : 0u);
    EXPECT_TRUE(env.vault.entries().empty());
    EXPECT_TRUE(env.reset_log().empty());
    EXPECT_EQ(env.changed_events(), 0u);
  }
}

TEST(ClaudeKeyCommands, ClearingWithoutAKeyStillResetsClaudeTriage) {
  ProductEnv env;
  env.put_setting("tavrin_ai_provider", "claude");
  EXPECT_EQ(env.call("tavrin_claude_clear_key").json_text(), status_json("claude", false));
  EXPECT_EQ(env.reset_log(), std::vector<std::string>{"claude"});
  EXPECT_EQ(env.changed_events(), 1u);

  ASSERT_TRUE(accounts::store_secret(env.vault, kClaudeKeySecret, "sk-ant-1"));
  EXPECT_EQ(env.call("tavrin_claude_clear_key").json_text(), status_json("claude", false));
  EXPECT_TRUE(env.vault.entries().empty());
}

// ---- Connection test ------------------------------------------------------------------------

TEST(ProviderTestCommand, AnyAnswerIsSuccessAndFailuresPassThrough) {
  ProductEnv env;
  env.put_setting("tavrin_ai_provider", "claude");
  EXPECT_EQ(env.call("tavrin_provider_test").json_text(),
            R"({"code":"ai_key","message":"Connect Claude Console in Tavrin settings"})");

  ASSERT_TRUE(accounts::store_secret(env.vault, kClaudeKeySecret, "sk-ant-1"));
  env.service.route("POST", "/anthropic/v1/messages",
                    FakeReply::streamed(200, kEventStreamHeaders, {anthropic_stream({"Not OK at all"}, "end_turn")}));
  EXPECT_EQ(env.call("tavrin_provider_test").json_text(), "null");
  auto sent = env.requests_to("/anthropic/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["system"], "Reply briefly to this connection test.");
  EXPECT_EQ(json::parse(sent[0].body)["messages"][0]["content"], "Say OK.");
}

// ---- ChatGPT account ------------------------------------------------------------------------

TEST(ChatgptAccountCommands, WithoutALinkedAccount) {
  ProductEnv env;
  EXPECT_EQ(env.call("chatgpt_status").json_text(), R"({"email":null,"planEnabled":false})");
  EXPECT_EQ(env.call("chatgpt_models").json_text(),
            R"({"code":"chatgpt_auth","message":"Connect your ChatGPT account in Tavrin settings"})");
  EXPECT_EQ(env.call("chatgpt_disconnect").json_text(), "null");
  EXPECT_TRUE(env.service.requests().empty());
  EXPECT_EQ(env.reset_log(), std::vector<std::string>{"chatgpt"});
  EXPECT_EQ(env.changed_events(), 1u);
}

TEST(ChatgptAccountCommands, StatusAndModelsOfALinkedAccount) {
  ProductEnv env;
  auto session = linked_session(env.clock.unix_now());
  session.scope = "openid";
  env.put_session(session);
  EXPECT_EQ(env.call("chatgpt_status").json_text(), R"({"email":"noor@example.com","planEnabled":false})");
  EXPECT_EQ(env.call("chatgpt_models").json_text(),
            R"({"code":"chatgpt_plan","message":"Allow your ChatGPT plan to be used in Tavrin"})");

  env.put_session(linked_session(env.clock.unix_now()));
  env.service.route("GET", "/openai/v1/models",
                    FakeReply::http(200, R"({"models":[{"slug":"gpt-a","display_name":"GPT A","visibility":"list"}]})"));
  EXPECT_EQ(env.call("chatgpt_status").json_text(), R"({"email":"noor@example.com","planEnabled":true})");
  EXPECT_EQ(env.call("chatgpt_models").json_text(), R"([{"slug":"gpt-a","display_name":"GPT A"}])");
}

TEST(ChatgptAccountCommands, DisconnectRevokesThenForgets) {
  ProductEnv env;
  ASSERT_TRUE(accounts::store_secret(env.vault, kChatgptHostSecret, "urn:uuid:host"));
  env.put_session(linked_session(env.clock.unix_now()));
  env.service.route("POST", "/api/accounts/oauth/revoke", FakeReply::http(200, "{}"));
  EXPECT_EQ(env.call("chatgpt_disconnect").json_text(), "null");
  auto revokes = env.requests_to("/api/accounts/oauth/revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].body, "token=rt-old&token_type_hint=refresh_token&client_id=agtapp_client1");
  EXPECT_EQ(env.call("chatgpt_status").json_text(), R"({"email":null,"planEnabled":false})");
  EXPECT_EQ(accounts::load_secret(env.vault, kChatgptHostSecret).value_or(std::nullopt), "urn:uuid:host");
  EXPECT_EQ(env.reset_log(), std::vector<std::string>{"chatgpt"});
  EXPECT_EQ(env.changed_events(), 1u);
}

TEST(ChatgptAccountCommands, UnconfirmedRevocationKeepsTheLink) {
  const std::string kRefused =
      R"({"code":"chatgpt_auth","message":"Revocation could not be confirmed. Try again with an internet connection"})";
  for (int status : {400, 503, 0}) {
    SCOPED_TRACE(status);
    ProductEnv env;
    env.put_session(linked_session(env.clock.unix_now()));
    if (status == 0) {
      env.services->chatgpt.auth_origin = [] {
        HttpFake gone(HttpFake::Mode::Tls);
        return gone.base_url();
      }();
    } else {
      env.service.route("POST", "/api/accounts/oauth/revoke", FakeReply::http(status, "{}"));
    }
    EXPECT_EQ(env.call("chatgpt_disconnect").json_text(), kRefused);
    EXPECT_TRUE(env.stored_session());
    EXPECT_TRUE(env.reset_log().empty());
    EXPECT_EQ(env.changed_events(), 0u);
  }
}

TEST(ChatgptAccountCommands, SlowRevocationAnswerCountsAsUnconfirmed) {
  ProductEnv env;
  env.services->chatgpt.revoke_head = 300ms;
  env.put_session(linked_session(env.clock.unix_now()));
  FakeReply stalled = FakeReply::raw("");
  stalled.hold_open = true;
  env.service.route("POST", "/api/accounts/oauth/revoke", stalled);
  EXPECT_EQ(env.call("chatgpt_disconnect").error.code, "chatgpt_auth");
  EXPECT_TRUE(env.stored_session());
  env.service.release_held();
}

TEST(ChatgptAccountCommands, DisconnectWithoutRefreshTokenWorksOffline) {
  ProductEnv env;
  auto session = linked_session(env.clock.unix_now());
  session.refresh_token.reset();
  env.put_session(session);
  EXPECT_EQ(env.call("chatgpt_disconnect").json_text(), "null");
  EXPECT_TRUE(env.service.requests().empty());
  EXPECT_FALSE(env.stored_session());
}

TEST(ChatgptAccountCommands, BusyLinkRefusesDisconnect) {
  ProductEnv env;
  std::lock_guard held(env.state().chatgpt_lock);  // a refresh in progress
  EXPECT_EQ(env.call("chatgpt_disconnect").json_text(),
            R"({"code":"chatgpt_auth","message":"A ChatGPT connection is already in progress"})");
  EXPECT_TRUE(env.reset_log().empty());
}

}  // namespace
}  // namespace tavrin::ai
