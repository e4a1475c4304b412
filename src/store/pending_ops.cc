/*
 * Converts the payloads of mail operations between typed structs and JSON, and maps operation
 * kinds to and from their text names. Each to_json builds an ordered object, so keys come out in
 * the order they are assigned. Each from_json reads leniently through the payload_* helpers and
 * member(), where a missing or wrongly typed field becomes an empty value or a default instead of
 * an error. The key strings are repeated in both directions, so a key renamed in one must be
 * renamed in the other or its value is silently dropped on reading.
 */
#include "store/pending_ops.h"

#include <array>
#include <limits>
#include <utility>

namespace tavrin::store {

namespace {

// Both name lookups scan this one table, so the two directions cannot disagree. A new kind needs a
// row here and a larger array size.
constexpr std::array<std::pair<OpKind, std::string_view>, 11> kKinds = {{
    {OpKind::Send, "send"},
    {OpKind::Rsvp, "rsvp"},
    {OpKind::SaveDraft, "save_draft"},
    {OpKind::Unsubscribe, "unsubscribe"},
    {OpKind::RenameFolder, "rename_folder"},
    {OpKind::DeleteFolder, "delete_folder"},
    {OpKind::Junk, "junk"},
    {OpKind::Move, "move"},
    {OpKind::Delete, "delete"},
    {OpKind::Archive, "archive"},
    {OpKind::SetFlag, "set_flag"},
}};

// The result points into payload, so it must not outlive it. A key holding JSON null still yields
// a non-null pointer, which is why callers also check the value's type.
const nlohmann::json* member(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// An absent value is written as an explicit null, which payload_int reads back as nullopt.
nlohmann::ordered_json optional_int(const std::optional<std::int64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Writes into the caller's object rather than a nested one. That lets the move and flag payloads
// hand their whole JSON to MessageOpPayload::from_json.
void write_source(nlohmann::ordered_json& out, const MessageOpPayload& source) {
  out["folderId"] = optional_int(source.folder_id);
  out["imapName"] = source.imap_name;
  out["uids"] = source.uids;
  out["uidvalidity"] = optional_int(source.uidvalidity);
}

}  // namespace

std::string_view op_kind_text(OpKind kind) {
  for (const auto& [k, text] : kKinds) {
    if (k == kind) return text;
  }
  // A kind without a table row gives an empty view.
  return {};
}

// The match is exact and case-sensitive: "move" is found, "Move" gives nullopt.
std::optional<OpKind> parse_op_kind(std::string_view text) {
  for (const auto& [k, name] : kKinds) {
    if (name == text) return k;
  }
  return std::nullopt;
}

MessageEffect message_effect(OpKind kind) {
  // There is no default case, so compilers that check enum switches can warn when a new kind is
  // not handled. The return after the switch covers values outside the listed kinds.
  switch (kind) {
    case OpKind::Move:
    case OpKind::Delete:
    case OpKind::Archive:
    case OpKind::Junk:
      return MessageEffect::Removes;
    case OpKind::SetFlag:
      return MessageEffect::Marks;
    case OpKind::Send:
    case OpKind::Rsvp:
    case OpKind::SaveDraft:
    case OpKind::Unsubscribe:
    case OpKind::RenameFolder:
    case OpKind::DeleteFolder:
      return MessageEffect::None;
  }
  return MessageEffect::None;
}

std::string payload_string(const nlohmann::json& payload, std::string_view key) {
  const auto* value = member(payload, key);
  if (value == nullptr || !value->is_string()) return {};
  return value->get<std::string>();
}

std::optional<std::int64_t> payload_int(const nlohmann::json& payload, std::string_view key) {
  const auto* value = member(payload, key);
  if (value == nullptr) return std::nullopt;
  // The unsigned test comes first because is_number_integer() is also true for unsigned values.
  // Without the range check, 9223372036854775808 would turn negative in the cast; here it gives
  // nullopt.
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // Floating-point numbers end up here too, so 3.0 is not accepted as 3.
  return std::nullopt;
}

// Unusable items are skipped one by one while the rest keep their order and duplicates: [7, -1,
// 4294967296, "9", 7] gives {7, 7}.
std::vector<std::uint32_t> payload_uids(const nlohmann::json& payload) {
  const auto* value = member(payload, "uids");
  std::vector<std::uint32_t> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (item.is_number_unsigned() && item.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      out.push_back(static_cast<std::uint32_t>(item.get<std::uint64_t>()));
    } else if (item.is_number_integer() && !item.is_number_unsigned()) {
      // Non-negative numbers land here when the JSON value was built from a signed integer instead
      // of parsed from text.
      auto v = item.get<std::int64_t>();
      if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) out.push_back(static_cast<std::uint32_t>(v));
    }
  }
  return out;
}

nlohmann::ordered_json MessageOpPayload::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  write_source(out, *this);
  return out;
}

MessageOpPayload MessageOpPayload::from_json(const nlohmann::json& p) {
  // Values are passed by position, so their order has to follow the struct's members.
  return MessageOpPayload{payload_int(p, "folderId"), payload_string(p, "imapName"), payload_uids(p),
                          payload_int(p, "uidvalidity")};
}

nlohmann::ordered_json MovePayload::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  write_source(out, source);
  out["destImapName"] = dest_imap_name;
  out["destFolderId"] = optional_int(dest_folder_id);
  out["createDest"] = create_dest;
  return out;
}

MovePayload MovePayload::from_json(const nlohmann::json& p) {
  const auto* create = member(p, "createDest");
  // Only a literal true enables createDest; a missing key, 1 or "true" all give false.
  return MovePayload{MessageOpPayload::from_json(p), payload_string(p, "destImapName"),
                     payload_int(p, "destFolderId"), create != nullptr && create->is_boolean() && create->get<bool>()};
}

nlohmann::ordered_json SetFlagPayload::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["flag"] = change.flag;
  out["on"] = change.on;
  write_source(out, source);
  return out;
}

SetFlagPayload SetFlagPayload::from_json(const nlohmann::json& p) {
  const auto* on = member(p, "on");
  FlagChange change;
  // Any text other than "flagged", including a missing flag, becomes "seen".
  change.flag = payload_string(p, "flag") == "flagged" ? "flagged" : "seen";
  // The default is the reverse of createDest: only a literal false turns this off, and a missing
  // or non-boolean value means on.
  change.on = !(on != nullptr && on->is_boolean() && !on->get<bool>());
  return SetFlagPayload{MessageOpPayload::from_json(p), change};
}

nlohmann::ordered_json RenameFolderPayload::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["folderId"] = optional_int(folder_id);
  out["imapName"] = imap_name;
  out["displayName"] = display_name;
  out["destImapName"] = dest_imap_name;
  return out;
}

RenameFolderPayload RenameFolderPayload::from_json(const nlohmann::json& p) {
  // Three of these arguments are strings, so swapping two would still compile.
  return RenameFolderPayload{payload_int(p, "folderId"), payload_string(p, "imapName"),
                             payload_string(p, "displayName"), payload_string(p, "destImapName")};
}

nlohmann::ordered_json DeleteFolderPayload::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["folderId"] = optional_int(folder_id);
  out["imapName"] = imap_name;
  return out;
}

DeleteFolderPayload DeleteFolderPayload::from_json(const nlohmann::json& p) {
  return DeleteFolderPayload{payload_int(p, "folderId"), payload_string(p, "imapName")};
}

nlohmann::ordered_json DraftOpPayload::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["draftId"] = optional_int(draft_id);
  return out;
}

DraftOpPayload DraftOpPayload::from_json(const nlohmann::json& p) { return DraftOpPayload{payload_int(p, "draftId")}; }

nlohmann::ordered_json RsvpPayload::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["to"] = to;
  out["subject"] = subject;
  out["textBody"] = text_body;
  out["ics"] = ics;
  out["eventUid"] = event_uid;
  return out;
}

RsvpPayload RsvpPayload::from_json(const nlohmann::json& p) {
  // A missing field reads as an empty string, so the two cases look the same to the caller.
  return RsvpPayload{payload_string(p, "to"), payload_string(p, "subject"), payload_string(p, "textBody"),
                     payload_string(p, "ics"), payload_string(p, "eventUid")};
}

nlohmann::ordered_json UnsubscribePayload::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["method"] = method;
  // Only the fields belonging to the method are written; any method other than "post" gets to and
  // subject.
  if (method == "post") {
    out["url"] = url;
  } else {
    out["to"] = to;
    out["subject"] = subject;
  }
  return out;
}

UnsubscribePayload UnsubscribePayload::from_json(const nlohmann::json& p) {
  UnsubscribePayload out;
  out.method = payload_string(p, "method");
  out.url = payload_string(p, "url");
  out.to = payload_string(p, "to");
  const auto* subject = member(p, "subject");
  // The fallback applies when subject is missing or not a string; an empty string is kept. A
  // "post" payload therefore reads back with subject "unsubscribe", since to_json leaves that key
  // out.
  out.subject = subject != nullptr && subject->is_string() ? subject->get<std::string>() : "unsubscribe";
  return out;
}

}  // namespace tavrin::store
