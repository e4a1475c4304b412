// The attachment library's and the product mailbox assistant's IPC commands: tavrin_file_index,
// tavrin_file_batch, tavrin_file_find, tavrin_ask_mailbox and tavrin_style. All run on the command
// pool.
#pragma once

#include <memory>

#include "ai/product_provider.h"
#include "files/ask_mailbox.h"
#include "files/attachment_index.h"
#include "ipc/command.h"

namespace tavrin::files {

// What the commands reach outside the store: the product AI and the waits for the account's engine.
struct FilesServices {
  ai::ProductAiServices ai;
  ScanTimeouts scan{};
  AskTimeouts ask{};
};

// Production services: the desktop's product AI, the standard waits.
void add_files_commands(ipc::CommandTable& table);
void add_files_commands(ipc::CommandTable& table, std::shared_ptr<const FilesServices> services);

}  // namespace tavrin::files
