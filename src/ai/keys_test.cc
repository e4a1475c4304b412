/*
 * Runs the key commands by name against a fake vault and a fake HTTP service, then compares the
 * JSON reply, the requests received, the vault entries and the stored settings. The table-driven
 * tests that use AiCommandEnv build a new one per case, so nothing stored by one row can satisfy
 * the next. The failure tests pin the order of steps: input checks or the service's key check
 * first, then the vault, then the settings, so an early failure leaves the later stores untouched.
 * Two tests go around the commands: one looks only at the command table, and the last calls
 * read_ai_settings on the database directly.
 */
#include "ai/keys.h"

#include <gtest/gtest.h>

#include "ai/commands_test_env.h"
#include "accounts/secrets.h"
#include "ipc/table/command_table.h"

namespace tavrin::ai {
namespace {

using platform::FakeSecretVault;
using platform::VaultFailure;
using tavrin::testing::FakeReply;
using testing::AiCommandEnv;

// A failed load is recorded as a test failure and then returned as nullopt. Comparing the result
// with nullopt therefore cannot pass quietly when the vault itself refused the read.
std::optional<std::string> secret(FakeSecretVault& vault, std::string_view name) {
  auto value = accounts::load_secret(vault, name);
  EXPECT_TRUE(value) << value.error().debug();
  return value ? *value : std::nullopt;
}

// Every vault operation on `name` fails as a locked store does.
FakeSecretVault::Fault locked(std::string name) {
  // The name is captured by value because the returned closure outlives the parameter. The
  // operation is ignored, so reading, writing and deleting the entry fail alike, while entries
  // with other names get no fault.
  return [name](FakeSecretVault::Op, std::string_view entry) -> std::optional<VaultFailure> {
    if (entry == name) return VaultFailure::Unavailable;
    return std::nullopt;
  };
}

// The commands block on the vault, the store or the network, so their placement on the pool is
// part of what callers rely on. A command missing from the program's table fails here even if its
// function works.
TEST(AiKeyCommands, AllSixAreInTheProgramsTableOnThePool) {
  const ipc::CommandTable table = ipc::build_command_table();
  for (const char* name :
       {"ai_key_status", "ai_set_key", "ai_set_custom", "ai_clear_key", "openrouter_models", "ollama_models"}) {
    SCOPED_TRACE(name);
    const auto* entry = table.find(name);
    // Fatal for this test, since the placement is read through the pointer next.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->placement, ipc::Placement::Pooled);
  }
}

TEST(AiKeyStatusCommand, ReportsStoredSettingsAndKeysAsTheyAre) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::pair<std::string, std::string>> secrets;
    std::string expected;
  };
  const Case kCases[] = {
      {"nothing stored", {}, {}, R"({"provider":"anthropic","anthropic":false,"openrouter":false,"custom":false})"},
      // The provider is not normalised; an empty key counts as present; a blank address is no
      // endpoint, and the custom key alone is not looked at.
      {"as stored",
       {{"ai_provider", "OpenRouter"}, {"custom_base_url", " \t "}},
       {{"anthropic_api_key", ""}, {"custom_api_key", "c"}},
       R"({"provider":"OpenRouter","anthropic":true,"openrouter":false,"custom":false})"},
      {"custom endpoint without key or model",
       {{"ai_provider", "custom"}, {"custom_base_url", "http://localhost:11434/v1"}},
       {{"openrouter_api_key", "sk-or-1"}},
       R"({"provider":"custom","anthropic":false,"openrouter":true,"custom":true})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop: a setting or key left from the previous row would change the reported
    // status.
    AiCommandEnv env;
    for (const auto& [key, value] : c.settings) env.put_setting(key, value);
    for (const auto& [name, value] : c.secrets) ASSERT_TRUE(accounts::store_secret(env.vault, name, value));
    EXPECT_EQ(env.call("ai_key_status").json_text(), c.expected);
  }
}

// Only the OpenRouter entry is faulty, yet the whole command fails. A key that cannot be read is
// thus not reported as `false`, which would look like a key the user never stored.
TEST(AiKeyStatusCommand, VaultFailureIsReturned) {
  AiCommandEnv env;
  env.vault.set_fault(locked("openrouter_api_key"));
  auto reply = env.call("ai_key_status");
  EXPECT_EQ(reply.kind, ipc::Reply::Kind::Error);
  EXPECT_EQ(reply.error.code, "secrets_unavailable");
}

// Each row gives the service's answer to the key check and what must be left behind afterwards:
// the reply, the request path, the vault entry and the provider setting.
TEST(AiSetKeyCommand, ChecksTheKeyWithItsServiceBeforeStoringIt) {
  struct Case {
    const char* provider;
    int status;  // answer of the service's key check; 0: no request expected
    std::string expected_reply;
    std::string check_path;  // path of the key check
    std::string stored_under;  // empty: nothing stored
    std::string provider_after;
  };
  // Provider texts match exactly: "" and "Custom" are both taken as Anthropic, so they are checked
  // at /v1/models and saved as "anthropic", not as the text given. Only lower-case "custom" skips
  // the check. Statuses 401 and 403 give "ai_key", the rejected key; 402, 503 and 529 give "ai"
  // with the bare number, because they do not say that the key is wrong.
  const Case kCases[] = {
      {"anthropic", 200, "null", "/v1/models", "anthropic_api_key", "anthropic"},
      {"", 200, "null", "/v1/models", "anthropic_api_key", "anthropic"},
      {"Custom", 200, "null", "/v1/models", "anthropic_api_key", "anthropic"},
      {"anthropic", 401, R"({"code":"ai_key","message":"the API key was rejected"})", "/v1/models", "", "custom"},
      {"anthropic", 529, R"({"code":"ai","message":"unexpected response: 529"})", "/v1/models", "", "custom"},
      {"openrouter", 200, "null", "/api/v1/key", "openrouter_api_key", "openrouter"},
      {"openrouter", 403, R"({"code":"ai_key","message":"the API key was rejected"})", "/api/v1/key", "", "custom"},
      {"openrouter", 402, R"({"code":"ai","message":"unexpected response: 402"})", "/api/v1/key", "", "custom"},
      {"openrouter", 503, R"({"code":"ai","message":"unexpected response: 503"})", "/api/v1/key", "", "custom"},
      {"custom", 0, "null", "", "custom_api_key", "custom"},
  };
  const std::string key = "sk-test-5e6f";
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.status));
    AiCommandEnv env;
    // Starting from "custom" makes an unwanted write visible: after a refused Anthropic or
    // OpenRouter key the setting must still be "custom".
    env.put_setting("ai_provider", "custom");
    // The same error body is sent with every status, including 200, where the reply must still be
    // "null". The verdict therefore has to come from the status and not from the body.
    const std::string body = R"({"error":{"type":"authentication_error","message":"invalid x-api-key"}})";
    // Both check paths are routed in every row, so a key sent to the wrong service still gets an
    // answer and is then caught by the path comparison below.
    env.service.route("GET", "/v1/models", FakeReply::http(c.status, body));
    env.service.route("GET", "/api/v1/key", FakeReply::http(c.status, body));

    // The key arrives as " \tsk-test-5e6f\n "; the request header and the vault entry are both
    // compared with the bare "sk-test-5e6f", so trimming has to happen before the check and not
    // just before storing.
    auto reply = env.call("ai_set_key", {{"provider", c.provider}, {"key", " \t" + key + "\n "}});
    EXPECT_EQ(reply.json_text(), c.expected_reply);
    EXPECT_EQ(reply.json_text().find(key), std::string::npos) << "the key is never echoed";

    auto requests = env.service.requests();
    if (c.status == 0) {
      EXPECT_TRUE(requests.empty());
    } else {
      // Exactly one request, and fatal otherwise, because the first element is read below.
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, "GET");
      EXPECT_EQ(requests[0].path(), c.check_path);
      if (c.check_path == "/api/v1/key") {
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + key);
      } else {
        EXPECT_EQ(requests[0].header("x-api-key"), key);
      }
    }
    // The whole map is compared, not one entry: a refused key must leave the vault empty, and an
    // accepted one must not appear under a second name as well.
    std::map<std::string, std::string> expected_entries;
    if (!std::string(c.stored_under).empty()) expected_entries[c.stored_under] = key;
    EXPECT_EQ(env.vault.entries(), expected_entries);
    EXPECT_EQ(env.setting("ai_provider"), c.provider_after);
  }
}

// No answer at all is "network", kept apart from "ai_key", so a lost connection is not shown to
// the user as a bad key.
TEST(AiSetKeyCommand, UnreachableServiceIsNetworkAndStoresNothing) {
  FakeSecretVault vault;
  // This test builds its own harness because the transport has to point at an address that refuses
  // connections, unlike the running service in AiCommandEnv.
  const std::string closed = testing::closed_loopback_url(tavrin::testing::HttpFake::Mode::Tls);
  ipc::testing::DispatchHarness harness(testing::ai_table(vault, testing::loopback_transport(closed)));
  for (const char* provider : {"anthropic", "openrouter"}) {
    SCOPED_TRACE(provider);
    auto reply = harness.answer("ai_set_key", {{"provider", provider}, {"key", "k"}});
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Error);
    EXPECT_EQ(reply.error.code, "network");
    EXPECT_FALSE(reply.error.message.empty());
  }
  // Both providers share this vault, so one look after the loop covers them.
  EXPECT_TRUE(vault.entries().empty());
}

// Custom keys have no network check, which makes the vault write the first step that can fail. If
// `ai_provider` were written before it, the setting would read "custom" here with no key stored
// for it.
TEST(AiSetKeyCommand, VaultFailureLeavesTheProviderAlone) {
  AiCommandEnv env;
  env.put_setting("ai_provider", "anthropic");
  env.vault.set_fault(locked("custom_api_key"));
  auto reply = env.call("ai_set_key", {{"provider", "custom"}, {"key", "k"}});
  EXPECT_EQ(reply.error.code, "secrets_unavailable");
  EXPECT_EQ(env.setting("ai_provider"), "anthropic");
}

// Covers both uses of the command: a first endpoint with a key, then a replacement whose blank key
// removes the old one.
TEST(AiSetCustomCommand, StoresTheNormalisedEndpointWithoutContactingIt) {
  AiCommandEnv env;
  auto reply = env.call("ai_set_custom", {{"baseUrl", "  http://localhost:11434/v1/chat/completions/ "},
                                          {"key", " ollama-key "},
                                          {"model", "  llama3.1:8b \n"}});
  EXPECT_EQ(reply.json_text(), "null");
  // Normalising drops the outer blanks, the trailing slash and the "/chat/completions" ending,
  // which leaves the base that request paths are appended to.
  EXPECT_EQ(env.setting("custom_base_url"), "http://localhost:11434/v1");
  EXPECT_EQ(env.setting("custom_model"), "llama3.1:8b");
  EXPECT_EQ(env.setting("ai_provider"), "custom");
  EXPECT_EQ(secret(env.vault, "custom_api_key"), "ollama-key");
  EXPECT_TRUE(env.service.requests().empty());
  EXPECT_EQ(env.call("ai_key_status").json_text(),
            R"({"provider":"custom","anthropic":false,"openrouter":false,"custom":true})");

  // A blank key removes the stored one; the endpoint is replaced.
  reply = env.call("ai_set_custom", {{"baseUrl", "https://llm.example.test/api"}, {"key", "  "}, {"model", "m"}});
  EXPECT_EQ(reply.json_text(), "null");
  // The entry must be gone, not overwritten with an empty text, which would come back as "" and
  // fail this comparison.
  EXPECT_EQ(secret(env.vault, "custom_api_key"), std::nullopt);
  // The path is kept as typed: no "/v1" is added to an address that lacks it.
  EXPECT_EQ(env.setting("custom_base_url"), "https://llm.example.test/api");
  EXPECT_EQ(env.setting("custom_model"), "m");
}

TEST(AiSetCustomCommand, RefusedInputTouchesNeitherKeyNorSettings) {
  struct Case {
    const char* base_url;
    const char* key;
    const char* model;
    std::string expected;
  };
  // The refused addresses cover a wrong scheme, no scheme, no host and only blanks. The last two
  // rows have a valid address, so they reach the model check, which treats blanks and an empty
  // text alike.
  const Case kCases[] = {
      {"ftp://files.example.test/v1", "new", "m", R"({"code":"ai","message":"enter a valid http(s) URL"})"},
      {"localhost:11434", "new", "m", R"({"code":"ai","message":"enter a valid http(s) URL"})"},
      {"http://", "", "m", R"({"code":"ai","message":"enter a valid http(s) URL"})"},
      {"   ", "new", "m", R"({"code":"ai","message":"enter a valid http(s) URL"})"},
      {"http://localhost:11434/v1", "new", " \t ", R"({"code":"ai","message":"enter a model id"})"},
      {"http://localhost:11434/v1", "", "", R"({"code":"ai","message":"enter a model id"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.base_url) + "|" + c.model);
    AiCommandEnv env;
    ASSERT_TRUE(accounts::store_secret(env.vault, "custom_api_key", "old"));
    // Storing "old" is itself a vault operation, so the log is emptied to leave only what the
    // command does.
    env.vault.clear_log();
    auto reply = env.call("ai_set_custom", {{"baseUrl", c.base_url}, {"key", c.key}, {"model", c.model}});
    EXPECT_EQ(reply.json_text(), c.expected);
    // Checked before the call to secret() below, which goes to the same vault. An empty log shows
    // that the command did not even read the entry, which the unchanged value alone would not
    // prove.
    EXPECT_TRUE(env.vault.log().empty());
    EXPECT_EQ(secret(env.vault, "custom_api_key"), "old");
    EXPECT_EQ(env.setting("custom_base_url"), std::nullopt);
    EXPECT_EQ(env.setting("ai_provider"), std::nullopt);
  }
}

TEST(AiSetCustomCommand, VaultFailureWritesNoSetting) {
  // "new-key" takes the path that stores the key and "" the path that deletes it; a failure on
  // either must end the command before the settings.
  for (const char* key : {"new-key", ""}) {
    SCOPED_TRACE(key);
    AiCommandEnv env;
    env.vault.set_fault(locked("custom_api_key"));
    auto reply = env.call("ai_set_custom", {{"baseUrl", "http://localhost:11434"}, {"key", key}, {"model", "m"}});
    EXPECT_EQ(reply.error.code, "secrets_unavailable");
    EXPECT_EQ(env.setting("custom_base_url"), std::nullopt);
    EXPECT_EQ(env.setting("custom_model"), std::nullopt);
    EXPECT_EQ(env.setting("ai_provider"), std::nullopt);
  }
}

TEST(AiClearKeyCommand, ForgetsTheKeyAndOnlyTheCustomEndpoint) {
  struct Case {
    const char* provider;
    std::string removed;
    bool clears_endpoint;
  };
  // "OPENROUTER" is not the exact text "openrouter", so it counts as Anthropic and removes that
  // key. Only the "custom" row also empties the endpoint.
  const Case kCases[] = {
      {"openrouter", "openrouter_api_key", false},
      {"anthropic", "anthropic_api_key", false},
      {"OPENROUTER", "anthropic_api_key", false},
      {"custom", "custom_api_key", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.provider);
    AiCommandEnv env;
    for (const char* name : {"anthropic_api_key", "openrouter_api_key", "custom_api_key"}) {
      ASSERT_TRUE(accounts::store_secret(env.vault, name, std::string(name) + "-value"));
    }
    env.put_setting("ai_provider", "openrouter");
    env.put_setting("custom_base_url", "http://localhost:11434/v1");
    env.put_setting("custom_model", "llama3.1");

    EXPECT_EQ(env.call("ai_clear_key", {{"provider", c.provider}}).json_text(), "null");
    // Three entries were stored, so two left, together with the absence of the expected one, means
    // that the other two survived.
    EXPECT_EQ(env.vault.entries().size(), 2u);
    EXPECT_EQ(secret(env.vault, c.removed), std::nullopt);
    EXPECT_EQ(env.setting("ai_provider"), "openrouter") << "the provider in use is left as it is";
    // A cleared endpoint reads as "", not as nullopt, because the rows stay in the table with
    // empty texts.
    EXPECT_EQ(env.setting("custom_base_url"), c.clears_endpoint ? "" : "http://localhost:11434/v1");
    EXPECT_EQ(env.setting("custom_model"), c.clears_endpoint ? "" : "llama3.1");
    // The status command must agree: it takes a blank address as no endpoint, so emptying the text
    // is enough to turn `custom` off.
    const bool custom = env.call("ai_key_status").value["custom"].get<bool>();
    EXPECT_EQ(custom, !c.clears_endpoint);
  }
}

// The key is deleted before the endpoint is cleared. With the steps reversed, a locked vault would
// leave the key stored but its address lost.
TEST(AiClearKeyCommand, VaultFailureKeepsTheEndpoint) {
  AiCommandEnv env;
  env.put_setting("custom_base_url", "http://localhost:11434/v1");
  env.vault.set_fault(locked("custom_api_key"));
  auto reply = env.call("ai_clear_key", {{"provider", "custom"}});
  EXPECT_EQ(reply.error.code, "secrets_unavailable");
  EXPECT_EQ(env.setting("custom_base_url"), "http://localhost:11434/v1");
}

// The stored empty `custom_model` must come back as "" and the absent `ai_model` as nullopt, so
// callers can tell the two apart.
TEST(AiSettingsRead, ReadsTheSixSettingsAsStored) {
  AiCommandEnv env;
  env.put_setting("ai_provider", "openrouter");
  env.put_setting("openrouter_model", "anthropic/claude-sonnet-4");
  env.put_setting("custom_model", "");
  env.put_setting("locale", "ar");
  auto settings = env.harness.shell().state->db.with_conn([](store::Connection& conn) { return read_ai_settings(conn); });
  ASSERT_TRUE(settings) << settings.error().debug();
  EXPECT_EQ(*settings, (AiSettings{.provider = "openrouter",
                                   .ai_model = std::nullopt,
                                   .openrouter_model = "anthropic/claude-sonnet-4",
                                   .custom_base_url = std::nullopt,
                                   .custom_model = "",
                                   .locale = "ar"}));
}

}  // namespace
}  // namespace tavrin::ai
