/*
 * Thin in-place commands over the context they are handed. The one piece of real logic is
 * frontend_log_text, whose result log_frontend_error writes both to the general log and to the
 * front end's own file.
 */
#include "ipc/commands.h"

#include <spdlog/spdlog.h>

#include "core/log.h"
#include "core/unicode.h"
#include "ipc/events.h"

namespace tavrin::ipc {

core::Result<std::optional<state::OpenLocation>> take_pending_open(CommandContext& ctx) {
  return ctx.state.take_pending_open();
}

core::Result<void> open_thread_in_main(CommandContext& ctx, std::int64_t folder_id,
                                       std::optional<std::int64_t> thread_id,
                                       std::int64_t message_id) {
  emit(ctx.events, MailOpenThread{folder_id, thread_id, message_id});
  ctx.windows.show_main_window();
  return core::ok();
}

std::string frontend_log_text(std::string_view message) {
  std::string one_line;
  one_line.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r') {
      // Skips the LF of a CR LF pair so that the pair counts as one break: "a\r\nb" gives "a | b",
      // while "a\n\rb" gives two separators.
      if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
      one_line += " | ";
    } else if (c == '\n') {
      one_line += " | ";
    } else {
      one_line += c;
    }
  }
  // The cut comes after the replacement, so separators count toward the limit: 1998 characters, a
  // line break and "yz" grow to 2003, and the kept text ends in " |".
  return std::string(core::code_point_prefix(one_line, kFrontendLogLimit));
}

core::Result<void> log_frontend_error(CommandContext&, std::string message) {
  std::string kept = frontend_log_text(message);
  core::logger("vund_lib")->error("frontend: {}", kept);
  core::append_log_line(kFrontendLogFileName, kept);
  return core::ok();
}

void add_ipc_commands(CommandTable& table) {
  table.add("take_pending_open", Placement::InPlace, &take_pending_open);
  // The keys match the parameters after the context by position, so both lists must keep the same
  // order; two ids of the same type would swap without a compile error.
  table.add("open_thread_in_main", Placement::InPlace, {"folderId", "threadId", "messageId"},
            &open_thread_in_main);
  table.add("log_frontend_error", Placement::InPlace, {"message"}, &log_frontend_error);
}

}  // namespace tavrin::ipc
