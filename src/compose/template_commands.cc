/*
 * Connects command names to the functions that answer them.
 */
#include "compose/template_commands.h"

#include "compose/compose_window.h"
#include "compose/draft_arg.h"
#include "compose/server_drafts.h"
#include "compose/suggestions.h"
#include "compose/templates.h"

namespace tavrin::compose {

void add_compose_template_commands(ipc::CommandTable& table) {
  using ipc::Placement;
  // The names in braces are the keys of the command's arguments: suggest_addresses gets the value
  // under "query" as its string parameter, so renaming a key here breaks its callers.
  table.add("get_reply_template", Placement::Pooled, {"messageId", "mode"}, &get_reply_template);
  table.add("save_server_draft", Placement::Pooled, {"draft"}, &save_server_draft);
  table.add("edit_draft", Placement::Pooled, {"messageId"}, &edit_draft);
  table.add("suggest_addresses", Placement::Pooled, {"query"}, &suggest_addresses);
  table.add("open_compose_window", Placement::Pooled, {"draftId"}, &open_compose_window);
}

}  // namespace tavrin::compose
