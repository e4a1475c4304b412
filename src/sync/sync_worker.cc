#include "sync/sync_worker.h"

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "store/db.h"
#include "sync/folder_sweep.h"
#include "sync/folder_sync.h"
#include "sync/operations.h"

namespace tavrin::sync {

using core::AppError;
using core::Result;
using Steady = std::chrono::steady_clock;

namespace {

void refresh_badge(EngineContext& ctx) {
  if (ctx.host != nullptr) ctx.host->refresh_unread_badge();
}

void emit_sync_status(EngineContext& ctx, const ipc::SyncStatus& status) {
  if (ctx.events != nullptr) ipc::emit(*ctx.events, status);
}

// After a successful inbox synchronisation: its own earlier error goes, and so does a round's
// failure of the connection or sign-in, which this success proves mended. A round's other failure
// (the store, another folder) stays shown until a round succeeds.
void show_inbox_success(EngineContext& ctx) {
  bool changed = std::exchange(ctx.inbox_error_shown, false);
  if (ctx.round_error && is_connection_failure(*ctx.round_error)) {
    ctx.round_error.reset();
    changed = true;
  }
  if (!changed) return;
  emit_sync_status(ctx, ctx.round_error ? ipc::SyncStatus::error(ctx.account.id, *ctx.round_error)
                                        : ipc::SyncStatus::idle(ctx.account.id));
}

// Runs `job`; when it fails on a session that was kept from before, the session is taken as stale
// and the job is run once more on a fresh sign-in.
template <class Job>
auto with_stale_retry(EngineContext& ctx, bool reused, Job&& job) -> decltype(job()) {
  auto result = job();
  if (!result && is_stale_failure(reused, result.error()) && !ctx.cancel.is_cancelled()) {
    engine_log()->info("sync connection went stale, reconnecting error={}", result.error().display());
    ctx.slot.drop_session();
    result = job();
  }
  return result;
}

}  // namespace

bool is_stale_failure(bool reused, const AppError& error) {
  return reused && (error.is_other("network") || error.is_other("tls"));
}

void sync_account(EngineContext& ctx) {
  emit_sync_status(ctx, ipc::SyncStatus::syncing(ctx.account.id));
  bool reused = ctx.slot.session.has_value();
  auto result = with_stale_retry(ctx, reused, [&] { return sweep_folders(ctx); });
  ctx.inbox_error_shown = false;
  if (result) {
    ctx.round_error.reset();
    emit_sync_status(ctx, ipc::SyncStatus::idle(ctx.account.id));
  } else {
    engine_log()->warn("sync failed error={}", result.error().display());
    ctx.slot.drop_session();
    ctx.round_error = result.error();
    emit_sync_status(ctx, ipc::SyncStatus::error(ctx.account.id, result.error()));
  }
  refresh_badge(ctx);
  // A round reads and writes through the store's caches, which would keep what it read until the
  // next one.
  ctx.db.release_memory();
}

void sync_inbox(EngineContext& ctx) {
  auto inbox = load_inbox_folder(ctx.db, ctx.account.id);
  if (inbox) {
    const auto started = ctx.clock->steady_now();
    bool reused = ctx.slot.session.has_value();
    auto result = with_stale_retry(ctx, reused, [&] { return sync_folder(ctx, inbox->first, inbox->second); });
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock->steady_now() - started);
    if (elapsed > std::chrono::seconds(3))
      core::append_log_line(store::kSlowLogFileName, fmt::format("slow inbox sync: {}ms, reused={}, ok={}",
                                                                  elapsed.count(), reused, result.has_value()));
    if (!result) {
      engine_log()->warn("inbox sync failed error={}", result.error().display());
      ctx.slot.drop_session();
      // The IDLE watcher's synchronisations bring new mail between rounds; when one fails, the
      // user learns it now as from a round, not up to a tick later or never.
      ctx.inbox_error_shown = true;
      emit_sync_status(ctx, ipc::SyncStatus::error(ctx.account.id, result.error()));
    } else {
      show_inbox_success(ctx);
    }
  }
  refresh_badge(ctx);
}

void run_sync_worker(EngineContext& ctx, RequestChannel& requests, std::stop_token stop) {
  // Ticks fall on whole periods from the start, on the engine's clock, which the folder sweep
  // reads them from too (tick_origin).
  const auto period = ctx.timeouts.sync_tick;
  ctx.tick_origin = ctx.clock->steady_now();
  auto next_tick = ctx.tick_origin;
  auto schedule_next = [&] {
    auto periods = (ctx.clock->steady_now() - ctx.tick_origin) / period + 1;
    next_tick = ctx.tick_origin + periods * period;
  };
  // A change the server refused waits for its time, then is tried whatever else happens: the
  // worker wakes when the earliest wait ends (looked up again after every replay).
  std::optional<Steady::time_point> retry_wake;
  auto replay = [&] {
    replay_pending_ops(ctx);
    auto wait = next_op_retry_wait(ctx);
    retry_wake = wait ? std::optional(ctx.clock->steady_now() + *wait) : std::nullopt;
  };
  bool stopped = false;
  while (!stopped && !stop.stop_requested()) {
    const auto now = ctx.clock->steady_now();
    if (now >= next_tick) {
      if (ctx.body_worker_sender) ctx.body_worker_sender->send(Keepalive{});
      replay();
      sync_account(ctx);
      schedule_next();
      continue;
    }
    if (retry_wake && now >= *retry_wake) {
      replay();
      continue;
    }
    const auto until = retry_wake ? std::min(next_tick, *retry_wake) : next_tick;
    auto request = requests.receive_until(Steady::now() + (until - now), stop);
    if (!request) {
      if (requests.is_closed() || stop.stop_requested()) break;
      continue;  // the tick or a retry is due
    }
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, SyncNow>) {
            replay();
            sync_account(ctx);
          } else if constexpr (std::is_same_v<R, SyncInbox>) {
            replay();
            sync_inbox(ctx);
          } else if constexpr (std::is_same_v<R, ReplayOps>) {
            replay();
          } else if constexpr (std::is_same_v<R, Stop>) {
            stopped = true;
          }
          // FetchBody, Prefetch, WarmUp and Keepalive belong to the body worker: dropped here, their
          // reply senders with them.
        },
        *request);
  }
  if (stopped && ctx.slot.session) (void)ctx.slot.session->logout();
  ctx.slot.drop_session();
}

}  // namespace tavrin::sync
