/*
 * Writes an OpenLocation as JSON; ordered_json keeps insertion order, so the order of the
 * assignments is the key order.
 */
#include "state/open_location.h"

#include <nlohmann/json.hpp>

namespace tavrin::state {

void to_json(nlohmann::ordered_json& j, const OpenLocation& location) {
  j = nlohmann::ordered_json::object();
  j["folderId"] = location.folder_id;
  j["threadId"] = location.thread_id;
  j["messageId"] = location.message_id;
}

}  // namespace tavrin::state
