#include "files/commands.h"

#include <optional>
#include <string>

#include "files/attachment_search.h"
#include "files/style_summary.h"

namespace tavrin::files {

using ipc::CommandContext;
using ipc::Placement;

void add_files_commands(ipc::CommandTable& table) {
  add_files_commands(table, std::make_shared<const FilesServices>(
                                FilesServices{.ai = ai::default_product_ai_services(), .scan = {}, .ask = {}}));
}

void add_files_commands(ipc::CommandTable& table, std::shared_ptr<const FilesServices> services) {
  table.add("tavrin_file_index", Placement::Pooled, {"accountId", "attachmentId"},
            [](CommandContext& ctx, std::string account_id, std::int64_t attachment_id) {
              return index_attachment(ctx.state, account_id, attachment_id);
            });
  table.add("tavrin_file_batch", Placement::Pooled, {"accountId"},
            [services](CommandContext& ctx, std::string account_id) {
              return file_batch_step(ctx.state, account_id, services->scan);
            });
  table.add("tavrin_file_find", Placement::Pooled, {"accountId", "query", "limit"},
            [](CommandContext& ctx, std::string account_id, std::string query, std::optional<std::int64_t> limit) {
              return find_attachment_files(ctx.state.db, account_id, query, limit);
            });
  table.add("tavrin_ask_mailbox", Placement::Pooled, {"accountId", "question"},
            [services](CommandContext& ctx, std::string account_id, std::string question) {
              return ask_mailbox(ctx.state, services->ai, account_id, question, services->ask);
            });
  table.add("tavrin_style", Placement::Pooled, {"accountId"}, [services](CommandContext& ctx, std::string account_id) {
    return style_summary(ctx.state, services->ai, account_id);
  });
}

}  // namespace tavrin::files
