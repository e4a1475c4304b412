// Which queued operations must wait for one that could not be carried out. The replay takes the
// account's queue oldest first; an operation that fails for its own reason (the outgoing server
// could not take a message, the IMAP server refused that one command) waits for the next replay,
// and so does every later operation that depends on it, while the others go on. An operation
// depends on an earlier one when both send mail (messages go out in the order they were sent),
// both concern the same draft, both change one of the same messages, or one creates, renames or
// deletes a folder the other acts in (or a folder above or below it; INBOX and the folder of the
// personal namespace count as above no folder).
//
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::sync {

// What a queued operation touches, as far as the order of the queue is concerned.
struct OpFootprint {
  bool sends_mail = false;              // goes out by SMTP (send, rsvp, an unsubscribe mail)
  std::optional<std::int64_t> draft_id;  // the local draft it sends or stores (send, save_draft)
  std::string source;                   // the folder of the messages it changes
  std::vector<std::uint32_t> uids;      // those messages, ascending
  std::vector<std::string> changes;     // folders it creates, renames (old and new name) or deletes
  std::vector<std::string> uses;        // folders it acts in (source, destination of a move)
};

// The footprint of a row of kind `kind` with its parsed payload, read by the payload rules of
// store/pending_ops.h. A kind that is not known is taken as a message operation.
OpFootprint op_footprint(std::string_view kind, const nlohmann::json& payload);

// True when `later` must wait for `held`, an earlier operation that is not carried out in this
// replay. Folder names compare ignoring ASCII case, and a name counts as below another when it
// continues it after "/" or "." (the delimiters servers use): a wrong guess only makes an
// operation wait. Messages of INBOX, and of the folder that `personal_prefix` (the account's
// personal namespace prefix, e.g. "INBOX.", or "") names, do not wait for a change to a folder
// below it: servers keep every folder of the user there, and such a change moves none of them.
bool must_wait_for(const OpFootprint& later, const OpFootprint& held,
                   std::string_view personal_prefix);

}  // namespace tavrin::sync
