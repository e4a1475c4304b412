#include "ai/product_provider.h"

#include <mutex>

#include "platform/linux/libsecret_vault.h"

namespace tavrin::ai {

std::string_view provider_name(TavrinAiProvider provider) {
  return provider == TavrinAiProvider::Claude ? kClaudeProvider : kChatgptProvider;
}

TavrinAiProvider provider_from_setting(const std::optional<std::string>& stored) {
  return stored && *stored == kClaudeProvider ? TavrinAiProvider::Claude : TavrinAiProvider::Chatgpt;
}

ProductAiServices default_product_ai_services() {
  ProductAiServices services;
  services.vault = &platform::system_secret_vault();
  return services;
}

core::Result<std::string> load_tavrin_provider(state::AppState&) {
  return core::AppError::other("ai_provider", "not available yet");
}

core::Result<std::optional<std::string>> load_chatgpt_model(state::AppState&) {
  return core::AppError::other("ai_provider", "not available yet");
}

core::Result<std::string> tavrin_provider_request(state::AppState&, const ProductAiServices&, std::string_view,
                                                  std::string_view, std::string_view) {
  return core::AppError::other("ai_provider", "not available yet");
}

core::Result<std::string> tavrin_provider_complete(state::AppState& state, const ProductAiServices& services,
                                                   std::string_view system, std::string_view user) {
  std::lock_guard lock(state.provider_lock);
  auto provider = TV_TRY(load_tavrin_provider(state));
  return tavrin_provider_request(state, services, provider, system, user);
}

core::Result<std::string> chatgpt_complete(state::AppState&, const ProductAiServices&, std::string_view,
                                           std::string_view) {
  return core::AppError::other("ai_provider", "not available yet");
}

}  // namespace tavrin::ai
