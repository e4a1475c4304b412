// Local-first mailbox changes: locating messages by folder for queued server operations, flag
// changes and local deletion with their conversation and folder counts, the pending-operation
// queue, and a message's effective body state. Run inside a caller's closure on the writer.
// Failure: Db. Ids with no stored message are skipped, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/pending_ops.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace tavrin::store {

// The messages grouped by the folder holding them (group order unspecified; UIDs in the order of
// `message_ids`), each group with its account, server folder name and UIDVALIDITY. A stored UID
// beyond 32 bits: Db.
Result<std::vector<FolderMessages>> locate_messages_by_folder(Connection& conn,
                                                              const std::vector<std::int64_t>& message_ids);

// Sets is_read ("seen") or is_starred (any other flag name) of the messages, then refreshes their
// conversations and recounts their folders, in one transaction.
Result<void> set_messages_flag(Connection& conn, const std::vector<std::int64_t>& message_ids,
                               std::string_view flag, bool on);

// Deletes the messages with their full-text rows (and by cascade everything hanging from them),
// refreshes their conversations (deleting emptied ones) and recounts their folders, in one
// transaction. Cached attachment files are left alone.
Result<void> delete_messages_local(Connection& conn, const std::vector<std::int64_t>& message_ids);

// Appends one pending operation with the payload as compact JSON.
Result<void> enqueue_pending_op(Connection& conn, std::string_view account_id, std::string_view kind,
                                const nlohmann::ordered_json& payload);
Result<void> enqueue_pending_op(Connection& conn, std::string_view account_id, OpKind kind,
                                const nlohmann::ordered_json& payload);

// The message's body state, 0 when it says stored but the body row holds neither HTML nor text;
// nothing for an unknown message.
Result<std::optional<std::int64_t>> effective_body_state(Connection& conn, std::int64_t message_id);

// The payload of a queued message operation for one folder group.
MessageOpPayload message_op_payload(const FolderMessages& group);

// The flag job shared by the mark-read and star commands and the "Mark read" actions: on the
// writer, sets the flag locally, groups the messages by folder and queues one set_flag operation
// per folder, in one transaction (on failure nothing of it stays). Answers the ids of the accounts
// that got an operation (each once).
Result<std::vector<std::string>> apply_flag_change(Connection& conn, const std::vector<std::int64_t>& message_ids,
                                                   const FlagChange& change);
Result<std::vector<std::string>> apply_flag_change(Db& db, const std::vector<std::int64_t>& message_ids,
                                                   const FlagChange& change);

}  // namespace tavrin::store
