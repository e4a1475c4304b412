/*
 * Fills the command table with the assistant's commands and answers ai_cancel by handing the
 * request id to the application state. The streaming and ask-chat groups each get their own
 * shared, read-only services, built from the defaults at registration.
 */
#include "assistant/commands.h"

#include "assistant/ask_chat.h"
#include "assistant/citations.h"
#include "assistant/completion_commands.h"

namespace tavrin::assistant {

core::Result<void> ai_cancel(ipc::CommandContext& ctx, std::string request_id) {
  ctx.state.cancel_ai_request(request_id);
  return core::ok();
}

void add_assistant_commands(ipc::CommandTable& table) {
  table.add("ai_cancel", ipc::Placement::InPlace, {"requestId"}, &ai_cancel);
  add_citation_commands(table);
  add_stream_commands(table, std::make_shared<const AssistantServices>(default_assistant_services()));
  add_ask_chat_commands(table, std::make_shared<const AgentCommandServices>(
                                   AgentCommandServices{.assistant = default_assistant_services()}));
}

}  // namespace tavrin::assistant
