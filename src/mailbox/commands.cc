/*
 * Binds the command names that callers use to the handler functions of the mailbox modules. Each
 * entry pairs a name with the handler's address and, where the handler takes arguments, their
 * names in the order of its parameters after the context. A call thus goes from the name through
 * the table to a handler, which works on the state and events in its context. Nothing is run here.
 */
#include "mailbox/commands.h"

#include "mailbox/body.h"
#include "mailbox/folders.h"
#include "mailbox/invites.h"
#include "mailbox/lists.h"
#include "mailbox/operations.h"
#include "mailbox/search.h"

namespace tavrin::mailbox {

void add_mailbox_commands(ipc::CommandTable& table) {
  using ipc::Placement;
  // The names in braces follow the handler's parameter order: rename_folder(ctx, folder_id,
  // new_name) is listed with "folderId", "newName". Reordering a handler's parameters means
  // reordering its list here as well.
  table.add("list_folders", Placement::Pooled, {"accountId"}, &list_folders);
  // A command without arguments leaves the name list out.
  table.add("inbox_unread_counts", Placement::Pooled, &inbox_unread_counts);
  table.add("folder_account_id", Placement::Pooled, {"folderId"}, &folder_account_id);
  table.add("folder_ref", Placement::Pooled, {"folderId"}, &folder_ref);
  table.add("list_threads", Placement::Pooled, {"folderId", "offset", "limit"}, &list_threads);
  table.add("list_messages", Placement::Pooled, {"folderId", "offset", "limit"}, &list_messages);
  table.add("get_thread", Placement::Pooled, {"threadId"}, &get_thread);
  table.add("list_unified_folders", Placement::Pooled, &list_unified_folders);
  table.add("list_unified_threads", Placement::Pooled, {"role", "label", "offset", "limit"}, &list_unified_threads);
  table.add("list_unified_messages", Placement::Pooled, {"role", "label", "offset", "limit"}, &list_unified_messages);

  table.add("search_messages", Placement::Pooled, {"query", "limit", "accountId"}, &search_messages);
  table.add("prefetch_search_bodies", Placement::Pooled, {"messageIds"}, &prefetch_search_bodies);
  table.add("thread_message_ids", Placement::Pooled, {"threadId"}, &thread_message_ids);
  table.add("thread_message_ids_bulk", Placement::Pooled, {"threadIds"}, &thread_message_ids_bulk);

  // The last two arguments are optional in the handler and may be absent.
  table.add("get_message_body", Placement::Pooled, {"messageId", "showImages", "translated"}, &get_message_body);
  table.add("allow_remote_images", Placement::Pooled, {"senderAddr"}, &allow_remote_images);
  table.add("open_attachment", Placement::Pooled, {"attachmentId"}, &open_attachment);
  table.add("save_attachment", Placement::Pooled, {"attachmentId"}, &save_attachment);

  table.add("rename_folder", Placement::Pooled, {"folderId", "newName"}, &rename_folder);
  table.add("delete_folder", Placement::Pooled, {"folderId"}, &delete_folder);
  table.add("folder_message_count", Placement::Pooled, {"folderId"}, &folder_message_count);

  table.add("mark_read", Placement::Pooled, {"messageIds", "read"}, &mark_read);
  table.add("set_starred", Placement::Pooled, {"messageIds", "starred"}, &set_starred);
  table.add("archive_messages", Placement::Pooled, {"messageIds"}, &archive_messages);
  table.add("delete_messages", Placement::Pooled, {"messageIds"}, &delete_messages);
  table.add("report_spam", Placement::Pooled, {"messageIds"}, &report_spam);
  // Either a destination folder or a new folder's name can be given; the handler takes both as
  // optionals.
  table.add("move_messages", Placement::Pooled, {"messageIds", "destFolderId", "newFolderName"}, &move_messages);
  table.add("move_targets", Placement::Pooled, {"messageIds"}, &move_targets);
  // Without an accountId the handler receives an empty optional.
  table.add("sync_now", Placement::Pooled, {"accountId"}, &sync_now);
  table.add("unsubscribe", Placement::Pooled, {"messageId"}, &unsubscribe);

  // The response must be "accepted", "declined" or "tentative"; rsvp_invite answers another word
  // with an "invite" error.
  table.add("rsvp_invite", Placement::Pooled, {"messageId", "response"}, &rsvp_invite);
  table.add("open_invite_ics", Placement::Pooled, {"messageId"}, &open_invite_ics);
}

}  // namespace tavrin::mailbox
