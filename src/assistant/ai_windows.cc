#include "assistant/ai_windows.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/unicode.h"

namespace tavrin::assistant {

namespace {

constexpr std::size_t kTitleMaxChars = 60;
constexpr long kCascadeCycle = 6;

}  // namespace

std::string normalize_window_title(std::string_view title) {
  std::string joined = core::collapse_white_space(title);
  if (core::code_point_count(joined) <= kTitleMaxChars) return joined;
  return std::string(core::trim_end(core::code_point_prefix(joined, kTitleMaxChars - 1))) + "\u2026";
}

ipc::WindowSpec ai_window_spec(std::uint64_t session_id, std::string_view title) {
  ipc::WindowSpec spec;
  spec.label = fmt::format("ai-chat-{}", session_id);
  spec.page = fmt::format("index.html#/chat/{}", session_id);
  spec.title = normalize_window_title(title);
  if (spec.title.empty()) spec.title = "Vund AI";
  spec.width = 640;
  spec.height = 760;
  spec.min_width = 420;
  spec.min_height = 420;
  // The page draws its own title bar with a drag region and the window buttons.
  spec.decorations = false;
  return spec;
}

core::Result<void> open_ai_window(ipc::CommandContext& ctx, std::uint64_t session_id, std::string title) {
  ipc::WindowSpec spec = ai_window_spec(session_id, title);
  // The AI windows already open set the step: the second to sixth step down, the seventh starts
  // again where the shell places windows. Not knowing them only costs the step.
  auto labels = ctx.windows.window_labels();
  if (labels && std::ranges::find(*labels, spec.label) == labels->end()) {
    const auto open = std::ranges::count_if(*labels, [](const std::string& l) { return l.starts_with("ai-chat-"); });
    spec.cascade_steps = static_cast<int>(open % kCascadeCycle);
  }
  auto opened = ctx.windows.open_window(spec);
  if (!opened) return core::AppError::other("window", opened.error());
  return core::ok();
}

}  // namespace tavrin::assistant
