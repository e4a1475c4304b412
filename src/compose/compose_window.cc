#include "compose/compose_window.h"

#include <fmt/format.h>

namespace tavrin::compose {

ipc::WindowSpec compose_window_spec(std::int64_t draft_id) {
  ipc::WindowSpec spec;
  spec.label = fmt::format("compose-{}", draft_id);
  spec.page = fmt::format("index.html#/compose/{}", draft_id);
  spec.title = "Tavrin";
  spec.width = 720;
  spec.height = 680;
  spec.min_width = 520;
  spec.min_height = 420;
  // The page draws its own title bar with a drag region and the window buttons.
  spec.decorations = false;
  return spec;
}

core::Result<void> open_compose_window(ipc::CommandContext& ctx, std::int64_t draft_id) {
  auto opened = ctx.windows.open_window(compose_window_spec(draft_id));
  if (!opened) return core::AppError::other("window", opened.error());
  return core::ok();
}

}  // namespace tavrin::compose
