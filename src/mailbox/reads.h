// Store jobs that read the mailbox for other subsystems: the security block of the assistant's
// prompt about one message, the inline image served by the vund-cid scheme, and the next
// messages of an attachment scan. None writes. (The assistant's source search, the fourth such
// read, lives with the assistant: assistant::read_assistant_sources.)
//
// Thread contract: each runs on the calling thread under one store connection's lock (the
// reader); it blocks on the store only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/db.h"
#include "store/message_identity.h"
#include "store/records.h"

namespace tavrin::mailbox {

// Largest stored message size an attachment scan takes (20 MiB) and the candidates of one step.
inline constexpr std::int64_t kScanMaxMessageSize = 20971520;
inline constexpr std::int64_t kScanBatch = 5;

// The security block for the message `message` names, shown with remote images allowed (its HTML
// sanitised, else its text as HTML, else empty); nothing when the analysis finds nothing. Read only
// while its row is still that message (checked in the same read): else "mail" "message no longer
// exists" (store::message_gone_error). Failure: Db.
core::Result<std::optional<std::string>> load_ask_security_signals(store::Db& db,
                                                                   const store::MessageIdentity& message);
// The inline part with that content id (file name, type, cache path), or nothing. Failure: Db.
core::Result<std::optional<store::AttachmentLocation>> load_cid_image_part(store::Db& db, std::int64_t message_id,
                                                                           std::string_view content_id);
// Up to 5 messages of the account whose body was never downloaded, sized 1 byte to 20 MiB,
// outside the all-mail, trash, junk, spam, drafts and outbox folders and not deferred by a later
// retry: those with attachments first, then newest. Failure: Db.
core::Result<std::vector<std::int64_t>> load_file_scan_candidates(store::Db& db, std::string_view account_id);

}  // namespace tavrin::mailbox
