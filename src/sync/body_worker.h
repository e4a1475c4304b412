// The body worker: downloads message bodies on request and ahead of need, on a session of its
// own. A user's request (FetchBody) is always served first, and a running prefetch gives way to
// it; queued prefetches are merged into one; the session is kept warm (WarmUp, Keepalive, a NOOP
// probe after idleness) and signed out on Stop.
//
// Thread contract: run_body_worker is the body of the body worker's thread; it blocks on its
// channel, the network and the store. The helpers are pure (take_next_request touches only the
// queue and the channel given to it).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/error.h"
#include "sync/engine.h"

namespace tavrin::sync {

// Time limits of the body worker.
struct BodyWorkerTimings {
  std::chrono::milliseconds request_budget{100'000};  // a FetchBody, from its requested_at
  std::chrono::milliseconds download_limit{60'000};   // one download (first attempt, each prefetch)
  std::chrono::milliseconds prefetch_window{15'000};  // no new prefetch download after this
  std::chrono::milliseconds keepalive_limit{15'000};
  std::chrono::milliseconds slow{3'000};              // slower than this goes to vund-slow.log
};

// Prefetch takes at most this many messages per (merged) request, none larger than this.
inline constexpr std::size_t kPrefetchMaxMessages = 3;
inline constexpr std::int64_t kPrefetchMaxBytes = 262'144;

// Serves `requests` (FetchBody, Prefetch, WarmUp, Keepalive; Stop ends it, as does the channel
// closing or `stop`) until told to end. Signs out its kept session when it ends on Stop.
void run_body_worker(EngineContext ctx, std::shared_ptr<RequestChannel> requests, std::stop_token stop);
void run_body_worker(EngineContext ctx, std::shared_ptr<RequestChannel> requests, std::stop_token stop,
                     BodyWorkerTimings timings);

// Moves everything waiting on the channel to the end of the queue, in arrival order.
void drain_channel(std::deque<SyncRequest>& queue, RequestChannel& channel);

// The next request to serve: the first FetchBody or Stop of the queue (after draining the
// channel); else the queue's first request, every later Prefetch merged into it when it is a
// Prefetch (ids and replies appended in queue order; indexed at once when any of them is); else
// the next arrival. Nothing when the
// channel is closed and the queue empty, or `stop` was requested.
std::optional<SyncRequest> take_next_request(std::deque<SyncRequest>& queue, RequestChannel& channel,
                                             std::stop_token stop = {});

// A prefetch candidate: message row id, UID, RFC822 size when known.
struct PrefetchRow {
  std::int64_t id = 0;
  std::uint32_t uid = 0;
  std::optional<std::int64_t> size;
};
// The rows with a known size of 1..kPrefetchMaxBytes bytes, highest UID first, at most
// kPrefetchMaxMessages of them.
std::vector<std::int64_t> pick_prefetch_candidates(std::vector<PrefetchRow> rows);

// True when a failed download on a reused session may be repeated on a fresh one: any code but
// "db", "internal" and "io".
bool may_retry_body_fetch(bool reused, const core::AppError& error);

}  // namespace tavrin::sync
