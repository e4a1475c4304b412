/*
 * Moves a draft between its local row and its copy on the server. Saving does its database work in
 * one transaction, and once that is committed it asks the engine for a replay and emits the event.
 * Opening tries the existing links first and imports the stored message if they find nothing. The
 * import is split into separate database closures, with the body download before them and the
 * copying of attachment files after them, so that the slow work stays outside the transaction.
 */
#include "compose/server_drafts.h"

#include <vector>

#include <fmt/format.h>

#include "compose/builder/address_list.h"
#include "compose/builder/outgoing.h"
#include "compose/draft_attachments.h"
#include "compose/templates.h"
#include "core/ids.h"
#include "core/unicode.h"
#include "mailbox/body.h"
#include "mailbox/desktop.h"
#include "store/bodies.h"
#include "store/drafts.h"
#include "store/json_forms.h"
#include "store/mail_state.h"
#include "store/messages.h"
#include "store/pending_ops.h"
#include "store/queries.h"
#include "store/stored_files.h"
#include "store/threading.h"

namespace tavrin::compose {

namespace {

using core::AppError;
using core::Result;
using store::Connection;

// The account whose engine must upload the draft.
Result<std::string> queue_save_draft_op(Connection& conn, const store::Draft& draft,
                                        std::string_view candidate_id) {
  // The field write, the claim, the queue entry and the mirrored text belong together: each TV_TRY
  // below returns before the commit, so a failed step leaves no queued upload for a half-saved
  // draft.
  auto tx = TV_TRY(store::Transaction::begin(conn));
  TV_TRY(store::write_draft_fields(conn, draft));
  // The front end's copy of the record may be stale: the row says which account and which server
  // copy the draft belongs to.
  auto stored = TV_TRY(store::queue_draft_upload(conn, draft.id, candidate_id));
  // The stored server copy shows the new text until the uploaded one replaces it; a copy that is
  // gone (replaced by the server, expunged elsewhere) has nothing to show it.
  if (auto copy = TV_TRY(store::draft_server_copy(conn, draft.id))) {
    TV_TRY(store::rewrite_message_text(conn, *copy, draft.subject, draft.body));
  }
  TV_TRY(tx.commit());
  // The account comes from the stored row, so the replay is asked of the engine that owns the
  // queued operation even if the record names another account.
  return stored.account_id;
}

Result<std::optional<store::Draft>> find_local_draft_for_message(Connection& conn,
                                                                 std::int64_t message_id) {
  if (auto linked = TV_TRY(store::find_draft_by_origin(conn, message_id))) return linked;
  auto stmt = TV_TRY(conn.prepare_cached("SELECT account_id, message_id FROM messages WHERE id = ?1"));
  stmt.bind_all(message_id);
  auto row = TV_TRY(stmt.query_row([](const store::Row& r) -> Result<std::pair<std::string, std::optional<std::string>>> {
    return std::pair{TV_TRY(r.text(0)), TV_TRY(r.opt_text(1))};
  }));
  // A message that is not stored and one without a Message-ID both end here as no draft. The
  // caller tells them apart later, when the import finds no row for the first.
  if (!row || !row->second) return std::optional<store::Draft>();
  auto claimed = TV_TRY(store::find_draft_by_imap_id(conn, row->first, *row->second));
  if (!claimed) return claimed;
  // Storing the link lets the next opening of this message end at the first query above.
  TV_TRY(store::set_draft_origin(conn, claimed->id, message_id));
  // The record was read before the link was written, so it is brought up to date by hand;
  // otherwise the caller would return JSON without the new origin.
  claimed->origin_message_id = message_id;
  return claimed;
}

// Filled by position in import_server_draft, so the fields must keep the order of the columns in
// its SELECT.
struct ServerCopy {
  std::string account_id;
  std::optional<std::string> subject;
  std::optional<std::string> to_addrs;
  std::optional<std::string> cc_addrs;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
};

// The stored message of the same account that `in_reply_to` names; a failed look-up counts as none.
std::optional<std::int64_t> answered_message(Connection& conn, std::string_view account_id,
                                             const std::optional<std::string>& in_reply_to) {
  if (!in_reply_to) return std::nullopt;
  auto wanted = store::normalize_message_id(*in_reply_to);
  if (!wanted) return std::nullopt;
  // Errors are swallowed here instead of passed on with TV_TRY: a draft can still be imported
  // without its link to the answered message. LIMIT 1 takes one row if several stored messages
  // carry the same Message-ID.
  auto stmt = conn.prepare_cached(
      "SELECT id FROM messages WHERE account_id = ?1 AND message_id = ?2 LIMIT 1");
  if (!stmt) return std::nullopt;
  stmt->bind_all(account_id, *wanted);
  auto id = stmt->query_row([](const store::Row& r) { return r.int64(0); });
  return id ? *id : std::nullopt;
}

struct Imported {
  store::Draft draft;
  std::vector<store::AttachmentFile> files;  // each with a cache path
};

Result<std::optional<Imported>> import_server_draft(Connection& conn, std::int64_t message_id) {
  auto stmt =
      TV_TRY(conn.prepare_cached("SELECT account_id, subject, to_addrs, cc_addrs, message_id, "
                                 "in_reply_to FROM messages WHERE id = ?1"));
  stmt.bind_all(message_id);
  auto copy = TV_TRY(stmt.query_row([](const store::Row& r) -> Result<ServerCopy> {
    return ServerCopy{TV_TRY(r.text(0)),     TV_TRY(r.opt_text(1)), TV_TRY(r.opt_text(2)),
                      TV_TRY(r.opt_text(3)), TV_TRY(r.opt_text(4)), TV_TRY(r.opt_text(5))};
  }));
  if (!copy) return std::optional<Imported>();
  auto body = TV_TRY(store::load_body(conn, message_id));
  auto answered = answered_message(conn, copy->account_id, copy->in_reply_to);

  store::DraftWithOrigin row;
  row.account_id = copy->account_id;
  row.reply_to_message_id = answered;
  // A draft whose In-Reply-To names a message that is not stored in this account is imported as a
  // new one.
  row.mode = answered ? "reply" : "new";
  row.to = format_address_list(copy->to_addrs);
  row.cc = format_address_list(copy->cc_addrs);
  row.subject = copy->subject.value_or("");
  // A body that is still not downloaded leaves the text empty and does not stop the import.
  row.body = body && body->body_text ? *body->body_text : std::string();
  row.origin_message_id = message_id;
  const bool has_header_id = copy->message_id && !core::trim(*copy->message_id).empty();
  row.imap_message_id = has_header_id ? *copy->message_id : new_draft_message_id();

  auto tx = TV_TRY(store::Transaction::begin(conn));
  Imported out{TV_TRY(store::insert_draft_with_origin(conn, row)), {}};
  // Shares the transaction with the insert, so the draft is not stored as a reply without its
  // reply target.
  if (answered) TV_TRY(store::keep_reply_target(conn, out.draft.id, *answered));
  TV_TRY(tx.commit());
  for (auto& file : TV_TRY(store::load_attachment_files(conn, message_id))) {
    // Files without a cache path are dropped here, because copy_attachments dereferences the path
    // without a check.
    if (file.cache_path) out.files.push_back(std::move(file));
  }
  return std::optional<Imported>(std::move(out));
}

// Copies the server copy's downloaded attachments onto the new draft, one file and one insert at
// a time. A file that cannot be read or stored, lies outside the data folder or is larger than a
// draft attachment may be, is left out.
void copy_attachments(store::Db& db, const std::filesystem::path& data_dir, std::int64_t draft_id,
                      const std::vector<store::AttachmentFile>& files) {
  for (const auto& file : files) {
    auto bytes = store::read_stored_file(data_dir, *file.cache_path, kMaxDraftAttachmentBytes);
    // Two ways to have no bytes: the read failed, or it succeeded with an empty optional. Either
    // one skips just this file.
    if (!bytes || !*bytes) continue;
    (void)db.with_conn([&](Connection& conn) {
      // The result is discarded on purpose, so one refused insert does not keep the remaining
      // files from being tried.
      return store::insert_draft_attachment(conn, draft_id, file.filename.value_or("attachment"),
                                            file.mime_type.value_or("application/octet-stream"),
                                            **bytes);
    });
  }
}

}  // namespace

std::string format_address_list(const std::optional<std::string>& stored) {
  std::vector<std::string> parts;
  for (const auto& a : store::addresses_from_json(stored)) {
    parts.push_back(format_mailbox(a.name, a.addr));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

Result<void> save_server_draft(ipc::CommandContext& ctx, store::Draft draft) {
  const std::string candidate = new_draft_message_id();
  auto account_id = TV_TRY(ctx.state.db.with_conn(
      [&](Connection& conn) { return queue_save_draft_op(conn, draft, candidate); }));
  // Has to follow the commit, since an engine that replayed earlier would not find the new
  // operation in the queue.
  mailbox::request_replay(ctx.state, {account_id});
  ipc::emit(ctx.events, ipc::DraftsUpdated{});
  return core::ok();
}

Result<nlohmann::ordered_json> edit_draft(ipc::CommandContext& ctx, std::int64_t message_id) {
  auto found = TV_TRY(ctx.state.db.with_conn(
      [&](Connection& conn) { return find_local_draft_for_message(conn, message_id); }));
  // A draft found locally is returned as it is: nothing is downloaded and its attachments are not
  // copied a second time.
  if (found) return store::to_json(*found);
  // Runs before the import, which reads the body and the attachment files this may bring in, and
  // outside with_conn, because it can block for a long time.
  TV_TRY(fetch_body_if_missing(ctx.state, message_id));
  auto imported = TV_TRY(ctx.state.db.with_conn(
      [&](Connection& conn) { return import_server_draft(conn, message_id); }));
  if (!imported) return AppError::other("mail", "message not found");
  // The attachments need the id of the stored draft, so they come after the import has committed.
  copy_attachments(ctx.state.db, ctx.state.data_dir, imported->draft.id, imported->files);
  return store::to_json(imported->draft);
}

}  // namespace tavrin::compose
