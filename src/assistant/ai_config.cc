/*
 * Builds an AiConfig from the stored settings, read in a single store closure, and the key of the
 * chosen provider, read from the vault. A switch over the provider then fills in key, model and
 * endpoint. TV_TRY and the early returns leave at the first failing step, so a half-filled config
 * never reaches the caller and the order of the steps decides which error is reported.
 */
#include "assistant/ai_config.h"

#include "accounts/secrets.h"
#include "ai/keys.h"
#include "ai/openai_compat.h"
#include "assistant/helpers.h"
#include "platform/linux/libsecret_vault.h"

namespace tavrin::assistant {

using core::AppError;

AssistantServices default_assistant_services() {
  return AssistantServices{.vault = &platform::system_secret_vault(), .models = {}};
}

core::Result<AiConfig> resolve_ai_config(store::Db& db, const AssistantServices& services) {
  const ai::AiSettings settings = TV_TRY(db.with_conn([](store::Connection& conn) { return ai::read_ai_settings(conn); }));
  AiConfig config;
  config.provider = ai::parse_ai_provider(settings.provider.value_or("anthropic"));
  // The key is asked for before the switch checks the custom address or model, so a vault failure
  // wins over both. An absent key is no failure here: it arrives as an empty optional, and each
  // case decides whether it can go on without one.
  std::optional<std::string> key =
      TV_TRY(accounts::load_secret(*services.vault, ai::credential_name(config.provider)));
  switch (config.provider) {
    case ai::AiProvider::Custom: {
      config.api_key = key.value_or("");
      auto base_url = settings.custom_base_url ? ai::normalize_base_url(*settings.custom_base_url) : std::nullopt;
      if (!base_url) return AppError::other("ai_key", "no AI endpoint configured");
      config.endpoint = AiEndpoint{std::move(*base_url), false};
      if (!non_blank_text(settings.custom_model)) return AppError::other("ai", "no model configured");
      config.model = *settings.custom_model;
      break;
    }
    case ai::AiProvider::Anthropic:
    case ai::AiProvider::OpenRouter: {
      if (!key) return AppError::other("ai_key", "no AI API key configured");
      config.api_key = std::move(*key);
      if (config.provider == ai::AiProvider::Anthropic) {
        config.model = settings.ai_model.value_or(std::string(kDefaultAnthropicModel));
      } else {
        config.model = settings.openrouter_model.value_or(std::string(kDefaultOpenRouterModel));
        config.endpoint = AiEndpoint{ai::openrouter_base_url(services.models.transport), true};
      }
      break;
    }
  }
  config.locale = settings.locale.value_or("en");
  config.date_line = current_datetime_line();
  return config;
}

}  // namespace tavrin::assistant
