// The invitation card's commands: answering an invitation (the iCalendar REPLY is written here,
// the answer stored and the reply mail queued for the account's engine) and adding it to a
// calendar (the provider's web calendar, or the invitation file handed to the desktop).
//
// Thread contract: the text builders are pure; the commands run on the command pool and block on
// the store and the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "content/ics.h"
#include "core/error.h"
#include "ipc/command.h"
#include "store/sqlite.h"

namespace tavrin::mailbox {

// Appends one content line folded at 75 octets (a break goes before the character that would pass
// the limit, continuation lines start with one space, characters are never split) and its CRLF.
void fold_ics_line(std::string& out, std::string_view line);

// The METHOD:REPLY calendar answering `invite` for the attendee, stamped with `now` (Unix
// seconds, UTC). `partstat` is "ACCEPTED", "DECLINED" or "TENTATIVE".
std::string build_ics_reply(const content::ParsedInvite& invite, std::string_view attendee_addr,
                            const std::optional<std::string>& attendee_name, std::string_view partstat,
                            std::int64_t now);

// The cached file of the message's calendar part and the message's account; nothing without a
// calendar part or without the message. Failure: Db (also for a calendar part never written to a
// file).
core::Result<std::optional<std::pair<std::string, std::string>>> invite_reply_target(store::Connection& conn,
                                                                                      std::int64_t message_id);

// The private per-user folder for copies of invitation files handed to the desktop:
// <base>/tavrin-<uid>, created with mode 0700 when missing. An existing entry is used only when it
// is a real directory (not a link) owned by this user and closed to others; otherwise Io.
core::Result<std::filesystem::path> private_invite_folder(const std::filesystem::path& base);
// Writes `bytes` as "vund-invite-<message id>.ics" in that folder (replacing an earlier copy, never
// through a link) and answers its path.
core::Result<std::filesystem::path> write_invite_copy(const std::filesystem::path& base, std::int64_t message_id,
                                                      std::string_view bytes);

// Answers the message's invitation: "accepted", "declined" or "tentative". Stores the answer and
// queues the reply in one transaction, then wakes the account's engine and emits mail:updated.
// Errors, code "invite": "unknown response: <word>", "no calendar part on this message", "cannot
// parse the invitation", "message is not an invitation request", "invitation has no organizer",
// "invitation organizer is not one valid address: <organizer>" (nothing stored nor queued),
// "account not found"; Io for an unreadable calendar file.
core::Result<void> rsvp_invite(ipc::CommandContext& ctx, std::int64_t message_id, std::string response);
// Opens the provider's add-event page for the invitation, or else hands a private copy of the
// invitation file to the desktop's default application for it. Errors: "invite" "no calendar part
// on this message"; "io" when the copy or the opener fails.
core::Result<void> open_invite_ics(ipc::CommandContext& ctx, std::int64_t message_id);

}  // namespace tavrin::mailbox
