#include "sync/folder_sync.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "content/headers.h"
#include "core/log.h"
#include "core/unicode.h"
#include "net/imap/connect.h"
#include "store/mail_state.h"
#include "store/messages.h"
#include "store/pending_ops.h"
#include "store/sqlite.h"
#include "store/threading.h"
#include "sync/ordered_worker.h"
#include "sync/uid_ops.h"

namespace tavrin::sync {

using core::AppError;
using core::Result;
using store::Connection;

namespace {

ServerFlags server_flags(const std::optional<std::vector<std::string>>& flags) {
  ServerFlags out;
  if (!flags) return out;
  for (const auto& f : *flags) {
    if (core::ascii_iequals(f, "\\Seen")) out.seen = true;
    else if (core::ascii_iequals(f, "\\Flagged")) out.flagged = true;
    else if (core::ascii_iequals(f, "\\Answered")) out.answered = true;
  }
  return out;
}

struct FolderSyncState {
  std::optional<std::int64_t> uidvalidity;
  std::int64_t last_seen_uid = 0;
  std::optional<std::uint64_t> highest_modseq;
  std::optional<std::uint32_t> flag_pass_uid;
  std::int64_t backfill_shortfall = 0;
};

Result<FolderSyncState> load_folder_sync_state(store::Db& db, std::int64_t folder_id) {
  auto row = TV_TRY(db.with_conn([&](Connection& conn) -> Result<std::optional<FolderSyncState>> {
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT uidvalidity, last_seen_uid, highest_modseq, flag_pass_uid, backfill_shortfall FROM folders "
        "WHERE id = ?1"));
    stmt.bind_all(folder_id);
    return stmt.query_row([](const store::Row& r) -> Result<FolderSyncState> {
      FolderSyncState state;
      state.uidvalidity = TV_TRY(r.opt_int64(0));
      state.last_seen_uid = TV_TRY(r.opt_int64(1)).value_or(0);
      if (auto modseq = TV_TRY(r.opt_int64(2)); modseq && *modseq >= 0)
        state.highest_modseq = static_cast<std::uint64_t>(*modseq);
      if (auto uid = TV_TRY(r.opt_int64(3)); uid && *uid > 0 && *uid <= UINT32_MAX)
        state.flag_pass_uid = static_cast<std::uint32_t>(*uid);
      state.backfill_shortfall = TV_TRY(r.opt_int64(4)).value_or(0);
      return state;
    });
  }));
  if (!row) return AppError::db("Query returned no rows");
  return *row;
}

// Everything known of the folder's messages belongs to the old UIDVALIDITY: the mod-sequences and
// the places of the flag pass and the backfill go with it.
Result<void> reset_folder_sync_state(store::Db& db, std::int64_t folder_id, std::uint32_t uidvalidity) {
  return db.with_conn([&](Connection& conn) -> Result<void> {
    TV_TRY(conn.execute_cached(
        "UPDATE folders SET uidvalidity = ?2, last_seen_uid = 0, backfill_done = 0, backfill_seq_floor = NULL, "
        "highest_modseq = NULL, flag_pass_uid = NULL, backfill_shortfall = 0 WHERE id = ?1",
        folder_id, static_cast<std::int64_t>(uidvalidity)));
    return core::ok();
  });
}

// A folder that was empty at its first sync has its backfill marked done; once it holds mail its
// first download must be followed by a backfill again, or everything below the first window would
// never be fetched.
Result<void> restart_backfill(store::Db& db, std::int64_t folder_id) {
  return db.with_conn([&](Connection& conn) -> Result<void> {
    TV_TRY(conn.execute_cached("UPDATE folders SET backfill_done = 0, backfill_seq_floor = NULL WHERE id = ?1",
                               folder_id));
    return core::ok();
  });
}

Result<std::optional<std::int64_t>> max_stored_uid(store::Db& db, std::int64_t folder_id) {
  return db.with_conn([&](Connection& conn) -> Result<std::optional<std::int64_t>> {
    auto stmt = TV_TRY(conn.prepare_cached("SELECT max(uid) FROM messages WHERE folder_id = ?1"));
    stmt.bind_all(folder_id);
    auto row = TV_TRY(stmt.query_row([](const store::Row& r) { return r.opt_int64(0); }));
    return row ? *row : std::nullopt;
  });
}

Result<void> set_folder_int(store::Db& db, std::string_view sql, std::int64_t folder_id, std::int64_t value) {
  return db.with_conn([&](Connection& conn) -> Result<void> {
    TV_TRY(conn.execute_cached(sql, folder_id, value));
    return core::ok();
  });
}

Result<FlagRow> read_flag_row(const store::Row& r) {
  FlagRow row;
  row.id = TV_TRY(r.int64(0));
  row.uid = static_cast<std::uint32_t>(TV_TRY(r.int64(1)));
  row.is_read = TV_TRY(r.boolean(2));
  row.is_starred = TV_TRY(r.boolean(3));
  row.answered = TV_TRY(r.boolean(4));
  return row;
}

// The stored rows below UID `below` (every row when none), highest UID first, at most `limit`.
Result<std::vector<FlagRow>> load_flag_window(store::Db& db, std::int64_t folder_id, std::optional<std::uint32_t> below,
                                              std::int64_t limit) {
  return db.with_conn([&](Connection& conn) -> Result<std::vector<FlagRow>> {
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT id, uid, is_read, is_starred, tavrin_answered FROM messages WHERE folder_id = ?1 AND uid < ?2 "
        "ORDER BY uid DESC LIMIT +?3"));
    stmt.bind_all(folder_id, below ? std::int64_t{*below} : std::int64_t{UINT32_MAX} + 1, limit);
    return stmt.query_all(read_flag_row);
  });
}

// The stored rows with these UIDs.
Result<std::vector<FlagRow>> load_flag_rows(store::Db& db, std::int64_t folder_id,
                                            const std::map<std::uint32_t, ServerFlags>& uids) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [uid, flags] : uids) list.push_back(uid);
  return db.with_conn([&](Connection& conn) -> Result<std::vector<FlagRow>> {
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT id, uid, is_read, is_starred, tavrin_answered FROM messages WHERE folder_id = ?1 "
        "AND uid IN (SELECT value FROM json_each(?2))"));
    stmt.bind_all(folder_id, list.dump());
    return stmt.query_all(read_flag_row);
  });
}

// How many messages of the folder are stored with a UID below `uid`.
Result<std::int64_t> count_stored_below(store::Db& db, std::int64_t folder_id, std::int64_t uid) {
  return db.with_conn([&](Connection& conn) -> Result<std::int64_t> {
    auto stmt = TV_TRY(conn.prepare_cached("SELECT count(*) FROM messages WHERE folder_id = ?1 AND uid < ?2"));
    stmt.bind_all(folder_id, uid);
    return TV_TRY(stmt.query_row([](const store::Row& r) { return r.int64(0); })).value_or(0);
  });
}

// The stored UIDs of the folder below `uid`, ascending.
Result<std::vector<std::uint32_t>> stored_uids_below(store::Db& db, std::int64_t folder_id, std::int64_t uid) {
  return db.with_conn([&](Connection& conn) -> Result<std::vector<std::uint32_t>> {
    auto stmt =
        TV_TRY(conn.prepare_cached("SELECT uid FROM messages WHERE folder_id = ?1 AND uid < ?2 ORDER BY uid"));
    stmt.bind_all(folder_id, uid);
    return stmt.query_all(
        [](const store::Row& r) -> Result<std::uint32_t> { return static_cast<std::uint32_t>(TV_TRY(r.int64(0))); });
  });
}

// What the folder's queued message operations will do on the server and have done here already:
// the UIDs that an operation removing messages took out of the store, and the read and star marks
// that a set_flag set (the latest operation of each message and mark). Only operations still
// waiting count: one given up changes nothing on the server, so the server's state is the truth
// for its messages again. Operations queued under another UIDVALIDITY name other messages, and are
// left out.
struct PendingChanges {
  std::set<std::uint32_t> removed;
  std::map<std::uint32_t, bool> seen;
  std::map<std::uint32_t, bool> flagged;
};

Result<PendingChanges> load_pending_changes(Connection& conn, std::int64_t folder_id) {
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT p.kind, p.payload FROM pending_ops p "
      "JOIN folders f ON f.id = ?1 AND f.account_id = p.account_id "
      "WHERE p.state = 'pending' AND json_valid(p.payload) "
      "AND json_extract(p.payload, '$.folderId') = ?1 "
      "AND json_extract(p.payload, '$.uidvalidity') IS f.uidvalidity ORDER BY p.id"));
  stmt.bind_all(folder_id);
  PendingChanges out;
  TV_TRY(stmt.query_all([&](const store::Row& r) -> Result<bool> {
    const auto kind = store::parse_op_kind(TV_TRY(r.text(0)));
    if (!kind) return true;
    const auto payload = nlohmann::json::parse(TV_TRY(r.text(1)), nullptr, false);
    switch (store::message_effect(*kind)) {
      case store::MessageEffect::Removes:
        for (auto uid : store::MessageOpPayload::from_json(payload).uids) out.removed.insert(uid);
        break;
      case store::MessageEffect::Marks: {
        auto op = store::SetFlagPayload::from_json(payload);
        for (auto uid : op.source.uids) (op.is_flagged() ? out.flagged : out.seen)[uid] = op.change.on;
        break;
      }
      case store::MessageEffect::None:
        break;
    }
    return true;
  }));
  return out;
}

// Compares the stored rows with the server's marks and applies the differences, in one step of
// the store's writer: a mark the user set here whose operation has not reached the server yet
// counts as the server's, so that the comparison neither takes it back nor sees a change in it.
// Answers whether anything was applied.
Result<bool> apply_server_flags(store::Db& db, std::int64_t folder_id,
                                const std::vector<FlagRow>& rows,
                                std::map<std::uint32_t, ServerFlags> server) {
  return db.with_conn([&](Connection& conn) -> Result<bool> {
    const PendingChanges pending = TV_TRY(load_pending_changes(conn, folder_id));
    for (const auto& [uid, on] : pending.seen)
      if (auto it = server.find(uid); it != server.end()) it->second.seen = on;
    for (const auto& [uid, on] : pending.flagged)
      if (auto it = server.find(uid); it != server.end()) it->second.flagged = on;
    const FlagChanges changes = compute_flag_changes(rows, server);
    if (changes.empty()) return false;
    if (!changes.read_ids.empty())
      TV_TRY(store::set_messages_flag(conn, changes.read_ids, "seen", true));
    if (!changes.unread_ids.empty())
      TV_TRY(store::set_messages_flag(conn, changes.unread_ids, "seen", false));
    if (!changes.star_ids.empty())
      TV_TRY(store::set_messages_flag(conn, changes.star_ids, "flagged", true));
    if (!changes.unstar_ids.empty())
      TV_TRY(store::set_messages_flag(conn, changes.unstar_ids, "flagged", false));
    for (const auto& [id, value] : changes.answered_changes)
      TV_TRY(conn.execute_cached("UPDATE messages SET tavrin_answered = ?1 WHERE id = ?2", value, id));
    if (!changes.vanished_ids.empty())
      TV_TRY(store::delete_messages_local(conn, changes.vanished_ids));
    return true;
  });
}

// Whether a FETCH answer holds the header section asked for. A server may send a flag change that
// another client made ("* 1 FETCH (UID 1 FLAGS (\Seen))") in the middle of the answer: without the
// section it is no message (the message's own answer brings that), and the flag resync that
// follows the fetch takes the change in.
bool carries_header(const net::imap::FetchData& data) {
  return std::any_of(data.bodies.begin(), data.bodies.end(),
                     [](const net::imap::BodySection& body) { return body.section == "HEADER"; });
}

struct ParsedHeader {
  store::PreparedMessage message;
  bool answered = false;
};

// Messages are parsed and stored this many at a time, so that a long answer is never held whole.
constexpr std::size_t kHeaderStoreBatch = 250;
// Batches waiting for the store at most; the reader waits for room beyond that.
constexpr std::size_t kHeaderBatchesQueued = 4;

// Records how far down the folder's messages are stored: every message from sequence number
// `floor` up. Written only in the transaction that stores the last of those messages, so that a
// floor is never ahead of the rows it speaks for.
Result<void> set_backfill_floor(Connection& conn, std::int64_t folder_id, std::uint32_t floor) {
  TV_TRY(conn.execute_cached("UPDATE folders SET backfill_seq_floor = ?2 WHERE id = ?1", folder_id,
                             static_cast<std::int64_t>(floor)));
  return core::ok();
}

// The header answers of one fetch, parsed on one OrderedWorker and stored on a second while the
// caller goes on reading the server's answer, so that the network, the parsing and the store
// overlap (the store's writes are the longest step; parsing, and working out each row's values
// from the message, beside them keeps that work off the store's thread).
// Batches are stored in the order handed over. The batches waiting when the store thread turns to
// them are stored in one transaction: a store that falls behind the network then commits, and
// writes the full-text index out, once for several of them. A failed batch is rolled back as a
// whole and the batches before it stay stored (should a transaction of several fail, they are
// stored again one by one). A batch may carry the backfill floor that its rows complete, written
// in the same transaction as them, and a step that runs once it is committed (progress events);
// the step's argument says whether anything was inserted since the previous step. After a failed
// store nothing more is stored. finish() waits for everything handed over; the results are read
// after it.
class HeaderStore {
 public:
  using Step = std::function<void(bool inserted)>;

  HeaderStore(EngineContext& ctx, std::int64_t folder_id, std::uint32_t min_uid)
      : ctx_(ctx), folder_id_(folder_id), min_uid_(min_uid) {}

  // Keeps one answer that is a message; a full batch is handed over.
  void add(net::imap::FetchData&& data) {
    if (storer_.failed() || !data.uid || *data.uid <= min_uid_ || !carries_header(data)) return;
    pending_.push_back(std::move(data));
    if (pending_.size() >= kHeaderStoreBatch) hand_over();
  }

  // Hands over what is pending (possibly nothing), with the floor to record along with it and the
  // step to run after it.
  void hand_over(std::optional<std::uint32_t> floor = std::nullopt, Step step = {}) {
    parser_.submit(
        [this, answers = std::exchange(pending_, {}), floor, step = std::move(step)]() mutable -> Result<void> {
          // Parsed before the lock is taken: the store thread takes the same lock for the batches
          // waiting, and would otherwise wait for the whole parse of the next one.
          Batch batch{parse(answers), floor, std::move(step)};
          {
            std::lock_guard lock(ready_mutex_);
            ready_.push_back(std::move(batch));
          }
          storer_.submit([this] { return store_ready(); });
          return core::ok();
        });
  }

  bool failed() const { return storer_.failed(); }
  void finish() {
    parser_.finish();
    storer_.finish();
  }

  // After finish(): the messages inserted, and the first failure.
  std::vector<NewlyStored> take_stored() { return std::exchange(stored_, {}); }
  const std::optional<AppError>& error() const { return storer_.error(); }

 private:
  std::vector<ParsedHeader> parse(const std::vector<net::imap::FetchData>& answers) const {
    std::vector<ParsedHeader> parsed;
    parsed.reserve(answers.size());
    for (const auto& data : answers) {
      ServerFlags flags = server_flags(data.flags);
      const std::string* header = data.body("HEADER");
      std::optional<std::int64_t> date;
      if (data.internal_date) date = net::imap::parse_internal_date(*data.internal_date);
      std::optional<std::uint32_t> size;
      if (data.rfc822_size && *data.rfc822_size <= UINT32_MAX) size = static_cast<std::uint32_t>(*data.rfc822_size);
      parsed.push_back({store::prepare_message(content::parse_fetched_headers(
                            ctx_.account.id, folder_id_, *data.uid,
                            header != nullptr ? std::string_view(*header) : std::string_view(), date, size,
                            flags.seen, flags.flagged, false)),
                        flags.answered});
    }
    std::vector<store::PreparedMessage*> batch;
    batch.reserve(parsed.size());
    for (auto& p : parsed) batch.push_back(&p.message);
    store::mark_referenced_alongside(batch);
    return parsed;
  }

  struct Batch {
    std::vector<ParsedHeader> parsed;
    std::optional<std::uint32_t> floor;
    Step step;
  };

  // Stores the batches waiting, then runs their steps in order.
  Result<void> store_ready() {
    std::vector<Batch> batches;
    {
      std::lock_guard lock(ready_mutex_);
      batches.swap(ready_);
    }
    if (batches.size() > 1) {
      if (auto inserted = store(batches, 0, batches.size())) {
        for (std::size_t i = 0; i < batches.size(); ++i) after(batches[i], (*inserted)[i]);
        return core::ok();
      }
    }
    for (std::size_t i = 0; i < batches.size(); ++i) {
      const std::vector<bool> inserted = TV_TRY(store(batches, i, i + 1));
      after(batches[i], inserted.front());
    }
    return core::ok();
  }

  void after(Batch& batch, bool inserted) {
    inserted_since_step_ = inserted_since_step_ || inserted;
    if (batch.step) batch.step(std::exchange(inserted_since_step_, false));
  }

  // Batches [first, last) in one transaction without a savepoint per message (each would make the
  // full-text index write out its pending rows), each followed by its floor: a failure rolls them
  // all back, and the next synchronisation fetches those messages again. Says of each batch
  // whether it inserted anything.
  Result<std::vector<bool>> store(const std::vector<Batch>& batches, std::size_t first, std::size_t last) {
    std::vector<bool> any(last - first, false);
    const auto begin = batches.begin();
    if (std::all_of(begin + static_cast<std::ptrdiff_t>(first), begin + static_cast<std::ptrdiff_t>(last),
                    [](const Batch& b) { return b.parsed.empty() && !b.floor; }))
      return any;
    std::vector<NewlyStored> inserted;
    // The entries of by_subject_ this transaction replaced, with what they held, to be put back
    // should it fail: its batches are then stored again one by one from the same starting point.
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> replaced;
    auto by_subject_set = [&](const std::string& key, std::optional<std::int64_t> value) {
      auto it = by_subject_.find(key);
      replaced.emplace_back(key, it == by_subject_.end() ? std::nullopt : std::optional(it->second));
      if (value) by_subject_.insert_or_assign(key, *value);
      else if (it != by_subject_.end()) by_subject_.erase(it);
    };
    auto written = ctx_.db.with_conn([&](Connection& conn) -> Result<void> {
      auto tx = TV_TRY(store::Transaction::begin(conn));
      // A message the user removed here stays removed until the operation reaches the server.
      const std::set<std::uint32_t> removed =
          TV_TRY(load_pending_changes(conn, folder_id_)).removed;
      for (std::size_t i = first; i < last; ++i) {
        for (const auto& item : batches[i].parsed) {
          if (removed.contains(item.message.message.uid)) continue;
          // A message of an earlier batch that this one refers to is placed by the references, as
          // it would have been had both come in one batch (mark_referenced_alongside).
          for (const auto& ref : item.message.refs) {
            if (auto it = by_subject_.find(ref); it != by_subject_.end()) {
              TV_TRY(store::move_to_own_thread(conn, it->second));
              by_subject_set(ref, std::nullopt);
            }
          }
          auto one = TV_TRY(store::store_message_in_transaction(conn, item.message, item.answered));
          if (!one) continue;
          if (one->by_subject && item.message.message_id)
            by_subject_set(*item.message.message_id, one->message_id);
          inserted.push_back({one->message_id, item.message.message.is_read});
          any[i - first] = true;
        }
        if (batches[i].floor) TV_TRY(set_backfill_floor(conn, folder_id_, *batches[i].floor));
      }
      return tx.commit();
    });
    if (!written) {
      for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
        if (it->second) by_subject_.insert_or_assign(it->first, *it->second);
        else by_subject_.erase(it->first);
      }
      return std::unexpected(std::move(written).error());
    }
    stored_.insert(stored_.end(), inserted.begin(), inserted.end());
    return any;
  }

  EngineContext& ctx_;
  std::int64_t folder_id_;
  std::uint32_t min_uid_;
  std::vector<net::imap::FetchData> pending_;  // caller only
  // Parsed batches the store thread has not taken yet.
  std::mutex ready_mutex_;
  std::vector<Batch> ready_;
  // Written by the storer's jobs, read after finish().
  std::vector<NewlyStored> stored_;
  // The messages of this answer that joined a conversation through their subject alone, by
  // normalised Message-ID: the answer is stored kHeaderStoreBatch messages at a time, and a later
  // batch may hold a message that refers to one of them. Storer's jobs only.
  std::unordered_map<std::string, std::int64_t> by_subject_;
  bool inserted_since_step_ = false;
  OrderedWorker storer_{kHeaderBatchesQueued};  // after the members its jobs use
  // Last, so that it ends first: its jobs hand their batches to the storer.
  OrderedWorker parser_{kHeaderBatchesQueued};
};

// Pipelined header fetches by sequence number of `ranges`, newest first and adjoining: every
// range is asked for at once. Once a range's answer is complete (a server may interleave the
// answers of pipelined commands, but sends a command's data before its completion), every message
// from the first range's top down to this range's low end has arrived, so that low end is stored
// as the backfill floor in the transaction that stores the last of them; `after_chunk(index,
// stored_any)` then runs on the store thread (progress events). A failed store stops the ranges
// after it; what was committed before it stays stored, with a floor that never claims more.
Result<void> fetch_header_chunks(EngineContext& ctx, const std::vector<SeqRange>& ranges, std::int64_t folder_id,
                                 const std::function<void(std::size_t, bool)>& after_chunk) {
  net::ImapSession* session = TV_TRY(open_account_session(ctx.slot));
  std::vector<std::string> sets;
  for (const auto& range : ranges) sets.push_back(fmt::format("{}:{}", range.low, range.high));
  HeaderStore headers(ctx, folder_id, 0);
  auto fetched = session->fetch_pipelined(
      sets, kHeaderFetchItems, false, [&](std::size_t, net::imap::FetchData&& data) { headers.add(std::move(data)); },
      [&](std::size_t index) {
        headers.hand_over(ranges[index].low, [&after_chunk, index](bool inserted) { after_chunk(index, inserted); });
        return !headers.failed();
      });
  headers.finish();
  if (headers.error()) return std::unexpected(*headers.error());
  if (!fetched) return net::imap::map_imap_error(fetched.error());
  return core::ok();
}

// New inbox mail: mail:new and the host's notification for the unread messages, and a Prefetch of
// all of them for the body worker, whose bodies the store's indexer indexes soon after.
void announce_new_mail(EngineContext& ctx, const std::vector<NewlyStored>& stored) {
  std::vector<std::int64_t> unread;
  std::vector<std::int64_t> all;
  for (const auto& m : stored) {
    all.push_back(m.id);
    if (!m.is_read) unread.push_back(m.id);
  }
  if (!unread.empty()) {
    emit_engine_event(ctx, ipc::MailNew{static_cast<std::int64_t>(unread.size())});
    if (ctx.host != nullptr) ctx.host->notify_new_mail(unread);
  }
  if (ctx.body_worker_sender) {
    ctx.body_worker_sender->send(Prefetch{std::move(all), {}, store::BodyIndexing::Later});
  }
}

}  // namespace

bool is_inbox_name(std::string_view imap_name) { return core::ascii_iequals(imap_name, "INBOX"); }

std::vector<SeqRange> first_download_chunks(std::uint32_t exists, bool is_inbox) {
  std::vector<SeqRange> chunks;
  if (exists == 0) return chunks;
  std::uint32_t window = is_inbox ? kInboxFirstWindow : kFolderFirstWindow;
  std::uint32_t window_low = exists > window ? exists - window + 1 : 1;
  std::uint32_t upper = exists;
  while (true) {
    std::uint32_t low = upper >= kFirstDownloadChunk ? upper - kFirstDownloadChunk + 1 : 1;
    low = std::max(low, window_low);
    chunks.push_back({low, upper});
    if (low == window_low) break;
    upper = low - 1;
  }
  return chunks;
}

bool FlagChanges::empty() const {
  return read_ids.empty() && unread_ids.empty() && star_ids.empty() && unstar_ids.empty() &&
         answered_changes.empty() && vanished_ids.empty();
}

FlagChanges compute_flag_changes(const std::vector<FlagRow>& rows, const std::map<std::uint32_t, ServerFlags>& server) {
  FlagChanges changes;
  for (const auto& row : rows) {
    auto it = server.find(row.uid);
    if (it == server.end()) {
      changes.vanished_ids.push_back(row.id);
      continue;
    }
    const ServerFlags& s = it->second;
    if (s.answered != row.answered) changes.answered_changes.emplace_back(row.id, s.answered);
    if (s.seen != row.is_read) (s.seen ? changes.read_ids : changes.unread_ids).push_back(row.id);
    if (s.flagged != row.is_starred) (s.flagged ? changes.star_ids : changes.unstar_ids).push_back(row.id);
  }
  return changes;
}

Result<void> purge_folder_messages(store::Db& db, std::int64_t folder_id) {
  return db.with_conn([&](Connection& conn) -> Result<void> {
    auto tx = TV_TRY(store::Transaction::begin(conn));
    std::vector<std::int64_t> threads;
    {
      auto stmt = TV_TRY(conn.prepare_cached(
          "SELECT DISTINCT thread_id FROM messages WHERE folder_id = ?1 AND thread_id IS NOT NULL"));
      stmt.bind_all(folder_id);
      threads = TV_TRY(stmt.query_all([](const store::Row& r) { return r.int64(0); }));
    }
    TV_TRY(conn.execute_cached(
        "DELETE FROM messages_fts WHERE rowid IN (SELECT id FROM messages WHERE folder_id = ?1)", folder_id));
    TV_TRY(conn.execute_cached("DELETE FROM messages WHERE folder_id = ?1", folder_id));
    for (auto thread_id : threads) TV_TRY(store::refresh_thread(conn, thread_id));
    TV_TRY(store::recount_folder_unread(conn, folder_id));
    return tx.commit();
  });
}

FetchedHeaders fetch_new_headers(EngineContext& ctx, std::string_view set, std::int64_t folder_id,
                                 std::uint32_t min_uid, bool by_uid) {
  auto session = open_account_session(ctx.slot);
  if (!session) return {{}, std::move(session).error()};
  HeaderStore headers(ctx, folder_id, min_uid);
  auto fetched = (*session)->fetch(set, kHeaderFetchItems, by_uid,
                                   [&](net::imap::FetchData&& data) { headers.add(std::move(data)); });
  if (fetched) headers.hand_over();
  headers.finish();
  FetchedHeaders out{headers.take_stored(), headers.error()};
  if (!out.error && !fetched) out.error = net::imap::map_imap_error(fetched.error());
  return out;
}

Result<FlagWindow> resync_flag_window(EngineContext& ctx, std::int64_t folder_id, std::optional<std::uint32_t> below,
                                      std::int64_t limit) {
  auto rows = TV_TRY(load_flag_window(ctx.db, folder_id, below, limit));
  FlagWindow out;
  out.rows = rows.size();
  if (rows.empty()) return out;
  std::uint32_t lowest = rows.front().uid;
  std::uint32_t highest = rows.front().uid;
  for (const auto& r : rows) {
    lowest = std::min(lowest, r.uid);
    highest = std::max(highest, r.uid);
  }
  out.lowest_row = lowest;
  net::ImapSession* session = TV_TRY(open_account_session(ctx.slot));
  std::map<std::uint32_t, ServerFlags> server;
  auto fetched = session->fetch(fmt::format("{}:{}", lowest, highest), "(UID FLAGS)", true,
                                [&](net::imap::FetchData&& data) {
                                  // A report of another client's change without the flags says
                                  // nothing of them; the answer for that message follows.
                                  if (!data.uid || !data.flags) return;
                                  server[*data.uid] = server_flags(data.flags);
                                  if (*data.uid < lowest || *data.uid > highest || data.seq == 0) return;
                                  if (!out.answered)
                                    out.answered = AnsweredSpan{*data.uid, data.seq, *data.uid, data.seq};
                                  if (*data.uid < out.answered->lowest_uid) {
                                    out.answered->lowest_uid = *data.uid;
                                    out.answered->lowest_seq = data.seq;
                                  }
                                  if (*data.uid > out.answered->highest_uid) {
                                    out.answered->highest_uid = *data.uid;
                                    out.answered->highest_seq = data.seq;
                                  }
                                });
  if (!fetched) return net::imap::map_imap_error(fetched.error());
  out.changed = TV_TRY(apply_server_flags(ctx.db, folder_id, rows, std::move(server)));
  return out;
}

Result<FlagWindow> resync_flags(EngineContext& ctx, std::int64_t folder_id) {
  return resync_flag_window(ctx, folder_id, std::nullopt, kFlagWindow);
}

Result<std::map<std::uint32_t, ServerFlags>> fetch_message_flags(EngineContext& ctx,
                                                                 const std::vector<std::uint32_t>& uids) {
  const std::set<std::uint32_t> asked(uids.begin(), uids.end());
  std::map<std::uint32_t, ServerFlags> server;
  for (const auto& set : build_uid_sets(uids)) {
    net::ImapSession* session = TV_TRY(open_account_session(ctx.slot));
    auto fetched = session->fetch(set, "(UID FLAGS)", true, [&](net::imap::FetchData&& data) {
      if (data.uid && data.flags && asked.contains(*data.uid)) server[*data.uid] = server_flags(data.flags);
    });
    if (!fetched) return net::imap::map_command_error(fetched.error());
  }
  return server;
}

Result<bool> resync_message_flags(EngineContext& ctx, std::int64_t folder_id, const std::vector<std::uint32_t>& uids) {
  // Every UID asked for is compared: one the server does not answer for is gone there.
  std::map<std::uint32_t, ServerFlags> asked;
  for (auto uid : uids) asked[uid] = ServerFlags{};
  auto rows = TV_TRY(load_flag_rows(ctx.db, folder_id, asked));
  if (rows.empty()) return false;
  auto server = TV_TRY(fetch_message_flags(ctx, uids));
  return apply_server_flags(ctx.db, folder_id, rows, std::move(server));
}

namespace {

// Every stored message below UID `below`, kFlagPassRows at a time. Answers whether anything changed.
Result<bool> resync_everything_below(EngineContext& ctx, std::int64_t folder_id, std::uint32_t below) {
  bool changed = false;
  std::optional<std::uint32_t> next = below;
  while (next) {
    FlagWindow part = TV_TRY(resync_flag_window(ctx, folder_id, next, kFlagPassRows));
    changed = changed || part.changed;
    next = part.rows < static_cast<std::size_t>(kFlagPassRows) ? std::nullopt : part.lowest_row;
  }
  return changed;
}

// The marks of the stored messages below UID `below` that the server reports changed since
// `modseq`, compared kChangedFlagsBatch at a time while the answer streams in.
Result<bool> resync_changed_since(EngineContext& ctx, std::int64_t folder_id, std::uint32_t below,
                                  std::uint64_t modseq) {
  net::ImapSession* session = TV_TRY(open_account_session(ctx.slot));
  bool changed = false;
  std::optional<AppError> failed;
  std::map<std::uint32_t, ServerFlags> batch;
  auto compare = [&] {
    if (batch.empty() || failed) return;
    auto applied = [&]() -> Result<bool> {
      return apply_server_flags(ctx.db, folder_id, TV_TRY(load_flag_rows(ctx.db, folder_id, batch)),
                                batch);
    }();
    if (!applied) failed = std::move(applied).error();
    else changed = changed || *applied;
    batch.clear();
  };
  auto fetched = session->fetch(fmt::format("1:{}", below - 1), fmt::format("(UID FLAGS) (CHANGEDSINCE {})", modseq),
                                true, [&](net::imap::FetchData&& data) {
                                  if (!data.uid || !data.flags || *data.uid >= below) return;
                                  batch[*data.uid] = server_flags(data.flags);
                                  if (batch.size() >= kChangedFlagsBatch) compare();
                                });
  if (fetched) compare();
  if (failed) return std::unexpected(std::move(*failed));
  if (!fetched) return net::imap::map_imap_error(fetched.error());
  return changed;
}

// Fetches the headers of the server's messages up to UID `upto` that are not stored, newest first
// and at most one backfill call's worth. Answers whether it saw every missing one, and whether it
// stored anything.
struct GapRepair {
  bool complete = false;
  bool stored = false;
};
Result<GapRepair> repair_history_gap(EngineContext& ctx, std::int64_t folder_id, std::uint32_t upto) {
  net::ImapSession* session = TV_TRY(open_account_session(ctx.slot));
  auto on_server = session->uid_search(fmt::format("UID 1:{}", upto));
  if (!on_server) return net::imap::map_imap_error(on_server.error());
  auto stored = TV_TRY(stored_uids_below(ctx.db, folder_id, std::int64_t{upto} + 1));
  std::sort(on_server->begin(), on_server->end());
  std::vector<std::uint32_t> missing;
  std::set_difference(on_server->begin(), on_server->end(), stored.begin(), stored.end(), std::back_inserter(missing));
  GapRepair out;
  constexpr std::size_t kMost = std::size_t{kBackfillWindow} * kBackfillWindowsPerCall;
  out.complete = missing.size() <= kMost;
  if (!out.complete) missing.erase(missing.begin(), missing.end() - static_cast<std::ptrdiff_t>(kMost));
  for (auto set = missing.rbegin(); set != missing.rend();) {
    // Newest first, a backfill window at a time.
    auto end = set + std::min<std::ptrdiff_t>(kBackfillWindow, missing.rend() - set);
    std::vector<std::uint32_t> part(set, end);
    for (const auto& uids : build_uid_sets(std::move(part))) {
      auto fetched = fetch_new_headers(ctx, uids, folder_id, 0, true);
      out.stored = out.stored || !fetched.stored.empty();
      if (fetched.error) return std::unexpected(std::move(*fetched.error));
    }
    set = end;
  }
  if (!missing.empty())
    engine_log()->info("history gap repaired folder_id={} missing={} complete={}", folder_id, missing.size(),
                       out.complete);
  return out;
}

Result<bool> converge_older_flags(EngineContext& ctx, std::int64_t folder_id, const OlderMessagesCheck& check,
                                  std::uint32_t below) {
  if (check.server_modseq) {
    if (check.first_sync || check.stored_modseq == check.server_modseq) return false;
    if (!check.stored_modseq) return resync_everything_below(ctx, folder_id, below);
    return resync_changed_since(ctx, folder_id, below, *check.stored_modseq);
  }
  // The pass goes on where the previous call stopped, and starts again below the window after
  // the oldest message.
  const std::uint32_t from = check.pass_uid ? std::min(*check.pass_uid, below) : below;
  FlagWindow part = TV_TRY(resync_flag_window(ctx, folder_id, from, kFlagPassRows));
  std::optional<std::uint32_t> next =
      part.rows < static_cast<std::size_t>(kFlagPassRows) ? std::nullopt : part.lowest_row;
  TV_TRY(ctx.db.with_conn([&](Connection& conn) -> Result<void> {
    TV_TRY(conn.execute_cached("UPDATE folders SET flag_pass_uid = ?2 WHERE id = ?1", folder_id,
                               next ? std::optional<std::int64_t>(*next) : std::nullopt));
    return core::ok();
  }));
  return part.changed;
}

Result<void> set_backfill_shortfall(store::Db& db, std::int64_t folder_id, std::int64_t shortfall) {
  return set_folder_int(db, "UPDATE folders SET backfill_shortfall = ?2 WHERE id = ?1", folder_id, shortfall);
}

}  // namespace

Result<bool> converge_older_messages(EngineContext& ctx, std::int64_t folder_id, const OlderMessagesCheck& check) {
  if (!check.window.lowest_row) return false;
  const std::uint32_t below = *check.window.lowest_row;
  bool changed = below > 1 && TV_TRY(converge_older_flags(ctx, folder_id, check, below));

  const auto& answered = check.window.answered;
  if (!answered) return changed;
  // The server holds lowest_seq − 1 messages below the lowest UID it answered for: fewer than the
  // store means that some older stored message is gone.
  const std::int64_t server_below = std::int64_t{answered->lowest_seq} - 1;
  if (TV_TRY(count_stored_below(ctx.db, folder_id, answered->lowest_uid)) > server_below && below > 1) {
    if (TV_TRY(resync_everything_below(ctx, folder_id, below))) changed = true;
  }
  if (!check.backfill_done) return changed;
  // Up to the highest UID it answered for, the server holds highest_seq messages; what the store
  // lacks there beyond the known shortfall is a gap in the history.
  const std::int64_t upto = std::int64_t{answered->highest_uid} + 1;
  auto shortfall = [&]() -> Result<std::int64_t> {
    return std::max<std::int64_t>(0, answered->highest_seq - TV_TRY(count_stored_below(ctx.db, folder_id, upto)));
  };
  const std::int64_t short_now = TV_TRY(shortfall());
  if (short_now <= check.known_shortfall) {
    // Some of the messages it could not store went from the server: fewer are expected missing.
    if (short_now < check.known_shortfall) TV_TRY(set_backfill_shortfall(ctx.db, folder_id, short_now));
    return changed;
  }
  GapRepair repair = TV_TRY(repair_history_gap(ctx, folder_id, answered->highest_uid));
  if (repair.stored) changed = true;
  if (repair.complete) TV_TRY(set_backfill_shortfall(ctx.db, folder_id, TV_TRY(shortfall())));
  return changed;
}

Result<BackfillState> load_backfill_state(store::Db& db, std::int64_t folder_id) {
  auto row = TV_TRY(db.with_conn([&](Connection& conn) -> Result<std::optional<BackfillState>> {
    auto stmt = TV_TRY(conn.prepare_cached("SELECT backfill_done, backfill_seq_floor FROM folders WHERE id = ?1"));
    stmt.bind_all(folder_id);
    return stmt.query_row([](const store::Row& r) -> Result<BackfillState> {
      BackfillState state;
      state.done = TV_TRY(r.opt_int64(0)).value_or(0) != 0;
      if (auto floor = TV_TRY(r.opt_int64(1)))
        state.floor = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*floor, 0, UINT32_MAX));
      return state;
    });
  }));
  if (!row) return AppError::db("Query returned no rows");
  return *row;
}

Result<bool> backfill_history(EngineContext& ctx, std::int64_t folder_id, std::uint32_t exists) {
  BackfillState state = TV_TRY(load_backfill_state(ctx.db, folder_id));
  if (state.done) return false;
  if (exists == 0) {
    TV_TRY(set_folder_int(ctx.db, "UPDATE folders SET backfill_done = ?2 WHERE id = ?1", folder_id, 1));
    return false;
  }
  // The highest sequence number not known to be stored. The first download records its floor
  // with its rows, so a floor is missing only in a store written before floors were: counting the
  // stored messages would tell where they end only if they had no gap, so the windows start from
  // the top instead, and store_message skips what is there already. A floor is not moved when
  // messages go elsewhere; once more of them went than were stored it lies above the folder's
  // end, where a fetch would be refused, and the windows start from the top as well.
  std::uint32_t top = state.floor ? std::max<std::uint32_t>(*state.floor, 1) - 1 : exists;
  top = std::min(top, exists);
  // The windows of this call, newest first, fetched in one pipeline.
  std::vector<SeqRange> windows;
  while (top >= 1 && windows.size() < static_cast<std::size_t>(kBackfillWindowsPerCall)) {
    const std::uint32_t low = top > kBackfillWindow - 1 ? top - (kBackfillWindow - 1) : 1;
    windows.push_back({low, top});
    top = low - 1;
  }
  bool stored_any = false;
  if (!windows.empty()) {
    TV_TRY(fetch_header_chunks(ctx, windows, folder_id, [&](std::size_t index, bool stored) {
      if (stored) stored_any = true;
      const std::int64_t done = static_cast<std::int64_t>(exists) - windows[index].low + 1;
      emit_engine_event(ctx, ipc::SyncProgress{folder_id, done, exists});
    }));
  }
  if (top >= 1) return stored_any;
  TV_TRY(set_folder_int(ctx.db, "UPDATE folders SET backfill_done = ?2 WHERE id = ?1", folder_id, 1));
  engine_log()->info("history backfill complete folder_id={} exists={}", folder_id, exists);
  return stored_any;
}

Result<bool> sync_folder(EngineContext& ctx, std::int64_t folder_id, std::string_view imap_name) {
  const bool is_inbox = is_inbox_name(imap_name);
  ctx.slot.selected_folder.reset();
  const bool condstore = TV_TRY(use_condstore(ctx.slot));
  net::ImapSession* session = &*ctx.slot.session;
  auto selected = session->select(imap_name);
  if (!selected) return map_select_error(imap_name, selected.error());
  ctx.slot.selected_folder = std::string(imap_name);
  const std::uint32_t exists = selected->exists;
  const std::optional<std::uint64_t> server_modseq = condstore ? selected->highest_modseq : std::nullopt;

  FolderSyncState state = TV_TRY(load_folder_sync_state(ctx.db, folder_id));
  std::int64_t last_seen_uid = state.last_seen_uid;
  if (!state.uidvalidity) {
    TV_TRY(reset_folder_sync_state(ctx.db, folder_id, selected->uidvalidity.value_or(0)));
    last_seen_uid = 0;
  } else if (!selected->uidvalidity) {
    // An answer without UIDVALIDITY tells nothing of a change: the stored messages stay.
    engine_log()->debug("SELECT without UIDVALIDITY; keeping the stored messages folder={}", imap_name);
  } else if (*state.uidvalidity != static_cast<std::int64_t>(*selected->uidvalidity)) {
    engine_log()->info("UIDVALIDITY changed; resyncing folder folder={}", imap_name);
    TV_TRY(purge_folder_messages(ctx.db, folder_id));
    TV_TRY(reset_folder_sync_state(ctx.db, folder_id, *selected->uidvalidity));
    last_seen_uid = 0;
  }
  const bool first_sync = last_seen_uid == 0;
  if (first_sync) state = FolderSyncState{};
  const bool backfill_done = TV_TRY(load_backfill_state(ctx.db, folder_id)).done;

  bool changed = false;
  if (last_seen_uid != 0) {
    auto fetched = fetch_new_headers(ctx, fmt::format("{}:*", last_seen_uid + 1), folder_id,
                                     static_cast<std::uint32_t>(last_seen_uid), true);
    if (!fetched.stored.empty()) changed = true;
    if (!fetched.stored.empty() && is_inbox) announce_new_mail(ctx, fetched.stored);
    if (fetched.error) {
      // What was stored before the failure is shown now: the next call skips it as stored.
      if (changed) emit_engine_event(ctx, ipc::MailUpdated::folder(folder_id));
      return std::move(*fetched.error);
    }
  } else if (exists > 0) {
    TV_TRY(restart_backfill(ctx.db, folder_id));
    auto chunks = first_download_chunks(exists, is_inbox);
    const std::int64_t total = static_cast<std::int64_t>(exists) - chunks.back().low + 1;
    TV_TRY(fetch_header_chunks(ctx, chunks, folder_id, [&](std::size_t index, bool stored) {
      if (stored) changed = true;
      emit_engine_event(ctx,
                        ipc::SyncProgress{folder_id, static_cast<std::int64_t>(exists) - chunks[index].low + 1, total});
    }));
  }

  OlderMessagesCheck older;
  older.window = TV_TRY(resync_flags(ctx, folder_id));
  if (older.window.changed) changed = true;
  older.first_sync = first_sync;
  older.server_modseq = server_modseq;
  older.stored_modseq = state.highest_modseq;
  older.pass_uid = state.flag_pass_uid;
  older.known_shortfall = state.backfill_shortfall;
  older.backfill_done = backfill_done && !first_sync;
  if (TV_TRY(converge_older_messages(ctx, folder_id, older))) changed = true;

  if (auto highest = TV_TRY(max_stored_uid(ctx.db, folder_id)))
    TV_TRY(set_folder_int(ctx.db, "UPDATE folders SET last_seen_uid = ?2 WHERE id = ?1", folder_id, *highest));

  if (TV_TRY(backfill_history(ctx, folder_id, exists))) changed = true;

  // Every change up to the SELECT's HIGHESTMODSEQ is in the store now; one made since has a
  // higher mod-sequence and is found by the next call.
  if (server_modseq && server_modseq != state.highest_modseq && *server_modseq <= INT64_MAX)
    TV_TRY(set_folder_int(ctx.db, "UPDATE folders SET highest_modseq = ?2 WHERE id = ?1", folder_id,
                          static_cast<std::int64_t>(*server_modseq)));

  if (changed) emit_engine_event(ctx, ipc::MailUpdated::folder(folder_id));
  return changed;
}

}  // namespace tavrin::sync
