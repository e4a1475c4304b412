// The JSON forms of the store's records as the front end sees them: camelCase keys in a fixed
// order, every key always present (absent values as null), written compactly. And the reader of a
// Draft sent back by the front end. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "store/records.h"

namespace tavrin::store {

nlohmann::ordered_json to_json(const Address& address);
nlohmann::ordered_json to_json(const Account& account);
nlohmann::ordered_json to_json(const Folder& folder);
nlohmann::ordered_json to_json(const ThreadRow& row);
nlohmann::ordered_json to_json(const ThreadMessage& message);
nlohmann::ordered_json to_json(const ThreadView& view);
nlohmann::ordered_json to_json(const AttachmentInfo& attachment);
nlohmann::ordered_json to_json(const Draft& draft);
nlohmann::ordered_json to_json(const DraftAttachment& attachment);

// A JSON array of records in their order.
template <class T>
nlohmann::ordered_json to_json(const std::vector<T>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

// Compact text of any of the above.
template <class T>
std::string to_json_text(const T& record);

// A Draft from its JSON object: every key but replyToMessageId and originMessageId (null or absent
// = none) is required; other keys are ignored. Errors: Other "json" with "missing field `<key>`"
// or "invalid type for field `<key>`: …".
core::Result<Draft> draft_from_json(const nlohmann::json& object);
// The same from JSON text, which also refuses a key given twice ("duplicate field `<key>`").
core::Result<Draft> draft_from_json_text(std::string_view text);

// An AddAccountInput from its JSON object: email, provider, imapHost, smtpHost and smtpSecurity
// required; imapUser, displayName optional; imapPort, smtpPort optional ports (0 to 65535). Other
// keys are ignored. Errors: Other "json" ("missing field `<key>`", "invalid type for field …",
// "invalid value for field `<key>`: expected a port from 0 to 65535").
core::Result<AddAccountInput> add_account_input_from_json(const nlohmann::json& object);
// An AiTurn from its JSON object: role and content required, other keys ignored.
core::Result<AiTurn> ai_turn_from_json(const nlohmann::json& object);

}  // namespace tavrin::store
