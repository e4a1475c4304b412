// The local text index of downloaded attachments: one row per attachment whose extraction was
// tried (table tavrin_files, mirrored into the full-text table tavrin_files_fts by triggers), and
// the scan step that downloads a few messages and extracts a few files at a time.
//
// Thread contract: every function blocks its thread (store, file reads, engine waits). Two
// process-wide exclusions: one attachment is extracted at a time (index_attachment queues), and one
// scan step runs at a time (file_batch_step try-locks; busy: code `tavrin_file_busy`).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "state/app_state.h"
#include "store/message_identity.h"
#include "store/sqlite.h"

namespace tavrin::files {

// One attachment file as the commands return it. `text` is the whole stored text, or an excerpt in
// search results; `state` is "ready", "unsupported", "too_large", "unreadable" or "unindexed".
struct FileHit {
  std::int64_t attachment_id = 0;
  std::int64_t message_id = 0;
  std::int64_t folder_id = 0;
  std::optional<std::int64_t> thread_id;
  std::string account_id;
  std::string name;
  std::optional<std::string> mime_type;
  std::string sender;
  std::int64_t received_at = 0;
  std::string subject;
  std::string text;
  std::optional<std::string> author;
  std::string state;
};
void to_json(nlohmann::ordered_json& out, const FileHit& hit);

// The answer of one scan step.
struct FileBatchStatus {
  std::uint64_t indexed = 0;    // files of this step that ended "ready"
  std::uint64_t processed = 0;  // files extracted in this step, whatever the outcome
  std::int64_t pending = 0;     // attachments and messages still left to the scan
};
void to_json(nlohmann::ordered_json& out, const FileBatchStatus& status);

// The columns of a FileHit before `text`, over the aliases `a` (attachments) and `m` (messages).
// A query adds text, author and state and reads the row with read_file_hit.
inline constexpr std::string_view kFileHitColumns =
    "SELECT a.id, m.id, m.folder_id, m.thread_id, m.account_id, coalesce(nullif(a.filename, ''), 'attachment'), "
    "a.mime_type, m.from_name, m.from_addr, m.date, m.subject";
core::Result<FileHit> read_file_hit(const store::Row& row);

// The sender shown for a file: the address when the trimmed name is empty, the name when the
// trimmed address is empty, else "name <address>".
std::string file_sender(std::string_view name, std::string_view address);

// The folder roles whose files the index and the search leave alone; a folder without a role
// counts as ''. An SQL condition on the folder alias `f`.
inline constexpr std::string_view kIndexedFolderTest =
    "coalesce(f.role, '') NOT IN ('all', 'trash', 'junk', 'spam', 'drafts', 'outbox')";

// Constants of the scan (a message is downloaded for it only up to 20 MiB).
inline constexpr int kScanFilesPerStep = 16;
inline constexpr std::int64_t kScanRetrySeconds = 1800;

// What one extraction stored. `author` only with "ready".
struct FileText {
  std::string state;
  std::string text;
  std::optional<std::string> author;
};

// The attachment as it was read before extraction; the write is skipped unless the row still
// matches all of these and the message's row is still the message read (a message removed
// meanwhile leaves its row id, and the same file names, to the next one stored).
struct FileGuard {
  store::MessageIdentity message;
  std::string cache_path;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
};

// Writes the outcome of one extraction for the attachment, only while it still belongs to the
// account and matches `guard`. Answers the rows written (0 or 1).
core::Result<std::int64_t> store_file_text(store::Connection& conn, std::int64_t attachment_id,
                                           std::string_view account_id, const FileText& outcome,
                                           const FileGuard& guard);

// Leaves the message alone for `delay_seconds` from now, only when it belongs to the account.
// Answers the rows written (0 or 1).
core::Result<std::int64_t> defer_file_scan(store::Connection& conn, std::int64_t message_id,
                                           std::string_view account_id, std::int64_t delay_seconds);

// The attachment's record with its whole text, extracting it first when it was never tried and its
// file is downloaded. Errors: `tavrin_file_missing` (not in this mailbox, or changed while read),
// Db.
core::Result<FileHit> index_attachment(state::AppState& state, std::string_view account_id,
                                       std::int64_t attachment_id);

// How long a scan step waits for downloads in all.
struct ScanTimeouts {
  std::chrono::milliseconds download_phase = std::chrono::seconds(25);
};

// One scan step for the account: ask its running engine for up to 5 message bodies (25 s in all),
// then extract up to 16 downloaded files. Errors: `tavrin_file_busy` while another step runs, Db,
// and any index_attachment error other than `tavrin_file_missing`.
core::Result<FileBatchStatus> file_batch_step(state::AppState& state, std::string_view account_id,
                                              const ScanTimeouts& timeouts = {});

}  // namespace tavrin::files
