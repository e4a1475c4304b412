/*
 * Mirrors the server's folder list into the store and then synchronises the mail of the folders
 * that need it. sweep_folders drives the round: the whole LIST answer is collected first,
 * discover_folders applies it in one transaction and answers the vanished folders, these are
 * purged and deleted, and the rows loaded afterwards are walked with a STATUS probe deciding
 * between a skip and sync_folder. The session slot and the tick map in EngineContext are shared by
 * the rounds and tell which folder is selected and when a folder was last synchronised. The prefix
 * a sweep stores is what user_folder_prefix later answers to ensure_role_folder, so a new role
 * folder lands beside the user's others.
 */
#include "sync/folder_sweep.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "core/unicode.h"
#include "net/imap/connect.h"
#include "store/accounts.h"
#include "store/queries.h"
#include "sync/folder_sync.h"

namespace tavrin::sync {

using core::AppError;
using core::Result;
using store::Connection;

namespace {

// The outcome of a write the round can do without: its failure is passed over, except one of the
// store itself (a full disk, say), which every later write would meet too and the user must learn.
Result<void> dispensable(Result<void> written) {
  if (!written && store::is_storage_failure(written.error())) return written;
  return core::ok();
}

Result<std::vector<std::int64_t>> load_all_folders_with_messages(store::Db& db, std::string_view account_id) {
  return db.with_conn([&](Connection& conn) -> Result<std::vector<std::int64_t>> {
    // The EXISTS test leaves out "all" folders that hold no messages, so they are not purged again
    // in each round.
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT f.id FROM folders f\n"
        "WHERE f.account_id = ?1 AND f.role = 'all'\n"
        "AND EXISTS (SELECT 1 FROM messages m WHERE m.folder_id = f.id)"));
    stmt.bind_all(account_id);
    return stmt.query_all([](const store::Row& r) { return r.int64(0); });
  });
}

Result<std::optional<std::string>> load_sent_sender_names(store::Db& db, std::string_view account_id,
                                                          std::string_view address) {
  return db.with_conn([&](Connection& conn) -> Result<std::optional<std::string>> {
    // A settled identity ends the lookup before any sent mail is read; the caller takes the
    // missing name as nothing to adopt.
    if (TV_TRY(store::identity_settled(conn, account_id))) return std::optional<std::string>();
    // Only the 20 newest messages with a usable name are counted, so a name the user changed
    // lately can win over a former one that more of the older mail carries. Both addresses are
    // lowered because clients differ in the case they write.
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT m.from_name FROM messages m JOIN folders f ON m.folder_id = f.id\n"
        "WHERE f.role = 'sent' AND m.account_id = ?1\n"
        "AND lower(m.from_addr) = lower(?2)\n"
        "AND m.from_name IS NOT NULL AND trim(m.from_name) <> ''\n"
        "ORDER BY m.date DESC LIMIT 20"));
    stmt.bind_all(account_id, address);
    auto names = TV_TRY(stmt.query_all([](const store::Row& r) { return r.text(0); }));
    return most_common_sender_name(names, address);
  });
}

// A missing role folder is created where the user's folders live.
Result<std::string> role_folder_name(store::Db& db, std::string_view account_id, std::string_view fallback) {
  return db.with_conn([&](Connection& conn) -> Result<std::string> {
    // The prefix already ends with its delimiter, so plain concatenation is enough: "INBOX." and
    // "Trash" give "INBOX.Trash".
    return TV_TRY(user_folder_prefix(conn, account_id)) + std::string(fallback);
  });
}

// The tick of the round under way: the latest tick of the sync worker (one every sync_tick from
// tick_origin) at or before now.
std::chrono::steady_clock::time_point round_tick(const EngineContext& ctx) {
  const auto now = ctx.clock->steady_now();
  const auto period = ctx.timeouts.sync_tick;
  // A period of zero would divide by zero below. A time before the origin would be rounded towards
  // zero, that is up to the origin, and so yield a tick later than now.
  if (now < ctx.tick_origin || period <= std::chrono::milliseconds::zero()) return now;
  // Dividing two durations gives a whole count with the rest dropped: with a period of 60 s and
  // now 150 s after the origin, 150 / 60 is 2 and the tick is the origin + 120 s.
  return ctx.tick_origin + ((now - ctx.tick_origin) / period) * period;
}

// Whether a folder whose STATUS did not change is synchronised all the same, on a server that
// does not report HIGHESTMODSEQ: when the engine has not synchronised it yet, or not since the
// tick the recheck interval before this round's. Ticks, not the moments the folder's syncs ended,
// are compared: those move with the time each round takes, and a folder synchronised a moment
// into one round would otherwise miss the tick the interval later and wait a whole tick more.
bool unchanged_folder_due(const EngineContext& ctx, std::int64_t folder_id,
                          std::chrono::steady_clock::time_point tick) {
  // With a recheck interval of 10 minutes, a folder synchronised in the round of tick 0 is due in
  // the round of minute 10, since >= accepts the exact interval. Had its sync been noted at 0:20,
  // only 9:40 would have passed by then.
  auto last = ctx.folder_synced_at.find(folder_id);
  return last == ctx.folder_synced_at.end() ||
         tick - last->second >= ctx.timeouts.unchanged_folder_recheck;
}

// A folder's own failure as the round's: the folder named, so that the user can tell which.
AppError folder_sync_failure(std::string_view display_name, const AppError& error) {
  // The code is kept when the text is rewritten, so that callers which classify errors by code
  // still see the same class.
  if (error.kind() != AppError::Kind::Other || error.is_other("folder")) return error;
  return AppError::other(error.code(), fmt::format("{}: {}", display_name, error.message()));
}

// The prefix of the server's personal namespace, when it offers NAMESPACE and names one.
// Errors: a broken connection ("network"); a refusal only means the server does not say.
Result<std::optional<std::string>> ask_personal_namespace(net::ImapSession& session) {
  auto capabilities = session.capability();
  if (!capabilities) {
    auto error = net::imap::map_imap_error(capabilities.error());
    if (is_connection_failure(error)) return std::unexpected(std::move(error));
    return std::optional<std::string>();
  }
  if (!capabilities->has("NAMESPACE")) return std::optional<std::string>();
  // Stays empty when the server completes the command without a NAMESPACE line; the sweep treats
  // that like a server that does not offer the command.
  std::optional<std::string> prefix;
  // IMAP lets a server send unrelated untagged data during a command, so the handler claims just
  // the NAMESPACE line and answers false for the rest.
  auto answered = session.run(net::imap::Command("NAMESPACE"), [&](net::imap::Untagged& u) {
    const auto* data = std::get_if<net::imap::OtherData>(&u.data);
    if (data == nullptr || !core::ascii_iequals(data->keyword, "NAMESPACE")) return false;
    prefix = personal_namespace_prefix(data->rest);
    return true;
  });
  if (!answered) {
    auto error = net::imap::map_imap_error(answered.error());
    if (is_connection_failure(error)) return std::unexpected(std::move(error));
    return std::optional<std::string>();
  }
  return prefix;
}

}  // namespace

Result<std::string> user_folder_prefix(Connection& conn, std::string_view account_id) {
  {
    auto stmt = TV_TRY(conn.prepare_cached("SELECT folder_prefix FROM accounts WHERE id = ?1"));
    stmt.bind_all(account_id);
    auto said = TV_TRY(stmt.query_row([](const store::Row& r) { return r.opt_text(0); }));
    // An empty string is an answer too: the server keeps the user's folders at the top level. Only
    // a missing account row or a NULL column leads on to the guess from the stored folders.
    if (said && *said) return **said;
  }
  // Without the server's word: below "INBOX" + delimiter when every folder but the inbox sits there
  // (servers that keep every folder there refuse one created beside it).
  auto folders = TV_TRY(store::load_folders(conn, account_id));
  std::optional<std::string> delimiter;
  for (const auto& f : folders) {
    if (f.delimiter && !f.delimiter->empty()) delimiter = f.delimiter;
  }
  // Without a delimiter no "INBOX" prefix can be formed, and new folders go to the top level.
  if (!delimiter) return std::string();
  const std::string prefix = "INBOX" + *delimiter;
  // Set by the first folder found below the prefix, because an account holding nothing but the
  // inbox proves nothing. INBOX, INBOX.Sent and INBOX.Trash give "INBOX."; one more folder "Work"
  // beside them gives "".
  bool any_below = false;
  for (const auto& f : folders) {
    if (is_inbox_name(f.imap_name)) continue;
    if (!f.imap_name.starts_with(prefix)) return std::string();
    any_below = true;
  }
  return any_below ? prefix : std::string();
}

RenameMatch match_folder_renames(const std::vector<KnownFolder>& known,
                                 const std::vector<std::pair<std::string, std::optional<std::string>>>& listed) {
  // Holds pointers into `known`, as `fresh` does into `listed`; both stay valid because neither
  // argument changes during the call.
  std::vector<const KnownFolder*> vanished;
  for (const auto& k : known) {
    bool present = std::any_of(listed.begin(), listed.end(), [&](const auto& l) { return l.first == k.imap_name; });
    if (!present) vanished.push_back(&k);
  }
  std::vector<const std::pair<std::string, std::optional<std::string>>*> fresh;
  for (const auto& l : listed) {
    bool is_known = std::any_of(known.begin(), known.end(), [&](const KnownFolder& k) { return k.imap_name == l.first; });
    if (!is_known) fresh.push_back(&l);
  }
  RenameMatch match;
  for (const KnownFolder* v : vanished) {
    // Without a role nothing ties an old name to a new one, so a user folder renamed on the server
    // counts as one folder gone and another one new.
    if (!v->role) {
      match.stale_ids.push_back(v->id);
      continue;
    }
    // The count includes the folder itself, so 1 means that no other vanished folder competes for
    // the role.
    auto vanished_with_role =
        std::count_if(vanished.begin(), vanished.end(), [&](const KnownFolder* o) { return o->role == v->role; });
    const std::pair<std::string, std::optional<std::string>>* target = nullptr;
    int fresh_with_role = 0;
    for (const auto* f : fresh) {
      if (f->second == v->role) {
        ++fresh_with_role;
        target = f;
      }
    }
    // Both counts must be 1. If "Sent" vanished while "Sent Items" and "Sent Mail" both appeared
    // as sent folders, fresh_with_role is 2 and nothing tells which one it became. The rule also
    // keeps a new name from being given to two rows, which the unique (account_id, imap_name)
    // would refuse.
    if (vanished_with_role == 1 && fresh_with_role == 1) {
      match.renames.push_back({v->id, target->first});
    } else {
      match.stale_ids.push_back(v->id);
    }
  }
  return match;
}

std::optional<std::string> most_common_sender_name(const std::vector<std::string>& names, std::string_view address) {
  std::map<std::string, int> counts;
  for (const auto& raw : names) {
    std::string_view name = core::trim(raw);
    if (name.empty()) continue;
    // Some clients write the address where the name belongs; adopting it would give the account no
    // real name.
    if (name.size() == address.size() && core::ascii_iequals(name, address)) continue;
    ++counts[std::string(name)];
  }
  std::optional<std::string> best;
  int best_count = 0;
  for (const auto& [name, count] : counts) {  // ascending byte order: the first of equal counts wins
    // Strictly greater, so a later name with the same count does not replace the best. Two of "Ann
    // Lee" against one "A. Lee" gives "Ann Lee"; at two each "A. Lee" wins, as "." sorts before
    // "n".
    if (count > best_count) {
      best = name;
      best_count = count;
    }
  }
  return best;
}

Result<std::vector<std::int64_t>> discover_folders(Connection& conn, std::string_view account_id,
                                                   const std::vector<ListedFolder>& listed, bool inbox_listed) {
  auto tx = TV_TRY(store::Transaction::begin(conn));
  std::vector<KnownFolder> known;
  {
    auto stmt = TV_TRY(conn.prepare_cached("SELECT id, imap_name, role FROM folders WHERE account_id = ?1"));
    stmt.bind_all(account_id);
    known = TV_TRY(stmt.query_all([](const store::Row& r) -> Result<KnownFolder> {
      return KnownFolder{TV_TRY(r.int64(0)), TV_TRY(r.text(1)), TV_TRY(r.opt_text(2))};
    }));
  }
  RenameMatch match = match_folder_renames(known, listed_folder_roles(listed));
  // Renames must come before the upserts. The upsert then finds the row under its new name and
  // keeps its id, and with it the messages stored for that id. The other way round it would insert
  // a second row, and the rename would break the unique key.
  for (const auto& rename : match.renames)
    TV_TRY(conn.execute_cached("UPDATE folders SET imap_name = ?2 WHERE id = ?1", rename.folder_id, rename.new_name));
  for (const auto& folder : listed) {
    std::string attributes = folder_attribute_text(folder.attributes);
    // A folder that cannot be selected gets no row, since the walk would try to synchronise it.
    if (!folder_selectable(attributes)) continue;
    auto role = folder_role(folder.name, attributes);
    // An update on conflict leaves the row's id and its stored STATUS values as they are, so a
    // folder already known is not taken for a new one.
    TV_TRY(conn.execute_cached(
        "INSERT INTO folders (account_id, imap_name, role, display_name, sort_order)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5)\n"
        "ON CONFLICT(account_id, imap_name)\n"
        "DO UPDATE SET role = excluded.role, display_name = excluded.display_name,\n"
        "sort_order = excluded.sort_order",
        account_id, folder.name, role, decode_imap_utf7(folder.name), folder_sort_order(role)));
  }
  bool guarded = false;
  {
    // One queued move, folder rename or folder deletion holds back the stale ids of the whole
    // account, whichever folder it concerns, because until it is carried out the store and the
    // server may differ on purpose.
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT EXISTS (SELECT 1 FROM pending_ops\n"
        "WHERE account_id = ?1 AND state = 'pending'\n"
        "AND kind IN ('move', 'rename_folder', 'delete_folder'))"));
    stmt.bind_all(account_id);
    guarded = TV_TRY(stmt.query_row([](const store::Row& r) { return r.boolean(0); })).value_or(false);
  }
  // Renames and upserts stay committed even when no stale id is answered. Nothing is lost by
  // holding the ids back: the vanished rows remain in the table, and the next sweep matches them
  // afresh.
  TV_TRY(tx.commit());
  // Every IMAP account has an INBOX, so a listing without it is taken as incomplete and a folder
  // missing from it does not count as deleted.
  if (!inbox_listed || guarded) return std::vector<std::int64_t>{};
  return match.stale_ids;
}

Result<std::optional<std::pair<std::int64_t, std::string>>> find_inbox_folder(store::Db& db,
                                                                               std::string_view account_id) {
  return db.with_conn([&](Connection& conn) -> Result<std::optional<std::pair<std::int64_t, std::string>>> {
    auto stmt =
        TV_TRY(conn.prepare_cached("SELECT id, imap_name FROM folders WHERE account_id = ?1 AND role = 'inbox'"));
    stmt.bind_all(account_id);
    return stmt.query_row([](const store::Row& r) -> Result<std::pair<std::int64_t, std::string>> {
      return std::pair<std::int64_t, std::string>(TV_TRY(r.int64(0)), TV_TRY(r.text(1)));
    });
  });
}

Result<std::pair<std::int64_t, std::string>> load_inbox_folder(store::Db& db, std::string_view account_id) {
  auto row = TV_TRY(find_inbox_folder(db, account_id));
  if (!row) return AppError::db("Query returned no rows");
  return *row;
}

Result<StoredFolderStatus> load_folder_status(store::Db& db, std::int64_t folder_id) {
  auto row = TV_TRY(db.with_conn([&](Connection& conn) -> Result<std::optional<StoredFolderStatus>> {
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT status_uidvalidity, status_uidnext, status_exists, status_unseen, highest_modseq\n"
        "FROM folders WHERE id = ?1"));
    stmt.bind_all(folder_id);
    return stmt.query_row([](const store::Row& r) -> Result<StoredFolderStatus> {
      return StoredFolderStatus{TV_TRY(r.opt_int64(0)), TV_TRY(r.opt_int64(1)), TV_TRY(r.opt_int64(2)),
                                TV_TRY(r.opt_int64(3)), TV_TRY(r.opt_int64(4))};
    });
  }));
  if (!row) return AppError::db("Query returned no rows");
  return *row;
}

Result<void> save_folder_status(store::Db& db, std::int64_t folder_id, const FolderStatus& status) {
  return db.with_conn([&](Connection& conn) -> Result<void> {
    // Leaves highest_modseq alone, although load_folder_status reads it together with these four
    // columns.
    TV_TRY(conn.execute_cached(
        "UPDATE folders\nSET status_uidvalidity = ?2, status_uidnext = ?3,\nstatus_exists = ?4, status_unseen = ?5\n"
        "WHERE id = ?1",
        folder_id, status.uidvalidity, status.uidnext, status.messages, status.unseen));
    return core::ok();
  });
}

Result<void> sweep_folders(EngineContext& ctx) {
  const std::string account_id = ctx.account.id;
  // Taken once before any network call, so that the folders of one round share a tick however long
  // the round lasts.
  const auto tick = round_tick(ctx);
  net::ImapSession* session = TV_TRY(open_account_session(ctx.slot));
  auto entries = session->list("", "*");
  // Ends the round before anything is written: a failed LIST must not make stored folders look
  // vanished.
  if (!entries) return net::imap::map_imap_error(entries.error());

  std::vector<ListedFolder> listed;
  std::optional<char> delimiter;
  for (const auto& entry : *entries) {
    // The first entry that has a delimiter decides for the account; LIST may give none for a name
    // in a flat hierarchy.
    if (!delimiter && entry.delimiter) delimiter = entry.delimiter;
    listed.push_back(listed_folder(entry));
  }
  bool inbox_listed = std::any_of(listed.begin(), listed.end(), [](const ListedFolder& f) { return is_inbox_name(f.name); });

  auto stale = TV_TRY(ctx.db.with_conn(
      [&](Connection& conn) { return discover_folders(conn, account_id, listed, inbox_listed); }));

  if (delimiter) {
    TV_TRY(dispensable(ctx.db.with_conn([&](Connection& conn) -> Result<void> {
      TV_TRY(conn.execute_cached("UPDATE accounts SET folder_delimiter = ?2 WHERE id = ?1", account_id,
                                 std::string(1, *delimiter)));
      return core::ok();
    })));
  }
  auto prefix = TV_TRY(ask_personal_namespace(*session));
  // Written even when the server named no prefix, so that an answer from an earlier sweep does not
  // outlive it and user_folder_prefix goes back to the stored folders.
  TV_TRY(dispensable(ctx.db.with_conn([&](Connection& conn) -> Result<void> {
    TV_TRY(conn.execute_cached("UPDATE accounts SET folder_prefix = ?2 WHERE id = ?1", account_id, prefix));
    return core::ok();
  })));

  if (!stale.empty()) {
    // Messages go first and the folder rows last. If a purge fails, the rows are still there, and
    // the next sweep finds them stale again and resumes.
    for (auto id : stale) TV_TRY(purge_folder_messages(ctx.db, id));
    TV_TRY(ctx.db.with_conn([&](Connection& conn) -> Result<void> {
      auto tx = TV_TRY(store::Transaction::begin(conn));
      for (auto id : stale) TV_TRY(conn.execute_cached("DELETE FROM folders WHERE id = ?1", id));
      return tx.commit();
    }));
    emit_engine_event(ctx, ipc::MailUpdated::any());
  }

  // Runs after discover_folders so that a folder whose role has just become "all" also loses its
  // stored mail; the walk below passes over such folders.
  for (auto id : TV_TRY(load_all_folders_with_messages(ctx.db, account_id)))
    TV_TRY(purge_folder_messages(ctx.db, id));
  emit_engine_event(ctx, ipc::FoldersUpdated{});

  // Loaded only now, so that the walk sees the ids of new folders and the new names of renamed
  // ones, and no deleted row.
  auto folders = TV_TRY(ctx.db.with_conn([&](Connection& conn) { return store::load_folders(conn, account_id); }));
  const auto started = std::chrono::steady_clock::now();
  std::size_t synced = 0;
  std::size_t skipped = 0;
  bool changed = false;
  // The first folder that failed for a reason of its own: the walk goes on, but the round ends
  // with it, so that a folder that cannot be synchronised is shown as failing.
  std::optional<AppError> folder_failure;

  for (const auto& folder : folders) {
    if (folder.role && *folder.role == kRoleAll) continue;
    // The probe's values, stored only once the sync has succeeded. Being older than the sync is
    // harmless: if the probe saw UIDNEXT 101 and a message arrives meanwhile, the next probe says
    // 102, differs, and the folder is synchronised again. Values taken after the sync could hide
    // that message.
    std::optional<FolderStatus> to_store;
    // IMAP advises against STATUS on the mailbox that is selected. With no probe there is nothing
    // to store, and the saved status keeps its earlier values.
    if (ctx.slot.selected_folder && *ctx.slot.selected_folder == folder.imap_name) {
      // The selected folder is synchronised without a probe.
    } else {
      auto probe = probe_folder_status(ctx.slot, folder.imap_name);
      // A refused probe does not skip the folder: sync_folder is tried all the same, and its
      // result decides whether the folder counts as failing.
      if (!probe) {
        if (is_connection_failure(probe.error())) return std::unexpected(probe.error());
        engine_log()->debug("STATUS probe failed folder={} error={}", folder.imap_name, probe.error().display());
      } else if (folder.role && *folder.role == kRoleInbox) {
        to_store = *probe;
      } else {
        auto stored = load_folder_status(ctx.db, folder.id);
        // A stored status that cannot be read counts as changed, which costs one sync rather than
        // the round.
        if (stored && status_unchanged(*stored, *probe)) {
          BackfillState backfill = TV_TRY(load_backfill_state(ctx.db, folder.id));
          // An unfinished backfill needs the sync even when nothing moved on the server. With
          // HIGHESTMODSEQ an equal status covers flags too; without it, starring a message changes
          // no count or UID that STATUS reports, hence the periodic recheck.
          if (backfill.done &&
              (probe->highest_modseq || !unchanged_folder_due(ctx, folder.id, tick))) {
            ++skipped;
            continue;
          }
        }
        to_store = *probe;
      }
    }
    auto result = sync_folder(ctx, folder.id, folder.imap_name);
    if (!result) {
      engine_log()->warn("folder sync failed folder={} error={}", folder.imap_name, result.error().display());
      // The next folders would fail the same way, and the user must learn why: the round ends
      // with the error, which reaches the front end as the round's sync:status error.
      if (is_connection_failure(result.error()) || store::is_storage_failure(result.error()))
        return std::unexpected(result.error());
      // A folder kept after it vanished from the listing (a folder change is queued) is expected
      // to fail until that change is carried out.
      const bool listed_now = std::any_of(listed.begin(), listed.end(),
                                          [&](const ListedFolder& l) { return l.name == folder.imap_name; });
      if (!folder_failure && listed_now) folder_failure = folder_sync_failure(folder.display_name, result.error());
      continue;
    }
    // Reached only after a successful sync, so a folder that failed keeps its old tick and status
    // and is not mistaken for an up-to-date one in the next round.
    ctx.folder_synced_at[folder.id] = tick;
    ++synced;
    if (*result) changed = true;
    // When this write is passed over, the old status stays, and the next probe may lead to one
    // sync more than needed.
    if (to_store) TV_TRY(dispensable(save_folder_status(ctx.db, folder.id, *to_store)));
  }
  if (changed) emit_engine_event(ctx, ipc::MailUpdated::any());

  // Comes after the walk so that the first sweep can already use the sent mail it has just stored.
  // Errors here are dropped: the name stays unset, and a later sweep tries again.
  if (!ctx.account.display_name) {
    auto name = load_sent_sender_names(ctx.db, account_id, ctx.account.email);
    if (name && *name) {
      auto adopted = ctx.db.with_conn(
          [&](Connection& conn) { return store::settle_display_name(conn, account_id, **name); });
      if (adopted && *adopted) {
        engine_log()->info("adopted display name from sent mail account={}", ctx.account.email);
        // The context's copy follows the store, so that later sweeps with this context skip the
        // lookup.
        ctx.account.display_name = **name;
        emit_engine_event(ctx, ipc::AccountsUpdated{});
      }
    }
  }

  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // Folders of role "all" and failed ones count in the total alone, so synced and skipped may add
  // up to less. The time covers the walk and the name lookup, not LIST or the purges.
  engine_log()->info("folder sweep complete total={} synced={} skipped={} elapsed_ms={}", folders.size(), synced,
                   skipped, elapsed);
  if (folder_failure) return std::unexpected(std::move(*folder_failure));
  return core::ok();
}

Result<std::string> ensure_role_folder(EngineContext& ctx, std::string_view role, std::string_view fallback_name) {
  const std::string account_id = ctx.account.id;
  auto found = TV_TRY(ctx.db.with_conn([&](Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = TV_TRY(conn.prepare_cached("SELECT imap_name FROM folders WHERE account_id = ?1 AND role = ?2"));
    stmt.bind_all(account_id, role);
    return stmt.query_row([](const store::Row& r) { return r.text(0); });
  }));
  if (found) return *found;

  // Computed from the store before the session is opened, so a store error ends the call without
  // network traffic.
  std::string name = TV_TRY(role_folder_name(ctx.db, account_id, fallback_name));
  net::ImapSession* session = TV_TRY(open_account_session(ctx.slot));
  auto created = session->create(name);
  // Returns before the insert, so a folder the server refused leaves no row that later calls would
  // answer.
  if (!created) return AppError::other("folder", fmt::format("cannot create {}: {}", name, created.error().text()));
  TV_TRY(ctx.db.with_conn([&](Connection& conn) -> Result<void> {
    // A row already stored under this name is kept as it is. The sort order 30 and the fallback
    // display name last until the next sweep, when discover_folders sets both from the listing.
    TV_TRY(conn.execute_cached(
        "INSERT OR IGNORE INTO folders (account_id, imap_name, role, display_name, sort_order)\n"
        "VALUES (?1, ?2, ?3, ?4, 30)",
        account_id, name, role, fallback_name));
    return core::ok();
  }));
  emit_engine_event(ctx, ipc::FoldersUpdated{});
  return name;
}

}  // namespace tavrin::sync
