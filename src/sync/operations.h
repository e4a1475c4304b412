// The account's queued operations (pending_ops) carried out on the sync worker's session: the
// replay loop (oldest first, attempts counted, given-up rows undone and reported with ops:failed)
// and the executor of each kind (flags, moves, deletes, archive, junk, folder rename and delete,
// sending a draft, an invitation answer, a server draft, an unsubscribe request), plus the store
// bookkeeping after a send or a server-draft save.
//
// Thread contract: replay_pending_ops and execute_pending_op run on the sync worker's thread only
// and block on the network (IMAP, SMTP, HTTPS) and the store's writer. send_queued_message runs on
// the engine's sender thread (sync/message_sender.h) with a context of its own, and blocks on SMTP
// and the store's writer; it uses no IMAP session. The store functions run inside the caller's
// closure.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/timeouts.h"
#include "net/url_guard.h"
#include "store/records.h"
#include "store/sqlite.h"
#include "sync/engine.h"
#include "sync/message_sender.h"

namespace tavrin::sync {

// A row is given up at its fifth counted failure.
inline constexpr std::int64_t kMaxOpAttempts = 5;

// How long a row waits after its first, second, third and fourth counted failure before it is
// tried again (the engine's Timeouts::op_retry_delays, which tests may shorten; these are the
// defaults). A server that refuses a change for a while (the user's rights taken away, a folder
// locked for upkeep) gets it once it takes it again, however many replays the user's other changes
// start meanwhile, and the sync worker wakes for it when its wait ends. The fifth counted failure,
// at the earliest 42 1/2 minutes after the first, gives the row up.
inline constexpr std::array<std::chrono::seconds, kMaxOpAttempts - 1> kOpRetryDelays =
    core::Timeouts{}.op_retry_delays;

// Code of the failure of a message operation whose source folder's UIDVALIDITY is no longer the
// one the operation was queued with: its UIDs now name other messages (or none), so the row is
// given up at once without anything being sent.
inline constexpr std::string_view kUidValidityChangedCode = "uidvalidity";

// What the executor needs besides the engine context; production uses the defaults.
struct OpServices {
  // Name lookup of the one-click unsubscribe guard; empty: the system resolver.
  net::Resolver url_resolver;
  // Where a vetted (public) address is connected; empty: that address. Tests point it at a
  // loopback server.
  std::function<net::SocketAddress(const net::SocketAddress&)> connect_to;
  // Bound of the one-click request.
  std::chrono::milliseconds unsubscribe_timeout{30'000};
  // How long a "gmail" account waits for the server to file a sent message itself.
  std::chrono::milliseconds gmail_sent_wait{1'500};
  // Called at the named steps of sending a message ("sending", "ending" just before the server
  // can accept it, "accepted", "recorded", "filing", "filed"); empty in production. Crash tests
  // stop the process there.
  std::function<void(std::string_view step)> reached;
};

// A queued message whose send was cut off between the moment the server could accept it and its
// answer fails with net::kSendInterruptedCode: when the program stopped there, or when the end of
// the message went out and the exchange ended without the server's reply. Whether it went out is
// unknown, so it is not sent again; the row is given up at once and the user told, and its draft
// stays to be sent again by hand.
//
// Code of ops:failed for a message the server accepted but the store could not record.
inline constexpr std::string_view kSendUnrecordedCode = "send_unrecorded";

// Replays the account's pending operations oldest first on the context's session; success deletes
// the row. Afterwards every folder that the successful operations changed is synchronised once.
// Failures are never returned.
//
// A failed row:
// - code "network", "tls", "oauth", "auth" or "oauth_expired" (the IMAP connection could not be
//   made or the sign-in failed, or the call was cancelled): the row is left untouched and the run
//   ends. Once the server answered the sign-in, whatever becomes of the operation's own commands,
//   its SELECT included (refused, an answer that overran its bound or could not be read, no
//   answer, the connection lost under it), is the row's own failure
//   (net::imap::map_command_error: "imap"; map_change_select_error: "folder"). A session kept from
//   before the run must answer a NOOP (SessionTimeouts::noop_check) before the first row is tried,
//   or it is dropped and the row signs in afresh;
// - any other failure is the row's own. net::kSendDeferredCode (the outgoing server could not take
//   the message) leaves the row untouched; anything else counts an attempt and sets the row's
//   retry_at (the clock's Unix time plus the delay of Timeouts::op_retry_delays for the attempts
//   before it), and the fifth gives the row up ("failed"). Either way the row waits for a later run, and with it every later
//   row that depends on it (sync/op_order.h: every later message to send, the same draft, the same
//   messages or folders); the run goes on with the others;
// - given up at once, without counting: a row whose folder changed its UIDVALIDITY, a message the
//   server refused (net::kSendRefusedCode), a message whose send was cut off
//   (net::kSendInterruptedCode).
// A row whose retry_at has not come is not tried: it waits like a row that failed in this run. A
// retry_at further ahead than the row's own delay (the clock was set back) is measured again from
// now. A set_flag that the server kept for some of its messages is done for those: the row is
// narrowed to the others, and fails.
// Giving up writes the row's state "undoing" with the failure in its payload ("givenUp") in one
// statement, then undoes the local change, marks the row "failed" and emits ops:failed; a run that
// finds a row "undoing" (the program stopped in the middle of the undo) finishes that first.
// A "send" that fails without being given up emits send:waiting {"draftId","message","code",
// "subject"}. Giving up undoes the writer's local change (rsvp answer, renamed folder, folder
// created for a move), brings back the messages a move, delete, archive or junk had removed
// locally, takes the server's marks again for the messages of a set_flag (when the server cannot
// be asked now, the folder's next synchronisation compares all its messages), puts the draft of a
// "send" back into the server's Drafts folder (a "save_draft" queued behind it), and emits
// ops:failed {"kind","message","code"} (with "draftId" for a "send", and "change" naming the
// change undone for a message or folder change).
//
// Messages to send: with the context's sender, a message still to be sent is handed to it and is
// held, like a row that failed, until the sender is done with it: every later message waits
// behind it, and so does whatever else depends on it (the server copy of its draft), while the
// other changes go on. The replay then takes the sender's outcome as its own: a failure is counted,
// reported and given up as above, and a message the server accepted has its steps that follow (the
// copy in Sent, the server draft's removal) carried out here. Without a sender, messages go out
// inline. A message the server accepted is never sent again: when the store cannot record that,
// the row stays in the context's memory, is neither counted nor given up, the run ends, and
// ops:failed (kSendUnrecordedCode) tells the user once.
void replay_pending_ops(EngineContext& ctx);
void replay_pending_ops(EngineContext& ctx, const OpServices& services);

// How long until the earliest wait of the account's pending rows ends (counted from the clock's
// Unix time, at most the schedule's longest delay); nothing when no row waits for a time still
// ahead. The sync worker wakes for it and replays.
std::optional<std::chrono::seconds> next_op_retry_wait(EngineContext& ctx);

// The first half of a queued message's send, on the sender's thread with `ctx` of its own (its
// account replaced by the job's): the message built, sent with the "sending" mark written before
// the server can accept it and the "sent" mark (with the local bookkeeping and mail:sent) right
// after; a failure that leaves the message unsent takes the first mark back. Kinds "send", "rsvp"
// and "unsubscribe" (by mail); any other fails with "ops". Never touches the context's IMAP session.
SendOutcome send_queued_message(EngineContext& ctx, const SendJob& job, const OpServices& services = {});

// True for the failures that do not count as an attempt: code "network", "tls", "oauth", "auth",
// "oauth_expired" or net::kSendDeferredCode.
bool is_uncounted_failure(const core::AppError& error);

// Carries out one operation of kind `kind` with its parsed payload. Answers the local folder ids
// whose server contents changed. Errors: the sign-in's; "folder" (a folder that cannot be opened
// or made, "<name> is no longer empty", no trash folder for a delete); "imap"/"network"
// (net::imap::map_command_error, map_change_select_error); for a set_flag "imap" "<name> is read-only on the server" (the folder opened
// read-only: nothing is sent) or "the server did not keep the change in <name>" (the marks read
// back after the STORE are not the ones asked for); kUidValidityChangedCode; "ops" "unknown op
// kind: <kind>"; the builders' and the SMTP sender's; "unsubscribe"; Db.
core::Result<std::vector<std::int64_t>> execute_pending_op(EngineContext& ctx, std::string_view kind,
                                                           const nlohmann::json& payload,
                                                           const OpServices& services = {});

// After a draft's message went out, in one transaction: the draft deleted, the answered message
// marked replied locally while row `reply_to_message_id` is still it (of the same account and,
// when `answered` knows a Message-ID, carrying it; a row that is gone or another message is left
// alone), the activity "sent" recorded. `answered` is what the draft answered as it was sent
// (store::load_reply_target), none when that was not known. Error: Db, nothing kept.
core::Result<void> finish_sent_draft(store::Connection& conn, std::optional<std::int64_t> reply_to_message_id,
                                     const std::optional<store::ReplyTarget>& answered,
                                     std::string_view account_id, std::int64_t draft_id);

// Records the activity "draft_saved" for the account and the answered message (or none).
core::Result<void> record_draft_saved(store::Connection& conn, std::string_view account_id,
                                      std::optional<std::int64_t> reply_to_message_id);

// "list server returned <status> <reason>" for an answer outside 200..299.
std::string list_server_status_message(long status);

}  // namespace tavrin::sync
