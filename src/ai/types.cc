/*
 * Converts the provider choice to text and back without loss: what to_text writes,
 * parse_ai_provider reads as the same provider.
 */
#include "ai/types.h"

namespace tavrin::ai {

AiProvider parse_ai_provider(std::string_view text) {
  if (text == "openrouter") return AiProvider::OpenRouter;
  if (text == "custom") return AiProvider::Custom;
  return AiProvider::Anthropic;
}

std::string_view to_text(AiProvider provider) {
  switch (provider) {
    case AiProvider::Anthropic:
      return "anthropic";
    case AiProvider::OpenRouter:
      return "openrouter";
    case AiProvider::Custom:
      return "custom";
  }
  // Reached only by a value cast from outside the enumerators.
  return "anthropic";
}

std::vector<ToolCall> clone_tool_calls(const std::vector<ToolCall>& calls) { return calls; }

}  // namespace tavrin::ai
