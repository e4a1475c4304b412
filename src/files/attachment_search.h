// Finding attachment files of one mailbox by what their extracted text says (the full-text index)
// and by file name, subject or sender; newest first, with a short excerpt of the matching text.
//
// Thread contract: blocks on the store's reader connection for one read.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "files/attachment_index.h"
#include "store/db.h"

namespace tavrin::files {

inline constexpr std::size_t kFileQueryMaxChars = 180;
inline constexpr std::int64_t kFileFindDefaultLimit = 20;
inline constexpr std::int64_t kFileFindMaxLimit = 50;

// The account's files matching `query` (trimmed, first 180 characters; empty lists every file),
// files found in the index first, then newest first; at most `limit` (default 20, clamped to
// 1..50). `text` of each hit is the index's snippet, else the start of its stored text. Failure:
// Db (an expression the full-text engine rejects included).
core::Result<std::vector<FileHit>> find_attachment_files(store::Db& db, std::string_view account_id,
                                                         std::string_view query,
                                                         std::optional<std::int64_t> limit = std::nullopt);

}  // namespace tavrin::files
