#include "sync/operations.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "compose/builder/outgoing.h"
#include "core/log.h"
#include "core/unicode.h"
#include "net/http.h"
#include "net/imap/connect.h"
#include "store/accounts.h"
#include "store/activity.h"
#include "store/bodies.h"
#include "store/drafts.h"
#include "store/pending_ops.h"
#include "sync/folder_roles.h"
#include "sync/folder_sweep.h"
#include "sync/folder_sync.h"
#include "sync/op_order.h"
#include "sync/uid_ops.h"

namespace tavrin::sync {

using core::AppError;
using core::Result;
using store::Connection;
using FolderIds = std::vector<std::int64_t>;

namespace {

template <class Event>
void emit_event(EngineContext& ctx, const Event& event) {
  if (ctx.events != nullptr) ipc::emit(*ctx.events, event);
}

// Replaces the payload of queued row `op_id`.
Result<void> write_payload(EngineContext& ctx, std::int64_t op_id, const nlohmann::json& payload) {
  return ctx.db.with_conn([&](Connection& conn) -> Result<void> {
    TV_TRY(conn.execute_cached("UPDATE pending_ops SET payload = ?2 WHERE id = ?1", op_id, payload.dump()));
    return core::ok();
  });
}

// ---- selecting the source folder -----------------------------------------------------------

// Selects the operation's source folder and checks that its UIDVALIDITY is still the one the
// UIDs were taken under.
Result<void> select_source(EngineContext& ctx, const std::string& imap_name, std::optional<std::int64_t> uidvalidity) {
  auto* session = TV_TRY(select_change_folder(ctx.slot, imap_name));
  const auto& now = session->mailbox().uidvalidity;
  if (uidvalidity && now && static_cast<std::int64_t>(*now) != *uidvalidity) {
    return AppError::other(kUidValidityChangedCode,
                           fmt::format("{} was recreated on the server (UIDVALIDITY {} is now {}); nothing was changed",
                                       imap_name, *uidvalidity, *now));
  }
  return core::ok();
}

// ---- message operations --------------------------------------------------------------------

Result<FolderIds> run_junk(EngineContext& ctx, const store::MessageOpPayload& p, FolderIds answer) {
  auto junk = TV_TRY(ensure_role_folder(ctx, kRoleJunk, "Junk"));
  if (core::ascii_iequals(junk, p.imap_name)) return answer;
  TV_TRY(move_uids(ctx, p.uids, junk));
  return answer;
}

Result<FolderIds> run_move(EngineContext& ctx, const store::MovePayload& p, FolderIds answer) {
  if (p.dest_imap_name.empty() || core::ascii_iequals(p.dest_imap_name, p.source.imap_name)) return answer;
  if (p.create_dest) {
    auto* session = TV_TRY(open_account_session(ctx.slot));
    auto created = session->create(p.dest_imap_name);
    if (!created) engine_log()->debug("CREATE failed; moving anyway (error: {})", created.error().text());
  }
  TV_TRY(move_uids(ctx, p.source.uids, p.dest_imap_name));
  if (p.dest_folder_id) answer.push_back(*p.dest_folder_id);
  return answer;
}

Result<FolderIds> run_delete(EngineContext& ctx, const store::MessageOpPayload& p, FolderIds answer) {
  // Without a trash folder the messages would be gone for good, which the user did not ask for:
  // the operation fails instead (and is given up after its attempts, bringing them back).
  auto trash = ensure_role_folder(ctx, kRoleTrash, "Trash");
  if (!trash) {
    if (trash.error().kind() == AppError::Kind::Other && is_uncounted_failure(trash.error())) return trash.error();
    return AppError::other("folder", fmt::format("no trash folder to move the messages to: {}", trash.error().display()));
  }
  if (core::ascii_iequals(*trash, p.imap_name)) {
    TV_TRY(delete_uid_chunks(ctx, p.uids));
  } else {
    TV_TRY(move_uids(ctx, p.uids, *trash));
  }
  return answer;
}

Result<FolderIds> run_archive(EngineContext& ctx, const store::MessageOpPayload& p, FolderIds answer) {
  if (ctx.account.provider == "gmail" && core::ascii_iequals(p.imap_name, "INBOX")) {
    TV_TRY(delete_uid_chunks(ctx, p.uids));
    return answer;
  }
  auto archive = TV_TRY(ensure_role_folder(ctx, kRoleArchive, "Archive"));
  TV_TRY(move_uids(ctx, p.uids, archive));
  return answer;
}

// A server may answer a STORE with OK and keep nothing: Dovecot does so for a user without the
// rights to change flags in the folder. Taken as done, the change would be lost without a word; so
// a folder the server opened read-only gets no STORE, and the marks stored are read back. Answers
// the UIDs whose mark the server did not keep (none: the change is done).
Result<std::vector<std::uint32_t>> run_set_flag(EngineContext& ctx, const store::SetFlagPayload& p) {
  if (TV_TRY(open_account_session(ctx.slot))->mailbox().read_only)
    return AppError::other("imap", fmt::format("{} is read-only on the server", p.source.imap_name));
  const std::string_view flag = p.is_flagged() ? "\\Flagged" : "\\Seen";
  for (const auto& set : build_uid_sets(p.source.uids)) {
    auto* session = TV_TRY(open_account_session(ctx.slot));
    auto stored = session->uid_store(set, fmt::format("{}FLAGS ({})", p.change.on ? '+' : '-', flag));
    if (!stored) return net::imap::map_command_error(stored.error());
  }
  const auto server = TV_TRY(fetch_message_flags(ctx, p.source.uids));
  std::vector<std::uint32_t> not_kept;
  for (const auto& [uid, marks] : server) {
    if ((p.is_flagged() ? marks.flagged : marks.seen) != p.change.on) not_kept.push_back(uid);
  }
  return not_kept;
}

// A mark change the server kept for some of its messages is done for those: the row goes on with
// the others only (its payload narrowed to them, so that a later give-up undoes and names only
// them), and fails.
Result<FolderIds> finish_set_flag(EngineContext& ctx, std::optional<std::int64_t> op_id, nlohmann::json& payload,
                                  FolderIds answer) {
  const auto p = store::SetFlagPayload::from_json(payload);
  const auto not_kept = TV_TRY(run_set_flag(ctx, p));
  if (not_kept.empty()) return answer;
  if (not_kept.size() < p.source.uids.size()) {
    nlohmann::json narrowed = payload;
    narrowed["uids"] = not_kept;
    if (op_id) TV_TRY(write_payload(ctx, *op_id, narrowed));
    payload = std::move(narrowed);
  }
  return AppError::other("imap", fmt::format("the server did not keep the change in {}", p.source.imap_name));
}

Result<FolderIds> run_message_op(EngineContext& ctx, std::optional<std::int64_t> op_id, std::string_view kind,
                                 nlohmann::json& payload) {
  auto source = store::MessageOpPayload::from_json(payload);
  FolderIds answer;
  if (source.folder_id) answer.push_back(*source.folder_id);
  if (source.imap_name.empty() || source.uids.empty()) return FolderIds{};
  TV_TRY(select_source(ctx, source.imap_name, source.uidvalidity));
  auto op = store::parse_op_kind(kind);
  if (!op) return AppError::other("ops", fmt::format("unknown op kind: {}", kind));
  switch (*op) {
    case store::OpKind::Junk:
      return run_junk(ctx, source, std::move(answer));
    case store::OpKind::Move:
      return run_move(ctx, store::MovePayload::from_json(payload), std::move(answer));
    case store::OpKind::Delete:
      return run_delete(ctx, source, std::move(answer));
    case store::OpKind::Archive:
      return run_archive(ctx, source, std::move(answer));
    case store::OpKind::SetFlag:
      return finish_set_flag(ctx, op_id, payload, std::move(answer));
    case store::OpKind::Send:
    case store::OpKind::Rsvp:
    case store::OpKind::SaveDraft:
    case store::OpKind::Unsubscribe:
    case store::OpKind::RenameFolder:
    case store::OpKind::DeleteFolder:
      break;
  }
  return AppError::other("ops", fmt::format("unknown op kind: {}", kind));
}

// ---- folder operations ---------------------------------------------------------------------

// The folder's message count, or nothing when the server says it has no such mailbox. Only that
// answer (NO, with NONEXISTENT or no response code) means "gone"; a broken connection or any
// other refusal is a failure of its own.
Result<std::optional<std::uint32_t>> folder_message_count(EngineContext& ctx, std::string_view imap_name) {
  auto* session = TV_TRY(open_account_session(ctx.slot));
  auto status = session->status(imap_name, "(MESSAGES)");
  if (status) {
    auto messages = status->item("MESSAGES");
    return std::optional<std::uint32_t>(messages ? static_cast<std::uint32_t>(*messages) : 0);
  }
  const auto& error = status.error();
  if (error.kind == net::imap::ImapError::Kind::No && (!error.code || error.code->name == "NONEXISTENT"))
    return std::optional<std::uint32_t>();
  return net::imap::map_command_error(error);
}

Result<FolderIds> run_rename_folder(EngineContext& ctx, const nlohmann::json& payload) {
  auto p = store::RenameFolderPayload::from_json(payload);
  if (p.imap_name.empty() || p.dest_imap_name.empty() || p.imap_name == p.dest_imap_name) return FolderIds{};
  TV_TRY(select_change_folder(ctx.slot, "INBOX"));
  FolderIds answer;
  if (p.folder_id) answer.push_back(*p.folder_id);
  auto count = TV_TRY(folder_message_count(ctx, p.imap_name));
  if (!count) return answer;
  auto* session = TV_TRY(open_account_session(ctx.slot));
  auto renamed = session->rename(p.imap_name, p.dest_imap_name);
  if (!renamed) return net::imap::map_command_error(renamed.error());
  return answer;
}

Result<FolderIds> run_delete_folder(EngineContext& ctx, const nlohmann::json& payload) {
  auto p = store::DeleteFolderPayload::from_json(payload);
  if (p.imap_name.empty()) return FolderIds{};
  TV_TRY(select_change_folder(ctx.slot, "INBOX"));
  auto count = TV_TRY(folder_message_count(ctx, p.imap_name));
  if (!count) return FolderIds{};
  if (*count > 0) return AppError::other("folder", fmt::format("{} is no longer empty", p.imap_name));
  auto* session = TV_TRY(open_account_session(ctx.slot));
  auto removed = session->remove(p.imap_name);
  if (!removed) return net::imap::map_command_error(removed.error());
  return FolderIds{};
}

// ---- sending and server drafts -------------------------------------------------------------

std::string in_angle_brackets(std::string_view id) {
  if (id.starts_with('<') && id.ends_with('>')) return std::string(id);
  return fmt::format("<{}>", id);
}

// The In-Reply-To and References of a reply to `answered`: its references, then its Message-ID
// unless they hold it already; none for a draft that answers nothing (or nothing known).
compose::ReplyHeaders reply_headers(const std::optional<store::ReplyTarget>& answered) {
  compose::ReplyHeaders headers;
  if (!answered) return headers;
  if (answered->references) {
    auto parsed = nlohmann::json::parse(*answered->references, nullptr, false);
    if (parsed.is_array()) {
      for (const auto& ref : parsed) {
        if (ref.is_string() && !ref.get<std::string>().empty()) headers.references.push_back(in_angle_brackets(ref.get<std::string>()));
      }
    }
  }
  if (answered->message_id && !answered->message_id->empty()) {
    headers.in_reply_to = in_angle_brackets(*answered->message_id);
    if (std::find(headers.references.begin(), headers.references.end(), *headers.in_reply_to) == headers.references.end())
      headers.references.push_back(*headers.in_reply_to);
  }
  return headers;
}

struct DraftParts {
  store::Draft draft;
  std::optional<std::string> imap_message_id;
  std::optional<store::ReplyTarget> answered;
  compose::ReplyHeaders reply;
  std::vector<compose::OutgoingAttachment> attachments;
};

// The draft with everything its message is built from; nothing when the draft is gone.
Result<std::optional<DraftParts>> load_draft_parts(EngineContext& ctx, std::int64_t draft_id) {
  auto draft = TV_TRY(ctx.db.with_conn([&](Connection& conn) { return store::load_draft(conn, draft_id); }));
  if (!draft) return std::optional<DraftParts>();
  DraftParts parts;
  parts.draft = std::move(*draft);
  parts.answered = TV_TRY(ctx.db.with_conn([&](Connection& conn) { return store::load_reply_target(conn, draft_id); }));
  parts.reply = reply_headers(parts.answered);
  auto remote = TV_TRY(ctx.db.with_conn([&](Connection& conn) { return store::load_draft_remote_ids(conn, draft_id); }));
  if (remote && remote->second && !remote->second->empty()) parts.imap_message_id = remote->second;
  auto files = TV_TRY(ctx.db.with_conn([&](Connection& conn) { return store::load_draft_attachment_data(conn, draft_id); }));
  for (auto& f : files) parts.attachments.push_back({std::move(f.filename), std::move(f.mime_type), std::move(f.data)});
  return std::optional<DraftParts>(std::move(parts));
}

// The credentials are resolved under the engine's token-cache lock (taken by the resolver) and
// the lock is released before anything is sent.
// `before_end` runs just before the end of the message goes to the server (the moment from which
// the server may accept it); its failure holds the message back and is answered.
Result<void> send_message(EngineContext& ctx, std::string_view raw,
                          const std::function<Result<void>()>& before_end = {}) {
  auto credential = TV_TRY(ctx.slot.resolve_credentials());
  net::SmtpOptions options;
  options.idle_timeout = ctx.timeouts.smtp_send;
  options.final_reply_timeout = ctx.timeouts.smtp_final_reply;
  options.extra_trust_anchor = ctx.slot.connect_options.tls.extra_trust_anchor;
  options.cancel = ctx.cancel;
  std::optional<AppError> held_back;
  if (before_end) {
    options.before_end_of_data = [&] {
      auto ready = before_end();
      if (!ready) held_back = std::move(ready).error();
      return !held_back;
    };
  }
  auto sent = compose::send_raw_message(ctx.account, credential, raw, options);
  if (!sent && held_back) return *held_back;
  return sent;
}

// Payload keys of a queued message on its way out. "sending" is written before the server can
// accept the message; "sent" (with the message for the copy in Sent) right after it accepted it.
// A row marked "sent" is only the reminder of the steps that follow the send, which a replay
// carries out instead of sending again; a row still marked "sending" was cut off in between, and
// whether the server got the message is unknown.
constexpr std::string_view kSendingKey = "sending";
constexpr std::string_view kSentKey = "sent";
constexpr std::string_view kSentMessageKey = "sentMessage";
constexpr std::string_view kDraftMessageIdKey = "draftMessageId";

bool payload_flag(const nlohmann::json& payload, std::string_view key) {
  return payload.is_object() && payload.contains(key) && payload[key] == true;
}

bool accepted_by_server(const nlohmann::json& payload) { return payload_flag(payload, kSentKey); }

bool cut_off_while_sending(const nlohmann::json& payload) {
  return payload_flag(payload, kSendingKey) && !accepted_by_server(payload);
}

std::optional<std::string> payload_text(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object() || !payload.contains(key) || !payload[key].is_string()) return std::nullopt;
  return payload[key].get<std::string>();
}

void reached(const OpServices& services, std::string_view step) {
  if (services.reached) services.reached(step);
}

// Sends `raw` and answers `payload` with the "sent" mark, holding the message itself when it is
// to be filed in Sent afterwards.
Result<nlohmann::json> send_marked(EngineContext& ctx, std::optional<std::int64_t> op_id, const OpServices& services,
                                   const nlohmann::json& payload, const std::string& raw, bool file_in_sent) {
  reached(services, "sending");
  bool marked = false;
  auto mark_sending = [&]() -> Result<void> {
    if (!op_id) return core::ok();
    nlohmann::json on_its_way = payload;
    on_its_way[kSendingKey] = true;
    TV_TRY(write_payload(ctx, *op_id, on_its_way));
    marked = true;
    reached(services, "ending");
    return core::ok();
  };
  auto sent = send_message(ctx, raw, mark_sending);
  if (!sent) {
    // The server refused the message or never got its end: the mark goes again. Should that
    // fail, the next run reports the message as possibly sent instead of sending it. A message
    // whose end went out without an answer may have been delivered: it keeps the mark.
    if (marked && !sent.error().is_other(net::kSendInterruptedCode)) (void)write_payload(ctx, *op_id, payload);
    return std::move(sent).error();
  }
  reached(services, "accepted");
  nlohmann::json followup = payload;
  followup[kSentKey] = true;
  if (file_in_sent) followup[kSentMessageKey] = raw;
  return followup;
}

// Makes the server's acceptance of a message durable before anything else happens: in one
// transaction the local bookkeeping runs and the queued row's payload becomes `followup` (which
// carries the "sent" mark). When the full bookkeeping fails, `essential` (what keeps the user
// from sending the message again, say removing the draft) is tried on its own with the mark.
// When even that cannot be written, the engine remembers the row in memory so that it is not
// sent again while the program runs, and the store's error is answered.
Result<void> record_accepted(EngineContext& ctx, std::optional<std::int64_t> op_id, const nlohmann::json& followup,
                             const std::function<Result<void>(Connection&)>& bookkeeping,
                             const std::function<Result<void>(Connection&)>& essential) {
  auto write = [&](const std::function<Result<void>(Connection&)>& local) {
    return ctx.db.with_conn([&](Connection& conn) -> Result<void> {
      auto tx = TV_TRY(store::Transaction::begin(conn));
      if (local) TV_TRY(local(conn));
      if (op_id) TV_TRY(conn.execute_cached("UPDATE pending_ops SET payload = ?2 WHERE id = ?1", *op_id, followup.dump()));
      return tx.commit();
    });
  };
  auto full = write(bookkeeping);
  if (full) {
    if (op_id) ctx.accepted_ops.erase(*op_id);
    return full;
  }
  engine_log()->warn("message sent, but its bookkeeping could not be stored (error: {})", full.error().display());
  auto reduced = write(essential);
  if (reduced) {
    if (op_id) ctx.accepted_ops.erase(*op_id);
    return reduced;
  }
  engine_log()->error("message sent, but the store cannot record it (error: {})", reduced.error().display());
  if (op_id) ctx.accepted_ops[*op_id] = followup;
  return reduced;
}

// A row that went out in an earlier run carries the "sent" mark in the store, and its local
// bookkeeping was done in the same transaction; only a row remembered in memory (the store
// refused that transaction) still needs it.
Result<void> record_remembered(EngineContext& ctx, std::optional<std::int64_t> op_id, const nlohmann::json& followup,
                               const std::function<Result<void>(Connection&)>& essential) {
  if (!op_id || !ctx.accepted_ops.contains(*op_id)) return core::ok();
  return record_accepted(ctx, op_id, followup, essential, essential);
}

// The steps after an accepted send, each safe to repeat: the copy in Sent (looked for first when
// `resumed`, since the run that was cut off may have stored it) and, for a draft that had a server
// copy, that copy's removal from the Drafts folder.
FolderIds file_sent_message(EngineContext& ctx, const nlohmann::json& followup, const OpServices& services,
                            bool resumed) {
  FolderIds answer;
  auto raw = payload_text(followup, kSentMessageKey);
  if (raw) {
    reached(services, "filing");
    if (auto sent = append_to_sent(ctx, *raw, services.gmail_sent_wait, resumed)) answer.push_back(*sent);
    reached(services, "filed");
  }
  if (auto draft_message_id = payload_text(followup, kDraftMessageIdKey)) {
    auto removed = [&]() -> Result<void> {
      auto drafts = TV_TRY(ensure_role_folder(ctx, kRoleDrafts, "Drafts"));
      TV_TRY(select_change_folder(ctx.slot, drafts));
      auto uids = TV_TRY(search_message_id(ctx, *draft_message_id));
      if (!uids.empty()) TV_TRY(delete_uid_chunks(ctx, uids));
      return core::ok();
    }();
    if (!removed) engine_log()->warn("cannot remove sent draft from Drafts folder (error: {})", removed.error().display());
  }
  return answer;
}

void announce_sent(EngineContext& ctx, std::int64_t draft_id) {
  emit_event(ctx, ipc::DraftsUpdated{});
  emit_event(ctx, ipc::MailSent{draft_id});
  emit_event(ctx, ipc::TavrinChanged{});
}

// The message of a queued "send", built from its draft, sent and recorded (the draft deleted, the
// answered message marked, the activity, the "sent" mark); then mail:sent. Answers the payload
// marked "sent" for the steps that follow, or nothing when the draft is gone.
Result<std::optional<nlohmann::json>> send_draft_message(EngineContext& ctx, std::optional<std::int64_t> op_id,
                                                         const nlohmann::json& payload, const OpServices& services) {
  auto draft_id = store::DraftOpPayload::from_json(payload).draft_id;
  if (!draft_id) return std::nullopt;
  auto parts = TV_TRY(load_draft_parts(ctx, *draft_id));
  if (!parts) return std::nullopt;
  auto raw = TV_TRY(compose::build_outgoing_message(ctx.account, parts->draft, parts->reply, parts->attachments,
                                                    parts->imap_message_id, false));
  auto followup = TV_TRY(send_marked(ctx, op_id, services, payload, raw, true));
  if (parts->imap_message_id) followup[kDraftMessageIdKey] = *parts->imap_message_id;
  TV_TRY(record_accepted(
      ctx, op_id, followup,
      [&](Connection& conn) {
        return finish_sent_draft(conn, parts->draft.reply_to_message_id, parts->answered, parts->draft.account_id,
                                 *draft_id);
      },
      [&](Connection& conn) { return store::delete_draft_row(conn, *draft_id); }));
  announce_sent(ctx, *draft_id);
  reached(services, "recorded");
  return followup;
}

Result<FolderIds> run_send(EngineContext& ctx, std::optional<std::int64_t> op_id, const nlohmann::json& payload,
                           const OpServices& services) {
  auto draft_id = store::DraftOpPayload::from_json(payload).draft_id;
  if (!draft_id) return FolderIds{};
  if (accepted_by_server(payload)) {
    const bool remembered = op_id && ctx.accepted_ops.contains(*op_id);
    TV_TRY(record_remembered(ctx, op_id, payload,
                             [&](Connection& conn) { return store::delete_draft_row(conn, *draft_id); }));
    if (remembered) announce_sent(ctx, *draft_id);
    return file_sent_message(ctx, payload, services, true);
  }
  auto followup = TV_TRY(send_draft_message(ctx, op_id, payload, services));
  if (!followup) return FolderIds{};
  return file_sent_message(ctx, *followup, services, false);
}

// The answer of a queued "rsvp", sent and marked "sent"; nothing when it has no recipient or no
// calendar part.
Result<std::optional<nlohmann::json>> send_rsvp_message(EngineContext& ctx, std::optional<std::int64_t> op_id,
                                                        const nlohmann::json& payload, const OpServices& services) {
  auto p = store::RsvpPayload::from_json(payload);
  if (p.to.empty() || p.ics.empty()) return std::nullopt;
  auto raw = TV_TRY(compose::build_rsvp_reply_message(ctx.account, p.to, p.subject, p.text_body, p.ics));
  auto followup = TV_TRY(send_marked(ctx, op_id, services, payload, raw, true));
  TV_TRY(record_accepted(ctx, op_id, followup, {}, {}));
  reached(services, "recorded");
  return followup;
}

Result<FolderIds> run_rsvp(EngineContext& ctx, std::optional<std::int64_t> op_id, const nlohmann::json& payload,
                           const OpServices& services) {
  if (accepted_by_server(payload)) {
    TV_TRY(record_remembered(ctx, op_id, payload, {}));
    return file_sent_message(ctx, payload, services, true);
  }
  auto followup = TV_TRY(send_rsvp_message(ctx, op_id, payload, services));
  if (!followup) return FolderIds{};
  return file_sent_message(ctx, *followup, services, false);
}

Result<FolderIds> run_save_draft(EngineContext& ctx, const nlohmann::json& payload) {
  auto draft_id = store::DraftOpPayload::from_json(payload).draft_id;
  if (!draft_id) return FolderIds{};
  auto parts = TV_TRY(load_draft_parts(ctx, *draft_id));
  if (!parts || !parts->imap_message_id) return FolderIds{};
  auto raw = TV_TRY(compose::build_outgoing_message(ctx.account, parts->draft, parts->reply, parts->attachments,
                                                    parts->imap_message_id, true));
  auto drafts = TV_TRY(ensure_role_folder(ctx, kRoleDrafts, "Drafts"));
  TV_TRY(select_change_folder(ctx.slot, drafts));
  auto earlier = TV_TRY(search_message_id(ctx, *parts->imap_message_id));
  auto* session = TV_TRY(open_account_session(ctx.slot));
  auto appended = session->append(drafts, "(\\Draft)", std::nullopt, raw);
  if (!appended) return net::imap::map_command_error(appended.error());
  if (!earlier.empty()) TV_TRY(delete_uid_chunks(ctx, earlier));
  TV_TRY(ctx.db.with_conn([&](Connection& conn) {
    return record_draft_saved(conn, parts->draft.account_id, parts->draft.reply_to_message_id);
  }));
  auto id = folder_id_by_imap_name(ctx.db, ctx.account.id, drafts);
  if (id && *id) return FolderIds{**id};
  return FolderIds{};
}

// ---- unsubscribe ---------------------------------------------------------------------------

std::string resolve_entry(const std::string& host, const net::SocketAddress& address) {
  const auto& ip = address.ip;
  std::string text = ip.family == net::IpAddress::Family::V6 ? fmt::format("[{}]", ip.to_string()) : ip.to_string();
  return fmt::format("{}:{}:{}", host, address.port, text);
}

Result<FolderIds> run_unsubscribe_post(EngineContext& ctx, const store::UnsubscribePayload& p,
                                       const OpServices& services) {
  auto vetted = TV_TRY(services.url_resolver ? net::resolve_public_url(p.url, "unsubscribe", services.url_resolver)
                                             : net::resolve_public_url(p.url, "unsubscribe"));
  net::HttpClientOptions options;
  options.timeouts.total = services.unsubscribe_timeout;
  options.timeouts.connect = services.unsubscribe_timeout;
  options.extra_trust_anchor = ctx.slot.connect_options.tls.extra_trust_anchor;
  // The connection goes only to the addresses the guard vetted; the host name stays for TLS.
  for (const auto& address : vetted.addresses) {
    options.resolve.push_back(resolve_entry(vetted.url.host, services.connect_to ? services.connect_to(address) : address));
  }
  net::HttpClient client(std::move(options));
  net::HttpRequest request;
  request.method = "POST";
  request.url = vetted.url.text;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "List-Unsubscribe=One-Click";
  request.cancel = ctx.cancel;
  auto response = client.send(request);
  if (!response) return AppError::other("unsubscribe", response.error().message());
  if (response->status < 200 || response->status > 299)
    return AppError::other("unsubscribe", list_server_status_message(response->status));
  return FolderIds{};
}

// The request of a queued "unsubscribe" by mail, sent and marked "sent"; nothing when it has no
// address or goes by the web.
Result<std::optional<nlohmann::json>> send_unsubscribe_mail(EngineContext& ctx, std::optional<std::int64_t> op_id,
                                                            const nlohmann::json& payload, const OpServices& services) {
  auto p = store::UnsubscribePayload::from_json(payload);
  if (p.method != "mail" || p.to.empty()) return std::nullopt;
  auto raw = TV_TRY(compose::build_unsubscribe_message(ctx.account, p.to, p.subject));
  auto followup = TV_TRY(send_marked(ctx, op_id, services, payload, raw, false));
  TV_TRY(record_accepted(ctx, op_id, followup, {}, {}));
  return followup;
}

Result<FolderIds> run_unsubscribe(EngineContext& ctx, std::optional<std::int64_t> op_id, const nlohmann::json& payload,
                                  const OpServices& services) {
  if (accepted_by_server(payload)) {
    TV_TRY(record_remembered(ctx, op_id, payload, {}));
    return FolderIds{};
  }
  auto p = store::UnsubscribePayload::from_json(payload);
  if (p.method == "post") {
    if (p.url.empty()) return FolderIds{};
    return run_unsubscribe_post(ctx, p, services);
  }
  TV_TRY(send_unsubscribe_mail(ctx, op_id, payload, services));
  return FolderIds{};
}

// ---- replay --------------------------------------------------------------------------------

// State of a row given up whose undo has not finished: the give-up and what the undo needs (the
// row's payload, and the failure under "givenUp") are written in one transaction, and a run that
// finds such a row (after a kill or a quit in the middle of the undo) finishes its undo first.
constexpr std::string_view kUndoingState = "undoing";
constexpr std::string_view kGivenUpKey = "givenUp";

struct QueuedOp {
  std::int64_t id = 0;
  std::string kind;
  std::string payload;
  std::int64_t attempts = 0;
  std::optional<std::int64_t> retry_at;
  std::string state;
};

// The oldest pending or undoing row after `after` (rows a run has passed over are not read again
// in it).
Result<std::optional<QueuedOp>> next_pending_op(store::Db& db, std::string_view account_id, std::int64_t after) {
  return db.with_conn([&](Connection& conn) -> Result<std::optional<QueuedOp>> {
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT id, kind, payload, attempts, retry_at, state FROM pending_ops\n"
        "WHERE account_id = ?1 AND state IN ('pending', 'undoing') AND id > ?2 ORDER BY id LIMIT 1"));
    stmt.bind_all(account_id, after);
    return stmt.query_row([](const store::Row& r) -> Result<QueuedOp> {
      return QueuedOp{TV_TRY(r.int64(0)), TV_TRY(r.text(1)),       TV_TRY(r.text(2)),
                      TV_TRY(r.int64(3)), TV_TRY(r.opt_int64(4)), TV_TRY(r.text(5))};
    });
  });
}

// The wait a row gets after its `attempts`-th counted failure.
std::int64_t retry_delay(const EngineContext& ctx, std::int64_t attempts) {
  const auto& delays = ctx.timeouts.op_retry_delays;
  const auto step = static_cast<std::size_t>(std::clamp<std::int64_t>(attempts - 1, 0, delays.size() - 1));
  return delays[step].count();
}

// Whether the row's wait after its last counted failure is over. A wait longer than the row's own
// delay means that the clock was set back since it was set: it is measured again from now (and
// stored so), so that setting the clock back never ends a wait early nor makes it longer than the
// schedule gives.
bool retry_due(EngineContext& ctx, QueuedOp& op, std::int64_t now) {
  if (!op.retry_at || *op.retry_at <= now) return true;
  const std::int64_t delay = retry_delay(ctx, op.attempts);
  if (*op.retry_at - now > delay) {
    op.retry_at = now + delay;
    (void)ctx.db.with_conn([&](Connection& conn) {
      return conn.execute_cached("UPDATE pending_ops SET retry_at = ?2 WHERE id = ?1", op.id, *op.retry_at);
    });
  }
  return false;
}

// Counts a failed attempt of the row and sets the time of its next one.
void count_op_attempt(EngineContext& ctx, const QueuedOp& op) {
  const std::int64_t retry_at = ctx.clock->unix_now() + retry_delay(ctx, op.attempts + 1);
  (void)ctx.db.with_conn([&](Connection& conn) {
    return conn.execute_cached("UPDATE pending_ops SET attempts = attempts + 1, retry_at = ?2 WHERE id = ?1", op.id,
                               retry_at);
  });
}

// The subject of a draft, empty when it has none or is gone.
std::string draft_subject(store::Db& db, std::int64_t draft_id) {
  auto draft = db.with_conn([&](Connection& conn) { return store::load_draft(conn, draft_id); });
  return draft && *draft ? std::move((*draft)->subject) : std::string();
}

void run_statement(store::Db& db, std::string_view sql, std::int64_t id) {
  (void)db.with_conn([&](Connection& conn) { return conn.execute_cached(sql, id); });
}

// Selects the source folder of a given-up message operation: false when its UIDVALIDITY changed
// since (its UIDs name other messages now, and its next synchronisation downloads it afresh).
Result<bool> select_undone_source(EngineContext& ctx, const store::MessageOpPayload& p) {
  auto selected = select_source(ctx, p.imap_name, p.uidvalidity);
  if (selected) return true;
  if (selected.error().is_other(kUidValidityChangedCode)) return false;
  return std::unexpected(std::move(selected).error());
}

// Messages that a move, delete, archive or junk removed from the store stay on the server when
// the operation is given up: their headers are fetched again into the source folder so that the
// user sees them where they still are. Under a new UIDVALIDITY the folder's next synchronisation
// downloads it afresh anyway.
void restore_removed_messages(EngineContext& ctx, const nlohmann::json& payload) {
  auto p = store::MessageOpPayload::from_json(payload);
  if (!p.folder_id || p.imap_name.empty() || p.uids.empty()) return;
  // While the operation waited, the folder's history repair counted these messages, kept out of
  // the store, among those it cannot store, and stopped looking for them: it looks again from now
  // on, so that they come back even when they cannot be fetched now.
  run_statement(ctx.db, "UPDATE folders SET backfill_shortfall = 0 WHERE id = ?1", *p.folder_id);
  // Whatever was stored is shown, also when a later fetch fails: those messages lie below the
  // folder's last seen UID, so its next synchronisation would not announce them.
  bool any = false;
  auto restored = [&]() -> Result<void> {
    if (!TV_TRY(select_undone_source(ctx, p))) return core::ok();
    for (const auto& set : build_uid_sets(p.uids)) {
      auto fetched = fetch_new_headers(ctx, set, *p.folder_id, 0, true);
      any = any || !fetched.stored.empty();
      if (fetched.error) return std::unexpected(std::move(*fetched.error));
    }
    return core::ok();
  }();
  if (any) emit_event(ctx, ipc::MailUpdated::folder(*p.folder_id));
  if (!restored) {
    engine_log()->warn("cannot bring back the messages of a given-up operation (error: {})", restored.error().display());
    ctx.slot.drop_session();
  }
}

// A message given up is put where the user can open it, mend it and send it again: its draft
// (kept, with its attachments) is stored in the server's Drafts folder by a "save_draft" queued
// behind the given-up row, so the same replay run carries it out.
void return_to_drafts(EngineContext& ctx, const nlohmann::json& payload) {
  auto draft_id = store::DraftOpPayload::from_json(payload).draft_id;
  if (!draft_id) return;
  auto queued = ctx.db.with_conn([&](Connection& conn) -> Result<void> {
    auto tx = TV_TRY(store::Transaction::begin(conn));
    if (!TV_TRY(store::load_draft(conn, *draft_id))) return core::ok();
    TV_TRY(store::queue_draft_upload(conn, *draft_id, compose::new_draft_message_id()));
    return tx.commit();
  });
  if (!queued) engine_log()->warn("cannot put the draft back into Drafts (error: {})", queued.error().display());
}

// The marks a given-up set_flag set in the store were never stored on the server: the store takes
// the server's marks of those messages again at once. Under the hold the folder's synchronisations
// kept the user's marks and moved its recorded HIGHESTMODSEQ past whatever the server changed
// meanwhile, so a later one would not look at them again. When the server cannot be asked now, the
// folder's next synchronisation compares every stored message instead.
void take_server_marks(EngineContext& ctx, const nlohmann::json& payload) {
  auto p = store::MessageOpPayload::from_json(payload);
  if (!p.folder_id || p.imap_name.empty() || p.uids.empty()) return;
  auto taken = [&]() -> Result<bool> {
    if (!TV_TRY(select_undone_source(ctx, p))) return false;
    return resync_message_flags(ctx, *p.folder_id, p.uids);
  }();
  if (taken && *taken) emit_event(ctx, ipc::MailUpdated::folder(*p.folder_id));
  if (taken) return;
  engine_log()->warn("cannot take the server's marks after a given-up operation (error: {})", taken.error().display());
  ctx.slot.drop_session();
  run_statement(ctx.db, "UPDATE folders SET highest_modseq = NULL, flag_pass_uid = NULL WHERE id = ?1", *p.folder_id);
}

void undo_local_change(EngineContext& ctx, store::OpKind kind, const nlohmann::json& payload) {
  switch (kind) {
    case store::OpKind::Rsvp: {
      const auto* uid = payload.is_object() && payload.contains("eventUid") ? &payload["eventUid"] : nullptr;
      if (uid == nullptr || !uid->is_string()) return;
      (void)ctx.db.with_conn([&](Connection& conn) {
        return store::delete_invite_rsvp(conn, ctx.account.id, uid->get<std::string>());
      });
      emit_event(ctx, ipc::MailUpdated::any());
      return;
    }
    case store::OpKind::RenameFolder: {
      auto folder_id = store::payload_int(payload, "folderId");
      if (!folder_id || !payload.is_object()) return;
      const auto& old_name = payload.find("imapName");
      const auto& old_display = payload.find("displayName");
      if (old_name == payload.end() || !old_name->is_string() || old_display == payload.end() ||
          !old_display->is_string())
        return;
      (void)ctx.db.with_conn([&](Connection& conn) {
        return conn.execute("UPDATE folders\nSET imap_name = ?2, display_name = ?3\nWHERE id = ?1", *folder_id,
                            old_name->get<std::string>(), old_display->get<std::string>());
      });
      emit_event(ctx, ipc::FoldersUpdated{});
      return;
    }
    case store::OpKind::Move: {
      auto move = store::MovePayload::from_json(payload);
      if (move.create_dest && move.dest_folder_id) {
        (void)ctx.db.with_conn([&](Connection& conn) {
          return conn.execute(
              "DELETE FROM folders WHERE id = ?1\nAND NOT EXISTS (SELECT 1 FROM messages\nWHERE folder_id = ?1)",
              *move.dest_folder_id);
        });
        emit_event(ctx, ipc::FoldersUpdated{});
      }
      break;
    }
    case store::OpKind::Send:
      return_to_drafts(ctx, payload);
      return;
    case store::OpKind::Delete:
    case store::OpKind::Archive:
    case store::OpKind::Junk:
    case store::OpKind::SetFlag:
    case store::OpKind::SaveDraft:
    case store::OpKind::Unsubscribe:
    case store::OpKind::DeleteFolder:
      break;
  }
  switch (store::message_effect(kind)) {
    case store::MessageEffect::Removes:
      restore_removed_messages(ctx, payload);
      return;
    case store::MessageEffect::Marks:
      take_server_marks(ctx, payload);
      return;
    case store::MessageEffect::None:
      return;
  }
}

// The folder's name as the user sees it, and the subject of message `uid` in it when that is still
// the message the operation named (the folder's UIDVALIDITY is the one it was queued under).
struct ChangedPlace {
  std::string folder;
  std::optional<std::string> subject;
};
Result<std::optional<ChangedPlace>> changed_place(store::Db& db, std::int64_t folder_id,
                                                  std::optional<std::uint32_t> uid,
                                                  std::optional<std::int64_t> uidvalidity) {
  return db.with_conn([&](Connection& conn) -> Result<std::optional<ChangedPlace>> {
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT coalesce(f.display_name, f.imap_name), CASE WHEN f.uidvalidity IS ?3 THEN "
        "(SELECT coalesce(m.subject, '') FROM messages m WHERE m.folder_id = f.id AND m.uid = ?2) END "
        "FROM folders f WHERE f.id = ?1"));
    stmt.bind_all(folder_id, uid ? std::optional<std::int64_t>(*uid) : std::nullopt, uidvalidity);
    return stmt.query_row([](const store::Row& r) -> Result<ChangedPlace> {
      return ChangedPlace{TV_TRY(r.text(0)), TV_TRY(r.opt_text(1))};
    });
  });
}

// The change a given-up row stood for, as the window names it, read after the undo (the messages
// a removal took out of the store are back); nothing for the kinds the window names by their own
// texts (sending, invitation answers, server drafts, unsubscribing).
std::optional<ipc::UndoneChange> undone_change(EngineContext& ctx, store::OpKind kind, const nlohmann::json& payload) {
  ipc::UndoneChange change;
  switch (store::message_effect(kind)) {
    case store::MessageEffect::Marks: {
      auto p = store::SetFlagPayload::from_json(payload);
      change.action = p.is_flagged() ? (p.change.on ? "star" : "unstar") : (p.change.on ? "read" : "unread");
      break;
    }
    case store::MessageEffect::Removes:
      change.action = std::string(store::op_kind_text(kind));
      break;
    case store::MessageEffect::None:
      if (kind == store::OpKind::RenameFolder) {
        auto p = store::RenameFolderPayload::from_json(payload);
        return ipc::UndoneChange{"rename_folder", std::nullopt, std::nullopt,
                                 p.display_name.empty() ? decode_imap_utf7(p.imap_name) : p.display_name};
      }
      if (kind == store::OpKind::DeleteFolder) {
        return ipc::UndoneChange{"delete_folder", std::nullopt, std::nullopt,
                                 decode_imap_utf7(store::DeleteFolderPayload::from_json(payload).imap_name)};
      }
      return std::nullopt;
  }
  auto source = store::MessageOpPayload::from_json(payload);
  change.messages = static_cast<std::int64_t>(source.uids.size());
  change.folder = decode_imap_utf7(source.imap_name);
  if (source.folder_id) {
    const auto one = source.uids.size() == 1 ? std::optional<std::uint32_t>(source.uids.front()) : std::nullopt;
    auto place = changed_place(ctx.db, *source.folder_id, one, source.uidvalidity);
    if (place && *place) {
      change.folder = std::move((*place)->folder);
      change.subject = std::move((*place)->subject);
    }
  }
  return change;
}

}  // namespace

bool is_uncounted_failure(const AppError& error) {
  return is_connection_failure(error) || error.is_other(net::kSendDeferredCode);
}

std::string list_server_status_message(long status) {
  static const std::pair<long, std::string_view> kReasons[] = {
      {300, "Multiple Choices"},  {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"},         {304, "Not Modified"},      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"}, {400, "Bad Request"},      {401, "Unauthorized"},
      {403, "Forbidden"},         {404, "Not Found"},         {405, "Method Not Allowed"},
      {408, "Request Timeout"},   {410, "Gone"},              {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("list server returned {} {}", status, reason);
  }
  return fmt::format("list server returned {}", status);
}

Result<void> finish_sent_draft(Connection& conn, std::optional<std::int64_t> reply_to_message_id,
                               const std::optional<store::ReplyTarget>& answered, std::string_view account_id,
                               std::int64_t draft_id) {
  auto tx = TV_TRY(store::Transaction::begin(conn));
  TV_TRY(store::delete_draft_row(conn, draft_id));
  if (reply_to_message_id && answered) {
    TV_TRY(conn.execute_cached(
        "UPDATE messages SET tavrin_replied_locally = 1 "
        "WHERE id = ?1 AND account_id = ?2 AND (?3 IS NULL OR message_id = ?3)",
        *reply_to_message_id, account_id, answered->message_id));
  }
  TV_TRY(store::record_activity(conn, account_id, "sent", reply_to_message_id));
  return tx.commit();
}

Result<void> record_draft_saved(Connection& conn, std::string_view account_id,
                                std::optional<std::int64_t> reply_to_message_id) {
  return store::record_activity(conn, account_id, "draft_saved", reply_to_message_id);
}

namespace {

// The executor for a queued row (`op_id`) or, without one, for a payload run directly.
// A set_flag that the server kept for some of its messages only narrows `payload` (and the row's)
// to the others.
Result<FolderIds> execute_queued_op(EngineContext& ctx, std::optional<std::int64_t> op_id, std::string_view kind,
                                    nlohmann::json& payload, const OpServices& services) {
  if (cut_off_while_sending(payload)) {
    return AppError::other(net::kSendInterruptedCode,
                           "Tavrin was stopped while this message was being sent, so it may have gone out. Look in "
                           "the Sent folder or ask the recipient before you send it again.");
  }
  if (kind == "send") return run_send(ctx, op_id, payload, services);
  if (kind == "rsvp") return run_rsvp(ctx, op_id, payload, services);
  if (kind == "save_draft") return run_save_draft(ctx, payload);
  if (kind == "unsubscribe") return run_unsubscribe(ctx, op_id, payload, services);
  if (kind == "rename_folder") return run_rename_folder(ctx, payload);
  if (kind == "delete_folder") return run_delete_folder(ctx, payload);
  return run_message_op(ctx, op_id, kind, payload);
}

// Carries out a queued row; with the engine's sender, a message still to be sent goes through it.
// Nothing while the sender has the row (handed over now or in an earlier run) or is busy with an
// earlier message: the row waits, and with it whatever depends on it. Once the sender is done, a
// message it sent has its steps that follow carried out here, on the IMAP session.
std::optional<Result<FolderIds>> run_queued_op(EngineContext& ctx, std::int64_t op_id, std::string_view kind,
                                               nlohmann::json& payload, bool sends_mail, const OpServices& services) {
  if (ctx.sender && sends_mail) {
    auto outcome = ctx.sender->take_outcome(op_id);
    if (outcome) {
      if (outcome->unrecorded) ctx.accepted_ops[op_id] = std::move(*outcome->unrecorded);
      if (!outcome->sent) return Result<FolderIds>(std::unexpected(std::move(outcome->sent).error()));
      if (!*outcome->sent) return Result<FolderIds>(FolderIds{});
      payload = std::move(**outcome->sent);
    } else if (ctx.sender->busy()) {
      return std::nullopt;
    } else if (!accepted_by_server(payload) && !cut_off_while_sending(payload)) {
      ctx.sender->start(SendJob{op_id, std::string(kind), payload, ctx.account});
      return std::nullopt;
    }
  }
  return execute_queued_op(ctx, op_id, kind, payload, services);
}

Result<std::optional<nlohmann::json>> send_queued(EngineContext& ctx, const SendJob& job, const OpServices& services) {
  if (job.kind == "send") return send_draft_message(ctx, job.op_id, job.payload, services);
  if (job.kind == "rsvp") return send_rsvp_message(ctx, job.op_id, job.payload, services);
  if (job.kind == "unsubscribe") return send_unsubscribe_mail(ctx, job.op_id, job.payload, services);
  return AppError::other("ops", fmt::format("not a message to send: {}", job.kind));
}

// Why a row was given up, as ops:failed tells it.
struct GivenUp {
  std::string code;
  std::string message;
};

GivenUp recorded_give_up(const nlohmann::json& payload) {
  GivenUp out;
  const auto* given_up = payload.is_object() && payload.contains(kGivenUpKey) ? &payload[kGivenUpKey] : nullptr;
  if (given_up == nullptr || !given_up->is_object()) return out;
  if (auto code = payload_text(*given_up, "code")) out.code = std::move(*code);
  if (auto message = payload_text(*given_up, "message")) out.message = std::move(*message);
  return out;
}

// The undo of a row given up (state "undoing"): the local change taken back, the row marked
// "failed", and ops:failed. Each undo step may run again after a stop in the middle of it.
void finish_given_up(EngineContext& ctx, const QueuedOp& op, const nlohmann::json& payload, const GivenUp& given_up) {
  std::optional<ipc::UndoneChange> change;
  if (auto kind = store::parse_op_kind(op.kind)) {
    undo_local_change(ctx, *kind, payload);
    change = undone_change(ctx, *kind, payload);
  }
  run_statement(ctx.db, "UPDATE pending_ops SET state = 'failed' WHERE id = ?1", op.id);
  const auto draft_id = op.kind == "send" ? store::DraftOpPayload::from_json(payload).draft_id : std::nullopt;
  emit_event(ctx, ipc::OpsFailed{op.kind, given_up.message, given_up.code, draft_id, std::move(change)});
}

}  // namespace

SendOutcome send_queued_message(EngineContext& ctx, const SendJob& job, const OpServices& services) {
  ctx.account = job.account;
  SendOutcome outcome{send_queued(ctx, job, services), std::nullopt};
  if (auto kept = ctx.accepted_ops.extract(job.op_id)) outcome.unrecorded = std::move(kept.mapped());
  return outcome;
}

Result<FolderIds> execute_pending_op(EngineContext& ctx, std::string_view kind, const nlohmann::json& payload,
                                     const OpServices& services) {
  nlohmann::json own = payload;
  return execute_queued_op(ctx, std::nullopt, kind, own, services);
}

std::optional<std::chrono::seconds> next_op_retry_wait(EngineContext& ctx) {
  const std::int64_t now = ctx.clock->unix_now();
  auto earliest = ctx.db.with_conn([&](Connection& conn) -> Result<std::optional<std::int64_t>> {
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT min(retry_at) FROM pending_ops WHERE account_id = ?1 AND state = 'pending' AND retry_at > ?2"));
    stmt.bind_all(ctx.account.id, now);
    auto row = TV_TRY(stmt.query_row([](const store::Row& r) { return r.opt_int64(0); }));
    return row ? *row : std::nullopt;
  });
  if (!earliest || !*earliest) return std::nullopt;
  return std::chrono::seconds(std::min(**earliest - now, ctx.timeouts.op_retry_delays.back().count()));
}

void replay_pending_ops(EngineContext& ctx) { replay_pending_ops(ctx, OpServices{}); }

void replay_pending_ops(EngineContext& ctx, const OpServices& services) {
  std::set<std::int64_t> touched;
  // The rows that wait for a later run, and with them every later row that depends on one.
  std::vector<OpFootprint> held;
  // When the store cannot tell it, only INBOX is taken as above no folder: a wrong guess only
  // makes a row wait.
  const std::string personal_prefix =
      ctx.db.with_conn([&](Connection& conn) { return user_folder_prefix(conn, ctx.account.id); })
          .value_or("");
  // A session kept from before this run answers a NOOP first: a change's failure on a connection
  // the server had let go while it was unused would otherwise be counted against the change.
  bool session_checked = false;
  std::int64_t after = 0;
  for (;;) {
    auto next = next_pending_op(ctx.db, ctx.account.id, after);
    if (!next || !*next) break;
    QueuedOp op = std::move(**next);
    after = op.id;
    auto account = ctx.db.with_conn([&](Connection& conn) { return store::load_account(conn, ctx.account.id); });
    if (account && *account) ctx.account = std::move(**account);

    auto payload = nlohmann::json::parse(op.payload, nullptr, false);
    // A message this engine sent but could not record in the store goes on from its remembered
    // state: it is never sent a second time.
    const auto remembered = ctx.accepted_ops.find(op.id);
    const bool unrecorded = remembered != ctx.accepted_ops.end();
    if (unrecorded) payload = remembered->second;
    if (payload.is_discarded()) {
      run_statement(ctx.db, "UPDATE pending_ops SET state = 'failed' WHERE id = ?1", op.id);
      continue;
    }
    if (op.state == kUndoingState) {
      finish_given_up(ctx, op, payload, recorded_give_up(payload));
      continue;
    }
    auto footprint = op_footprint(op.kind, payload);
    if (!retry_due(ctx, op, ctx.clock->unix_now()) || std::any_of(held.begin(), held.end(), [&](const OpFootprint& h) {
          return must_wait_for(footprint, h, personal_prefix);
        })) {
      held.push_back(std::move(footprint));
      continue;
    }
    if (!std::exchange(session_checked, true) && ctx.slot.session &&
        !keepalive_noop(*ctx.slot.session, ctx.slot.timeouts.noop_check)) {
      ctx.slot.drop_session();
    }
    auto run = run_queued_op(ctx, op.id, op.kind, payload, footprint.sends_mail, services);
    if (!run) {
      held.push_back(std::move(footprint));
      continue;
    }
    auto& result = *run;
    if (result) {
      touched.insert(result->begin(), result->end());
      run_statement(ctx.db, "DELETE FROM pending_ops WHERE id = ?1", op.id);
      continue;
    }
    const AppError& error = result.error();
    engine_log()->warn("op failed (op: {}, error: {})", op.kind, error.display());
    ctx.slot.drop_session();
    const auto draft_id = op.kind == "send" ? store::DraftOpPayload::from_json(payload).draft_id : std::nullopt;
    if (ctx.accepted_ops.contains(op.id)) {
      // Sent, but the store refused the record: the user learns it once; the row is neither
      // counted nor given up (that would allow a second send), and the next run tries again.
      if (!unrecorded) {
        emit_event(ctx, ipc::OpsFailed{op.kind,
                                       fmt::format("The message was sent, but this could not be saved: {}",
                                                   error.display()),
                                       std::string(kSendUnrecordedCode), draft_id});
      }
      break;
    }
    const bool uncounted = is_uncounted_failure(error);
    const bool final = error.is_other(kUidValidityChangedCode) || error.is_other(net::kSendInterruptedCode) ||
                       error.is_other(net::kSendRefusedCode) || (!uncounted && op.attempts + 1 >= kMaxOpAttempts);
    if (!final) {
      if (!uncounted) count_op_attempt(ctx, op);
      // A message that waits is no secret: the user sees which one and why, while it is tried again.
      if (draft_id) {
        emit_event(ctx, ipc::SendWaiting{*draft_id, error.display(), std::string(error.code()),
                                         draft_subject(ctx.db, *draft_id)});
      }
      // Without the IMAP connection nothing else can go either (a sign-in that failed, or a call
      // cut short); any other failure is this operation's own, also where the server answered
      // the sign-in and then failed the operation's own commands or never answered them, and only
      // what depends on it waits with it.
      if (is_connection_failure(error)) break;
      held.push_back(std::move(footprint));
      continue;
    }
    // What the undo needs is written with the give-up itself, so that a stop in the middle of the
    // undo leaves it to be finished rather than forgotten.
    const GivenUp given_up{std::string(error.code()), error.display()};
    if (payload.is_object()) payload[kGivenUpKey] = {{"code", given_up.code}, {"message", given_up.message}};
    (void)ctx.db.with_conn([&](Connection& conn) {
      return conn.execute_cached("UPDATE pending_ops SET state = ?2, payload = ?3 WHERE id = ?1", op.id,
                                 kUndoingState, payload.dump());
    });
    reached(services, "undoing");
    finish_given_up(ctx, op, payload, given_up);
  }
  for (auto folder_id : touched) {
    auto name = ctx.db.with_conn([&](Connection& conn) -> Result<std::optional<std::string>> {
      auto stmt = TV_TRY(conn.prepare_cached("SELECT imap_name FROM folders WHERE id = ?1"));
      stmt.bind_all(folder_id);
      return stmt.query_row([](const store::Row& r) { return r.text(0); });
    });
    if (name && *name) (void)sync_folder(ctx, folder_id, **name);
  }
}

}  // namespace tavrin::sync
