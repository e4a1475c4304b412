// The user's own AI configuration as every general assistant command resolves it first: which
// service to call (the Anthropic Messages API, OpenRouter or a custom OpenAI-compatible endpoint),
// with which key and model, in which language to answer and the date line for prompts. Also the
// services the assistant's commands reach outside the store: the secret vault, the model services'
// transport and the wait before retrying an overloaded service (tests hand in a fake vault and
// loopback services).
//
// Nothing is cached: each command resolves afresh, so a key or setting changed in the settings
// screen counts from the next command on. The product's own AI (triage, insights) does not use it.
//
// Thread contract: resolve_ai_config blocks its thread on one store closure and at most one vault
// read; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ai/http_client.h"
#include "ai/types.h"
#include "core/error.h"
#include "platform/secret_vault.h"
#include "store/db.h"

namespace tavrin::assistant {

// An OpenAI-compatible chat-completions service.
struct AiEndpoint {
  std::string base_url;     // without a trailing "/"
  bool openrouter = false;  // send OpenRouter's identification headers
  bool operator==(const AiEndpoint&) const = default;
};

struct AiConfig {
  std::string api_key{};  // never empty for Anthropic and OpenRouter; may be empty for Custom
  std::string model{};
  std::string locale{};     // the interface locale ("en" when unset): reply and translation language
  std::string date_line{};  // current_datetime_line() at the time of resolving
  std::optional<AiEndpoint> endpoint{};  // none: the Anthropic Messages API
  ai::AiProvider provider = ai::AiProvider::Anthropic;
  bool operator==(const AiConfig&) const = default;
};

// How the model services are reached: the AI client's transport (its cancel handle is set per
// request) and the wait before the one retry of an overloaded service that gave no Retry-After.
struct CompletionTransport {
  ai::AiTransport transport{};
  std::chrono::milliseconds overload_wait = std::chrono::seconds(2);
};

struct AssistantServices {
  platform::SecretVault* vault = nullptr;
  CompletionTransport models{};
};

// Production services: the desktop's vault and the production transport.
AssistantServices default_assistant_services();

// Models used when the user stored none.
inline constexpr std::string_view kDefaultAnthropicModel = "claude-sonnet-5";
inline constexpr std::string_view kDefaultOpenRouterModel = "anthropic/claude-sonnet-5";

// Reads the settings `ai_provider`, `ai_model`, `openrouter_model`, `custom_base_url`,
// `custom_model` and `locale` in one closure, then the provider's key from the vault:
//   Anthropic  anthropic_api_key (missing: "ai_key" "no AI API key configured"); model `ai_model`
//              as stored (even blank), else kDefaultAnthropicModel; no endpoint.
//   OpenRouter openrouter_api_key (missing: as above); model `openrouter_model` as stored, else
//              kDefaultOpenRouterModel; endpoint the OpenRouter base address, openrouter = true.
//   Custom     custom_api_key (missing: empty key); endpoint normalize_base_url(custom_base_url)
//              (unset or refused: "ai_key" "no AI endpoint configured"); model `custom_model`
//              untrimmed (unset or blank: "ai" "no model configured").
// The first failure in that order wins; a vault error is returned as it is, a store error as Db.
core::Result<AiConfig> resolve_ai_config(store::Db& db, const AssistantServices& services);

}  // namespace tavrin::assistant
