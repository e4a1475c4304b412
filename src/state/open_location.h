// OpenLocation: where to open a conversation in the main window. Held by AppState for a link given
// on the command line, answered by take_pending_open and carried by the mail:open-thread event.
// A plain value; safe to copy between threads.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::state {

struct OpenLocation {
  std::int64_t folder_id = 0;
  std::int64_t thread_id = 0;
  std::int64_t message_id = 0;

  bool operator==(const OpenLocation&) const = default;
};

// {"folderId": …, "threadId": …, "messageId": …} in that key order.
void to_json(nlohmann::ordered_json& j, const OpenLocation& location);

}  // namespace tavrin::state
