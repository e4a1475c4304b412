/*
 * Runs INBOX sessions one after another, turning each server report of new data into a SyncInbox
 * request on the shared channel. The outer loop owns the retry delay, while a session only reports
 * its error and whether it had idled long enough to count as healthy. Channel closure and the stop
 * token are polled between blocking steps, so a wait in progress has to return before either is
 * noticed there.
 */
#include "sync/idle_watcher.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/log.h"

namespace tavrin::sync {

using core::AppError;
using core::Result;
using Steady = std::chrono::steady_clock;

namespace {

// Sleeps for `pause` unless stop is requested first.
void pause_for(std::chrono::milliseconds pause, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is constantly false, so a spurious wake-up goes back to waiting; only the
  // time-out or a stop request ends the pause.
  cv.wait_for(lock, stop, pause, [] { return false; });
}

}  // namespace

IdleSessionEnd run_idle_session(const SignInTarget& target, const CredentialResolver& credentials,
                                const net::imap::ConnectOptions& options, RequestChannel& sync_requests,
                                const IdleWatcherTimings& timings, std::stop_token stop) {
  // Set once, at the first accepted IDLE, so reissues do not restart the healthy_idle measurement;
  // while empty, a failure reports idled as false.
  std::optional<Steady::time_point> idling_since;
  auto failed = [&](AppError error) {
    return IdleSessionEnd{std::move(error), idling_since && Steady::now() - *idling_since >= timings.healthy_idle};
  };
  auto secret = credentials();
  if (!secret) return failed(std::move(secret).error());
  auto session = net::imap::imap_connect(target.host, target.port, target.user, *secret, options);
  if (!session) return failed(std::move(session).error());
  if (auto selected = session->select("INBOX"); !selected)
    return failed(AppError::other("imap", selected.error().text()));
  engine_log()->info("IDLE connected; syncing inbox account={}", target.user);
  sync_requests.send(SyncInbox{});
  while (true) {
    if (sync_requests.is_closed() || stop.stop_requested()) {
      (void)session->logout();
      return {};
    }
    if (auto started = session->idle_start(); !started) return failed(net::imap::map_imap_error(started.error()));
    if (!idling_since) idling_since = Steady::now();
    auto woke = session->idle_wait(Steady::now() + timings.reissue);
    // DONE is issued even when the wait failed, but the wait's error is reported first.
    auto done = session->idle_done();
    if (!woke) return failed(net::imap::map_imap_error(woke.error()));
    if (!done) return failed(net::imap::map_imap_error(done.error()));
    if (*woke == net::imap::IdleWake::NewData) {
      engine_log()->info("IDLE new data; syncing inbox account={}", target.user);
      sync_requests.send(SyncInbox{});
    }
  }
}

void run_idle_watcher(SignInTarget target, CredentialResolver credentials, net::imap::ConnectOptions options,
                      std::shared_ptr<RequestChannel> sync_requests, IdleWatcherTimings timings,
                      std::stop_token stop) {
  auto backoff = timings.first_backoff;
  while (!sync_requests->is_closed() && !stop.stop_requested()) {
    auto end = run_idle_session(target, credentials, options, *sync_requests, timings, stop);
    std::chrono::milliseconds pause = backoff;
    // With the defaults, successive short-lived failures pause 5, 10, 20, 40, 80, 160, then 300 s,
    // since 320 is capped.
    if (!end.error || end.idled) {
      backoff = timings.first_backoff;
      pause = timings.first_backoff;
    }
    if (end.error)
      engine_log()->debug("IDLE connection ended error={} pause_ms={}", end.error->display(), pause.count());
    // Checked again because pause_for wakes early for a stop request but not for a closed channel.
    if (sync_requests->is_closed() || stop.stop_requested()) break;
    pause_for(pause, stop);
    backoff = std::min(backoff * 2, timings.max_backoff);
  }
}

}  // namespace tavrin::sync
