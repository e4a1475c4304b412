// The folder sweep of a full round: LIST mirrored into the folders table (new folders, roles,
// display names, sort orders, server-side renames of role folders, vanished folders), the
// account's hierarchy delimiter and personal namespace prefix (NAMESPACE, when offered), the
// purge of "all" folders, a STATUS probe of each folder and sync_folder where something moved,
// and the account's display name adopted from its sent mail.
// Also the lookup or creation of the folder of a role for the operation executor.
//
// Thread contract: sync worker thread only; blocks on its IMAP session and on the store's writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/db.h"
#include "store/sqlite.h"
#include "sync/engine.h"
#include "sync/folder_roles.h"

namespace tavrin::sync {

// A stored folder as the rename detection sees it.
struct KnownFolder {
  std::int64_t id = 0;
  std::string imap_name;
  std::optional<std::string> role;
};
struct FolderRename {
  std::int64_t folder_id = 0;
  std::string new_name;
  bool operator==(const FolderRename&) const = default;
};
struct RenameMatch {
  std::vector<FolderRename> renames;
  std::vector<std::int64_t> stale_ids;
};

// Known folders missing from the listing: a role folder is renamed to the one new listed folder
// of the same role when exactly one vanished and one new folder have that role; every other
// vanished folder is stale.
RenameMatch match_folder_renames(const std::vector<KnownFolder>& known,
                                 const std::vector<std::pair<std::string, std::optional<std::string>>>& listed);

// The most frequent trimmed sender name (ties: smallest in byte order), ignoring blank names and
// names equal to the address (ASCII case ignored); none when nothing is left.
std::optional<std::string> most_common_sender_name(const std::vector<std::string>& names, std::string_view address);

// One transaction: renames applied, every selectable listed folder upserted (role, display name,
// sort order follow the server), and the ids of the folders to delete answered — none when INBOX
// was not listed or a move, rename_folder or delete_folder operation is pending.
core::Result<std::vector<std::int64_t>> discover_folders(store::Connection& conn, std::string_view account_id,
                                                         const std::vector<ListedFolder>& listed, bool inbox_listed);

// The full sweep (see the file comment). A folder whose STATUS did not change (nor its
// HIGHESTMODSEQ, where the server reports it) and whose backfill is done is skipped; on a server
// without HIGHESTMODSEQ it is synchronised all the same when the engine has not synchronised it
// (or not yet) since the sync worker's tick Timeouts::unchanged_folder_recheck before this round's
// (EngineContext::tick_origin), so that flags changed elsewhere converge within that interval.
// Ends at once on a connection-class error ("tls", "auth", "oauth", "network", "oauth_expired")
// of the NAMESPACE question, a probe or a folder sync; other failures of one folder are logged
// and the sweep goes on, and answers the first of them of a folder the server listed at its end
// (prefixed with the folder's display name unless it names the folder already), so that a folder
// that fails is shown as failing. Emits folders:updated, mail:updated {} and accounts:updated.
core::Result<void> sweep_folders(EngineContext& ctx);

// Where new folders of the account go: the prefix of the server's personal namespace as the last
// sweep learned it (NAMESPACE), else "INBOX" + delimiter when every stored folder but the inbox
// lives below it, else "". The prefix is an IMAP name (modified UTF-7). Error: Db.
core::Result<std::string> user_folder_prefix(store::Connection& conn, std::string_view account_id);

// The IMAP name of the account's folder with `role`: the stored one, whatever the server holds;
// else the folder is created on the server (below user_folder_prefix) and stored, and
// folders:updated emitted. Errors: Db, the sign-in's, "folder" "cannot create <name>: <text>".
core::Result<std::string> ensure_role_folder(EngineContext& ctx, std::string_view role, std::string_view fallback_name);

// The account's inbox folder (id, IMAP name); nothing while the first folder sweep of a new
// account has not stored it yet.
core::Result<std::optional<std::pair<std::int64_t, std::string>>> find_inbox_folder(store::Db& db,
                                                                                    std::string_view account_id);
// The same with no row as a Db error.
core::Result<std::pair<std::int64_t, std::string>> load_inbox_folder(store::Db& db, std::string_view account_id);

// Stored STATUS values of a folder (no row: Db) and their update.
core::Result<StoredFolderStatus> load_folder_status(store::Db& db, std::int64_t folder_id);
core::Result<void> save_folder_status(store::Db& db, std::int64_t folder_id, const FolderStatus& status);

}  // namespace tavrin::sync
