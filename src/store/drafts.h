// Store operations on `drafts` and `draft_attachments`. Each runs inside a caller's closure on the
// writer connection. Failure: Db. Finding no row is a normal answer except where stated.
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

inline constexpr std::string_view kDraftColumns =
    "id, account_id, reply_to_message_id, mode, to_addrs, cc_addrs, bcc_addrs, subject, body_text, "
    "origin_message_id";
inline constexpr std::string_view kDraftAttachmentColumns = "id, draft_id, filename, mime_type, size";

Result<Draft> draft_from_row(const Row& row);
Result<DraftAttachment> draft_attachment_from_row(const Row& row);

// A new local draft (cc and bcc empty), read back as stored. An unknown account: Db (foreign key).
Result<Draft> insert_draft(Connection& conn, std::string_view account_id, std::string_view mode,
                           std::optional<std::int64_t> reply_to_message_id, std::string_view to,
                           std::string_view subject, std::string_view body);

struct DraftWithOrigin {
  std::string account_id;
  std::optional<std::int64_t> reply_to_message_id;
  std::string mode;
  std::string to;
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string body;
  std::optional<std::int64_t> origin_message_id;
  std::optional<std::string> imap_message_id;  // server Message-ID without angle brackets
};
// A draft opened from a server copy, read back as stored.
Result<Draft> insert_draft_with_origin(Connection& conn, const DraftWithOrigin& draft);

Result<std::optional<Draft>> load_draft(Connection& conn, std::int64_t id);
// The draft opened from the server copy stored as `message_id`, unless that row is now another
// message: of another account than the draft's, or with a Message-ID other than the draft's server
// Message-ID. A row that is gone still finds its draft.
Result<std::optional<Draft>> find_draft_by_origin(Connection& conn, std::int64_t message_id);
// The draft of `account_id` whose server copy has this Message-ID.
Result<std::optional<Draft>> find_draft_by_imap_id(Connection& conn, std::string_view account_id,
                                                   std::string_view imap_message_id);
// The row id of the server copy draft `draft_id` was opened from while that row is still the copy
// (find_draft_by_origin's rule); nothing when the draft has none, or the row is gone or another
// message.
Result<std::optional<std::int64_t>> draft_server_copy(Connection& conn, std::int64_t draft_id);

// (origin_message_id, imap_message_id) of a draft, nothing for an unknown draft.
using DraftRemoteIds = std::pair<std::optional<std::int64_t>, std::optional<std::string>>;
Result<std::optional<DraftRemoteIds>> load_draft_remote_ids(Connection& conn, std::int64_t id);

Result<void> set_draft_origin(Connection& conn, std::int64_t id, std::int64_t message_id);

// Keeps on draft `draft_id` the Message-ID and references that message `message_id` has now, so
// that the reply is threaded however the answered message moves or goes later, and never by
// another message that is stored under its row id since. Nothing is kept when no such message is
// stored. Called where a draft that answers a message is made, in the same transaction.
Result<void> keep_reply_target(Connection& conn, std::int64_t draft_id, std::int64_t message_id);

// What draft `draft_id` answers: what it kept, or for a draft made before drafts kept it, the
// Message-ID and references of the row its reply_to_message_id names while that row belongs to
// the draft's account. Nothing for an unknown draft, a draft that answers no message, or such an
// older draft whose answered row is gone or another account's.
Result<std::optional<ReplyTarget>> load_reply_target(Connection& conn, std::int64_t draft_id);

// Stores `proposed` as the draft's server Message-ID unless one is stored already, and answers the
// stored one (first writer wins); callers must use the answer. An unknown draft: Db.
Result<std::string> claim_draft_imap_id(Connection& conn, std::int64_t id, std::string_view proposed);

// Claims `proposed` as the draft's server Message-ID (claim_draft_imap_id) and queues "save_draft"
// {"draftId"} for the draft's account, whose engine then stores the draft in the server's Drafts
// folder. Answers the draft as stored. An unknown draft: Db.
Result<Draft> queue_draft_upload(Connection& conn, std::int64_t id, std::string_view proposed);

// Writes to, cc, bcc, subject and body of the record (and updated_at = now) to its row; the
// account, mode, reply-to and origin stay.
Result<void> write_draft_fields(Connection& conn, const Draft& draft);
// Deletes the draft and, by cascade, its attachments.
Result<void> delete_draft_row(Connection& conn, std::int64_t id);

// Stages a file on a draft. An unknown draft: Db (foreign key).
Result<DraftAttachment> insert_draft_attachment(Connection& conn, std::int64_t draft_id,
                                                std::string_view filename, std::string_view mime_type,
                                                std::string_view data);
// The draft's files in the order they were added (cached statement).
Result<std::vector<DraftAttachment>> load_draft_attachments(Connection& conn, std::int64_t draft_id);
Result<std::vector<DraftAttachmentData>> load_draft_attachment_data(Connection& conn, std::int64_t draft_id);
Result<void> delete_draft_attachment_row(Connection& conn, std::int64_t attachment_id);

}  // namespace tavrin::store
