/*
 * Registers the AI key and model-list commands as pooled handlers over one shared, immutable
 * AiServices. The key commands work on the caller's store and the vault, and the model lists need
 * the transport alone. Each handler holds its own copy of the shared pointer, so the services live
 * as long as a handler that uses them.
 */
#include "ai/commands.h"

#include <string>
#include <utility>

#include "ai/keys.h"
#include "ai/models.h"
#include "platform/linux/libsecret_vault.h"

namespace tavrin::ai {

using ipc::CommandContext;
using ipc::Placement;

// The vault is pointed to, not owned.
AiServices default_ai_services() { return AiServices{.vault = &platform::system_secret_vault(), .transport = {}}; }

void add_ai_commands(ipc::CommandTable& table) {
  add_ai_commands(table, std::make_shared<const AiServices>(default_ai_services()));
}

void add_ai_commands(ipc::CommandTable& table, std::shared_ptr<const AiServices> services) {
  table.add("ai_key_status", Placement::Pooled,
            [services](CommandContext& ctx) { return ai_key_status(ctx.state.db, *services->vault); });
  // The names are matched by position with the handler's parameters after the context, so both
  // lists must keep the same order.
  table.add("ai_set_key", Placement::Pooled, {"provider", "key"},
            [services](CommandContext& ctx, std::string provider, std::string key) {
              return ai_set_key(ctx.state.db, *services->vault, services->transport, provider, key);
            });
  table.add("ai_set_custom", Placement::Pooled, {"baseUrl", "key", "model"},
            [services](CommandContext& ctx, std::string base_url, std::string key, std::string model) {
              return ai_set_custom(ctx.state.db, *services->vault, base_url, key, model);
            });
  table.add("ai_clear_key", Placement::Pooled, {"provider"}, [services](CommandContext& ctx, std::string provider) {
    return ai_clear_key(ctx.state.db, *services->vault, provider);
  });
  table.add("openrouter_models", Placement::Pooled,
            [services](CommandContext&) { return openrouter_models(services->transport); });
  table.add("ollama_models", Placement::Pooled, {"url"}, [services](CommandContext&, std::string url) {
    return ollama_models(services->transport, url);
  });
}

}  // namespace tavrin::ai
