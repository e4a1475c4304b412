/*
 * Binds the assistant's command names to their handlers. Each entry lists its argument names, and
 * the streaming entries wrap their handler in a lambda that adds the shared services to the
 * decoded arguments.
 */
#include "assistant/completion_commands.h"

#include "assistant/ai_windows.h"
#include "assistant/recap.h"
#include "assistant/style.h"
#include "assistant/translate_compose.h"

namespace tavrin::assistant {

using ipc::ChannelPtr;
using ipc::CommandContext;
using ipc::Placement;

// The services pointer must not be null: the lambdas dereference it when a command runs, not here.
// Each lambda holds its own copy, so the services live as long as any of these handlers does.
void add_stream_commands(ipc::CommandTable& table, std::shared_ptr<const AssistantServices> services) {
  table.add("ai_recap", Placement::Pooled, {"requestId", "folderId", "channel"},
            [services](CommandContext& ctx, std::string request_id, std::int64_t folder_id, ChannelPtr channel) {
              return ai_recap(ctx, *services, std::move(request_id), folder_id, std::move(channel));
            });
  table.add("ai_translate", Placement::Pooled, {"requestId", "message", "channel"},
            [services](CommandContext& ctx, std::string request_id, std::optional<store::MessageIdentity> message,
                       ChannelPtr channel) {
              return ai_translate(ctx, *services, std::move(request_id), message, std::move(channel));
            });
  // Names pair with the lambda's parameters by position after ctx, so "replyToMessageId" fills
  // reply_to; reorder both together.
  table.add("ai_compose", Placement::Pooled, {"requestId", "turns", "replyToMessageId", "channel"},
            [services](CommandContext& ctx, std::string request_id, std::vector<AiTurn> turns,
                       std::optional<std::int64_t> reply_to, ChannelPtr channel) {
              return ai_compose(ctx, *services, std::move(request_id), std::move(turns), reply_to, std::move(channel));
            });
  table.add("ai_analyze_style", Placement::Pooled, {"requestId", "channel"},
            [services](CommandContext& ctx, std::string request_id, ChannelPtr channel) {
              return ai_analyze_style(ctx, *services, std::move(request_id), std::move(channel));
            });
  // Registered directly, since it takes neither the services nor a channel.
  table.add("open_ai_window", Placement::Pooled, {"sessionId", "title"}, &open_ai_window);
}

}  // namespace tavrin::assistant
