/*
 * Applies mail commands to the local store at once and queues the matching server work for the
 * account engines. The flag, removal and move commands differ in the MessageOp they build;
 * queue_message_op then writes the queue rows and the local change in one transaction and, after
 * the commit, wakes engines, emits the event and refreshes the badge. A move settles its
 * destination in separate database jobs before it takes that path. unsubscribe queues a row of its
 * own or opens a link, and sync_now signals the engines while holding their mutex.
 */
#include "mailbox/operations.h"

#include <algorithm>
#include <utility>

#include "content/unsubscribe.h"
#include "core/unicode.h"
#include "mailbox/desktop.h"
#include "mailbox/folders.h"
#include "store/json_forms.h"
#include "store/mail_state.h"
#include "store/queries.h"
#include "sync/engine.h"

namespace tavrin::mailbox {

namespace {

using nlohmann::ordered_json;
using store::Connection;

// Also serves as the local half of a move: the messages leave the store and are not refiled under
// the destination folder here.
core::Result<void> remove_local(Connection& conn, const std::vector<std::int64_t>& ids) {
  return store::delete_messages_local(conn, ids);
}

MessageOp removal(store::OpKind kind) {
  return MessageOp{kind, [](const store::FolderMessages& g) { return store::message_op_payload(g).to_json(); },
                   remove_local};
}

// Both lambdas hold their own copy of `change`, because they are called after this function has
// returned and a reference would dangle.
MessageOp flag_change(std::string flag, bool on) {
  store::FlagChange change{std::move(flag), on};
  return MessageOp{
      store::OpKind::SetFlag,
      [change](const store::FolderMessages& g) {
        return store::SetFlagPayload{store::message_op_payload(g), change}.to_json();
      },
      [change](Connection& conn, const std::vector<std::int64_t>& ids) {
        return store::set_messages_flag(conn, ids, change.flag, change.on);
      }};
}

// The distinct accounts (sorted) and the source folders of the located messages.
struct Sources {
  std::vector<std::string> accounts;
  std::vector<std::int64_t> folder_ids;
};

// Ids without a stored message form no group, so empty `accounts` means that nothing was found.
// Callers rely on this to tell no account, one account and several apart.
core::Result<Sources> locate_sources(Connection& conn, const std::vector<std::int64_t>& ids) {
  auto groups = TV_TRY(store::locate_messages_by_folder(conn, ids));
  Sources out;
  for (const auto& g : groups) {
    out.accounts.push_back(g.account_id);
    out.folder_ids.push_back(g.folder_id);
  }
  // One account appears once per source folder, and std::unique drops only neighbouring
  // duplicates, so the sort has to come first: a2, a1, a2 becomes a1, a2.
  std::sort(out.accounts.begin(), out.accounts.end());
  out.accounts.erase(std::unique(out.accounts.begin(), out.accounts.end()), out.accounts.end());
  return out;
}

core::AppError mail_error(std::string_view message) { return core::AppError::other("mail", message); }

}  // namespace

// Members inserted as uids, flag come out as flag, uids; the ordered type then keeps that order
// when the payload is written as text.
ordered_json sorted_payload(const ordered_json& payload) {
  // nlohmann::json keeps its members in a std::map: ascending byte order of the keys.
  return ordered_json(nlohmann::json(payload));
}

core::Result<void> queue_message_op(ipc::CommandContext& ctx, const std::vector<std::int64_t>& message_ids,
                                    const MessageOp& op) {
  auto to_wake = TV_TRY(ctx.state.db.with_conn([&](Connection& conn) -> core::Result<std::vector<std::string>> {
    // A failing TV_TRY below returns before the commit, so rows already queued for earlier folders
    // are undone with the rest.
    auto tx = TV_TRY(store::Transaction::begin(conn));
    // Has to run before the local change: a removal deletes the very rows from which the folders
    // and uids are read.
    auto groups = TV_TRY(store::locate_messages_by_folder(conn, message_ids));
    std::vector<std::string> accounts;
    for (const auto& group : groups) {
      TV_TRY(store::enqueue_pending_op(conn, group.account_id, op.kind, sorted_payload(op.payload(group))));
      // An account is listed once per source folder, so mails from two folders of a1 give a1
      // twice.
      accounts.push_back(group.account_id);
    }
    // Takes the whole id list at once, not one folder's share, and also runs when no group was
    // found.
    TV_TRY(op.local_change(conn, message_ids));
    TV_TRY(tx.commit());
    return accounts;
  }));
  // Reached only after the commit, so a woken engine finds the new rows. An empty selection
  // commits too and therefore still emits the event and refreshes the badge.
  request_replay(ctx.state, to_wake);
  ipc::emit(ctx.events, ipc::MailUpdated::any());
  ctx.windows.refresh_unread_badge();
  return core::ok();
}

core::Result<void> mark_read(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids, bool read) {
  return queue_message_op(ctx, message_ids, flag_change("seen", read));
}

core::Result<void> set_starred(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids, bool starred) {
  return queue_message_op(ctx, message_ids, flag_change("flagged", starred));
}

core::Result<void> archive_messages(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids) {
  return queue_message_op(ctx, message_ids, removal(store::OpKind::Archive));
}

core::Result<void> delete_messages(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids) {
  return queue_message_op(ctx, message_ids, removal(store::OpKind::Delete));
}

core::Result<void> report_spam(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids) {
  return queue_message_op(ctx, message_ids, removal(store::OpKind::Junk));
}

core::Result<void> move_messages(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids,
                                 std::optional<std::int64_t> dest_folder_id,
                                 std::optional<std::string> new_folder_name) {
  auto sources = TV_TRY(ctx.state.db.with_conn([&](Connection& conn) { return locate_sources(conn, message_ids); }));
  // The sources are checked before the destination, so a selection without stored mail gets this
  // error whatever destination was given.
  if (sources.accounts.empty()) return mail_error("no messages to move");
  if (sources.accounts.size() > 1) return mail_error("cannot move mail between accounts");
  const std::string account = sources.accounts.front();

  std::int64_t dest_id = 0;
  std::string dest_imap_name;
  bool create_dest = false;
  if (new_folder_name) {
    const std::string name(core::trim(*new_folder_name));
    if (name.empty()) return mail_error("folder name is empty");
    auto created = TV_TRY(ctx.state.db.with_conn(
        [&](Connection& conn) -> core::Result<std::pair<std::int64_t, std::string>> {
          auto [imap_name, display_name] = TV_TRY(imap_folder_name(conn, account, name));
          // OR IGNORE leaves a folder that already has this name untouched, with its role and
          // display name. The id is therefore read back by name, which works whether or not a row
          // was inserted.
          TV_TRY(conn.execute("INSERT OR IGNORE INTO folders\n(account_id, imap_name, role, display_name, sort_order)\n"
                              "VALUES (?1, ?2, NULL, ?3, 100)",
                              account, imap_name, display_name));
          auto stmt = TV_TRY(conn.prepare("SELECT id FROM folders WHERE account_id = ?1 AND imap_name = ?2"));
          stmt.bind(1, account).bind(2, imap_name);
          auto id = TV_TRY(stmt.query_row([](const store::Row& r) { return r.int64(0); }));
          if (!id) return core::AppError::db("created folder not found");
          return std::pair{*id, imap_name};
        }));
    ipc::emit(ctx.events, ipc::FoldersUpdated{});
    dest_id = created.first;
    dest_imap_name = std::move(created.second);
    // Set for a typed name even when the folder was already in the store.
    create_dest = true;
  } else if (dest_folder_id) {
    auto name = TV_TRY(ctx.state.db.with_conn([&](Connection& conn) -> core::Result<std::optional<std::string>> {
      // The account condition makes another account's folder count as not found, so the
      // destination belongs to the same account as the messages.
      auto stmt = TV_TRY(conn.prepare("SELECT imap_name FROM folders WHERE id = ?1 AND account_id = ?2"));
      stmt.bind(1, *dest_folder_id).bind(2, account);
      return stmt.query_row([](const store::Row& r) { return r.text(0); });
    }));
    if (!name) return mail_error("destination folder not found");
    dest_id = *dest_folder_id;
    dest_imap_name = std::move(*name);
  } else {
    return mail_error("no destination folder");
  }
  // Compared by id once the destination is resolved, so a typed name that leads back to a source
  // folder is caught as well. The command then succeeds without a queue row.
  if (std::find(sources.folder_ids.begin(), sources.folder_ids.end(), dest_id) != sources.folder_ids.end()) {
    return core::ok();
  }
  // Capturing by reference works because queue_message_op calls the lambda before this function
  // returns and its locals go away.
  MessageOp op{store::OpKind::Move,
               [&](const store::FolderMessages& g) {
                 return store::MovePayload{store::message_op_payload(g), dest_imap_name, dest_id, create_dest}
                     .to_json();
               },
               remove_local};
  return queue_message_op(ctx, message_ids, op);
}

core::Result<ordered_json> move_targets(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids) {
  auto folders = TV_TRY(ctx.state.db.with_conn([&](Connection& conn) -> core::Result<std::vector<store::Folder>> {
    auto sources = TV_TRY(locate_sources(conn, message_ids));
    // No stored message and several accounts both give an empty list here, where move_messages
    // answers with an error.
    if (sources.accounts.size() != 1) return std::vector<store::Folder>();
    auto all = TV_TRY(store::load_folders(conn, sources.accounts.front()));
    std::vector<store::Folder> out;
    for (auto& f : all) {
      if (std::find(sources.folder_ids.begin(), sources.folder_ids.end(), f.id) != sources.folder_ids.end()) continue;
      if (f.role && (*f.role == "starred" || *f.role == "drafts" || *f.role == "all")) continue;
      // The folder is moved from last, since both checks above still read it.
      out.push_back(std::move(f));
    }
    return out;
  }));
  return store::to_json(folders);
}

core::Result<void> sync_now(ipc::CommandContext& ctx, std::optional<std::string> account_id) {
  // Held over the whole loop, so code that takes the same mutex cannot alter the map during the
  // walk.
  std::lock_guard lock(ctx.state.engines_mutex);
  for (auto& [account, engine] : ctx.state.engines) {
    if (!engine) continue;
    // An account id that matches no entry signals nothing, and the command still succeeds.
    if (!account_id || *account_id == account) sync::request_sync_now(*engine);
  }
  return core::ok();
}

core::Result<std::string> unsubscribe(ipc::CommandContext& ctx, std::int64_t message_id) {
  struct Info {
    std::optional<std::string> value;
    bool one_click = false;
    std::string account_id;
  };
  auto info = TV_TRY(ctx.state.db.with_conn([&](Connection& conn) -> core::Result<std::optional<Info>> {
    auto stmt = TV_TRY(conn.prepare("SELECT list_unsubscribe, list_unsubscribe_one_click, account_id\n"
                                    "FROM messages WHERE id = ?1"));
    stmt.bind(1, message_id);
    return stmt.query_row([](const store::Row& r) -> core::Result<Info> {
      return Info{TV_TRY(r.opt_text(0)), TV_TRY(r.boolean(1)), TV_TRY(r.text(2))};
    });
  }));
  // `info` is empty when the message does not exist, `value` when it has no such header; both get
  // the same error.
  if (!info || !info->value) return core::AppError::other("unsubscribe", "this message has no unsubscribe option");

  std::optional<std::string> first_https;
  std::optional<std::string> first_web;
  std::optional<content::UnsubscribeMailto> first_mail;
  // Keeps the first target of each sort in header order. An https address can fill both
  // first_https and first_web, a plain http one only first_web.
  for (auto& target : content::parse_list_unsubscribe(*info->value)) {
    if (auto* url = std::get_if<content::UnsubscribeUrl>(&target)) {
      if (!first_https && url->url.starts_with("https://")) first_https = url->url;
      if (!first_web) first_web = url->url;
    } else if (auto* mail = std::get_if<content::UnsubscribeMailto>(&target)) {
      if (!first_mail) first_mail = *mail;
    }
  }

  store::UnsubscribePayload payload;
  // Preference goes by method, not by place in the header: with one-click set, an https address
  // wins over a mailto listed before it. A plain http address is never posted to.
  if (info->one_click && first_https) {
    payload.method = "post";
    payload.url = *first_https;
  } else if (first_mail) {
    payload.method = "mail";
    payload.to = first_mail->to;
    payload.subject = first_mail->subject;
  } else if (first_web) {
    // Returns without a queue row or event, as nothing is left for an engine to do; a failure to
    // open the link is passed on to the caller.
    TV_TRY(open_link(*first_web));
    return std::string("opened");
  } else {
    return core::AppError::other("unsubscribe", "no usable unsubscribe target");
  }
  TV_TRY(ctx.state.db.with_conn([&](Connection& conn) {
    // Queued without sorted_payload, so the keys stay in the order to_json gives them.
    return store::enqueue_pending_op(conn, info->account_id, store::OpKind::Unsubscribe, payload.to_json());
  }));
  request_replay(ctx.state, {info->account_id});
  ipc::emit(ctx.events, ipc::MailUpdated::any());
  return std::string("submitted");
}

}  // namespace tavrin::mailbox
