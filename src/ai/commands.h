// The IPC commands of the user's own AI keys and model lists: ai_key_status, ai_set_key,
// ai_set_custom, ai_clear_key, openrouter_models and ollama_models, all run on the command pool.
// What they reach outside the store (the secret vault and the services' addresses, trust and
// time-outs) comes in AiServices, so that tests hand in a fake vault and loopback services.
//
// Thread contract: the services are immutable once registered and shared by every call.
#pragma once

#include <memory>

#include "ai/http_client.h"
#include "ipc/command.h"
#include "platform/secret_vault.h"

namespace tavrin::ai {

struct AiServices {
  platform::SecretVault* vault = nullptr;
  AiTransport transport{};
};

// Production services: the desktop's vault and the production transport.
AiServices default_ai_services();

// Registers the six commands with the production services.
void add_ai_commands(ipc::CommandTable& table);
// Registers the six commands with `services`.
void add_ai_commands(ipc::CommandTable& table, std::shared_ptr<const AiServices> services);

}  // namespace tavrin::ai
