// The inbox recap: the newest unread mail of one folder, or of every inbox when the folder id is
// negative, summarised by the model and streamed to the page, ending with one citation per email
// summarised, numbered as the summary cites them.
//
// Thread contract: the store function runs inside the caller's closure on the writer; the command
// runs on the command pool and its stream on a thread of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "assistant/ai_config.h"
#include "core/error.h"
#include "ipc/command.h"
#include "store/message_identity.h"
#include "store/sqlite.h"

namespace tavrin::assistant {

struct RecapRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> thread_id;
  std::int64_t folder_id = 0;
  std::string subject;  // empty when the message has none
  std::string sender;   // the display name when not empty, else the address, else empty
  // Read with the row, before the message is loaded for the model: its citation is checked against
  // it when the summary ends.
  store::MessageIdentity identity;
  bool operator==(const RecapRow&) const = default;
};

inline constexpr std::int64_t kRecapLimit = 20;

// The kRecapLimit newest unread messages of the scope and the number of unread messages in it.
core::Result<std::pair<std::vector<RecapRow>, std::int64_t>> load_recap_rows(store::Connection& conn,
                                                                             std::int64_t folder_id);

// Command ai_recap {requestId, folderId, channel}: resolves the configuration, reads the rows (none:
// "mail" "no unread messages"), sends `progress` {i, n} for each row as it loads it for the model
// (a message that cannot be loaded is skipped; none loaded: "mail" "no unread messages"), then
// streams the summary; `done` carries a citation per loaded email numbered from 1 without gaps,
// less those whose message was removed while the summary streamed (and whose row id another
// message may have taken).
core::Result<void> ai_recap(ipc::CommandContext& ctx, const AssistantServices& services, std::string request_id,
                            std::int64_t folder_id, ipc::ChannelPtr channel);

}  // namespace tavrin::assistant
