/*
 * Takes requests from a channel into a private queue, picks the next one and runs the matching
 * serve overload against the mail session kept in ctx_.slot. That slot outlives each request, so
 * its last_used time and drop_session calls decide whether the next request reuses the connection
 * or signs in again. Long operations get a callback that drains the channel into the same queue,
 * which lets them notice an urgent arrival while the request itself stays queued for the main
 * loop. When the loop ends, the remaining session is logged out.
 */
#include "sync/body_worker.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "sync/body_download.h"
#include "sync/folder_sweep.h"

namespace tavrin::sync {

using core::AppError;
using core::Result;
using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Besides slow operations, this log receives failed prefetches, warm-ups and keepalives however
// quick they were. A failed user fetch goes to the engine log, and here as well if it was slow.
constexpr std::string_view kSlowLog = "vund-slow.log";

// A negative difference is cut to 0 before the unsigned cast, because -1 would otherwise turn into
// a huge count. Fractions are dropped, so 1.9 ms gives 1.
std::uint64_t ms_since(Steady::time_point start) {
  auto d = std::chrono::duration_cast<milliseconds>(Steady::now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

const char* flag(bool value) { return value ? "true" : "false"; }

// Shared by take_next_request and the prefetch's give_way, so whatever interrupts a running
// prefetch is also what gets served next. A kind added here changes both.
bool is_urgent(const SyncRequest& r) { return std::holds_alternative<FetchBody>(r) || std::holds_alternative<Stop>(r); }

// Stop outranks a waiting user, so the scan goes on after a FetchBody: [FetchBody, Stop] gives
// Stop, [Prefetch, FetchBody] gives UserWaiting, and an empty queue gives None.
QueueSignal queue_signal(const std::deque<SyncRequest>& queue) {
  QueueSignal signal = QueueSignal::None;
  for (const auto& r : queue) {
    if (std::holds_alternative<Stop>(r)) return QueueSignal::Stop;
    if (std::holds_alternative<FetchBody>(r)) signal = QueueSignal::UserWaiting;
  }
  return signal;
}

// Holds the loop's state between requests. The queue and slot carry no lock here, so they belong
// to the thread that calls run(). std::visit picks a serve overload by request type, so a new
// SyncRequest alternative needs its own overload to compile.
class BodyWorker {
 public:
  BodyWorker(EngineContext ctx, std::shared_ptr<RequestChannel> channel, std::stop_token stop, BodyWorkerTimings t)
      : ctx_(std::move(ctx)), channel_(std::move(channel)), stop_(std::move(stop)), timings_(t) {}

  // Each way out of the loop leads to sign_out: a Stop request, a stop token, or no further
  // request. Requests still queued at that point are not served and are destroyed with the worker.
  void run() {
    while (auto request = take_next_request(queue_, *channel_, stop_)) {
      if (std::holds_alternative<Stop>(*request)) break;
      std::visit([this](auto& r) { serve(r); }, *request);
      if (stop_.stop_requested()) break;
    }
    sign_out();
  }

 private:
  // The returned callback captures this, so it must not outlive the worker. What it drains stays
  // in queue_, so looking for a signal loses no request.
  RequestWatch watch() {
    return [this] {
      drain_channel(queue_, *channel_);
      return queue_signal(queue_);
    };
  }

  // A session idle for longer than the limit is checked with a short NOOP before a user's
  // download relies on it; a dead one is dropped so that the download signs in afresh.
  bool probe_kept_session() {
    // The result says whether the idle limit had passed, which is also true when the slot held no
    // session and no NOOP was sent. It feeds the probed= field of the log lines.
    auto& slot = ctx_.slot;
    if (slot.clock->steady_now() - slot.last_used <= slot.timeouts.idle_before_noop) return false;
    if (slot.session) {
      if (keepalive_noop(*slot.session, slot.timeouts.noop_check)) {
        slot.last_used = slot.clock->steady_now();
      } else {
        slot.drop_session();
      }
    }
    return true;
  }

  void serve(FetchBody& request) {
    auto taken = Steady::now();
    auto queue_ms = std::chrono::duration_cast<milliseconds>(taken - request.requested_at).count();
    auto probe_start = Steady::now();
    bool probed = probe_kept_session();
    auto probe_ms = ms_since(probe_start);
    // Read after the probe on purpose: a session the probe just dropped counts as not reused, so a
    // failure of the fresh sign-in is not retried.
    bool reused = ctx_.slot.session.has_value();
    bool retried = false;
    BodyFetchPhases phases;

    // The budget runs from the moment of the request, so time spent queued and probing is used up
    // too. After 70 s of waiting, 30 s of the default 100 s remain, and the first attempt gets
    // min(60 s, 30 s) = 30 s.
    auto budget_end = request.requested_at + timings_.request_budget;
    auto remaining = [&] { return std::max(milliseconds::zero(), std::chrono::duration_cast<milliseconds>(budget_end - Steady::now())); };
    auto outcome = fetch_message_body(ctx_, std::min(timings_.download_limit, remaining()), request.message_id, phases);
    if (!outcome) {
      bool retry = may_retry_body_fetch(reused, outcome.error());
      // The session goes after any failure, retried or not, so a connection in an unknown state is
      // not handed to the next request.
      ctx_.slot.drop_session();
      // The second attempt may use all that is left, without the download limit: a failure 8 s
      // after the request leaves it 92 s. With nothing left, the first error stands.
      auto left = remaining();
      if (retry && left > milliseconds::zero()) {
        engine_log()->warn("body fetch failed on a reused session, reconnecting (message_pk: {}, error: {})",
                           request.message_id, outcome.error().display());
        retried = true;
        // Cleared so that the slow line shows the phases of the second attempt alone, while its
        // total still covers both.
        phases = {};
        outcome = fetch_message_body(ctx_, left, request.message_id, phases);
        if (!outcome) ctx_.slot.drop_session();
      }
    }
    if (!outcome) {
      engine_log()->warn("body fetch failed (message_pk: {}, error: {})", request.message_id, outcome.error().display());
    }
    auto total = std::chrono::duration_cast<milliseconds>(Steady::now() - request.requested_at);
    if (total > timings_.slow) {
      std::string result = outcome ? std::string("ok")
                                   : fmt::format("{} ({})", outcome.error().code(), outcome.error().display());
      core::append_log_line(kSlowLog,
                            fmt::format("slow body fetch: {}ms total, queue {}ms, probe {}ms (probed={}), reused={}, "
                                        "retried={}, {}, outcome={}",
                                        total.count(), std::max<std::int64_t>(0, queue_ms), probe_ms, flag(probed),
                                        flag(reused), flag(retried), phases.display(), result));
    }
    // Sent last because the move empties outcome, which the log lines above still read.
    request.reply.send(std::move(outcome));
  }

  // Looks up each id by itself and keeps the order asked for. An id that is unknown or whose
  // body_state is not 0 adds no row, while a database error ends the whole lookup.
  Result<std::vector<PrefetchRow>> load_prefetch_candidates(const std::vector<std::int64_t>& ids) {
    return ctx_.db.with_conn([&](store::Connection& conn) -> Result<std::vector<PrefetchRow>> {
      std::vector<PrefetchRow> rows;
      for (auto id : ids) {
        auto stmt = TV_TRY(conn.prepare_cached("SELECT id, uid, size FROM messages WHERE id = ?1 AND body_state = 0"));
        stmt.bind_all(id);
        auto row = TV_TRY(stmt.query_row([](const store::Row& r) -> Result<PrefetchRow> {
          return PrefetchRow{TV_TRY(r.int64(0)), static_cast<std::uint32_t>(TV_TRY(r.int64(1))), TV_TRY(r.opt_int64(2))};
        }));
        if (row) rows.push_back(*row);
      }
      return rows;
    });
  }

  void serve(Prefetch& request) {
    // The requesters' waits end when `request` (holding their reply ends) goes out of scope.
    auto rows = load_prefetch_candidates(request.message_ids);
    if (!rows) return;
    auto candidates = pick_prefetch_candidates(std::move(*rows));
    if (candidates.empty()) return;
    bool probed = probe_kept_session();
    bool reused = ctx_.slot.session.has_value();
    auto start = Steady::now();
    BodyFetchPhases summed;
    std::size_t succeeded = 0;

    if (!ctx_.slot.session) {
      // The sign-in values are captured by value, so an attempt does not reach into the slot. Both
      // attempts use the same function, and their deadline counts from start, which is taken after
      // the probe.
      auto& slot = ctx_.slot;
      SignInFn attempt = [target = slot.target, resolve = slot.resolve_credentials,
                          options = slot.connect_options](const core::CancelToken& cancel) {
        return sign_in_account(target, resolve, options, cancel).session;
      };
      auto outcome = hedge_pending_login(attempt, attempt, start, watch(), start + slot.timeouts.hedged_sign_in);
      if (outcome.session) {
        slot.keep_session(std::move(*outcome.session));
        slot.last_used = slot.clock->steady_now();
      } else if (outcome.error) {
        core::append_log_line(kSlowLog, fmt::format("prefetch failed after {}ms: {} ({}), probed={}, reused={}, login",
                                                    ms_since(start), outcome.error->code(), outcome.error->display(),
                                                    flag(probed), flag(reused)));
        slot.drop_session();
        return;
      }
    }
    // Covers the time spent on the sign-in above, and is close to zero when a session was already
    // there. The batch's own phases are added to it later.
    summed.login = std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start);

    // The candidates go out in one pipelined batch; a user's request or a stop arriving meanwhile,
    // or the end of the prefetch window, ends it before the next message is processed.
    auto give_way = [&] {
      drain_channel(queue_, *channel_);
      if (std::any_of(queue_.begin(), queue_.end(), is_urgent) || stop_.stop_requested()) return true;
      // Both sides are cut to whole seconds: with the default window, 14.9 s counts as 14 and goes
      // on, while 15.0 s ends the batch.
      return std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - start) >=
             std::chrono::duration_cast<std::chrono::seconds>(timings_.prefetch_window);
    };
    // Asked once before the batch, since the sign-in may have used up the window or a user's
    // request may have arrived during it.
    if (!give_way()) {
      BodyFetchPhases phases;
      auto outcome =
          fetch_message_bodies(ctx_, timings_.download_limit, candidates, request.indexing, phases, give_way);
      summed += phases;
      if (outcome) {
        succeeded = outcome->stored;
        if (outcome->unanswered > 0)
          engine_log()->warn("prefetch: the server sent no body for {} of {} messages", outcome->unanswered,
                             candidates.size());
      } else {
        core::append_log_line(kSlowLog, fmt::format("prefetch failed after {}ms: {} ({}), probed={}, reused={}, {}",
                                                    ms_since(start), outcome.error().code(), outcome.error().display(),
                                                    flag(probed), flag(reused), phases.display()));
        ctx_.slot.drop_session();
      }
    }
    // Also reached after a failed batch, where succeeded is still 0, so a slow failure writes two
    // lines.
    if (Steady::now() - start > timings_.slow) {
      core::append_log_line(kSlowLog, fmt::format("slow prefetch: {}/{} bodies, {}ms, probed={}, reused={}, {}",
                                                  succeeded, candidates.size(), ms_since(start), flag(probed),
                                                  flag(reused), summed.display()));
    }
  }

  void serve(WarmUp&) {
    // Passed as a function for warm_up_session to call. An account without an inbox folder gives
    // an empty optional, which is distinct from a database error.
    auto inbox = [this]() -> Result<std::optional<std::string>> {
      auto folder = TV_TRY(find_inbox_folder(ctx_.db, ctx_.account.id));
      if (!folder) return std::optional<std::string>();
      return std::optional<std::string>(std::move(folder->second));
    };
    auto warmed = warm_up_session(ctx_.slot, watch(), inbox);
    if (warmed) return;
    // The timeout is recognised by its exact code and text. If that message were reworded, the
    // failure would take the general branch below, which leaves the slot as it is.
    if (warmed.error().is_other("network") && warmed.error().message() == "timed out signing in") {
      core::append_log_line(kSlowLog, "warm-up timed out");
      ctx_.slot.drop_session();
      return;
    }
    core::append_log_line(kSlowLog, fmt::format("warm-up failed: {} ({})", warmed.error().code(), warmed.error().display()));
  }

  // Does not open a session when none is kept. A successful NOOP renews last_used, which also
  // postpones the probe before the next download.
  void serve(Keepalive&) {
    if (!ctx_.slot.session) return;
    auto start = Steady::now();
    if (keepalive_noop(*ctx_.slot.session, timings_.keepalive_limit)) {
      ctx_.slot.last_used = ctx_.slot.clock->steady_now();
      return;
    }
    core::append_log_line(kSlowLog, fmt::format("keepalive failed after {}ms, session dropped", ms_since(start)));
    ctx_.slot.drop_session();
  }

  // Requests meant for the sync worker are dropped unserved.
  void serve(SyncNow&) {}
  void serve(SyncInbox&) {}
  void serve(ReplayOps&) {}
  void serve(Stop&) {}

  // The session is moved out and the slot cleared before logout, whose result is ignored because
  // the worker is ending anyway.
  void sign_out() {
    if (!ctx_.slot.session) return;
    auto session = std::move(*ctx_.slot.session);
    ctx_.slot.drop_session();
    (void)session.logout();
  }

  EngineContext ctx_;
  std::shared_ptr<RequestChannel> channel_;
  std::stop_token stop_;
  BodyWorkerTimings timings_;
  std::deque<SyncRequest> queue_;
};

}  // namespace

// Appending keeps earlier arrivals in front, so this can be called in the middle of a request
// without changing the order of what already waits.
void drain_channel(std::deque<SyncRequest>& queue, RequestChannel& channel) {
  while (auto r = channel.try_receive()) queue.push_back(std::move(*r));
}

std::optional<SyncRequest> take_next_request(std::deque<SyncRequest>& queue, RequestChannel& channel,
                                             std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    drain_channel(queue, channel);
    auto urgent = std::find_if(queue.begin(), queue.end(), is_urgent);
    if (urgent != queue.end()) {
      // Moved out before the erase, which destroys the element. The requests around it keep their
      // order.
      SyncRequest r = std::move(*urgent);
      queue.erase(urgent);
      return r;
    }
    if (!queue.empty()) {
      SyncRequest r = std::move(queue.front());
      queue.pop_front();
      // r is already out of the queue, so first stays valid while elements are erased.
      // [Prefetch{1,2}, Keepalive, Prefetch{3}] returns Prefetch{1,2,3} and leaves [Keepalive].
      if (auto* first = std::get_if<Prefetch>(&r)) {
        for (auto it = queue.begin(); it != queue.end();) {
          if (auto* more = std::get_if<Prefetch>(&*it)) {
            first->message_ids.insert(first->message_ids.end(), more->message_ids.begin(), more->message_ids.end());
            // Replies are moved over before the erase, because destroying a reply end would end
            // its requester's wait before the merged prefetch ran.
            for (auto& reply : more->replies) first->replies.push_back(std::move(reply));
            if (more->indexing == store::BodyIndexing::Now) first->indexing = store::BodyIndexing::Now;
            it = queue.erase(it);
          } else {
            ++it;
          }
        }
      }
      return r;
    }
    auto next = channel.receive(stop);
    if (!next) return std::nullopt;
    // Queued rather than returned directly, so the next round drains whatever else came in and
    // applies the same priority and merging to it.
    queue.push_back(std::move(*next));
  }
}

std::vector<std::int64_t> pick_prefetch_candidates(std::vector<PrefetchRow> rows) {
  // A size of 262,144 stays and 262,145 goes, as do 0 and an unknown size. Filtering comes before
  // the count limit, so unsuitable rows do not take up places.
  std::erase_if(rows, [](const PrefetchRow& r) { return !r.size || *r.size < 1 || *r.size > kPrefetchMaxBytes; });
  // UIDs 5, 9, 7, 2 give 9, 7, 5. The sort is stable, so rows with equal UIDs, possible across
  // folders, keep the order in which they were asked for.
  std::stable_sort(rows.begin(), rows.end(), [](const PrefetchRow& a, const PrefetchRow& b) { return a.uid > b.uid; });
  std::vector<std::int64_t> ids;
  for (const auto& r : rows) {
    if (ids.size() == kPrefetchMaxMessages) break;
    ids.push_back(r.id);
  }
  return ids;
}

// A failure on a session opened for this very request is final whatever its code. On a reused one,
// a "mail" error is repeated just like a "network" one.
bool may_retry_body_fetch(bool reused, const AppError& error) {
  if (!reused) return false;
  auto code = error.code();
  return code != "db" && code != "internal" && code != "io";
}

void run_body_worker(EngineContext ctx, std::shared_ptr<RequestChannel> requests, std::stop_token stop) {
  run_body_worker(std::move(ctx), std::move(requests), std::move(stop), BodyWorkerTimings{});
}

// Blocks the calling thread until the loop has ended and the session is signed out. The worker
// owns the context, channel handle and stop token moved into it.
void run_body_worker(EngineContext ctx, std::shared_ptr<RequestChannel> requests, std::stop_token stop,
                     BodyWorkerTimings timings) {
  BodyWorker worker(std::move(ctx), std::move(requests), std::move(stop), timings);
  worker.run();
}

}  // namespace tavrin::sync
