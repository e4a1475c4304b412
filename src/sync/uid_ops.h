// The IMAP steps through which queued operations change messages on the server: UID sets that fit
// on one command line, moving and removing UIDs of the selected folder (with the fallbacks for
// servers without MOVE or UID EXPUNGE), filing a sent message in the Sent folder, and finding a
// message by its Message-ID.
//
// Thread contract: sync worker thread only (they use the EngineContext's session slot); every
// call blocks on the network, and append_to_sent also on the store's writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sync/engine.h"

namespace tavrin::sync {

// Longest UID set written on one command line.
inline constexpr std::size_t kUidSetLimit = 900;

// The UIDs sorted, without repeats, as ranges ("3:5") and single values joined by "," into sets of
// at most kUidSetLimit characters, in ascending order. No UIDs: no set.
std::vector<std::string> build_uid_sets(std::vector<std::uint32_t> uids);

// Moves the UIDs of the selected folder to `destination`, set by set: UID MOVE, or, when it is
// refused (NO or BAD) by a server whose CAPABILITY does not offer MOVE, UID COPY and delete_uids
// of the set. Errors: the sign-in's; map_command_error of a UID MOVE that failed otherwise or that a
// server offering MOVE refused, of the CAPABILITY or of the copy; delete_uids'. Sets moved before
// a failure stay moved.
core::Result<void> move_uids(EngineContext& ctx, const std::vector<std::uint32_t>& uids, std::string_view destination);

// Removes one UID set of the selected folder for good: \Deleted, then UID EXPUNGE of the set.
// Only when the server does not know UID EXPUNGE (a BAD answer) is a plain EXPUNGE sent, and then
// the folder's other messages already marked \Deleted are unmarked around it, so that only this
// set goes. Errors: the sign-in's, map_command_error (STORE, EXPUNGE, SEARCH); nothing is expunged
// when the \Deleted mark fails.
core::Result<void> delete_uids(EngineContext& ctx, std::string_view uid_set);

// delete_uids of every set of build_uid_sets(uids), in order; the first failure is answered.
core::Result<void> delete_uid_chunks(EngineContext& ctx, const std::vector<std::uint32_t>& uids);

// The UIDs of the selected folder whose Message-ID header is exactly `message_id` (angle brackets
// optional on either side): UID SEARCH HEADER MESSAGE-ID with the id as a string, then each hit's
// Message-ID read back and compared, since the server's search matches substrings.
// Errors: the sign-in's, map_command_error.
core::Result<std::vector<std::uint32_t>> search_message_id(EngineContext& ctx, std::string_view message_id);

// Files a sent message in the account's Sent folder with \Seen and answers that folder's local id
// (nothing when the store does not know it). For provider "gmail" nothing is appended (the server
// files sent mail itself): after `gmail_wait` the id of the folder with role "sent" is answered.
// With `maybe_filed` (an earlier attempt was cut off after it may have stored the copy), nothing
// is appended when the Sent folder holds a message with the same Message-ID already.
// Never fails: "no Sent folder" / "cannot append to Sent" are logged at warn level.
std::optional<std::int64_t> append_to_sent(EngineContext& ctx, std::string_view raw_message,
                                           std::chrono::milliseconds gmail_wait = std::chrono::milliseconds(1500),
                                           bool maybe_filed = false);

// The local id of the account's folder with this IMAP name, if stored.
core::Result<std::optional<std::int64_t>> folder_id_by_imap_name(store::Db& db, std::string_view account_id,
                                                                 std::string_view imap_name);

}  // namespace tavrin::sync
