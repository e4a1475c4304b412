/*
 * Carries out the local draft commands, each as one or two closures on the database connection,
 * and keeps no state between calls. Commands that answer a draft return the store's record as
 * JSON. Creation puts the account's signature block into the body, and a later account switch
 * finds that same block by its exact text and swaps it. Every store error leaves through TV_TRY,
 * so whatever follows a failed step, an event included, does not happen.
 */
#include "compose/drafts.h"

#include <utility>

#include "compose/builder/outgoing.h"
#include "store/accounts.h"
#include "store/drafts.h"
#include "store/json_forms.h"

namespace tavrin::compose {

namespace {

using store::Connection;

// An unknown account and an account without a signature both answer an empty optional, so a caller
// cannot tell them apart; only a failing query is an error.
core::Result<std::optional<std::string>> account_signature(Connection& conn, std::string_view account_id) {
  auto account = TV_TRY(store::load_account(conn, account_id));
  if (!account) return std::optional<std::string>();
  return std::move(account->signature);
}

}  // namespace

std::string swap_signature_block(std::string_view body, const std::optional<std::string>& old_signature,
                                 const std::optional<std::string>& new_signature) {
  const std::string old_block = signature_block(old_signature);
  const std::string new_block = signature_block(new_signature);
  // Must come before the search: a user who deleted the block would otherwise get it appended
  // again when moving between accounts that sign alike.
  if (old_block == new_block) return std::string(body);
  std::string out(body);
  // Searching from the end spares an earlier identical block, such as one in quoted text. With the
  // block of "Ann", "Hi\n\n-- \nAnn" matches at 2, and only the block's own length is replaced, so
  // text typed after it survives.
  const auto at = old_block.empty() ? std::string::npos : out.rfind(old_block);
  if (at == std::string::npos) return out + new_block;
  out.replace(at, old_block.size(), new_block);
  return out;
}

core::Result<nlohmann::ordered_json> create_draft(ipc::CommandContext& ctx, std::optional<std::string> account_id) {
  auto accounts = TV_TRY(ctx.state.db.with_conn([](Connection& conn) { return store::load_accounts(conn); }));
  const store::Account* chosen = nullptr;
  for (const auto& account : accounts) {
    // Without an id the first account in load_accounts order wins; with one, only an exact match
    // does.
    if (!account_id || account.id == *account_id) {
      chosen = &account;
      break;
    }
  }
  if (!chosen) return core::AppError::other("mail", "no account configured");
  auto draft = TV_TRY(ctx.state.db.with_conn([&](Connection& conn) {
    return store::insert_draft(conn, chosen->id, "new", std::nullopt, "", "", signature_block(chosen->signature));
  }));
  return store::to_json(draft);
}

core::Result<nlohmann::ordered_json> get_draft(ipc::CommandContext& ctx, std::int64_t draft_id) {
  auto draft = TV_TRY(ctx.state.db.with_conn([&](Connection& conn) { return store::load_draft(conn, draft_id); }));
  if (!draft) return core::AppError::other("mail", "draft not found");
  return store::to_json(*draft);
}

core::Result<void> update_draft(ipc::CommandContext& ctx, store::Draft draft) {
  return ctx.state.db.with_conn([&](Connection& conn) { return store::write_draft_fields(conn, draft); });
}

core::Result<void> delete_draft(ipc::CommandContext& ctx, std::int64_t draft_id) {
  TV_TRY(ctx.state.db.with_conn([&](Connection& conn) { return store::delete_draft_row(conn, draft_id); }));
  // Reached also when no row had this id, so listeners are told after every delete that did not
  // fail.
  ipc::emit(ctx.events, ipc::DraftsUpdated{});
  return core::ok();
}

core::Result<nlohmann::ordered_json> set_draft_account(ipc::CommandContext& ctx, std::int64_t draft_id,
                                                       std::string account_id, std::string body) {
  auto draft = TV_TRY(ctx.state.db.with_conn([&](Connection& conn) -> core::Result<store::Draft> {
    // Once linked to a server copy, a draft's account is fixed: the copy lives in that mailbox.
    auto stmt = TV_TRY(conn.prepare(
        "SELECT account_id FROM drafts WHERE id = ?1 AND origin_message_id IS NULL AND imap_message_id IS NULL"));
    stmt.bind_all(draft_id);
    // The old account has to be read before the UPDATE overwrites it, since its signature is what
    // gets searched for.
    auto old_account = TV_TRY(stmt.query_row([](const store::Row& row) { return row.text(0); }));
    if (!old_account) return core::AppError::other("compose", "draft is already tied to a mailbox");
    TV_TRY(conn.execute("UPDATE drafts SET account_id = ?2 WHERE id = ?1", draft_id, account_id));
    // Loaded after the UPDATE, so the record carries the new account along with the stored
    // recipients and subject.
    auto moved = TV_TRY(store::load_draft(conn, draft_id));
    if (!moved) return core::AppError::db("Query returned no rows");
    auto old_signature = TV_TRY(account_signature(conn, *old_account));
    auto new_signature = TV_TRY(account_signature(conn, account_id));
    moved->body = swap_signature_block(body, old_signature, new_signature);
    // This writes the body but not the account, which is why the account has its own UPDATE above.
    TV_TRY(store::write_draft_fields(conn, *moved));
    return std::move(*moved);
  }));
  return store::to_json(draft);
}

}  // namespace tavrin::compose
