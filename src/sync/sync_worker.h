// The sync worker: the engine thread that owns the account's main IMAP session and runs, strictly
// one at a time, the replay of queued operations, full rounds (every tick and on SyncNow) and
// inbox-only synchronisations (on SyncInbox from the IDLE watcher).
//
// Thread contract: run_sync_worker is the body of the sync worker's thread; the other functions
// run on that thread only. All block on the network and the store.
#pragma once

#include <memory>
#include <stop_token>

#include "core/error.h"
#include "sync/engine.h"

namespace tavrin::sync {

// Serves `requests` until Stop (then LOGOUT on the kept session), the channel closing, or `stop`.
// The first tick is immediate; further ticks come every timeouts.sync_tick counted from the start,
// ticks missed while busy being skipped. Each tick: Keepalive to the body worker, replay, round.
// Between them it also wakes, and replays, when the earliest wait of a refused queued change ends
// (next_op_retry_wait, looked up after every replay).
void run_sync_worker(EngineContext& ctx, RequestChannel& requests, std::stop_token stop);

// A full round: sync:status "syncing", the sweep (repeated once on a fresh sign-in when a kept
// session failed with "network" or "tls"), then "idle" or "error" with the error's display text
// (the session dropped), then the badge refresh. Never fails.
void sync_account(EngineContext& ctx);

// The inbox alone (same stale-session rule); a run longer than 3 s leaves "slow inbox sync: <ms>ms,
// reused=<bool>, ok=<bool>" in vund-slow.log; then the badge refresh. Never fails. A failure sends
// sync:status "error" with its display text. A success sends sync:status only to take back an
// error shown before: "idle" after its own failure or a round's failure of the connection or
// sign-in (code "network", "tls", "auth", "oauth", "oauth_expired"); a round's other failure (the
// store, another folder) is shown again instead, since only a round proves it mended.
void sync_inbox(EngineContext& ctx);

// True when the session was reused and the error is a domain error with code "network" or "tls".
bool is_stale_failure(bool reused, const core::AppError& error);

}  // namespace tavrin::sync
