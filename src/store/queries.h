// Read queries behind the mailbox screens: folder lists, conversation and message lists of a
// folder or of the all-accounts views, one opened conversation, and the inbox unread figures; and
// the JSON form of stored address lists. None writes. Each runs inside a caller's closure on the
// connection it was given (the mailbox commands use the reader). Failure: Db.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records.h"
#include "store/sqlite.h"

namespace tavrin::store {

// The account's folders by sort order, then display name, with the account's delimiter.
Result<std::vector<Folder>> load_folders(Connection& conn, std::string_view account_id);

// One row per conversation with a message in the folder, newest conversation first; the row
// shows the conversation's newest message in the folder.
Result<std::vector<ThreadRow>> load_thread_rows(Connection& conn, std::int64_t folder_id, std::int64_t limit,
                                                std::int64_t offset);
// One row per message of the folder, newest first (higher id first on equal dates).
Result<std::vector<ThreadRow>> load_message_rows(Connection& conn, std::int64_t folder_id, std::int64_t limit,
                                                 std::int64_t offset);

// The folders of every account merged: by role where the folder has one, else by display name
// compared after full Unicode lower-casing. Ids are unified_folder_id of each group.
Result<std::vector<Folder>> load_unified_folders(Connection& conn);
// The conversation and message lists over the folders of every account that have `role`, or,
// without a role, no role and the display name `label` (compared after full Unicode
// lower-casing). With neither the list is empty.
Result<std::vector<ThreadRow>> load_unified_thread_rows(Connection& conn, const std::optional<std::string>& role,
                                                        const std::optional<std::string>& label,
                                                        std::int64_t limit, std::int64_t offset);
Result<std::vector<ThreadRow>> load_unified_message_rows(Connection& conn, const std::optional<std::string>& role,
                                                         const std::optional<std::string>& label,
                                                         std::int64_t limit, std::int64_t offset);

// The conversation's messages oldest first, each mail once (copies with the same Message-ID in
// several folders show as the oldest copy); nothing when it has no messages.
Result<std::optional<ThreadView>> load_thread_view(Connection& conn, std::int64_t thread_id);

// (account id, summed unread count of its inbox folders), one pair per account with an inbox.
Result<std::vector<std::pair<std::string, std::int64_t>>> inbox_unread_by_account(Connection& conn);
// The unread count summed over every inbox folder; 0 when there is none.
Result<std::int64_t> total_inbox_unread(Connection& conn);

// The id of a merged folder group: -1 … -8 for inbox, starred, sent, drafts, archive, trash,
// junk and all; otherwise -1000 minus the low 31 bits of the FNV-1a hash of "r:<role>" or
// "l:<display name lower-cased>". No database access.
std::int64_t unified_folder_id(const std::optional<std::string>& role, std::string_view display_name);
// The grouping key behind unified_folder_id.
std::string unified_folder_key(const std::optional<std::string>& role, std::string_view display_name);

// A stored address list: an array whose items are Address objects ("addr" text, "name" text,
// null or absent, other keys ignored) or [name, addr] pairs. NULL, non-JSON, a key given twice or
// any other item gives an empty list.
std::vector<Address> addresses_from_json(const std::optional<std::string>& text);
// The list as compact JSON, "name" (string or null) before "addr"; "[]" when empty.
std::string addresses_to_json(const std::vector<Address>& addresses);

}  // namespace tavrin::store
