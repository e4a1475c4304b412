// The user's own AI keys and the custom endpoint: which keys are present, checking and storing a
// key, storing a custom OpenAI-compatible endpoint, forgetting a key, and the store reads that the
// assistant's configuration step makes before every general AI request.
//
// The keys live in the secret vault under one credential name per provider, never in settings;
// the provider in use and the custom endpoint are the settings `ai_provider`, `ai_model`,
// `openrouter_model`, `custom_base_url` and `custom_model`. Nothing here takes a lock of its own
// and nothing is rolled back: a key stored before a failing settings write stays stored. A rejected
// key is never stored (the check comes first). No key is ever logged or put into an error text.
//
// Thread contract: stateless; every function blocks its thread on the vault, the store (one
// closure at a time on the writer) and, for the key checks, the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/http_client.h"
#include "ai/types.h"
#include "core/error.h"
#include "platform/secret_vault.h"
#include "store/db.h"

namespace tavrin::ai {

// The vault entry holding the provider's key: "anthropic_api_key", "openrouter_api_key",
// "custom_api_key".
std::string_view credential_name(AiProvider provider);

// Which of the user's keys are present. Serialised {"provider","anthropic","openrouter","custom"}.
struct AiKeyStatus {
  std::string provider;  // `ai_provider` exactly as stored; "anthropic" when absent
  bool anthropic = false;  // a value is stored under anthropic_api_key, whatever it is
  bool openrouter = false;
  bool custom = false;  // `custom_base_url` is present and not blank (key and model not looked at)
  bool operator==(const AiKeyStatus&) const = default;
};
void to_json(nlohmann::ordered_json& out, const AiKeyStatus& status);

// ---- Store closures (each stops at its first database error) --------------------------------

struct KeyStatusSettings {
  std::optional<std::string> provider;
  std::optional<std::string> custom_base_url;
};
// Reads `ai_provider`, then `custom_base_url`.
core::Result<KeyStatusSettings> read_key_status_settings(store::Connection& conn);
// Writes `custom_base_url`, `custom_model`, then `ai_provider` = "custom".
core::Result<void> save_custom_endpoint(store::Connection& conn, std::string_view base_url, std::string_view model);
// Writes `custom_base_url` and `custom_model` as empty texts (the rows stay).
core::Result<void> clear_custom_endpoint(store::Connection& conn);

// The settings the assistant's configuration step reads, each as stored (none when absent).
struct AiSettings {
  std::optional<std::string> provider;
  std::optional<std::string> ai_model;
  std::optional<std::string> openrouter_model;
  std::optional<std::string> custom_base_url;
  std::optional<std::string> custom_model;
  std::optional<std::string> locale;
  bool operator==(const AiSettings&) const = default;
};
// Reads `ai_provider`, `ai_model`, `openrouter_model`, `custom_base_url`, `custom_model` and
// `locale`, in this order.
core::Result<AiSettings> read_ai_settings(store::Connection& conn);

// ---- Key check ---------------------------------------------------------------------------------

// GET <OpenRouter base>/key with "Authorization: Bearer <key>"; the verdict of check_key_request.
core::Result<void> verify_openrouter_key(const AiTransport& transport, std::string_view api_key);

// ---- Commands ----------------------------------------------------------------------------------

// ai_key_status: the two settings, then the Anthropic and OpenRouter keys. Errors: Db, the vault's.
core::Result<AiKeyStatus> ai_key_status(store::Db& db, platform::SecretVault& vault);

// ai_set_key: trims the key (an empty key still goes to the check); `provider` as
// parse_ai_provider reads it. Checks the key (Anthropic: verify_anthropic_key; OpenRouter:
// verify_openrouter_key; Custom: no check) and returns the check's error unchanged; then stores
// it under the provider's credential name and sets `ai_provider` to the provider's text form.
core::Result<void> ai_set_key(store::Db& db, platform::SecretVault& vault, const AiTransport& transport,
                              std::string_view provider, std::string_view key);

// ai_set_custom: "ai" "enter a valid http(s) URL" when normalize_base_url refuses the address;
// "ai" "enter a model id" for a blank model; then the trimmed key is stored as custom_api_key, or
// that entry is deleted when the key is blank (an error there ends the command before any setting
// is written); then save_custom_endpoint with the normalised address and the trimmed model. The
// endpoint is not contacted.
core::Result<void> ai_set_custom(store::Db& db, platform::SecretVault& vault, std::string_view base_url,
                                 std::string_view key, std::string_view model);

// ai_clear_key: deletes the provider's key; for Custom also clear_custom_endpoint. `ai_provider`
// is left as it is.
core::Result<void> ai_clear_key(store::Db& db, platform::SecretVault& vault, std::string_view provider);

}  // namespace tavrin::ai
