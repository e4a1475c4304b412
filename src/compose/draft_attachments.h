// The files attached to a draft: stored in the database with their bytes, because the draft is
// sent by a background operation long after the composer may have closed; they go with the draft
// when it is deleted or sent. Files come from the composer (bytes sent by the front end) or from an
// attachment of a synchronised message already in the attachment cache.
//
// Thread contract: command functions, run on the command pool; they block on the store and on
// reading one cached file.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/command.h"

namespace tavrin::compose {

// The largest file one attachment may hold (25 MiB, inclusive).
inline constexpr std::uint64_t kMaxDraftAttachmentBytes = 26'214'400;

// Stores the bytes under the file name and media type exactly as given and answers the
// DraftAttachment. Errors: "attach" "file too large" above the limit; an unknown draft: Db.
core::Result<nlohmann::ordered_json> add_draft_attachment(ipc::CommandContext& ctx, std::int64_t draft_id,
                                                          std::string filename, std::string mime_type,
                                                          std::vector<std::uint8_t> data);

// The draft's attachments without their bytes, oldest first; [] for an unknown draft.
core::Result<nlohmann::ordered_json> list_draft_attachments(ipc::CommandContext& ctx, std::int64_t draft_id);

// An unknown id is no error.
core::Result<void> remove_draft_attachment(ipc::CommandContext& ctx, std::int64_t attachment_id);

// Copies the cached file of a synchronised message's attachment into a draft of the same account.
// Errors, code "tavrin": "Choose a synced attachment from the same mailbox" (no such attachment,
// draft or account match), "Open the source message to download the attachment" (not cached),
// "The selected attachment cannot be added" (the cached file resolves outside the data folder, or
// is larger than the limit); Io when the file or the data folder cannot be resolved or read; an
// unknown draft: Db.
core::Result<nlohmann::ordered_json> tavrin_attach(ipc::CommandContext& ctx, std::int64_t draft_id,
                                                   std::int64_t attachment_id);

}  // namespace tavrin::compose
