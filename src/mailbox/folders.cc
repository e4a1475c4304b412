/*
 * Renames, deletes and counts stored folders, and turns a typed folder name into the names the
 * server and the user see. A rename or delete first changes the local row inside a store call,
 * then emits the folder event, and last queues an operation that the account's engine replays on
 * the server. The closures return what the later steps need, so events and errors are dealt with
 * after the connection is given back.
 */
#include "mailbox/folders.h"

#include <optional>

#include "core/unicode.h"
#include "mailbox/desktop.h"
#include "store/mail_state.h"
#include "sync/folder_roles.h"
#include "sync/folder_sweep.h"

namespace tavrin::mailbox {

namespace {

using nlohmann::ordered_json;
using store::Connection;

// The parts of a folder row that the commands need once the row itself has been changed or
// deleted.
struct UserFolder {
  std::string account_id;
  std::string imap_name;
  std::string display_name;
};

// The role filter makes a folder with a role look the same as an unknown id: both give an empty
// optional, which the callers treat as nothing to do.
core::Result<std::optional<UserFolder>> load_user_folder(Connection& conn, std::int64_t folder_id) {
  auto stmt = TV_TRY(conn.prepare(
      "SELECT account_id, imap_name, display_name FROM folders WHERE id = ?1 AND role IS NULL"));
  stmt.bind(1, folder_id);
  return stmt.query_row([](const store::Row& r) -> core::Result<UserFolder> {
    // A NULL display name is read as empty text, while the other two columns must hold text.
    return UserFolder{TV_TRY(r.text(0)), TV_TRY(r.text(1)), TV_TRY(r.text_or_empty(2))};
  });
}

// The account's hierarchy delimiter, "/" while it is not known. Error: Db (also for an unknown
// account).
core::Result<std::string> folder_delimiter(Connection& conn, std::string_view account_id) {
  auto stmt = TV_TRY(conn.prepare("SELECT folder_delimiter FROM accounts WHERE id = ?1"));
  stmt.bind(1, account_id);
  // Two layers of optional: the outer one is empty when there is no such account, the inner one
  // when the delimiter is NULL.
  auto row = TV_TRY(stmt.query_row([](const store::Row& r) { return r.opt_text(0); }));
  if (!row) return core::AppError::db("account not found");
  return row->has_value() && !(*row)->empty() ? **row : std::string("/");
}

}  // namespace

// With delimiter "." and prefix "INBOX.", the typed "Work/2024" becomes "Work.2024" and then
// "INBOX.Work.2024". The typed "INBOX/Work" becomes "INBOX.Work", which already has the prefix and
// gets no second one.
core::Result<std::pair<std::string, std::string>> imap_folder_name(Connection& conn, std::string_view account_id,
                                                                   std::string_view typed_name) {
  const std::string delimiter = TV_TRY(folder_delimiter(conn, account_id));
  std::string display;
  display.reserve(typed_name.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = typed_name.find('/', start);
    // Without a further slash the count is npos, so the rest of the name is taken and the loop
    // ends.
    display.append(typed_name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    display.append(delimiter);
    start = slash + 1;
  }
  // The folder goes where the server keeps the user's folders; a name typed with that place
  // already in front stays as typed.
  const std::string prefix = TV_TRY(sync::user_folder_prefix(conn, account_id));
  // The prefix is kept in the server's encoding, so it is decoded before it is compared with the
  // typed text.
  const std::string shown_prefix = sync::decode_imap_utf7(prefix);
  // The comparison ignores ASCII case, so "inbox.Work" also counts as prefixed. A name shorter
  // than the prefix cannot match, and with an empty prefix both returns give the same pair.
  if (core::ascii_iequals(std::string_view(display).substr(0, shown_prefix.size()), shown_prefix)) {
    return std::pair{sync::encode_imap_utf7(display), display};
  }
  return std::pair{prefix + sync::encode_imap_utf7(display), shown_prefix + display};
}

core::Result<void> queue_folder_op(state::AppState& state, std::string_view account_id, std::string_view kind,
                                   const ordered_json& payload) {
  // The operation must be stored before the engine is asked to replay, or the engine could look at
  // the queue too early.
  TV_TRY(state.db.with_conn(
      [&](Connection& conn) { return store::enqueue_pending_op(conn, account_id, kind, payload); }));
  request_replay(state, {std::string(account_id)});
  return core::ok();
}

core::Result<void> rename_folder(ipc::CommandContext& ctx, std::int64_t folder_id, std::string new_name) {
  // Trimming comes before the check, so a name of blanks alone is refused too.
  const std::string name(core::trim(new_name));
  if (name.empty()) return core::AppError::other("folder", "folder name is empty");
  struct Renamed {
    std::string account_id;
    ordered_json payload;
  };
  // An empty optional means there is nothing to rename; neither an event nor an operation follows
  // then.
  auto renamed = TV_TRY(ctx.state.db.with_conn([&](Connection& conn) -> core::Result<std::optional<Renamed>> {
    auto folder = TV_TRY(load_user_folder(conn, folder_id));
    if (!folder) return std::optional<Renamed>();
    auto [imap_name, display_name] = TV_TRY(imap_folder_name(conn, folder->account_id, name));
    // Compared in the encoded form, after the delimiter and prefix are applied, so typing the
    // present name again changes nothing.
    if (imap_name == folder->imap_name) return std::optional<Renamed>();
    TV_TRY(conn.execute(
        "UPDATE folders\nSET imap_name = ?2, display_name = ?3, status_uidvalidity = NULL\nWHERE id = ?1",
        folder_id, imap_name, display_name));
    // The row now holds the new names, so the payload takes the old ones from the copy read before
    // the update.
    store::RenameFolderPayload payload{folder_id, folder->imap_name, folder->display_name, imap_name};
    return std::optional<Renamed>(Renamed{folder->account_id, payload.to_json()});
  }));
  if (!renamed) return core::ok();
  ipc::emit(ctx.events, ipc::FoldersUpdated{});
  return queue_folder_op(ctx.state, renamed->account_id, "rename_folder", renamed->payload);
}

core::Result<void> delete_folder(ipc::CommandContext& ctx, std::int64_t folder_id) {
  struct Deleted {
    std::string account_id;
    std::string imap_name;
    std::int64_t messages = 0;
    bool has_subfolders = false;
  };
  // Has three outcomes: an empty optional for an unknown folder or one with a role, a result with
  // messages or subfolders when the delete is refused, and a result with neither when the row is
  // gone.
  auto deleted = TV_TRY(ctx.state.db.with_conn([&](Connection& conn) -> core::Result<std::optional<Deleted>> {
    auto folder = TV_TRY(load_user_folder(conn, folder_id));
    if (!folder) return std::optional<Deleted>();
    auto count_stmt = TV_TRY(conn.prepare("SELECT count(*) FROM messages WHERE folder_id = ?1"));
    count_stmt.bind(1, folder_id);
    auto count = TV_TRY(count_stmt.query_row([](const store::Row& r) { return r.int64(0); }));
    const std::int64_t messages = count.value_or(0);
    // A folder with folders below it is refused here rather than by the server later, which
    // either refuses it too or keeps it as a name that holds no mail.
    const std::string below = folder->imap_name + TV_TRY(folder_delimiter(conn, folder->account_id));
    // The delimiter at the end of the compared text keeps siblings apart: "Work/" matches
    // "Work/2024" but not "Workshop". Using substr instead of LIKE keeps "%" and "_" in folder
    // names literal.
    auto below_stmt = TV_TRY(conn.prepare(
        "SELECT EXISTS (SELECT 1 FROM folders WHERE account_id = ?1 AND substr(imap_name, 1, length(?2)) = ?2)"));
    below_stmt.bind_all(folder->account_id, below);
    const bool has_subfolders =
        TV_TRY(below_stmt.query_row([](const store::Row& r) { return r.boolean(0); })).value_or(false);
    if (messages < 1 && !has_subfolders) TV_TRY(conn.execute("DELETE FROM folders WHERE id = ?1", folder_id));
    return std::optional<Deleted>(Deleted{folder->account_id, folder->imap_name, messages, has_subfolders});
  }));
  if (!deleted) return core::ok();
  // When both reasons apply, the messages are the one reported.
  if (deleted->messages > 0) return core::AppError::other("folder", "folder is not empty");
  if (deleted->has_subfolders) return core::AppError::other("folder", "folder has subfolders");
  ipc::emit(ctx.events, ipc::FoldersUpdated{});
  // The row no longer exists, so the operation has to carry the IMAP name itself.
  store::DeleteFolderPayload payload{folder_id, deleted->imap_name};
  return queue_folder_op(ctx.state, deleted->account_id, "delete_folder", payload.to_json());
}

core::Result<std::int64_t> folder_message_count(ipc::CommandContext& ctx, std::int64_t folder_id) {
  return ctx.state.db.with_read_conn(
      "folder_message_count", [&](Connection& conn) -> core::Result<std::int64_t> {
        auto stmt = TV_TRY(conn.prepare("SELECT count(*) FROM messages WHERE folder_id = ?1"));
        stmt.bind(1, folder_id);
        auto count = TV_TRY(stmt.query_row([](const store::Row& r) { return r.int64(0); }));
        return count.value_or(0);
      });
}

}  // namespace tavrin::mailbox
