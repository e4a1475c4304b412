/*
 * Checks resolve_ai_config against a test store and a fake vault. One table holds settings and
 * keys that resolve, another those that fail, and a last test covers the locale and a failing
 * vault. The rows of a table share one store and one vault, so each row begins with reset(); a
 * setting or key left from the row before would change its outcome.
 */
#include "assistant/ai_config.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_secret_vault.h"
#include "store/settings.h"
#include "store/test_support.h"

namespace tavrin::assistant {
namespace {

using ai::AiProvider;
using Settings = std::vector<std::pair<std::string, std::string>>;
using Keys = std::vector<std::pair<std::string, std::string>>;

// Keeps a fake vault beside the store that StoreFixture supplies. resolve() only adds to the two,
// so a test that calls it again without reset() still has the earlier settings and keys.
class AiConfigTest : public store::testing::StoreFixture {
 protected:
  // Stores the given settings and keys, then resolves. The services are built on each call because
  // reset() replaces the vault object, and a pointer kept from before would dangle.
  core::Result<AiConfig> resolve(const Settings& settings, const Keys& keys) {
    for (const auto& [key, value] : settings) {
      w([&](store::Connection& c) { return store::write_setting(c, key, value); });
    }
    for (const auto& [name, value] : keys) vault_->put_raw(name, value);
    AssistantServices services{.vault = vault_.get(), .models = {}};
    // A fixed address lets the table compare the whole OpenRouter endpoint.
    services.models.transport.openrouter_base_url = "https://router.test/api/v1";
    return resolve_ai_config(db(), services);
  }

  // A case of its own: no settings, an empty vault.
  void reset() {
    w([](store::Connection& c) { return c.execute("DELETE FROM settings"); });
    // A new vault object drops the stored keys together with a fault set on the old one.
    vault_ = std::make_unique<platform::FakeSecretVault>();
  }

  std::unique_ptr<platform::FakeSecretVault> vault_ = std::make_unique<platform::FakeSecretVault>();
};

// The parts of AiConfig that differ between rows. The locale and the date line are checked in the
// loop instead: no row stores a locale, and the date line depends on the time of the run.
struct Resolved {
  std::string api_key;
  std::string model;
  std::optional<AiEndpoint> endpoint;
  AiProvider provider;
};

TEST_F(AiConfigTest, ResolvesEachProviderFromItsSettingsAndKey) {
  struct Case {
    const char* name;
    Settings settings;
    Keys keys;
    Resolved want;
  };
  // Some rows also store values of a provider that was not chosen, to show that they are not
  // picked up. With "OpenRouter" in capitals and both keys stored, the result must be sk-a and the
  // default Anthropic model, not sk-o and x/y.
  const Case kCases[] = {
      {"nothing set: Anthropic with the default model", {}, {{"anthropic_api_key", "sk-a"}},
       {"sk-a", "claude-sonnet-5", std::nullopt, AiProvider::Anthropic}},
      {"a provider name in capitals is Anthropic",
       {{"ai_provider", "OpenRouter"}, {"openrouter_model", "x/y"}},
       {{"anthropic_api_key", "sk-a"}, {"openrouter_api_key", "sk-o"}},
       {"sk-a", "claude-sonnet-5", std::nullopt, AiProvider::Anthropic}},
      {"a stored empty model is used as it is", {{"ai_model", ""}}, {{"anthropic_api_key", "sk-a"}},
       {"sk-a", "", std::nullopt, AiProvider::Anthropic}},
      {"OpenRouter with its default model",
       {{"ai_provider", "openrouter"}, {"ai_model", "ignored"}},
       {{"openrouter_api_key", "sk-o"}},
       {"sk-o", "anthropic/claude-sonnet-5", AiEndpoint{"https://router.test/api/v1", true}, AiProvider::OpenRouter}},
      {"OpenRouter with a chosen model",
       {{"ai_provider", "openrouter"}, {"openrouter_model", "openai/gpt-x"}},
       {{"openrouter_api_key", "sk-o"}},
       {"sk-o", "openai/gpt-x", AiEndpoint{"https://router.test/api/v1", true}, AiProvider::OpenRouter}},
      {"a key-less custom server, its address cut back to the base",
       {{"ai_provider", "custom"}, {"custom_base_url", " http://127.0.0.1:11434/v1/chat/completions/ "},
        {"custom_model", " m1 "}},
       {},
       {"", " m1 ", AiEndpoint{"http://127.0.0.1:11434/v1", false}, AiProvider::Custom}},
      {"a custom server with a key",
       {{"ai_provider", "custom"}, {"custom_base_url", "https://llm.test/v1"}, {"custom_model", "m"}},
       {{"custom_api_key", "sk-c"}},
       {"sk-c", "m", AiEndpoint{"https://llm.test/v1", false}, AiProvider::Custom}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    reset();
    auto config = resolve(c.settings, c.keys);
    ASSERT_TRUE(config) << config.error().debug();
    EXPECT_EQ(config->api_key, c.want.api_key);
    EXPECT_EQ(config->model, c.want.model);
    EXPECT_EQ(config->endpoint, c.want.endpoint);
    EXPECT_EQ(config->provider, c.want.provider);
    EXPECT_EQ(config->locale, "en");
    EXPECT_FALSE(config->date_line.empty());
  }
}

TEST_F(AiConfigTest, TheFirstMissingPieceIsTheError) {
  struct Case {
    const char* name;
    Settings settings;
    Keys keys;
    std::string code;
    std::string message;
  };
  // The two rows without a key store the other provider's key, which must not stand in for the
  // missing one. The rows with a refused address have a usable model, so only the address can
  // fail, while the row lacking both shows that the address is checked first.
  const Case kCases[] = {
      {"no Anthropic key", {}, {{"openrouter_api_key", "sk-o"}}, "ai_key", "no AI API key configured"},
      {"no OpenRouter key", {{"ai_provider", "openrouter"}}, {{"anthropic_api_key", "sk-a"}}, "ai_key",
       "no AI API key configured"},
      {"custom without address or model", {{"ai_provider", "custom"}}, {}, "ai_key", "no AI endpoint configured"},
      {"custom with an FTP address",
       {{"ai_provider", "custom"}, {"custom_base_url", "ftp://files.test/v1"}, {"custom_model", "m"}},
       {},
       "ai_key",
       "no AI endpoint configured"},
      {"custom without a host", {{"ai_provider", "custom"}, {"custom_base_url", "http://"}, {"custom_model", "m"}}, {},
       "ai_key", "no AI endpoint configured"},
      {"custom with a blank model",
       {{"ai_provider", "custom"}, {"custom_base_url", "https://llm.test"}, {"custom_model", "   "}},
       {},
       "ai",
       "no model configured"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    reset();
    auto config = resolve(c.settings, c.keys);
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().is_other(c.code)) << config.error().debug();
    EXPECT_EQ(config.error().message(), c.message);
  }
}

TEST_F(AiConfigTest, LocaleIsReadAndAVaultFailureWinsOverAMissingEndpoint) {
  auto config = resolve({{"locale", "ar"}}, {{"anthropic_api_key", "sk-a"}});
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_EQ(config->locale, "ar");

  // No reset() comes before this, so only the provider changes for the second call. No custom
  // address is stored, which by itself would give "ai_key"; an error with another code shows that
  // the vault was asked first.
  vault_->set_fault([](auto, std::string_view) {
    return std::optional(platform::VaultFailure::Unavailable);
  });
  auto failed = resolve({{"ai_provider", "custom"}}, {});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().is_other("ai_key")) << failed.error().debug();
}

}  // namespace
}  // namespace tavrin::assistant
