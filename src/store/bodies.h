// Typed reads and writes over the rows that hang off a message: its stored body, attachment rows,
// cached translations, and the user's answers to calendar invitations (keyed by event UID so that
// every copy of an invitation shares one answer). Each runs inside a caller's closure; reads on
// either connection, writes on the writer. Failure: Db; a missing row is never an error for reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/sqlite.h"

namespace tavrin::store {

Result<std::optional<StoredBody>> load_body(Connection& conn, std::int64_t message_id);
// The message's non-inline attachments in the order body storage wrote them.
Result<std::vector<AttachmentInfo>> load_attachments(Connection& conn, std::int64_t message_id);
Result<std::vector<AttachmentFile>> load_attachment_files(Connection& conn, std::int64_t message_id);
// One attachment row, inline or not.
Result<std::optional<AttachmentLocation>> load_attachment_file(Connection& conn, std::int64_t attachment_id);
// The message's part whose content id equals `content_id` exactly.
Result<std::optional<AttachmentLocation>> load_inline_part(Connection& conn, std::int64_t message_id,
                                                           std::string_view content_id);
// The cached file of the message's calendar part (type text/calendar preferred over
// application/ics or a ".ics" name); nothing without such a part. A calendar part never written
// to a file (NULL cache_path): Db.
Result<std::optional<std::string>> invite_attachment_path(Connection& conn, std::int64_t message_id);

Result<std::optional<StoredTranslation>> load_translation(Connection& conn, std::int64_t message_id,
                                                          std::string_view lang);
// Inserts or overwrites the translation of (message, lang) with created_at = now.
Result<void> save_translation(Connection& conn, std::int64_t message_id, std::string_view lang,
                              const StoredTranslation& translation);

Result<std::optional<std::string>> load_rsvp_partstat(Connection& conn, std::string_view account_id,
                                                      std::string_view event_uid);
// Inserts or overwrites the answer (partstat "ACCEPTED", "DECLINED" or "TENTATIVE") to an event.
Result<void> save_invite_rsvp(Connection& conn, std::string_view account_id, std::string_view event_uid,
                              std::string_view partstat, std::int64_t sequence);
Result<void> delete_invite_rsvp(Connection& conn, std::string_view account_id, std::string_view event_uid);

}  // namespace tavrin::store
