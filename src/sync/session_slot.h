// The kept IMAP session of one engine worker (SessionSlot): signing in when the slot is empty,
// skipping a SELECT of the folder already selected, keeping the body worker's session warm with a
// NOOP after idleness, racing a spare sign-in against a slow one while a user waits (the hedged
// sign-in), and the STATUS probe of a folder.
//
// Thread contract: a SessionSlot belongs to one worker thread and is used only by it; no lock.
// Every call blocks on the network within the limits of the slot's ConnectOptions and
// SessionTimeouts. Credentials come from the injected `resolve_credentials`, which takes the
// engine's token-cache lock itself (the only lock here; it serialises credential resolution
// between the engine's workers while the IMAP connections open in parallel).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "net/imap/connect.h"
#include "net/login_credential.h"

namespace tavrin::sync {

// Host, port and sign-in name of an account.
struct SignInTarget {
  std::string host;
  std::uint16_t port = 993;
  std::string user;
};

// The sign-in name is imap_user when it is set and not empty, else the e-mail address.
SignInTarget sign_in_target(std::string_view email, const std::optional<std::string>& imap_user,
                            std::string_view imap_host, std::uint16_t imap_port);

// True for a failure of the connection or the sign-in rather than of one folder or of the store:
// a domain error with code "network", "tls", "auth", "oauth" or "oauth_expired".
bool is_connection_failure(const core::AppError& error);

// Locks the engine's token cache, resolves the account's credential, unlocks. Must stay callable
// from any thread of the engine for as long as the slot lives.
using CredentialResolver = std::function<core::Result<net::LoginCredential>()>;

struct SessionTimeouts {
  std::chrono::milliseconds hedged_sign_in{60'000};  // a hedged sign-in (warm-up, body worker)
  std::chrono::milliseconds idle_before_noop{60'000};  // more idleness than this → NOOP check
  std::chrono::milliseconds noop_check{3'000};       // limit of that NOOP
};

struct SessionSlot {
  std::optional<net::ImapSession> session;
  std::optional<std::string> selected_folder;  // IMAP name last selected on `session`
  std::chrono::steady_clock::time_point last_used;  // on `clock`
  std::uint64_t cred_ms = 0;  // lock wait + credential resolution of the last sign-in
  // Whether `session` uses CONDSTORE (see use_condstore); none until asked on this session.
  std::optional<bool> condstore;

  SignInTarget target;
  CredentialResolver resolve_credentials;
  net::imap::ConnectOptions connect_options;
  SessionTimeouts timeouts;
  const core::Clock* clock = &core::system_clock();

  // Keeps a newly signed-in session (dropping one kept before): nothing selected on it yet, and
  // nothing known of what it offers.
  void keep_session(net::ImapSession fresh) {
    session.emplace(std::move(fresh));
    selected_folder.reset();
    condstore.reset();
  }
  // Drops the kept session (closing the connection without LOGOUT).
  void drop_session() {
    session.reset();
    selected_folder.reset();
    condstore.reset();
  }
};

// A new slot, empty, last_used = now.
SessionSlot make_session_slot(SignInTarget target, CredentialResolver resolve_credentials,
                              net::imap::ConnectOptions connect_options = {}, SessionTimeouts timeouts = {},
                              const core::Clock* clock = &core::system_clock());

// The slot's session, signing in when the slot is empty (nothing is sent to check a kept one).
// Every step of the sign-in ends by `deadline` when one is given. Errors: the resolver's (slot
// stays empty, cred_ms recorded) or imap_connect's. A new session has no folder selected;
// last_used is not changed.
core::Result<net::ImapSession*> open_account_session(SessionSlot& slot,
                                                     std::optional<net::Deadline> deadline = std::nullopt);

// One sign-in on its own: credentials (timed into `cred_ms`) then imap_connect. `cancel` abandons
// it from another thread.
struct SignInResult {
  core::Result<net::ImapSession> session;
  std::uint64_t cred_ms = 0;
};
SignInResult sign_in_account(const SignInTarget& target, const CredentialResolver& resolve_credentials,
                             net::imap::ConnectOptions options, std::optional<core::CancelToken> cancel = std::nullopt);

// What the worker's request queue holds, as seen by the hedged sign-in's watch.
enum class QueueSignal { None, UserWaiting, Stop };
// Takes every request available on the worker's channel without waiting, appends it to the
// worker's pending-request queue, and reports the most urgent kind the queue now holds (a stop
// beats a fetch-one-body request). Called repeatedly from the hedging thread.
using RequestWatch = std::function<QueueSignal()>;

// A sign-in run on its own thread; gives up promptly when its token is cancelled.
using SignInFn = std::function<core::Result<net::ImapSession>(const core::CancelToken& cancel)>;

struct HedgeOutcome {
  std::optional<net::ImapSession> session;
  bool stopped = false;  // the worker was told to stop; no session and no error
  std::optional<core::AppError> error;
};

// Runs `first` while watching the queue. First done → its result. A stop request → first dropped,
// stopped. A user waiting → `second` starts too; the first to succeed wins (the other dropped), or
// the last failure is the outcome; then "vund-slow.log" gets "login hedged for a click: background
// login pending {}ms, settled {}ms later, winner={}" (first, second or "none (<code> (<text>))").
// `deadline` passing without an outcome gives code "network" "timed out signing in" (both dropped,
// nothing logged). Blocks; the sign-ins run on threads of their own and are joined before return.
HedgeOutcome hedge_pending_login(const SignInFn& first, const SignInFn& second,
                                 std::chrono::steady_clock::time_point first_started, const RequestWatch& watch,
                                 std::chrono::steady_clock::time_point deadline);

// Whether the slot's session uses CONDSTORE (RFC 7162) to tell changed flags cheaply: asked once
// per session, with CAPABILITY (the capabilities a server names before the sign-in may differ
// from those after it), and when the server lists both CONDSTORE and ENABLE, ENABLE CONDSTORE,
// after which every SELECT reports the folder's HIGHESTMODSEQ; a server refusing either command
// goes without. Errors: the sign-in's, map_imap_error (nothing is remembered then).
core::Result<bool> use_condstore(SessionSlot& slot);

// The slot's session with `folder` selected: nothing is sent when it already is; otherwise
// open_account_session and SELECT, both ending by `deadline` when one is given. Errors: the
// sign-in's, or map_select_error (selected_folder then unchanged).
core::Result<net::ImapSession*> select_folder(SessionSlot& slot, std::string_view folder,
                                              std::optional<net::Deadline> deadline = std::nullopt);

// "network" errors unchanged; anything else code "folder", "cannot open <folder>: <text>".
core::AppError map_select_error(std::string_view folder, const net::imap::ImapError& error);

// select_folder for a queued change, whose SELECT is one of its own commands: errors the
// sign-in's, or map_change_select_error.
core::Result<net::ImapSession*> select_change_folder(SessionSlot& slot, std::string_view folder);

// map_select_error of a SELECT sent on a connection that was made and signed in, as
// net::imap::map_command_error takes it: a SELECT that failed, overran its bound, could not be read
// or was never answered gives code "folder", "cannot open <folder>: <text>"; only a cancelled one
// "network".
core::AppError map_change_select_error(std::string_view folder, const net::imap::ImapError& error);

// NOOP with its tagged answer awaited for at most `limit` (kind Timeout when it was not).
net::imap::ImapResult<void> keepalive_noop(net::ImapSession& session, std::chrono::milliseconds limit);

// The account's inbox IMAP name from the store, nothing while a new account's first folder sweep
// has not stored it; its error is the warm-up's.
using InboxLookup = std::function<core::Result<std::optional<std::string>>()>;

// The body worker's warm-up: NOOP check of a session idle for more than idle_before_noop (dropped
// when it fails or is not answered within noop_check); the inbox looked up; nothing more when
// there is no inbox yet (a new account: the sync worker's first round signs in and stores the
// folders) or it is already selected; else a hedged sign-in when the slot is empty, and SELECT of
// the inbox unless the queue now holds a user's request or a stop. The sign-in and the SELECT
// share one limit, hedged_sign_in from the start of the sign-in: passing it gives "network"
// "timed out signing in".
core::Result<void> warm_up_session(SessionSlot& slot, const RequestWatch& watch, const InboxLookup& inbox);

// --- folder status probe -------------------------------------------------------------------

struct FolderStatus {
  std::uint32_t uidvalidity = 0;
  std::uint32_t uidnext = 0;
  std::uint32_t messages = 0;
  std::uint32_t unseen = 0;
  // Asked for on a session that uses CONDSTORE; none otherwise or when the server leaves it out
  // (a folder without mod-sequences).
  std::optional<std::uint64_t> highest_modseq;
  bool operator==(const FolderStatus&) const = default;
};

// status_uidvalidity, status_uidnext, status_exists, status_unseen of a folders row, and the
// HIGHESTMODSEQ up to which the folder's flags were last brought into line (highest_modseq).
struct StoredFolderStatus {
  std::optional<std::int64_t> uidvalidity;
  std::optional<std::int64_t> uidnext;
  std::optional<std::int64_t> exists;
  std::optional<std::int64_t> unseen;
  std::optional<std::int64_t> highest_modseq;
};

// STATUS "<name>" (UIDVALIDITY UIDNEXT MESSAGES UNSEEN), with HIGHESTMODSEQ too on a session that
// uses CONDSTORE, on the slot's session without selecting; items the server leaves out are 0
// (HIGHESTMODSEQ: none). Errors: the sign-in's, or map_imap_error.
core::Result<FolderStatus> probe_folder_status(SessionSlot& slot, std::string_view imap_name);

// True only when all four stored values are present and equal to the probe's, and, when the probe
// reports a HIGHESTMODSEQ, the stored one is present and equal to it (a flag changed elsewhere
// moves only that number).
bool status_unchanged(const StoredFolderStatus& stored, const FolderStatus& status);

}  // namespace tavrin::sync
