/*
 * Keeps the user's choice of AI provider and its credentials, split over two stores: keys go to
 * the secret vault, while the provider, endpoint and models are settings in the database. The ai_
 * functions coordinate both, checking input first, then changing the vault, then the settings. The
 * smaller functions that take a connection run inside with_conn. A failing step returns its error
 * at once through TV_TRY, so the steps after it do not run.
 */
#include "ai/keys.h"

#include <utility>

#include "accounts/secrets.h"
#include "ai/anthropic.h"
#include "ai/openai_compat.h"
#include "core/unicode.h"
#include "store/settings.h"

namespace tavrin::ai {

namespace {

using core::AppError;
using core::Result;

constexpr std::string_view kProviderKey = "ai_provider";
constexpr std::string_view kCustomBaseUrlKey = "custom_base_url";
constexpr std::string_view kCustomModelKey = "custom_model";

// Clearing an endpoint writes empty text instead of removing the setting, so a stored value that
// is empty or blank has to count as absent.
bool present_and_not_blank(const std::optional<std::string>& value) {
  return value && !core::trim(*value).empty();
}

}  // namespace

// These names are where the saved keys are found again, so changing one would leave existing keys
// out of reach.
std::string_view credential_name(AiProvider provider) {
  switch (provider) {
    case AiProvider::Anthropic:
      return "anthropic_api_key";
    case AiProvider::OpenRouter:
      return "openrouter_api_key";
    case AiProvider::Custom:
      return "custom_api_key";
  }
  // Reached only with a value outside the enum. The switch has no default, so compilers that warn
  // about unhandled enumerators can point here when a provider is added.
  return "anthropic_api_key";
}

void to_json(nlohmann::ordered_json& out, const AiKeyStatus& status) {
  out = nlohmann::ordered_json{{"provider", status.provider},
                               {"anthropic", status.anthropic},
                               {"openrouter", status.openrouter},
                               {"custom", status.custom}};
}

Result<KeyStatusSettings> read_key_status_settings(store::Connection& conn) {
  KeyStatusSettings settings;
  settings.provider = TV_TRY(store::read_setting(conn, kProviderKey));
  settings.custom_base_url = TV_TRY(store::read_setting(conn, kCustomBaseUrlKey));
  return settings;
}

// The provider is switched last, so a failed write of the URL or the model does not select an
// endpoint that was not fully saved.
Result<void> save_custom_endpoint(store::Connection& conn, std::string_view base_url, std::string_view model) {
  TV_TRY(store::write_setting(conn, kCustomBaseUrlKey, base_url));
  TV_TRY(store::write_setting(conn, kCustomModelKey, model));
  return store::write_setting(conn, kProviderKey, to_text(AiProvider::Custom));
}

// The provider setting is left as it is, so it can still name the custom provider afterwards.
Result<void> clear_custom_endpoint(store::Connection& conn) {
  TV_TRY(store::write_setting(conn, kCustomBaseUrlKey, ""));
  return store::write_setting(conn, kCustomModelKey, "");
}

Result<AiSettings> read_ai_settings(store::Connection& conn) {
  AiSettings settings;
  settings.provider = TV_TRY(store::read_setting(conn, kProviderKey));
  settings.ai_model = TV_TRY(store::read_setting(conn, "ai_model"));
  settings.openrouter_model = TV_TRY(store::read_setting(conn, "openrouter_model"));
  settings.custom_base_url = TV_TRY(store::read_setting(conn, kCustomBaseUrlKey));
  settings.custom_model = TV_TRY(store::read_setting(conn, kCustomModelKey));
  settings.locale = TV_TRY(store::read_setting(conn, "locale"));
  return settings;
}

Result<void> verify_openrouter_key(const AiTransport& transport, std::string_view api_key) {
  net::HttpRequest request;
  request.url = openrouter_base_url(transport) + "/key";
  request.headers = {{"Authorization", "Bearer " + std::string(api_key)}};
  return check_key_request(transport, std::move(request));
}

// Tells whether keys exist without handing them out. A custom endpoint counts by its URL, not its
// key, because ai_set_custom accepts an endpoint without one. With no provider stored, Anthropic
// is reported.
Result<AiKeyStatus> ai_key_status(store::Db& db, platform::SecretVault& vault) {
  auto settings = TV_TRY(db.with_conn([](store::Connection& conn) { return read_key_status_settings(conn); }));
  auto anthropic = TV_TRY(accounts::load_secret(vault, credential_name(AiProvider::Anthropic)));
  auto openrouter = TV_TRY(accounts::load_secret(vault, credential_name(AiProvider::OpenRouter)));
  return AiKeyStatus{.provider = settings.provider.value_or(std::string(to_text(AiProvider::Anthropic))),
                     .anthropic = anthropic.has_value(),
                     .openrouter = openrouter.has_value(),
                     .custom = present_and_not_blank(settings.custom_base_url)};
}

Result<void> ai_set_key(store::Db& db, platform::SecretVault& vault, const AiTransport& transport,
                        std::string_view provider_text, std::string_view key) {
  // A view into the caller's text: the same trimmed form is checked and stored, so a pasted line
  // end does not get into the vault.
  const std::string_view trimmed = core::trim(key);
  const AiProvider provider = parse_ai_provider(provider_text);
  switch (provider) {
    case AiProvider::Anthropic:
      TV_TRY(verify_anthropic_key(transport, trimmed));
      break;
    case AiProvider::OpenRouter:
      TV_TRY(verify_openrouter_key(transport, trimmed));
      break;
    // There is no check request for a custom key; it is stored as given, apart from the trimming.
    case AiProvider::Custom:
      break;
  }
  // Comes after the check, so a rejected key neither replaces the stored one nor switches the
  // provider.
  TV_TRY(accounts::store_secret(vault, credential_name(provider), trimmed));
  return db.with_conn(
      [provider](store::Connection& conn) { return store::write_setting(conn, kProviderKey, to_text(provider)); });
}

// URL and model are both checked before the first write, so refused input changes nothing.
Result<void> ai_set_custom(store::Db& db, platform::SecretVault& vault, std::string_view base_url,
                           std::string_view key, std::string_view model) {
  auto normalized = normalize_base_url(base_url);
  if (!normalized) return AppError::other("ai", "enter a valid http(s) URL");
  const std::string_view trimmed_model = core::trim(model);
  if (trimmed_model.empty()) return AppError::other("ai", "enter a model id");
  const std::string_view trimmed_key = core::trim(key);
  const std::string_view name = credential_name(AiProvider::Custom);
  // An empty key deletes the stored one, so a key saved for an earlier endpoint does not stay
  // behind for the new one.
  if (trimmed_key.empty()) {
    TV_TRY(accounts::delete_secret(vault, name));
  } else {
    TV_TRY(accounts::store_secret(vault, name, trimmed_key));
  }
  return db.with_conn(
      [&](store::Connection& conn) { return save_custom_endpoint(conn, *normalized, trimmed_model); });
}

Result<void> ai_clear_key(store::Db& db, platform::SecretVault& vault, std::string_view provider_text) {
  const AiProvider provider = parse_ai_provider(provider_text);
  TV_TRY(accounts::delete_secret(vault, credential_name(provider)));
  // Only the custom provider has settings to clear along with its key.
  if (provider != AiProvider::Custom) return core::ok();
  return db.with_conn([](store::Connection& conn) { return clear_custom_endpoint(conn); });
}

}  // namespace tavrin::ai
