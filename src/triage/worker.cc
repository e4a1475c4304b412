#include "triage/worker.h"

#include <spdlog/spdlog.h>

#include "core/log.h"
#include "triage/analysis.h"
#include "triage/config.h"
#include "triage/insight.h"
#include "triage/on_demand.h"
#include "triage/source.h"

namespace tavrin::triage {

namespace {

constexpr std::string_view kLogTarget = "vund_lib::commands::tavrin_triage";

void log_queue_unavailable(const core::AppError& error) {
  core::logger(kLogTarget)->warn("Tavrin triage queue unavailable code={}", error.code());
}

// Analyses the candidate and stores the result. Success also covers a skip (consent lost, message
// gone or moved): nothing is stored and nothing counts against the message.
core::Result<PassOutcome> analyse_candidate(state::AppState& state, ipc::EventSink& events,
                                            const TriageServices& services,
                                            const TriageCandidate& candidate) {
  const auto source =
      TV_TRY(load_ai_source_message(state, candidate.message.message_id, services.timeouts));
  const auto request = analysis_request(source.json);
  // Read from another message than the one taken (its row id was taken again meanwhile).
  if (source.identity != candidate.message || source.account_id != candidate.account_id)
    return PassOutcome::Skipped;

  auto reply = [&]() -> core::Result<std::optional<std::string>> {
    // Held from the consent test to the end of the request, so no provider, key or link change
    // comes between them.
    std::lock_guard lock(state.provider_lock);
    const bool consent = TV_TRY(state.db.with_read_conn(
        "Validate Tavrin triage consent",
        [&](store::Connection& conn) { return triage_consent_still_valid(conn, candidate); }));
    if (!consent) return std::nullopt;
    if (TV_TRY(ai::load_tavrin_provider(state)) != candidate.provider) return std::nullopt;
    return TV_TRY(ai::tavrin_provider_request(state, services.ai, candidate.provider,
                                              request.instructions, source.json));
  }();
  if (!reply) return reply.error();
  if (!*reply) return PassOutcome::Skipped;

  const auto verified = TV_TRY(verify_analysis_reply(**reply, request));
  const auto stored = TV_TRY(store_analysis(state, events, source, verified, candidate));
  if (!stored) return PassOutcome::Skipped;
  return PassOutcome::Analysed;
}

}  // namespace

RetryDelay retry_delay_for_error(std::string_view code) {
  auto has = [&](std::string_view part) { return code.find(part) != std::string_view::npos; };
  if (has("limit") || has("quota") || has("rate")) return {true, 3600};
  // The credential store reports a locked or full store as secrets_unavailable / secrets_full: a
  // store that cannot give the key fails every message alike, so it pauses the provider too.
  const bool secrets = code == "secrets" || code.starts_with("secrets_");
  if (has("auth") || has("plan") || has("provider") || secrets || code == "ai_key")
    return {true, 600};
  if (code == "network" || code == "ai_overloaded" || code.ends_with("_network")) return {true, 60};
  return {false, 0};
}

core::Result<std::optional<TriageCandidate>> next_triage_candidate(store::Connection& conn,
                                                                   std::string_view provider) {
  auto tx = TV_TRY(store::Transaction::begin(conn));
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT m.id, m.account_id, c.provider, c.generation, m.date "
      "FROM tavrin_triage_config c JOIN messages m ON m.id = ("
      "SELECT candidate.id FROM tavrin_triage_mail candidate "
      "LEFT JOIN tavrin_insights i ON i.message_id = candidate.id "
      "LEFT JOIN tavrin_triage_retry r ON r.message_id = candidate.id "
      "WHERE candidate.account_id = c.account_id AND i.details IS NULL "
      "AND COALESCE(r.retry_at, 0) <= unixepoch() AND COALESCE(r.failures, 0) < ?2 "
      "ORDER BY candidate.date DESC, candidate.id DESC LIMIT 1"
      ") "
      "WHERE c.enabled = 1 AND c.provider = ?1 AND c.retry_at <= unixepoch() "
      "ORDER BY c.checked_at, m.date DESC, m.id DESC LIMIT 1"));
  stmt.bind_all(provider, kTriageFailureLimit);
  auto candidate = TV_TRY(stmt.query_row([](const store::Row& r) -> core::Result<TriageCandidate> {
    TriageCandidate c;
    c.message.message_id = TV_TRY(r.int64(0));
    c.account_id = TV_TRY(r.text(1));
    c.provider = TV_TRY(r.text(2));
    c.generation = TV_TRY(r.int64(3));
    c.date = TV_TRY(r.int64(4));
    return c;
  }));
  if (candidate) {
    // Read in the same transaction: the row is the message just chosen.
    auto identity = TV_TRY(store::read_message_identity(conn, candidate->message.message_id));
    if (!identity) return core::AppError::db("Query returned no rows");
    candidate->message = *identity;
    TV_TRY(conn.execute_cached(
        "UPDATE tavrin_triage_config SET checked_at = unixepoch() WHERE account_id = ?1",
        candidate->account_id));
  }
  TV_TRY(tx.commit());
  return candidate;
}

core::Result<void> record_triage_failure(store::Connection& conn, const TriageCandidate& candidate,
                                         std::optional<std::string_view> error_code) {
  const RetryDelay delay = error_code ? retry_delay_for_error(*error_code) : RetryDelay{};
  auto tx = TV_TRY(store::Transaction::begin(conn));
  const auto changed = TV_TRY(conn.execute_cached(
      "UPDATE tavrin_triage_config SET retry_at = unixepoch() + ?4, last_error = ?5 "
      "WHERE account_id = ?1 AND enabled = 1 AND generation = ?2 AND provider = ?3",
      candidate.account_id, candidate.generation, candidate.provider,
      delay.provider_wide ? delay.seconds : std::int64_t{0}, error_code));
  if (changed > 0) {
    if (delay.provider_wide) {
      TV_TRY(
          conn.execute_cached("UPDATE tavrin_triage_config SET retry_at = MAX(retry_at, "
                              "unixepoch() + ?2), last_error = ?3 "
                              "WHERE enabled = 1 AND provider = ?1",
                              candidate.provider, delay.seconds, *error_code));
    } else if (error_code) {
      if (TV_TRY(triage_consent_still_valid(conn, candidate))) {
        TV_TRY(
            conn.execute_cached("INSERT INTO tavrin_triage_retry (message_id, failures, retry_at) "
                                "VALUES (?1, 1, unixepoch() + 30) "
                                "ON CONFLICT(message_id) DO UPDATE SET failures = failures + 1, "
                                "retry_at = unixepoch() + (30 << min(failures, 6))",
                                candidate.message.message_id));
      }
    } else if (TV_TRY(store::still_that_message(conn, candidate.message))) {
      TV_TRY(conn.execute_cached("DELETE FROM tavrin_triage_retry WHERE message_id = ?1",
                                 candidate.message.message_id));
    }
  }
  return tx.commit();
}

PassOutcome run_triage_pass(state::AppState& state, ipc::EventSink& events,
                            const TriageServices& services) {
  auto candidate = [&]() -> core::Result<std::optional<TriageCandidate>> {
    const auto provider = TV_TRY(ai::load_tavrin_provider(state));
    return state.db.with_conn(
        [&](store::Connection& conn) { return next_triage_candidate(conn, provider); });
  }();
  if (!candidate) {
    log_queue_unavailable(candidate.error());
    return PassOutcome::QueueUnavailable;
  }
  if (!*candidate) return PassOutcome::NoCandidate;

  auto analysed = analyse_candidate(state, events, services, **candidate);
  // A request abandoned because the program is ending says nothing about the message.
  if (services.ai.transport.cancel && services.ai.transport.cancel->is_cancelled())
    return PassOutcome::Skipped;
  std::optional<std::string> code;
  if (!analysed) code = std::string(analysed.error().code());
  auto recorded = state.db.with_conn(
      [&](store::Connection& conn) { return record_triage_failure(conn, **candidate, code); });
  if (recorded) {
    ipc::emit(events, ipc::TavrinTriage{});
  } else {
    log_queue_unavailable(recorded.error());
  }
  return analysed ? *analysed : PassOutcome::Failed;
}

TriageWorker::TriageWorker(state::AppState& state, ipc::EventSink& events, TriageServices services,
                           std::chrono::milliseconds period) {
  services.ai.transport.cancel = core::CancelToken(stop_);
  thread_ = std::thread([&state, &events, services = std::move(services), period,
                         stop = stop_.get_token()] {
    std::mutex mutex;
    std::condition_variable_any wake;
    auto next_tick = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mutex);
        if (wake.wait_until(lock, stop, next_tick, [] { return false; }) || stop.stop_requested())
          break;
      }
      // A late tick fires now, and the spacing restarts from here.
      const auto fired = std::max(next_tick, std::chrono::steady_clock::now());
      run_triage_pass(state, events, services);
      next_tick = fired + period;
    }
  });
}

TriageWorker::~TriageWorker() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<TriageWorker> start_triage_worker(state::AppState& state, ipc::EventSink& events) {
  return std::make_unique<TriageWorker>(state, events, default_triage_services());
}

}  // namespace tavrin::triage
