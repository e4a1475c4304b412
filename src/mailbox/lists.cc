/*
 * Answers the mailbox screens' read commands by running one store query each and turning the
 * result into JSON. List commands hand the query's result to a shared helper that either passes
 * the error on or converts the rows. Look-ups of a single folder or conversation instead unwrap an
 * optional and report an empty one as a "mail" error. Paged commands first bring the limit into
 * range and pass the offset on unchanged.
 */
#include "mailbox/lists.h"

#include <algorithm>
#include <utility>

#include "store/json_forms.h"
#include "store/queries.h"

namespace tavrin::mailbox {

namespace {

using nlohmann::ordered_json;
using store::Connection;

// Shared by both folder look-ups, so a caller sees the same code and text from either.
core::AppError folder_not_found() { return core::AppError::other("mail", "folder not found"); }

// `Rows` is the Result of a store read. Its error is moved out unchanged, so the caller sees the
// store's own failure.
template <class Rows>
core::Result<ordered_json> rows_json(Rows rows) {
  if (!rows) return std::unexpected(std::move(rows).error());
  return store::to_json(*rows);
}

}  // namespace

// For example, -5 and 0 give 1, and 500 gives 200. The explicit type is needed because `limit` and
// the literal 1 would otherwise deduce different types. std::clamp returns a reference, and
// returning by value copies it before the temporaries end.
std::int64_t clamp_page_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, kMaxPageRows); }

core::Result<ordered_json> list_folders(ipc::CommandContext& ctx, std::string account_id) {
  return rows_json(ctx.state.db.with_read_conn(
      "list_folders", [&](Connection& conn) { return store::load_folders(conn, account_id); }));
}

// Goes through with_conn, which takes no label, unlike the other reads here.
core::Result<ordered_json> inbox_unread_counts(ipc::CommandContext& ctx) {
  auto counts = TV_TRY(ctx.state.db.with_conn(
      [](Connection& conn) { return store::inbox_unread_by_account(conn); }));
  // Starting from an explicit object makes the answer {} when there are no counts; a
  // default-constructed value would be null.
  ordered_json out = ordered_json::object();
  for (const auto& [account, count] : counts) out[account] = count;
  return out;
}

// No matching row gives an empty optional, not an error, so a missing folder is told apart from a
// failed query, which TV_TRY returns as it is.
core::Result<std::string> folder_account_id(ipc::CommandContext& ctx, std::int64_t folder_id) {
  auto account = TV_TRY(ctx.state.db.with_read_conn(
      "folder_account_id", [&](Connection& conn) -> core::Result<std::optional<std::string>> {
        auto stmt = TV_TRY(conn.prepare("SELECT account_id FROM folders WHERE id = ?1"));
        stmt.bind(1, folder_id);
        return stmt.query_row([](const store::Row& r) { return r.text(0); });
      }));
  if (!account) return folder_not_found();
  return std::move(*account);
}

core::Result<ordered_json> folder_ref(ipc::CommandContext& ctx, std::int64_t folder_id) {
  auto ref = TV_TRY(ctx.state.db.with_read_conn(
      "folder_ref", [&](Connection& conn) -> core::Result<std::optional<ordered_json>> {
        auto stmt = TV_TRY(conn.prepare("SELECT role, display_name FROM folders WHERE id = ?1"));
        stmt.bind(1, folder_id);
        return stmt.query_row([](const store::Row& r) -> core::Result<ordered_json> {
          auto role = TV_TRY(r.opt_text(0));
          ordered_json out = ordered_json::object();
          // A folder without a role still has a row, so it answers with role null. Only a missing
          // row leaves `ref` empty and becomes "folder not found".
          out["role"] = role ? ordered_json(*role) : ordered_json(nullptr);
          out["displayName"] = TV_TRY(r.text_or_empty(1));
          return out;
        });
      }));
  if (!ref) return folder_not_found();
  return std::move(*ref);
}

// The folder's existence is not checked here, so this function never answers "folder not found"
// itself.
core::Result<ordered_json> list_threads(ipc::CommandContext& ctx, std::int64_t folder_id,
                                        std::int64_t offset, std::int64_t limit) {
  const std::int64_t page = clamp_page_limit(limit);
  return rows_json(ctx.state.db.with_read_conn("list_threads", [&](Connection& conn) {
    // The store takes the page size before the offset, the reverse of this command's parameters.
    // Both are std::int64_t, so a swap would compile unnoticed.
    return store::load_thread_rows(conn, folder_id, page, offset);
  }));
}

// Pages like list_threads, but over single messages, so the same offset need not point to the same
// mail in both lists.
core::Result<ordered_json> list_messages(ipc::CommandContext& ctx, std::int64_t folder_id,
                                         std::int64_t offset, std::int64_t limit) {
  const std::int64_t page = clamp_page_limit(limit);
  return rows_json(ctx.state.db.with_read_conn("list_messages", [&](Connection& conn) {
    return store::load_message_rows(conn, folder_id, page, offset);
  }));
}

// Loads the conversation without a page limit. A store failure and a missing conversation stay
// separate: TV_TRY returns the first, the empty optional becomes the second.
core::Result<ordered_json> get_thread(ipc::CommandContext& ctx, std::int64_t thread_id) {
  auto view = TV_TRY(ctx.state.db.with_read_conn(
      "get_thread", [&](Connection& conn) { return store::load_thread_view(conn, thread_id); }));
  if (!view) return core::AppError::other("mail", "thread not found");
  return store::to_json(*view);
}

core::Result<ordered_json> list_unified_folders(ipc::CommandContext& ctx) {
  return rows_json(ctx.state.db.with_read_conn(
      "list_unified_folders", [](Connection& conn) { return store::load_unified_folders(conn); }));
}

// `role` and `label` go to the store as received; nothing here demands that one of them is set or
// rejects both together.
core::Result<ordered_json> list_unified_threads(ipc::CommandContext& ctx, std::optional<std::string> role,
                                                std::optional<std::string> label, std::int64_t offset,
                                                std::int64_t limit) {
  const std::int64_t page = clamp_page_limit(limit);
  return rows_json(ctx.state.db.with_read_conn("list_unified_threads", [&](Connection& conn) {
    return store::load_unified_thread_rows(conn, role, label, page, offset);
  }));
}

// Takes the same filters and paging as list_unified_threads, so a change to either rule belongs in
// both.
core::Result<ordered_json> list_unified_messages(ipc::CommandContext& ctx, std::optional<std::string> role,
                                                 std::optional<std::string> label, std::int64_t offset,
                                                 std::int64_t limit) {
  const std::int64_t page = clamp_page_limit(limit);
  return rows_json(ctx.state.db.with_read_conn("list_unified_messages", [&](Connection& conn) {
    return store::load_unified_message_rows(conn, role, label, page, offset);
  }));
}

}  // namespace tavrin::mailbox
