// The synchronisation engine of one account: three worker threads (the sync worker, the body
// worker and the IDLE watcher), the requests they serve, and the handle through which the rest of
// the program reaches them.
//
// Ownership: `start_sync_engine` returns the only owner of the engine, a shared EngineHandle.
// Copies of the shared_ptr send on the same channels. When the last copy is destroyed the engine
// is stopped and its three threads are joined (the destructor blocks until then; every blocking
// call of the workers is cut short by the engine's cancel token, so this takes moments).
// `request_stop` ends the workers without waiting for them.
//
// Thread contract: every function here is thread-safe and, apart from `request_message_body`,
// `prefetch_bodies` and `ensure_message_body_downloaded` (which wait for the body worker, at most
// Timeouts::engine_request), never blocks. The engine reaches the desktop only through
// ipc::EventSink and EngineHost, both called from the workers' threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/login_credentials.h"
#include "core/cancel.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/oneshot.h"
#include "core/timeouts.h"
#include "ipc/events.h"
#include "net/imap/connect.h"
#include "store/db.h"
#include "store/records.h"
#include "sync/session_slot.h"

namespace spdlog {
class logger;
}

namespace tavrin::sync {

class MessageSender;

// ---- Requests ------------------------------------------------------------------------------

// The answer of a body request: success, or the body worker's error.
using BodyReply = core::OneshotSender<core::Result<void>>;

// Sync worker: replay, then a full round.
struct SyncNow {};
// Sync worker: replay, then the inbox only (sent by the IDLE watcher).
struct SyncInbox {};
// Body worker: download one body and answer on `reply`.
struct FetchBody {
  std::int64_t message_id = 0;
  BodyReply reply;
  std::chrono::steady_clock::time_point requested_at;
};
// Body worker: download bodies ahead of need; `replies` are dropped unanswered when it ends.
struct Prefetch {
  std::vector<std::int64_t> message_ids;
  std::vector<BodyReply> replies;
  // Later for bodies fetched ahead of need (new mail); Now where a search waits for them.
  store::BodyIndexing indexing = store::BodyIndexing::Now;
};
// Body worker: sign in and select the inbox before the user opens a message.
struct WarmUp {};
// Body worker: NOOP on its kept session (sent by the sync worker at every tick).
struct Keepalive {};
// Sync worker: replay the pending operations only.
struct ReplayOps {};
// Both workers: sign out and end.
struct Stop {};

using SyncRequest = std::variant<SyncNow, SyncInbox, FetchBody, Prefetch, WarmUp, Keepalive, ReplayOps, Stop>;
using RequestChannel = core::Channel<SyncRequest>;

// ---- What the engine needs from the program ---------------------------------------------------

// The desktop as the engine sees it. Implemented by the shell; tests use recording fakes.
// Thread contract: thread-safe; called from the engine's worker threads; may block briefly.
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  // New unread inbox mail was stored (ids in fetch order): the shell raises one notification for
  // the batch unless notifications are off or the main window has the focus.
  virtual void notify_new_mail(const std::vector<std::int64_t>& message_ids) = 0;
  // After a round: redraw the unread badge.
  virtual void refresh_unread_badge() = 0;
  // Whether the main window exists and is visible (a new engine warms up its body worker then).
  virtual bool main_window_visible() = 0;
};

// Resolves the account's sign-in credential while the engine's token cache is held locked.
using CredentialSource =
    std::function<core::Result<net::LoginCredential>(const store::Account&, accounts::AccessTokenCache::Locked&)>;

// Everything an engine is started with besides its account. Production fills `db`, `events`,
// `host` and `data_dir` and keeps the defaults; tests shrink the time-outs and inject the test
// CA (`connect.tls`) and a credential source. `events` and `host` must outlive the engine.
struct EngineServices {
  store::Db db;
  ipc::EventSink* events = nullptr;
  EngineHost* host = nullptr;
  std::filesystem::path data_dir{};
  core::Timeouts timeouts{};
  net::imap::ConnectOptions connect{};  // its `cancel` is replaced by the engine's own token
  SessionTimeouts session_timeouts{};
  CredentialSource credentials{};  // empty: resolve_login_credentials with the desktop's services
  const core::Clock* clock = &core::system_clock();
};

// One worker's view of its engine: the account copy, the kept session, the store, the event sink,
// the host and, in the sync worker's context only, the sender on the body worker's channel.
// Thread contract: owned and used by one worker thread.
struct EngineContext {
  store::Account account{};
  SessionSlot slot{};
  store::Db db;
  ipc::EventSink* events = nullptr;
  EngineHost* host = nullptr;
  std::filesystem::path data_dir{};
  core::Timeouts timeouts{};
  const core::Clock* clock = &core::system_clock();
  std::shared_ptr<RequestChannel> body_worker_sender{};  // sync worker only; null elsewhere
  core::CancelToken cancel{};  // fired when the engine is torn down
  // Sync worker only: the failure of the last full round, until something proves it gone (a
  // round that succeeds; for a failure of the connection or sign-in, an inbox synchronisation
  // that succeeds too), and whether the last sync:status sent was an inbox synchronisation's
  // "error".
  std::optional<core::AppError> round_error{};
  bool inbox_error_shown = false;
  // Sync worker only: the time (on `clock`) its ticks are counted from: one falls on it and on
  // every whole sync_tick after it.
  std::chrono::steady_clock::time_point tick_origin{};
  // Sync worker only: the tick of the round in which the folder sweep last synchronised each
  // folder (on `clock`).
  std::map<std::int64_t, std::chrono::steady_clock::time_point> folder_synced_at{};

  // Queued rows whose message the server accepted although the store could not record it, by
  // row id, with the payload that marks them sent; kept so that they are not sent again.
  std::map<std::int64_t, nlohmann::json> accepted_ops{};

  // Sync worker only: the engine's sender, on whose thread queued messages go out
  // (sync/message_sender.h); null (tests that replay by themselves): the replay sends them.
  std::shared_ptr<MessageSender> sender{};
};

// The engine's log target, "vund_lib::mail::sync".
std::shared_ptr<spdlog::logger> engine_log();

// Emits an event record through the context's sink; nothing when it has none. Failures are not
// reported (every listener's reaction is an idempotent reload).
template <class Event>
void emit_engine_event(EngineContext& ctx, const Event& event) {
  if (ctx.events != nullptr) ipc::emit(*ctx.events, event);
}

// ---- The handle ---------------------------------------------------------------------------

class EngineHandle {
 public:
  struct Parts;
  explicit EngineHandle(std::unique_ptr<Parts> parts);
  // Stops the engine (as request_stop), cuts its blocking calls short and joins its threads.
  ~EngineHandle();
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;

  const std::string& account_id() const;
  RequestChannel& sync_sender();
  RequestChannel& body_sender();
  // True once all three worker threads have returned (for tests and diagnostics).
  bool finished() const;

 private:
  std::unique_ptr<Parts> parts_;
};

// Starts the three workers of `account` (IDLE watcher, body worker, sync worker, in that order)
// and, when the host reports the main window visible, sends one WarmUp. Never fails.
std::shared_ptr<EngineHandle> start_sync_engine(EngineServices services, store::Account account);

// Fire-and-forget requests; a send to an ended worker is dropped silently.
void request_sync_now(EngineHandle& handle);
void request_ops_replay(EngineHandle& handle);
void request_warm_up(EngineHandle& handle);
// Stop to the sync worker, then to the body worker. The workers sign out and end; the IDLE watcher
// ends with the sync worker. Does not wait.
void request_stop(EngineHandle& handle);

// Asks the body worker for the message's body and waits up to `timeouts.engine_request`, or until
// `cancel` (when given) is cancelled. Errors: "sync" "sync engine is not running" (the body
// worker has ended), "sync" "sync engine dropped the request" (it ended without answering),
// "sync" "timed out fetching message body", "sync" "cancelled"; otherwise the body worker's own
// error unchanged.
core::Result<void> request_message_body(EngineHandle& handle, std::int64_t message_id,
                                        const core::Timeouts& timeouts = {},
                                        const std::optional<core::CancelToken>& cancel = std::nullopt);

// Asks the body worker to prefetch the bodies and waits until that prefetch has ended (or
// `timeouts.engine_request` passed, or the worker is gone). Never fails.
void prefetch_bodies(EngineHandle& handle, const std::vector<std::int64_t>& message_ids,
                     const core::Timeouts& timeouts = {});

// The engines of a caller's copy of the AppState map.
using EngineMap = std::map<std::string, std::shared_ptr<EngineHandle>, std::less<>>;

// When the message's body was never downloaded and its account has an engine in `engines`, asks
// for the body and waits as request_message_body does (`cancel` ending the wait), ignoring that
// outcome. Errors: Db from the two store reads. The caller then reads the message itself.
core::Result<void> ensure_message_body_downloaded(store::Db& db, const EngineMap& engines, std::int64_t message_id,
                                                  const core::Timeouts& timeouts = {},
                                                  const std::optional<core::CancelToken>& cancel = std::nullopt);

// Whole Unix seconds from the system clock; 0 for a clock before 1970.
std::int64_t unix_now();

}  // namespace tavrin::sync
