// Queued mailbox operations: the kinds, the payload records every writer and the engine's
// executor share, and the queue row. Payloads are written as compact JSON with a fixed key order
// and read back by fixed rules: a missing or mistyped key reads as empty (strings), missing
// (integers), an empty list (uids), false (createDest) or true (on). Plain values; thread-safe.
//
// Message operations carry the source folder's UIDVALIDITY as "uidvalidity" (integer, or null when
// the folder had none): UIDs are only meaningful within it, so a replay after the folder changed
// on the server must not act on whatever messages now hold those UIDs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::store {

enum class OpKind { Send, Rsvp, SaveDraft, Unsubscribe, RenameFolder, DeleteFolder, Junk, Move, Delete, Archive, SetFlag };

// The stored text of a kind ("send", "save_draft", "set_flag", …).
std::string_view op_kind_text(OpKind kind);
// The kind of a stored text (exact, case-sensitive), nothing for any other text.
std::optional<OpKind> parse_op_kind(std::string_view text);

// What a kind does to the messages of its payload's source folder, which the store shows changed
// from the moment the operation is queued: takes them out of the folder (move, delete, archive,
// junk: the writer removes their rows), sets a read or star mark (set_flag), or nothing of the
// kind (sending, drafts, unsubscribe, folder operations). A synchronisation keeps these changes
// while the operation waits, and giving the operation up brings the server's state back.
enum class MessageEffect { None, Removes, Marks };
MessageEffect message_effect(OpKind kind);

// The flag part of a set_flag operation: "seen" or "flagged", set or cleared.
struct FlagChange {
  std::string flag = "seen";
  bool on = true;
  bool operator==(const FlagChange&) const = default;
};

// junk, delete, archive: the messages of one source folder.
struct MessageOpPayload {
  std::optional<std::int64_t> folder_id;
  std::string imap_name;
  std::vector<std::uint32_t> uids;
  std::optional<std::int64_t> uidvalidity;

  nlohmann::ordered_json to_json() const;
  static MessageOpPayload from_json(const nlohmann::json& payload);
  bool operator==(const MessageOpPayload&) const = default;
};

struct MovePayload {
  MessageOpPayload source;
  std::string dest_imap_name;
  std::optional<std::int64_t> dest_folder_id;
  bool create_dest = false;  // the destination was created locally for this move

  nlohmann::ordered_json to_json() const;
  static MovePayload from_json(const nlohmann::json& payload);
  bool operator==(const MovePayload&) const = default;
};

struct SetFlagPayload {
  MessageOpPayload source;
  FlagChange change;

  // True when the flag is "flagged" exactly; anything else means the seen flag.
  bool is_flagged() const { return change.flag == "flagged"; }
  nlohmann::ordered_json to_json() const;
  static SetFlagPayload from_json(const nlohmann::json& payload);
  bool operator==(const SetFlagPayload&) const = default;
};

struct RenameFolderPayload {
  std::optional<std::int64_t> folder_id;
  std::string imap_name;       // before the rename
  std::string display_name;    // before the rename
  std::string dest_imap_name;  // the new name

  nlohmann::ordered_json to_json() const;
  static RenameFolderPayload from_json(const nlohmann::json& payload);
  bool operator==(const RenameFolderPayload&) const = default;
};

struct DeleteFolderPayload {
  std::optional<std::int64_t> folder_id;
  std::string imap_name;

  nlohmann::ordered_json to_json() const;
  static DeleteFolderPayload from_json(const nlohmann::json& payload);
  bool operator==(const DeleteFolderPayload&) const = default;
};

// send and save_draft.
struct DraftOpPayload {
  std::optional<std::int64_t> draft_id;

  nlohmann::ordered_json to_json() const;
  static DraftOpPayload from_json(const nlohmann::json& payload);
  bool operator==(const DraftOpPayload&) const = default;
};

struct RsvpPayload {
  std::string to;
  std::string subject;
  std::string text_body;
  std::string ics;
  std::string event_uid;

  nlohmann::ordered_json to_json() const;
  static RsvpPayload from_json(const nlohmann::json& payload);
  bool operator==(const RsvpPayload&) const = default;
};

struct UnsubscribePayload {
  std::string method;  // "post" or "mail"
  std::string url;     // with "post"
  std::string to;      // with "mail"
  std::string subject = "unsubscribe";  // with "mail"; a non-string reads as "unsubscribe"

  // Writes `method` with `url` for "post", with `to` and `subject` otherwise.
  nlohmann::ordered_json to_json() const;
  static UnsubscribePayload from_json(const nlohmann::json& payload);
  bool operator==(const UnsubscribePayload&) const = default;
};

// One row of pending_ops.
struct PendingOp {
  std::int64_t id = 0;
  std::string account_id;
  std::string kind;
  std::string payload;  // JSON text
  std::int64_t created_at = 0;
  std::int64_t attempts = 0;
  std::string state = "pending";  // "pending", "undoing" (given up, undo not finished) or "failed"
  // After a counted failure: the Unix time before which the row is not tried again.
  std::optional<std::int64_t> retry_at;
  bool operator==(const PendingOp&) const = default;
};

// The payload reading rules, for executors reading keys one by one.
std::string payload_string(const nlohmann::json& payload, std::string_view key);
std::optional<std::int64_t> payload_int(const nlohmann::json& payload, std::string_view key);
std::vector<std::uint32_t> payload_uids(const nlohmann::json& payload);

}  // namespace tavrin::store
