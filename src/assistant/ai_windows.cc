#include "assistant/ai_windows.h"

#include <fmt/format.h>

#include "core/unicode.h"

namespace tavrin::assistant {

namespace {

constexpr std::size_t kTitleMaxChars = 60;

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
  auto opened = ctx.windows.open_window(ai_window_spec(session_id, title));
  if (!opened) return core::AppError::other("window", opened.error());
  return core::ok();
}

}  // namespace tavrin::assistant
