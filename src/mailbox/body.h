// The reading pane's commands: the message body prepared for display (downloading it through the
// account's engine when needed), the per-sender allow list of remote images, and opening or
// saving an attachment's cached file.
//
// Thread contract: command functions, run on the command pool; they block on the store, on the
// engine's body worker (at most its request time-out) and on the desktop's dialog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/command.h"

namespace tavrin::mailbox {

// The bytes of a downloaded attachment's file at `stored` (a path taken from the store), read only
// when the file lies inside the data folder. Failures: "mail" "attachment file is outside the data
// folder"; Io with the system's text.
core::Result<std::string> read_cached_file(const std::filesystem::path& data_dir, const std::filesystem::path& stored);

// The display form of a message: {"messageId", "html", "blockedImages", "fromAddr",
// "attachments", "invite", "security", "translate"}. Errors: "mail" "message not found"; "sync"
// "sync engine is not running" when the body must be downloaded and no engine runs; the
// engine's own errors unchanged.
core::Result<nlohmann::ordered_json> get_message_body(ipc::CommandContext& ctx, std::int64_t message_id,
                                                      std::optional<bool> show_images,
                                                      std::optional<bool> translated);
// Adds the sender (lower-cased) to the allow list of remote images.
core::Result<void> allow_remote_images(ipc::CommandContext& ctx, std::string sender_addr);
// Opens the attachment's cached file as a document with its default application. Errors: "mail"
// "attachment not found", "mail" "attachment is not downloaded yet", "mail" "attachment file is
// outside the data folder", "io" with the opener's text.
core::Result<void> open_attachment(ipc::CommandContext& ctx, std::int64_t attachment_id);
// Copies the cached file to a path chosen in the save dialog; the path, or null when cancelled.
// Errors as open_attachment, plus "internal" when the dialog fails and Io when the copy fails.
core::Result<std::optional<std::string>> save_attachment(ipc::CommandContext& ctx, std::int64_t attachment_id);

}  // namespace tavrin::mailbox
