// The key commands against a real gnome-keyring on a private session bus.
#include <gtest/gtest.h>

#include "ai/commands_test_env.h"
#include "platform/linux/libsecret_vault.h"
#include "support/keyring.h"

namespace tavrin::ai {
namespace {

using tavrin::testing::FakeReply;
using tavrin::testing::HttpFake;

// Sets, reports and clears one key through the dispatched commands, with a separate vault object
// reading the result midway.
TEST(AiKeysInKeyring, SetReportAndClearRoundTrip) {
  tavrin::testing::use_private_keyring();
  HttpFake service(HttpFake::Mode::Tls);
  // Only the OpenRouter key check needs a route: of the commands called here, ai_set_key alone
  // contacts the service.
  service.route("GET", "/api/v1/key", FakeReply::http(200, R"({"data":{"label":"sk-or-v1-abc...","usage":0}})"));
  platform::LibsecretVault vault;
  ipc::testing::DispatchHarness harness(testing::ai_table(vault, testing::loopback_transport(service.base_url())));

  EXPECT_EQ(harness.answer("ai_set_key", {{"provider", "openrouter"}, {"key", " sk-or-v1-0f1e2d \n"}}).json_text(),
            "null");
  EXPECT_EQ(harness.answer("ai_key_status", nlohmann::json::object()).json_text(),
            R"({"provider":"openrouter","anthropic":false,"openrouter":true,"custom":false})");
  // Another client of the keyring sees the trimmed key under its credential name.
  auto stored = platform::LibsecretVault().read("openrouter_api_key");
  // Fatal, because the next line dereferences the result; a missing entry would still be a
  // successful read and fail there as an empty text.
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_EQ(stored->value_or(""), "sk-or-v1-0f1e2d");

  EXPECT_EQ(harness.answer("ai_clear_key", {{"provider", "openrouter"}}).json_text(), "null");
  // The provider still reads "openrouter" although its key is gone, since clearing a key does not
  // touch `ai_provider`.
  EXPECT_EQ(harness.answer("ai_key_status", nlohmann::json::object()).json_text(),
            R"({"provider":"openrouter","anthropic":false,"openrouter":false,"custom":false})");
  auto gone = vault.read("openrouter_api_key");
  // Absence is not an error: the read succeeds and holds no value, so the two are checked apart.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace tavrin::ai
