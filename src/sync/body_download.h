// Downloading one message in full on the body worker's session and storing what it holds: the
// HTML and text bodies, the attachment files (under <data folder>/attachments/<message id>/), and
// the late header facts (Reply-To, SPF, DKIM, DMARC) that only the whole message shows. Each
// step's time is recorded for the body worker's slow-log lines.
//
// Thread contract: body worker thread only; blocks on its IMAP session, the file system and the
// store's writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sync/engine.h"

namespace tavrin::sync {

// Milliseconds spent in each step of one download, and its size.
struct BodyFetchPhases {
  std::uint64_t db = 0;
  std::uint64_t cred = 0;
  std::uint64_t login = 0;
  std::uint64_t select = 0;
  std::uint64_t fetch = 0;
  std::uint64_t store = 0;
  std::uint64_t bytes = 0;

  BodyFetchPhases& operator+=(const BodyFetchPhases& other);
  // "db {}ms, cred {}ms, login {}ms, select {}ms, fetch {}ms, store {}ms, {}KiB".
  std::string display() const;
};

// Longest file name the file system takes (bytes).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Letters and digits (Unicode) and ". - _ ( )" and space kept; every other character becomes "_".
std::string sanitize_file_name(std::string_view name);

// The cached file's name of the attachment at `index`: "<index>_<sanitised name>" ("attachment"
// for a part without a name), cut to kMaxFileNameBytes on a character boundary while keeping a
// short extension.
std::string attachment_file_name(std::size_t index, const std::optional<std::string>& name);

// UID FETCH <uid> (UID BODY.PEEK[]) before `deadline`: the whole message of that UID, or nothing
// when the server sent no body for it. Errors: map_imap_error.
core::Result<std::optional<std::string>> fetch_full_message(net::ImapSession& session, std::uint32_t uid,
                                                           std::chrono::steady_clock::time_point deadline);

// Downloads and stores the message unless its body is already stored, within `limit`.
// Errors: "mail" "message no longer exists" (no such message, or the lookup failed); "network"
// "timed out fetching message body"; the sign-in's, map_select_error, map_imap_error; "mail"
// "server returned no message body"; Io (attachment folder or file); Db (files stay written).
// Refreshes the slot's last_used once the server answered. Never drops the session.
core::Result<void> fetch_message_body(EngineContext& ctx, std::chrono::milliseconds limit, std::int64_t message_id,
                                      BodyFetchPhases& phases);

}  // namespace tavrin::sync
