// The IDLE watcher: the engine thread that keeps a connection of its own with INBOX selected,
// sits in IMAP IDLE and asks the sync worker for an inbox synchronisation (SyncInbox) after every
// connection and whenever the server reports something. It never touches the store.
//
// Thread contract: run_idle_watcher is the body of the watcher's thread. It ends when the sync
// worker's channel is closed (checked before each connection and each IDLE) or when `stop` is
// requested; the connection is opened with `options.cancel`, which the engine fires at teardown so
// a pending IDLE wait ends at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/error.h"
#include "net/imap/connect.h"
#include "sync/engine.h"
#include "sync/session_slot.h"

namespace tavrin::sync {

struct IdleWatcherTimings {
  std::chrono::milliseconds reissue{1'500'000};     // longest IDLE before DONE and a new IDLE
  std::chrono::milliseconds first_backoff{5'000};   // pause after a failure, doubled each time
  std::chrono::milliseconds max_backoff{300'000};
  // A session that had been idling this long when it ended worked: a server that ends IDLE after
  // its own idle time-out (a minute on some) fails no sign-in and is not retried ever more slowly.
  std::chrono::milliseconds healthy_idle{30'000};
};

// How one IDLE session ended.
struct IdleSessionEnd {
  std::optional<core::AppError> error;  // none: the channel was found closed (LOGOUT sent)
  // The first IDLE had been accepted at least healthy_idle before the session ended.
  bool idled = false;
};

// The loop: one IDLE session after another, pausing `backoff` (5 s, 10 s … 300 s) after a failed
// one and 5 s after one that ended because the channel closed or that had idled for healthy_idle
// before it ended (which also sets `backoff` back to 5 s). Logs "IDLE connected; syncing inbox",
// "IDLE new data; syncing inbox" (info) and "IDLE connection ended" (debug, with the error and
// the pause that follows as pause_ms).
void run_idle_watcher(SignInTarget target, CredentialResolver credentials, net::imap::ConnectOptions options,
                      std::shared_ptr<RequestChannel> sync_requests, IdleWatcherTimings timings,
                      std::stop_token stop);

// One IDLE session: sign in, SELECT "INBOX", SyncInbox, then IDLE rounds until the channel is
// closed (LOGOUT, no error) or the connection fails (its error; SELECT failures are "imap").
IdleSessionEnd run_idle_session(const SignInTarget& target, const CredentialResolver& credentials,
                                const net::imap::ConnectOptions& options, RequestChannel& sync_requests,
                                const IdleWatcherTimings& timings, std::stop_token stop);

}  // namespace tavrin::sync
