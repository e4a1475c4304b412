#include "compose/send.h"

#include <fmt/format.h>

#include "compose/builder/address_list.h"
#include "mailbox/desktop.h"
#include "store/activity.h"
#include "store/drafts.h"
#include "store/mail_state.h"
#include "store/pending_ops.h"

namespace tavrin::compose {

using store::Connection;

core::Result<bool> queue_send_op(Connection& conn, const store::Draft& draft) {
  auto tx = TV_TRY(store::Transaction::begin(conn));
  // The payload is read only where it is valid JSON, so one damaged row cannot block every send.
  auto stmt = TV_TRY(conn.prepare(
      "SELECT 1 FROM pending_ops WHERE account_id = ?1 AND kind = 'send' AND state = 'pending' "
      "AND CASE WHEN json_valid(payload) THEN json_extract(payload, '$.draftId') END = ?2 LIMIT 1"));
  stmt.bind_all(draft.account_id, draft.id);
  auto queued = TV_TRY(stmt.query_row([](const store::Row&) -> core::Result<bool> { return true; }));
  if (queued) return false;  // rolled back: nothing was written
  TV_TRY(store::enqueue_pending_op(conn, draft.account_id, store::OpKind::Send,
                                   store::DraftOpPayload{draft.id}.to_json()));
  TV_TRY(store::record_activity(conn, draft.account_id, "send_queued", draft.reply_to_message_id));
  TV_TRY(tx.commit());
  return true;
}

namespace {

// Every recipient of To, Cc and Bcc, read the way the message's headers and its envelope will
// read it; a piece of text that is no mailbox (words without an address, a domain that cannot be
// written in ASCII) would otherwise be dropped or refused round after round once queued. Answers
// whether To holds any recipient. Error: "send" "invalid recipient <text>: <reason>".
core::Result<bool> check_recipients(const store::Draft& draft) {
  bool any_to = false;
  for (const std::string* field : {&draft.to, &draft.cc, &draft.bcc}) {
    for (const auto& entry : split_address_list(*field)) {
      for (const auto& member : entry.members) {
        if (!member.mailbox) {
          return core::AppError::other(
              "send", fmt::format("invalid recipient {}: {}", member.text, member.mailbox.error()));
        }
        any_to = any_to || field == &draft.to;
      }
    }
  }
  return any_to;
}

}  // namespace

core::Result<void> send_draft(ipc::CommandContext& ctx, std::int64_t draft_id) {
  auto draft = TV_TRY(ctx.state.db.with_conn([&](Connection& conn) { return store::load_draft(conn, draft_id); }));
  if (!draft) return core::AppError::other("mail", "draft not found");
  if (!TV_TRY(check_recipients(*draft))) return core::AppError::other("send", "no valid recipients");
  TV_TRY(ctx.state.db.with_conn([&](Connection& conn) { return queue_send_op(conn, *draft); }));
  // Also when the send was queued before: the engine may have been stopped then.
  mailbox::request_replay(ctx.state, {draft->account_id});
  ipc::emit(ctx.events, ipc::DraftsUpdated{});
  return core::ok();
}

}  // namespace tavrin::compose
