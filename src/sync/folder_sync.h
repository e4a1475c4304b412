// Synchronising one folder of an account with its server: new mail above the folder's high-water
// UID (or the newest window on a first sync), UIDVALIDITY changes (the local copy purged and
// downloaded again), the read/starred/answered marks and removals among the newest stored
// messages at every call and among the older ones within a bounded number of calls (through
// CONDSTORE where the server offers it, else a pass over them a part at a time), and the history
// backfill below the stored window, mended where the store holds fewer messages than the server.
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
// The flag resync compares the 500 newest stored messages at every call.
inline constexpr std::int64_t kFlagWindow = 500;
// Older stored messages are compared this many at a time (one UID FETCH (UID FLAGS) each), so that
// memory stays flat however large the folder is. On a server without CONDSTORE each call compares
// one such part, going on below it at the next call.
inline constexpr std::int64_t kFlagPassRows = 5000;
// Flag changes that CONDSTORE reports are compared with the store this many at a time.
inline constexpr std::size_t kChangedFlagsBatch = 1000;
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
// folder and starts again; a first sync records it; a SELECT answer without UIDVALIDITY tells
// nothing and the store is kept), new mail by UID above last_seen_uid or the first download,
// mail:new / the host's notification / a Prefetch for new inbox mail, the flag resync of the
// newest messages, converge_older_messages, last_seen_uid = highest stored UID, the backfill, the
// folder's HIGHESTMODSEQ recorded (CONDSTORE), and mail:updated {"folderId"} when anything
// changed. The chunks of the first download go out as one pipeline (one FETCH each,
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

// What the server answered to one flag window: the lowest and the highest UID it answered for
// within the window's UID range, each with its sequence number (how many messages the server
// holds up to it).
struct AnsweredSpan {
  std::uint32_t lowest_uid = 0;
  std::uint32_t lowest_seq = 0;
  std::uint32_t highest_uid = 0;
  std::uint32_t highest_seq = 0;
  bool operator==(const AnsweredSpan&) const = default;
};
struct FlagWindow {
  bool changed = false;                     // some mark applied or some row deleted
  std::size_t rows = 0;                     // stored rows compared
  std::optional<std::uint32_t> lowest_row;  // the lowest UID among them
  std::optional<AnsweredSpan> answered;     // none when the server answered for no UID of the range
};

// Compares the stored messages below UID `below` (from the newest when none), highest UID first,
// at most `limit` of them, with the server's marks (one UID FETCH (UID FLAGS) over their UID
// range), applies the differences and deletes those the server no longer has.
// Errors: map_imap_error (nothing applied), Db.
core::Result<FlagWindow> resync_flag_window(EngineContext& ctx, std::int64_t folder_id,
                                            std::optional<std::uint32_t> below, std::int64_t limit);

// resync_flag_window of the kFlagWindow newest stored messages.
core::Result<FlagWindow> resync_flags(EngineContext& ctx, std::int64_t folder_id);

// The server's marks of the messages `uids` of the selected folder (UID FETCH (UID FLAGS), set by
// set); a UID the server does not answer for is missing from the answer (the message is gone
// there). Errors: the sign-in's, map_command_error.
core::Result<std::map<std::uint32_t, ServerFlags>> fetch_message_flags(EngineContext& ctx,
                                                                       const std::vector<std::uint32_t>& uids);

// Compares the stored messages `uids` of the folder, which must be selected, with the server's
// marks (fetch_message_flags), applies the differences and deletes those the server no longer
// has, as the flag windows do: queued operations still waiting count as the server's. Answers
// whether anything changed. Errors: map_command_error (nothing applied), Db.
core::Result<bool> resync_message_flags(EngineContext& ctx, std::int64_t folder_id,
                                        const std::vector<std::uint32_t>& uids);

// What sync_folder knows when it turns to the messages below the newest window.
struct OlderMessagesCheck {
  FlagWindow window;                           // the newest window's resync
  bool first_sync = false;                     // the call downloaded the folder from nothing
  std::optional<std::uint64_t> server_modseq;  // the SELECT's HIGHESTMODSEQ (CONDSTORE)
  std::optional<std::uint64_t> stored_modseq;  // highest_modseq of the folder
  std::optional<std::uint32_t> pass_uid;       // flag_pass_uid of the folder
  std::int64_t known_shortfall = 0;            // backfill_shortfall of the folder
  bool backfill_done = false;                  // the folder's backfill state at the call's start
};

// Brings the stored messages below the newest window into line with the server:
// - marks: with a HIGHESTMODSEQ, those reported changed since the recorded one (UID FETCH …
//   (CHANGEDSINCE n)), nothing when it did not move or the folder was just downloaded, every
//   older message when none is recorded; without one, the next kFlagPassRows older messages from
//   where the previous call stopped (flag_pass_uid), starting again below the window after the
//   oldest;
// - existence: when the server holds fewer messages below the window's lowest answered UID than
//   the store (its sequence number says how many), every older message is compared and those gone
//   are deleted;
// - history: when the backfill is done but the store holds fewer messages up to the window's
//   highest answered UID than the server, by more than the folder's known shortfall, the server's
//   UIDs there are searched (UID SEARCH) and up to one backfill call's worth (kBackfillWindow ×
//   kBackfillWindowsPerCall) of those not stored are fetched, newest first; once a repair has seen
//   every missing one, what still falls short (messages the program cannot store) becomes the
//   known shortfall, so the repair is not run again for them.
// Answers whether anything changed. Errors: map_imap_error, the sign-in's, Db.
core::Result<bool> converge_older_messages(EngineContext& ctx, std::int64_t folder_id, const OlderMessagesCheck& check);

struct BackfillState {
  bool done = false;
  std::optional<std::uint32_t> floor;  // lowest sequence number meant to be stored
};
// The folder's backfill_done and backfill_seq_floor (a negative floor reads as 0). No row: Db.
core::Result<BackfillState> load_backfill_state(store::Db& db, std::int64_t folder_id);

// Downloads up to 10 windows of 200 older messages below the floor (one pipelined FETCH each;
// each window stored with its floor in one transaction, and sync:progress emitted, as its answer
// completes), marking the backfill done when it reaches the first message. A folder without a
// floor, or whose floor lies above `exists` (more messages went elsewhere than were stored), is
// taken from the top. Answers whether anything was stored.
core::Result<bool> backfill_history(EngineContext& ctx, std::int64_t folder_id, std::uint32_t exists);

}  // namespace tavrin::sync
