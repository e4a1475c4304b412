// The triage worker: one thread for the process that analyses received mail in the background, one
// message per tick, for every account whose triage is on under the product AI provider in use.
// Accounts are served in turn (the one checked longest ago first), each time its newest message
// not yet analysed. The result is verified and stored as an insight only while the consent it was
// taken under still holds; failures are retried with a per-message back-off, or pause every
// account of the provider when the provider itself is failing (quota, sign-in, key, network).
//
// Thread contract: the store functions run inside a caller's closure on the writer; run_triage_pass
// blocks its thread for one pass (provider_lock held from the consent test to the end of the AI
// request). TriageWorker owns the thread; destroying it cancels a running AI request and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "ipc/events.h"
#include "state/app_state.h"
#include "store/sqlite.h"
#include "triage/commands.h"
#include "triage/consent.h"

namespace tavrin::triage {

inline constexpr std::chrono::seconds kTriagePeriod{20};

struct RetryDelay {
  bool provider_wide = false;  // pause every account of the provider instead of the message
  std::int64_t seconds = 0;    // the pause; unused for a per-message failure
  bool operator==(const RetryDelay&) const = default;
};

// How an error code is retried: quota and rate limits pause the provider for an hour; sign-in,
// plan, provider, secret-store and key errors for ten minutes; network and overload for a minute;
// anything else counts against the message.
RetryDelay retry_delay_for_error(std::string_view code);

// In one transaction: the next message to analyse under `provider`, and the account's checked_at
// stamped. Nothing when no enabled account has one.
core::Result<std::optional<TriageCandidate>> next_triage_candidate(store::Connection& conn,
                                                                   std::string_view provider);

// In one transaction, while the account's triage still runs under the candidate's provider and
// generation: stores the account's retry time and last error (none after a success or skip), then
// pauses every account of the provider (provider-wide error), counts a failure against the message
// with its back-off (other error, consent still holding), or forgets the message's failures (no
// error, its row still the message taken).
core::Result<void> record_triage_failure(store::Connection& conn, const TriageCandidate& candidate,
                                         std::optional<std::string_view> error_code);

// What one pass did.
enum class PassOutcome { NoCandidate, Analysed, Skipped, Failed, QueueUnavailable };

// One pass: takes the next candidate, analyses it and records the outcome; emits tavrin:changed
// after a stored insight and tavrin:triage after a recorded outcome. Never fails: errors are
// recorded or logged.
PassOutcome run_triage_pass(state::AppState& state, ipc::EventSink& events,
                            const TriageServices& services);

class TriageWorker {
 public:
  // Starts the thread: a pass at once, then one every kTriagePeriod (a pass that runs past a tick
  // is followed at once by the next, and the spacing restarts from there).
  TriageWorker(state::AppState& state, ipc::EventSink& events, TriageServices services,
               std::chrono::milliseconds period = kTriagePeriod);
  ~TriageWorker();
  TriageWorker(const TriageWorker&) = delete;
  TriageWorker& operator=(const TriageWorker&) = delete;

 private:
  std::stop_source stop_;
  std::thread thread_;
};

// The worker of the desktop program, with the production services.
std::unique_ptr<TriageWorker> start_triage_worker(state::AppState& state, ipc::EventSink& events);

}  // namespace tavrin::triage
