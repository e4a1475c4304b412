// Synchronising one folder of an account with its server: new mail above the folder's high-water
// UID (or the newest window on a first sync), UIDVALIDITY changes (the local copy purged and
// downloaded again), the read/starred/answered marks and removals among the newest stored
// messages, and the history backfill below the stored window.
//
// Thread contract: every function runs on the worker that owns the EngineContext and blocks on
// its IMAP session and on the store's writer connection (each store step is one closure).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "store/db.h"
#include "sync/engine.h"

namespace tavrin::sync {

// Items of every header fetch.
inline constexpr std::string_view kHeaderFetchItems = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";
// First download: newest 500 messages of the inbox, 200 of other folders, in chunks of 100.
inline constexpr std::uint32_t kInboxFirstWindow = 500;
inline constexpr std::uint32_t kFolderFirstWindow = 200;
inline constexpr std::uint32_t kFirstDownloadChunk = 100;
// The flag resync compares the 500 newest stored messages.
inline constexpr std::int64_t kFlagWindow = 500;
// Backfill: windows of 200 messages, at most 10 per call.
inline constexpr std::uint32_t kBackfillWindow = 200;
inline constexpr int kBackfillWindowsPerCall = 10;

// A message inserted by fetch_new_headers: its row id and whether it came with \Seen.
struct NewlyStored {
  std::int64_t id = 0;
  bool is_read = false;
  bool operator==(const NewlyStored&) const = default;
};

// True when the IMAP name is "INBOX" in any ASCII letter case.
bool is_inbox_name(std::string_view imap_name);

// An inclusive range of sequence numbers.
struct SeqRange {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  bool operator==(const SeqRange&) const = default;
};
// The chunks of a first download of a folder with `exists` messages, newest first.
std::vector<SeqRange> first_download_chunks(std::uint32_t exists, bool is_inbox);

// Brings the folder up to date: SELECT (always sent), UIDVALIDITY check (a change purges the
// folder and starts again; a first sync records it), new mail by UID above last_seen_uid or the
// first download, mail:new / the host's notification / a Prefetch for new inbox mail, the flag
// resync, last_seen_uid = highest stored UID, the backfill, and mail:updated {"folderId"} when
// anything changed. The chunks of the first download go out as one pipeline (one FETCH each,
// every one sent before the first answer is read) and each is stored as its answer completes,
// with how far down the folder is then stored (the backfill floor) in the same transaction.
// Answers whether anything changed. Errors: the sign-in's, map_select_error, map_imap_error
// ("network" / "imap"), Db; what was stored before a failure stays stored, and new mail stored
// before the new-mail fetch failed is announced and mail:updated sent before the error returns.
core::Result<bool> sync_folder(EngineContext& ctx, std::int64_t folder_id, std::string_view imap_name);

// What a header fetch inserted, and the failure that ended it, if one did.
struct FetchedHeaders {
  std::vector<NewlyStored> stored;      // already stored messages are left out
  std::optional<core::AppError> error;  // the sign-in's, map_imap_error, Db
};

// [UID] FETCH <set> with kHeaderFetchItems on the context's session (the folder selected), parses
// each answer with a UID above `min_uid` as it arrives and stores them a batch at a time (one
// transaction per batch), so that memory stays flat however many messages the answer holds.
// A fetch that fails part-way (a cut, a full disk) keeps what it stored and answers it with the
// failure, so that the caller can still announce it: store_message skips those messages when the
// same range is fetched again, so nothing else would.
FetchedHeaders fetch_new_headers(EngineContext& ctx, std::string_view set, std::int64_t folder_id,
                                 std::uint32_t min_uid, bool by_uid);

// Deletes every stored message of the folder with its full-text rows, refreshes the touched
// conversations and recounts the folder, in one transaction. Failure: Db (nothing deleted).
core::Result<void> purge_folder_messages(store::Db& db, std::int64_t folder_id);

// A stored message as the flag resync compares it.
struct FlagRow {
  std::int64_t id = 0;
  std::uint32_t uid = 0;
  bool is_read = false;
  bool is_starred = false;
  bool answered = false;
};
// The server's marks of one message: seen, flagged, answered.
struct ServerFlags {
  bool seen = false;
  bool flagged = false;
  bool answered = false;
};
struct FlagChanges {
  std::vector<std::int64_t> read_ids;
  std::vector<std::int64_t> unread_ids;
  std::vector<std::int64_t> star_ids;
  std::vector<std::int64_t> unstar_ids;
  std::vector<std::pair<std::int64_t, bool>> answered_changes;
  std::vector<std::int64_t> vanished_ids;
  bool empty() const;
};
// Compares the stored rows (highest UID first) with the server's answer: rows whose UID the
// server did not answer for are vanished.
FlagChanges compute_flag_changes(const std::vector<FlagRow>& rows, const std::map<std::uint32_t, ServerFlags>& server);

// Brings the marks of the 500 newest stored messages into line with the server (one UID FETCH
// (UID FLAGS) over their UID range) and deletes those the server no longer has. Answers whether
// anything changed. Errors: map_imap_error (nothing applied), Db.
core::Result<bool> resync_flags(EngineContext& ctx, std::int64_t folder_id);

struct BackfillState {
  bool done = false;
  std::optional<std::uint32_t> floor;  // lowest sequence number meant to be stored
};
// The folder's backfill_done and backfill_seq_floor (a negative floor reads as 0). No row: Db.
core::Result<BackfillState> load_backfill_state(store::Db& db, std::int64_t folder_id);

// Downloads up to 10 windows of 200 older messages below the floor (one pipelined FETCH each;
// each window stored with its floor in one transaction, and sync:progress emitted, as its answer
// completes), marking the backfill done when it reaches the first message. A folder without a
// floor is taken from the top. Answers whether anything was stored.
core::Result<bool> backfill_history(EngineContext& ctx, std::int64_t folder_id, std::uint32_t exists);

}  // namespace tavrin::sync
