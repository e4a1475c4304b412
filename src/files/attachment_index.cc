/*
 * Turns downloaded attachments into stored, searchable text and reports on each one.
 * index_attachment reads a record in one snapshot, extracts the file with no database connection
 * held, then stores the outcome through a write that matches nothing if the attachment or its
 * message changed meanwhile. file_batch_step does this in bulk: it asks the account's engine for
 * message bodies, indexes the newest files that have no row yet, and counts what is left. Two
 * process-wide mutexes order the work, and a step takes the scan lock first and the parser permit
 * per file, so a single request can run between two files of a scan.
 */
#include "files/attachment_index.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "assistant/extract.h"
#include "core/timeouts.h"
#include "core/unicode.h"
#include "mailbox/desktop.h"
#include "mailbox/reads.h"
#include "sync/engine.h"

namespace tavrin::files {

namespace {

// One attachment of the index is read at a time, by the scan or by a single request.
std::mutex& file_parser_permit() {
  // Not recursive: a thread that already holds the permit must not call index_attachment.
  static std::mutex permit;
  return permit;
}

// One scan step at a time, for all accounts.
std::mutex& scan_lock() {
  static std::mutex lock;
  return lock;
}

// Both failures built here carry the same code, which file_batch_step tests to skip a file and go
// on with the step.
core::AppError missing(std::string_view message) { return core::AppError::other("tavrin_file_missing", message); }

// A FileHit with the cached file's path and stored size, and its message as it was, read before
// indexing.
struct FileRecord {
  FileHit hit;
  // Null while the file is not downloaded; index_attachment then answers without extracting.
  std::optional<std::string> cache_path;
  std::optional<std::int64_t> size;
  store::MessageIdentity message;
};

// Empty when the id is unknown, belongs to another account or is an inline part, so the caller
// cannot tell these apart.
core::Result<std::optional<FileRecord>> read_file_record(store::Db& db, std::int64_t attachment_id,
                                                         std::string_view account_id) {
  return db.with_read_conn("Tavrin attachment source", [&](store::Connection& conn)
                                                           -> core::Result<std::optional<FileRecord>> {
    // One snapshot for the attachment and its message's identity.
    auto reading = TV_TRY(store::Transaction::read(conn));
    // kFileHitColumns fills positions 0 to 10, so the columns added here are text 11, author 12,
    // state 13, cache_path 14 and size 15. The LEFT JOIN keeps an attachment without an index row
    // and gives it the state 'unindexed'.
    auto stmt = TV_TRY(conn.prepare_cached(
        std::string(kFileHitColumns) + ", coalesce(i.text, ''), i.author, coalesce(i.state, 'unindexed'), "
        "a.cache_path, a.size FROM attachments a JOIN messages m ON m.id = a.message_id "
        "LEFT JOIN tavrin_files i ON i.attachment_id = a.id "
        "WHERE a.id = ?1 AND m.account_id = ?2 AND a.is_inline = 0"));
    stmt.bind_all(attachment_id, account_id);
    auto found = TV_TRY(stmt.query_row([](const store::Row& row) -> core::Result<FileRecord> {
      FileRecord record;
      record.hit = TV_TRY(read_file_hit(row));
      record.cache_path = TV_TRY(row.opt_text(14));
      record.size = TV_TRY(row.opt_int64(15));
      return record;
    }));
    if (!found) return found;
    auto message = TV_TRY(store::read_message_identity(conn, found->hit.message_id));
    // Without the message's identity no guard can be built, so this counts as not found.
    if (!message) return std::optional<FileRecord>();
    found->message = *message;
    TV_TRY(reading.commit());
    return found;
  });
}

// The state is taken before the text is moved out of the outcome. Outcomes other than ready keep
// an empty text and no author, but still make a row, which marks the file as tried.
FileText file_text_of(assistant::ExtractOutcome outcome) {
  FileText stored{.state = std::string(assistant::file_state_text(outcome)), .text = {}, .author = {}};
  if (auto* ready = std::get_if<assistant::ExtractReady>(&outcome)) {
    stored.text = std::move(ready->text);
    stored.author = std::move(ready->author);
  }
  return stored;
}

// The scan's selections, shared by the reads of a step and the count of what is left.
constexpr std::string_view kScanMessagesFrom =
    "FROM messages m JOIN folders f ON f.id = m.folder_id "
    "WHERE m.account_id = ?1 AND m.body_state = 0 AND m.size BETWEEN 1 AND 20971520 AND ";
// The LEFT JOIN with IS NULL keeps attachments that have no index row, so a file stored as
// "unreadable" is not picked again. Like the selection above, it ends in AND because the caller
// must append kIndexedFolderTest.
constexpr std::string_view kFilesToIndexFrom =
    "FROM attachments a JOIN messages m ON m.id = a.message_id JOIN folders f ON f.id = m.folder_id "
    "LEFT JOIN tavrin_files i ON i.attachment_id = a.id "
    "WHERE m.account_id = ?1 AND a.is_inline = 0 AND a.cache_path IS NOT NULL AND i.attachment_id IS NULL AND ";

// The SQL may use just one parameter, ?1 for the account, and must select the id as its first
// column.
core::Result<std::vector<std::int64_t>> read_ids(store::Db& db, std::string_view label, const std::string& sql,
                                                 std::string_view account_id) {
  return db.with_read_conn(label, [&](store::Connection& conn) -> core::Result<std::vector<std::int64_t>> {
    auto stmt = TV_TRY(conn.prepare_cached(sql));
    stmt.bind(1, account_id);
    return stmt.query_all([](const store::Row& row) { return row.int64(0); });
  });
}

// Spends at most about `budget` waiting for bodies. Store errors end the step, while a failed
// download does not.
core::Result<void> download_phase(state::AppState& state, std::string_view account_id,
                                  sync::EngineHandle& engine, std::chrono::milliseconds budget) {
  const auto ids = TV_TRY(mailbox::load_file_scan_candidates(state.db, account_id));
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (const auto id : ids) {
    // The retry time is written before the request, so a message whose download fails or hangs is
    // already put off for 1800 seconds and cannot hold up the following steps.
    const auto written = TV_TRY(state.db.with_conn(
        [&](store::Connection& conn) { return defer_file_scan(conn, id, account_id, kScanRetrySeconds); }));
    // No row written means the message is gone or no longer in this account, so it is not
    // requested.
    if (written == 0) continue;
    // Each request may wait only for what remains of the shared budget: with 25 s in all and 10 s
    // used by the first message, the second gets at most 15 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    core::Timeouts wait;
    wait.engine_request = left;
    // A failed or late download only loses this message until its retry time.
    (void)sync::request_message_body(engine, id, wait);
    // Tested before the next turn, so that the next message is not deferred when no time is left
    // to ask for it.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return core::ok();
}

// The message half does not look at retry times, so a message whose download failed stays in the
// count while it waits for its next try.
core::Result<std::int64_t> count_pending(store::Db& db, std::string_view account_id) {
  return db.with_read_conn("Tavrin remaining attachment scans", [&](store::Connection& conn)
                                                                    -> core::Result<std::int64_t> {
    // Both halves use ?1 for the account, which is why a single bind serves the whole statement.
    auto stmt = TV_TRY(conn.prepare_cached(fmt::format("SELECT (SELECT count(*) {}{}) + (SELECT count(*) {}{})",
                                                       kFilesToIndexFrom, kIndexedFolderTest, kScanMessagesFrom,
                                                       kIndexedFolderTest)));
    stmt.bind(1, account_id);
    auto count = TV_TRY(stmt.query_row([](const store::Row& row) { return row.int64(0); }));
    return count.value_or(0);
  });
}

}  // namespace

// Reads by position: 0 to 10 come from kFileHitColumns, then text, author and state must follow at
// 11 to 13. A query may add more columns after these, as read_file_record does.
core::Result<FileHit> read_file_hit(const store::Row& row) {
  FileHit hit;
  hit.attachment_id = TV_TRY(row.int64(0));
  hit.message_id = TV_TRY(row.int64(1));
  hit.folder_id = TV_TRY(row.int64(2));
  hit.thread_id = TV_TRY(row.opt_int64(3));
  hit.account_id = TV_TRY(row.text(4));
  hit.name = TV_TRY(row.text(5));
  hit.mime_type = TV_TRY(row.opt_text(6));
  hit.sender = file_sender(TV_TRY(row.text_or_empty(7)), TV_TRY(row.text_or_empty(8)));
  hit.received_at = TV_TRY(row.int64(9));
  hit.subject = TV_TRY(row.text_or_empty(10));
  hit.text = TV_TRY(row.text(11));
  hit.author = TV_TRY(row.opt_text(12));
  hit.state = TV_TRY(row.text(13));
  return hit;
}

// The ordered JSON type keeps the keys in this order, and an absent optional is written as null
// instead of being left out.
void to_json(nlohmann::ordered_json& out, const FileHit& hit) {
  out = nlohmann::ordered_json{{"attachmentId", hit.attachment_id},
                               {"messageId", hit.message_id},
                               {"folderId", hit.folder_id},
                               {"threadId", hit.thread_id ? nlohmann::ordered_json(*hit.thread_id) : nullptr},
                               {"accountId", hit.account_id},
                               {"name", hit.name},
                               {"mimeType", hit.mime_type ? nlohmann::ordered_json(*hit.mime_type) : nullptr},
                               {"sender", hit.sender},
                               {"receivedAt", hit.received_at},
                               {"subject", hit.subject},
                               {"text", hit.text},
                               {"author", hit.author ? nlohmann::ordered_json(*hit.author) : nullptr},
                               {"state", hit.state}};
}

void to_json(nlohmann::ordered_json& out, const FileBatchStatus& status) {
  out = nlohmann::ordered_json{
      {"indexed", status.indexed}, {"processed", status.processed}, {"pending", status.pending}};
}

// Trimming serves only the emptiness tests; the parts are returned untrimmed. A name " Bob " with
// a blank address gives " Bob ", spaces included, and two blank parts give the address as it
// stands.
std::string file_sender(std::string_view name, std::string_view address) {
  const auto trimmed_name = core::trim(name);
  const auto trimmed_address = core::trim(address);
  if (trimmed_name.empty()) return std::string(address);
  if (trimmed_address.empty()) return std::string(name);
  return fmt::format("{} <{}>", name, address);
}

core::Result<std::int64_t> store_file_text(store::Connection& conn, std::int64_t attachment_id,
                                           std::string_view account_id, const FileText& outcome,
                                           const FileGuard& guard) {
  auto tx = TV_TRY(store::Transaction::begin(conn));
  // Checked inside the write transaction, so the message cannot be replaced between this test and
  // the insert. Zero tells the caller that nothing was stored.
  if (!TV_TRY(store::still_that_message(conn, guard.message))) return std::int64_t{0};
  // The insert selects from the live rows, so a mismatch in one guard field leaves nothing to
  // insert. The type and size are compared with IS because both may be null, and "= NULL" would
  // match no row. The filename fallback must stay the same as in kFileHitColumns, where guard.name
  // comes from.
  const auto written = TV_TRY(conn.execute_cached(
      "INSERT INTO tavrin_files(attachment_id, state, text, author) "
      "SELECT a.id, ?3, ?4, ?5 FROM attachments a JOIN messages m ON m.id = a.message_id "
      "WHERE a.id = ?1 AND m.account_id = ?2 AND m.id = ?6 AND a.cache_path = ?7 "
      "AND coalesce(nullif(a.filename, ''), 'attachment') = ?8 "
      "AND a.mime_type IS ?9 AND a.size IS ?10 AND a.is_inline = 0 "
      "ON CONFLICT(attachment_id) DO UPDATE SET state = excluded.state, text = excluded.text, "
      "author = excluded.author",
      attachment_id, account_id, outcome.state, outcome.text, outcome.author, guard.message.message_id,
      guard.cache_path, guard.name, guard.mime_type, guard.size));
  TV_TRY(tx.commit());
  return written;
}

// A second call for the same message replaces its retry time, counted anew from the database's
// current time, instead of adding to the old one.
core::Result<std::int64_t> defer_file_scan(store::Connection& conn, std::int64_t message_id,
                                           std::string_view account_id, std::int64_t delay_seconds) {
  return conn.execute_cached(
      "INSERT INTO tavrin_file_scans (message_id, retry_at) "
      "SELECT id, unixepoch() + ?3 FROM messages WHERE id = ?1 AND account_id = ?2 "
      "ON CONFLICT(message_id) DO UPDATE SET retry_at = excluded.retry_at",
      message_id, account_id, delay_seconds);
}

core::Result<FileHit> index_attachment(state::AppState& state, std::string_view account_id,
                                       std::int64_t attachment_id) {
  // Taken before the record is read: a caller that waited here for the same attachment then finds
  // the stored row and does not extract again.
  std::lock_guard permit(file_parser_permit());
  auto record = TV_TRY(read_file_record(state.db, attachment_id, account_id));
  if (!record) return missing("Attachment was not found in this mailbox");
  // A stored failure such as "too_large" is returned as it is, without a new try. A file not yet
  // downloaded stays "unindexed" and gets no row, so a later scan can still pick it.
  if (record->hit.state != "unindexed" || !record->cache_path) return std::move(record->hit);

  const std::filesystem::path cached(*record->cache_path);
  auto outcome = file_text_of(assistant::extract_cached_attachment_text(
      record->size, state.data_dir / "attachments", cached, record->hit.name,
      record->hit.mime_type ? std::optional<std::string_view>(*record->hit.mime_type) : std::nullopt));

  // Built from the snapshot read before extraction, not from fresh rows; otherwise a change made
  // during extraction would go unnoticed.
  const FileGuard guard{.message = record->message,
                        .cache_path = *record->cache_path,
                        .name = record->hit.name,
                        .mime_type = record->hit.mime_type,
                        .size = record->size};
  const auto written = TV_TRY(state.db.with_conn([&](store::Connection& conn) {
    return store_file_text(conn, attachment_id, account_id, outcome, guard);
  }));
  if (written == 0) return missing("The attachment changed while it was being read. Refresh the message.");

  // The outcome is moved only after it was stored, and the record is completed in memory, which
  // saves a second read.
  record->hit.state = std::move(outcome.state);
  record->hit.text = std::move(outcome.text);
  record->hit.author = std::move(outcome.author);
  return std::move(record->hit);
}

core::Result<FileBatchStatus> file_batch_step(state::AppState& state, std::string_view account_id,
                                              const ScanTimeouts& timeouts) {
  // Refuses at once instead of queuing, whichever account the running step works for. The lock is
  // held until this function returns.
  std::unique_lock lock(scan_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return core::AppError::other("tavrin_file_busy", "An attachment scan is already running");

  // Without an engine the step still indexes files that are already downloaded.
  if (auto engine = mailbox::engine_for_account(state, account_id)) {
    TV_TRY(download_phase(state, account_id, *engine, timeouts.download_phase));
  }

  FileBatchStatus status;
  // Read after the downloads, so files that just arrived can be part of this step. The id breaks
  // ties between attachments of equal date, such as those of one message.
  const auto ids = TV_TRY(read_ids(state.db, "Tavrin attachments to index",
                                   fmt::format("SELECT a.id {}{} ORDER BY m.date DESC, a.id DESC LIMIT {}",
                                               kFilesToIndexFrom, kIndexedFolderTest, kScanFilesPerStep),
                                   account_id));
  for (const auto id : ids) {
    auto hit = index_attachment(state, account_id, id);
    if (!hit) {
      // The attachment vanished or changed after the list was read. It is not counted as
      // processed, and if it still qualifies it shows up in the pending count.
      if (hit.error().code() == "tavrin_file_missing") continue;
      return hit.error();
    }
    ++status.processed;
    if (hit->state == "ready") ++status.indexed;
  }
  status.pending = TV_TRY(count_pending(state.db, account_id));
  return status;
}

}  // namespace tavrin::files
