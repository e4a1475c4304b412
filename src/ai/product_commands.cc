#include "ai/product_commands.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "accounts/secrets.h"
#include "ai/anthropic.h"
#include "core/unicode.h"
#include "store/settings.h"

namespace tavrin::ai {

namespace {

using ipc::CommandContext;
using ipc::Placement;

void emit_changed(CommandContext& ctx) { ipc::emit(ctx.events, ipc::TavrinChanged{}); }

core::Result<ProviderStatus> tavrin_provider_select(CommandContext& ctx, const ProductAiServices& services,
                                                    const std::string& provider) {
  if (provider != kClaudeProvider && provider != kChatgptProvider) {
    return core::AppError::other("ai_provider", "Choose ChatGPT or Claude");
  }
  std::lock_guard lock(ctx.state.provider_lock);
  auto current = TV_TRY(load_tavrin_provider(ctx.state));
  if (current != provider) {
    TV_TRY(reset_product_triage(ctx.state, services, current));
    TV_TRY(ctx.state.db.with_conn(
        [&](store::Connection& conn) { return store::write_setting(conn, "tavrin_ai_provider", provider); }));
    emit_changed(ctx);
  }
  return load_provider_status(ctx.state, *services.vault);
}

core::Result<void> tavrin_provider_test(CommandContext& ctx, const ProductAiServices& services) {
  TV_TRY(tavrin_provider_complete(ctx.state, services, "Reply briefly to this connection test.", "Say OK."));
  return core::ok();
}

core::Result<ProviderStatus> tavrin_claude_set_key(CommandContext& ctx, const ProductAiServices& services,
                                                   const std::string& key) {
  const std::string trimmed(core::trim(key));
  if (trimmed.empty()) return core::AppError::other("ai_key", "Enter a Claude Console API key");
  // Verified before the lock, so a slow check does not hold up the product AI.
  TV_TRY(verify_anthropic_key(services.transport, trimmed));
  std::lock_guard lock(ctx.state.provider_lock);
  TV_TRY(reset_product_triage(ctx.state, services, kClaudeProvider));
  TV_TRY(accounts::store_secret(*services.vault, kClaudeKeySecret, trimmed));
  emit_changed(ctx);
  return load_provider_status(ctx.state, *services.vault);
}

core::Result<ProviderStatus> tavrin_claude_clear_key(CommandContext& ctx, const ProductAiServices& services) {
  std::lock_guard lock(ctx.state.provider_lock);
  TV_TRY(reset_product_triage(ctx.state, services, kClaudeProvider));
  TV_TRY(accounts::delete_secret(*services.vault, kClaudeKeySecret));
  emit_changed(ctx);
  return load_provider_status(ctx.state, *services.vault);
}

core::Result<std::vector<ChatgptModel>> chatgpt_models(CommandContext& ctx, const ProductAiServices& services) {
  const net::HttpClient client = chatgpt_http_client(services.chatgpt);
  auto token = TV_TRY(ensure_chatgpt_session(ctx.state, *services.vault, client, services.chatgpt));
  return fetch_chatgpt_models(client, services.chatgpt, token);
}

core::Result<void> chatgpt_disconnect(CommandContext& ctx, const ProductAiServices& services) {
  std::lock_guard provider_lock(ctx.state.provider_lock);
  std::unique_lock chatgpt_lock(ctx.state.chatgpt_lock, std::try_to_lock);
  if (!chatgpt_lock.owns_lock()) {
    return core::AppError::other("chatgpt_auth", "A ChatGPT connection is already in progress");
  }
  auto session = TV_TRY(load_chatgpt_session(*services.vault));
  if (session && session->refresh_token) {
    const net::HttpClient client = chatgpt_http_client(services.chatgpt);
    net::HttpRequest request;
    request.method = "POST";
    request.url = services.chatgpt.auth_origin + "/api/accounts/oauth/revoke";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = form_encode({{"token", *session->refresh_token},
                                {"token_type_hint", "refresh_token"},
                                {"client_id", session->client_id}});
    // Only the head is waited for (ending the transfer there); the body is never read.
    request.timeouts = net::HttpTimeouts{.connect = services.chatgpt.connect,
                                         .total = std::min(services.chatgpt.revoke_head, services.chatgpt.total),
                                         .idle = {}};
    std::optional<long> status;
    (void)client.stream(request, {.on_head =
                                      [&status](const net::HttpResponse& head) {
                                        status = head.status;
                                        return false;
                                      },
                                  .on_chunk = [](std::string_view) { return false; }});
    if (!status || *status < 200 || *status > 299) {
      return core::AppError::other("chatgpt_auth",
                                   "Revocation could not be confirmed. Try again with an internet connection");
    }
  }
  TV_TRY(reset_product_triage(ctx.state, services, kChatgptProvider));
  TV_TRY(accounts::delete_secret(*services.vault, kChatgptSessionSecret));
  emit_changed(ctx);
  return core::ok();
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ProviderStatus& status) {
  out = nlohmann::ordered_json::object();
  out["provider"] = status.provider;
  out["claudeConfigured"] = status.claude_configured;
}

core::Result<void> reset_product_triage(state::AppState& state, const ProductAiServices& services,
                                        std::string_view provider) {
  if (!services.reset_triage) return core::AppError::other("internal", "triage reset not available");
  return services.reset_triage(state, provider);
}

core::Result<ProviderStatus> load_provider_status(state::AppState& state, platform::SecretVault& vault) {
  auto provider = TV_TRY(load_tavrin_provider(state));
  auto key = TV_TRY(accounts::load_secret(vault, kClaudeKeySecret));
  return ProviderStatus{.provider = std::move(provider), .claude_configured = key.has_value()};
}

void add_product_ai_commands(ipc::CommandTable& table, TriageReset reset_triage) {
  auto services = default_product_ai_services();
  services.reset_triage = std::move(reset_triage);
  add_product_ai_commands(table, std::make_shared<const ProductAiServices>(std::move(services)));
}

void add_product_ai_commands(ipc::CommandTable& table, std::shared_ptr<const ProductAiServices> services) {
  table.add("tavrin_provider_status", Placement::Pooled,
            [services](CommandContext& ctx) { return load_provider_status(ctx.state, *services->vault); });
  table.add("tavrin_provider_select", Placement::Pooled, {"provider"},
            [services](CommandContext& ctx, std::string provider) {
              return tavrin_provider_select(ctx, *services, provider);
            });
  table.add("tavrin_provider_test", Placement::Pooled,
            [services](CommandContext& ctx) { return tavrin_provider_test(ctx, *services); });
  table.add("tavrin_claude_set_key", Placement::Pooled, {"key"}, [services](CommandContext& ctx, std::string key) {
    return tavrin_claude_set_key(ctx, *services, key);
  });
  table.add("tavrin_claude_clear_key", Placement::Pooled,
            [services](CommandContext& ctx) { return tavrin_claude_clear_key(ctx, *services); });
  table.add("chatgpt_status", Placement::InPlace, [services](CommandContext&) -> core::Result<ChatgptStatus> {
    return chatgpt_plan_status(TV_TRY(load_chatgpt_session(*services->vault)));
  });
  table.add("chatgpt_connect", Placement::Pooled, {"newAccount"}, [services](CommandContext& ctx, bool new_account) {
    return chatgpt_connect(ctx, *services, new_account);
  });
  table.add("chatgpt_models", Placement::Pooled,
            [services](CommandContext& ctx) { return chatgpt_models(ctx, *services); });
  table.add("chatgpt_disconnect", Placement::Pooled,
            [services](CommandContext& ctx) { return chatgpt_disconnect(ctx, *services); });
}

}  // namespace tavrin::ai
