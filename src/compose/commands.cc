/*
 * Fills the command table that the dispatcher answers from, pairing IPC names with the functions
 * that do the work. The names in braces are the JSON argument keys, given in the order of the
 * function's parameters after the context. The functions run on the command pool, since they block
 * on the store.
 */
#include "compose/commands.h"

#include "compose/draft_arg.h"
#include "compose/draft_attachments.h"
#include "compose/drafts.h"
#include "compose/send.h"
#include "compose/template_commands.h"

namespace tavrin::compose {

void add_compose_commands(ipc::CommandTable& table) {
  using ipc::Placement;
  table.add("create_draft", Placement::Pooled, {"accountId"}, &create_draft);
  table.add("get_draft", Placement::Pooled, {"draftId"}, &get_draft);
  table.add("update_draft", Placement::Pooled, {"draft"}, &update_draft);
  table.add("delete_draft", Placement::Pooled, {"draftId"}, &delete_draft);
  table.add("set_draft_account", Placement::Pooled, {"draftId", "accountId", "body"}, &set_draft_account);

  // The file name and the media type are both strings, so swapping these two keys would still
  // compile and would store each in the other's place.
  table.add("add_draft_attachment", Placement::Pooled, {"draftId", "filename", "mimeType", "data"},
            &add_draft_attachment);
  table.add("list_draft_attachments", Placement::Pooled, {"draftId"}, &list_draft_attachments);
  table.add("remove_draft_attachment", Placement::Pooled, {"attachmentId"}, &remove_draft_attachment);
  table.add("tavrin_attach", Placement::Pooled, {"draftId", "attachmentId"}, &tavrin_attach);

  table.add("send_draft", Placement::Pooled, {"draftId"}, &send_draft);

  add_compose_template_commands(table);
}

}  // namespace tavrin::compose
