/*
 * Keeps the files of a draft in the store, taking them either from bytes the front end sends or
 * from the cached file of a synchronised message. Both ways end in insert_attachment, so they
 * store and answer alike. Each checks the size limit before that point, because insert_attachment
 * itself does not. Refusals the user can act on carry the code "tavrin", while store and file
 * errors pass through TV_TRY unchanged.
 */
#include "compose/draft_attachments.h"

#include <optional>
#include <string>
#include <string_view>

#include "store/drafts.h"
#include "store/json_forms.h"
#include "store/stored_files.h"

namespace tavrin::compose {

namespace {

using store::Connection;

core::AppError tavrin_error(std::string_view message) { return core::AppError::other("tavrin", message); }

core::Result<nlohmann::ordered_json> insert_attachment(ipc::CommandContext& ctx, std::int64_t draft_id,
                                                       std::string_view filename, std::string_view mime_type,
                                                       std::string_view data) {
  auto row = TV_TRY(ctx.state.db.with_conn([&](Connection& conn) {
    return store::insert_draft_attachment(conn, draft_id, filename, mime_type, data);
  }));
  return store::to_json(row);
}

// One row of the lookup in tavrin_attach; an empty field is a NULL column, and an empty cache_path
// means the file has not been downloaded.
struct CachedAttachment {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> cache_path;
};

}  // namespace

core::Result<nlohmann::ordered_json> add_draft_attachment(ipc::CommandContext& ctx, std::int64_t draft_id,
                                                          std::string filename, std::string mime_type,
                                                          std::vector<std::uint8_t> data) {
  if (data.size() > kMaxDraftAttachmentBytes) return core::AppError::other("attach", "file too large");
  // A view into data, which lives until the insert returns; the explicit length keeps NUL bytes.
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  return insert_attachment(ctx, draft_id, filename, mime_type, bytes);
}

core::Result<nlohmann::ordered_json> list_draft_attachments(ipc::CommandContext& ctx, std::int64_t draft_id) {
  auto rows = TV_TRY(
      ctx.state.db.with_conn([&](Connection& conn) { return store::load_draft_attachments(conn, draft_id); }));
  return store::to_json(rows);
}

core::Result<void> remove_draft_attachment(ipc::CommandContext& ctx, std::int64_t attachment_id) {
  return ctx.state.db.with_conn(
      [&](Connection& conn) { return store::delete_draft_attachment_row(conn, attachment_id); });
}

core::Result<nlohmann::ordered_json> tavrin_attach(ipc::CommandContext& ctx, std::int64_t draft_id,
                                                   std::int64_t attachment_id) {
  auto found = TV_TRY(ctx.state.db.with_read_conn(
      "attachment to draft", [&](Connection& conn) -> core::Result<std::optional<CachedAttachment>> {
        // The joins demand that the message and the draft share an account. An unknown attachment,
        // an unknown draft and a draft of another account all give no row, and so does a draft
        // whose account is NULL, because NULL equals nothing in SQL.
        auto stmt = TV_TRY(conn.prepare(
            "SELECT a.filename, a.mime_type, a.cache_path FROM attachments a "
            "JOIN messages m ON m.id = a.message_id "
            "JOIN drafts d ON d.account_id = m.account_id "
            "WHERE a.id = ?1 AND d.id = ?2"));
        stmt.bind_all(attachment_id, draft_id);
        return stmt.query_row([](const store::Row& row) -> core::Result<CachedAttachment> {
          return CachedAttachment{TV_TRY(row.opt_text(0)), TV_TRY(row.opt_text(1)), TV_TRY(row.opt_text(2))};
        });
      }));
  if (!found) return tavrin_error("Choose a synced attachment from the same mailbox");
  if (!found->cache_path) return tavrin_error("Open the source message to download the attachment");

  // The file is read after the lookup has given its connection back. An error is passed on,
  // whereas an empty result means the file was refused for its place or size.
  auto bytes = TV_TRY(store::read_stored_file(ctx.state.data_dir, *found->cache_path, kMaxDraftAttachmentBytes));
  if (!bytes) return tavrin_error("The selected attachment cannot be added");

  // The fallbacks replace NULL only; an empty stored name stays empty.
  return insert_attachment(ctx, draft_id, found->filename.value_or("attachment"),
                           found->mime_type.value_or("application/octet-stream"), *bytes);
}

}  // namespace tavrin::compose
