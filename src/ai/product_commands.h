// The IPC commands of the product's own AI: choosing and checking its provider
// (tavrin_provider_status, tavrin_provider_select, tavrin_provider_test, tavrin_claude_set_key,
// tavrin_claude_clear_key) and the linked ChatGPT account (chatgpt_status, answered in place;
// chatgpt_connect, chatgpt_models, chatgpt_disconnect). Every change of the provider, the Claude
// key or the ChatGPT link runs under provider_lock, switches off the triage that used what
// changed (ProductAiServices::reset_triage) and emits tavrin:changed.
//
// Thread contract: the services are immutable once registered and shared by every call.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/product_provider.h"
#include "ipc/command.h"

namespace tavrin::ai {

// The answer of the provider commands: {"provider", "claudeConfigured"}.
struct ProviderStatus {
  std::string provider;
  bool claude_configured = false;
  bool operator==(const ProviderStatus&) const = default;
};
void to_json(nlohmann::ordered_json& out, const ProviderStatus& status);

// The selected provider and whether a Claude key is stored (its value is not kept).
core::Result<ProviderStatus> load_provider_status(state::AppState& state, platform::SecretVault& vault);

// Switches off the triage that runs on `provider` through services.reset_triage (code "internal"
// when none was given). Every change runs it before it changes anything else.
core::Result<void> reset_product_triage(state::AppState& state, const ProductAiServices& services,
                                        std::string_view provider);

// The sign-in of chatgpt_connect (defined with the sign-in in chatgpt_signin.cc): links the account (or replaces the linked one) and answers the
// new session's status. `new_account` starts a fresh registration that any account may complete;
// otherwise the linked account signs in again under its registration.
core::Result<ChatgptStatus> chatgpt_connect(ipc::CommandContext& ctx, const ProductAiServices& services,
                                            bool new_account);

// Registers the nine commands with the production services and `reset_triage`.
void add_product_ai_commands(ipc::CommandTable& table, TriageReset reset_triage);
// Registers the nine commands with `services`.
void add_product_ai_commands(ipc::CommandTable& table, std::shared_ptr<const ProductAiServices> services);

}  // namespace tavrin::ai
