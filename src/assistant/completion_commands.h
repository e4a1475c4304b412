// The streamed single-answer assistant commands and the AI windows: ai_recap, ai_translate,
// ai_compose, ai_analyze_style and open_ai_window, registered with the services they reach (the
// secret vault and the model services).
//
// Thread contract: every command runs on the command pool; a streamed command answers once its
// stream task is started, and the task runs on a thread of its own.
#pragma once

#include <memory>

#include "assistant/ai_config.h"
#include "ipc/command.h"

namespace tavrin::assistant {

void add_stream_commands(ipc::CommandTable& table, std::shared_ptr<const AssistantServices> services);

}  // namespace tavrin::assistant
