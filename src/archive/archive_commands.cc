/*
 * Registers three commands that let the front end see, trigger and enroll the mail archive, and
 * builds the status they answer with. Every command ends in load_archive_status, which combines
 * the policy, the account found for its mailbox, the archive lock and counts read from the store.
 * Archiving itself is not done here: run and enroll reset the back-off and wake the worker through
 * the shared AppState. Without a policy, both skip the wake and just return the status.
 */
#include "archive/archive_commands.h"

#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "archive/archive_service.h"
#include "archive/archive_worker.h"
#include "store/settings.h"
#include "store/sqlite.h"

#ifndef TAVRIN_ARCHIVE_FOLDER_URL
#error "TAVRIN_ARCHIVE_FOLDER_URL must be set by the build"
#endif

namespace tavrin::archive {

namespace {

using core::AppError;
using core::Result;

// Backlog counts messages that have no job row yet; pending, staged and failed split the existing
// jobs, so nothing is counted twice.
struct Counts {
  std::int64_t backlog = 0;
  std::int64_t pending = 0;
  std::int64_t staged = 0;
  std::int64_t failed = 0;
  std::optional<std::int64_t> newest;
  std::optional<std::string> transport_error;
  std::optional<std::string> job_error;
};

Result<Counts> read_counts(store::Connection& conn, const std::string& account_id, const std::string& policy_key) {
  Counts counts;
  {
    // A job matches only under the folder's current uidvalidity, so when that value changes, the
    // folder's messages count as backlog again. The same happens under a new policy key.
    auto backlog = TV_TRY(conn.prepare_cached(
        "SELECT COUNT(*) FROM messages m JOIN folders f ON m.folder_id = f.id AND f.account_id = m.account_id "
        "WHERE m.account_id = ?1 AND m.uid > 0 AND f.uidvalidity > 0 AND NOT EXISTS ("
        "SELECT 1 FROM tavrin_archive_jobs j WHERE j.account_id = ?1 AND j.policy_key = ?2 "
        "AND j.folder_id = m.folder_id AND j.uid_validity = f.uidvalidity AND j.uid = m.uid)"));
    backlog.bind_all(account_id, policy_key);
    counts.backlog = TV_TRY(backlog.query_row([](const store::Row& r) { return r.int64(0); })).value_or(0);
  }
  // An empty setting means no error; enrolling clears the error by writing "".
  auto transport = TV_TRY(store::read_setting(conn, kArchiveTransportErrorKey));
  if (transport && !transport->empty()) counts.transport_error = std::move(transport);
  {
    // SUM over no rows yields NULL, hence the COALESCE to 0, while MAX stays NULL and leaves
    // newest unset. With a limit of 3, an unstaged job with 2 failures is pending and one with 3
    // is failed; a staged job counts as staged whatever its failures.
    auto jobs = TV_TRY(conn.prepare_cached(
        "SELECT COALESCE(SUM(staged_at IS NULL AND failures < ?3), 0), COALESCE(SUM(staged_at IS NOT NULL), 0), "
        "COALESCE(SUM(staged_at IS NULL AND failures >= ?3), 0), MAX(staged_at), "
        "(SELECT last_error FROM tavrin_archive_jobs WHERE account_id = ?1 AND policy_key = ?2 "
        "AND staged_at IS NULL AND last_error IS NOT NULL ORDER BY id DESC LIMIT 1) "
        "FROM tavrin_archive_jobs WHERE account_id = ?1 AND policy_key = ?2"));
    jobs.bind_all(account_id, policy_key, kArchiveMaxFailures);
    TV_TRY(jobs.query_row([&](const store::Row& r) -> Result<bool> {
      counts.pending = TV_TRY(r.int64(0));
      counts.staged = TV_TRY(r.int64(1));
      counts.failed = TV_TRY(r.int64(2));
      counts.newest = TV_TRY(r.opt_int64(3));
      counts.job_error = TV_TRY(r.opt_text(4));
      return true;
    }));
  }
  return counts;
}

// Clears the back-off and wakes the worker, so that a pass runs at once.
void wake_archive_worker(state::AppState& state) {
  // Reset before the notify, so that a worker reading it on waking finds 0 and not the old time.
  state.archive_not_before.store(0);
  state.archive_wake.notify();
}

Result<ArchiveStatus> archive_status(ipc::CommandContext& ctx, const ArchiveServices& services) {
  return load_archive_status(ctx.state, services);
}

Result<ArchiveStatus> archive_run(ipc::CommandContext& ctx, const ArchiveServices& services) {
  if (TV_TRY(load_archive_policy(services.policy_root))) wake_archive_worker(ctx.state);
  return load_archive_status(ctx.state, services);
}

// The steps run in order and the first failure is returned, so the stored transport error is
// cleared and the worker woken only after enrolment succeeded.
Result<ArchiveStatus> archive_enroll(ipc::CommandContext& ctx, const ArchiveServices& services) {
  auto policy = TV_TRY(load_archive_policy(services.policy_root));
  if (!policy) return load_archive_status(ctx.state, services);
  net::HttpClient client = TV_TRY(archive_http_client(policy->gateway_ca));
  TV_TRY(enroll_archive_device(*policy, client));
  TV_TRY(write_archive_transport_error(ctx.state.db, ""));
  wake_archive_worker(ctx.state);
  return load_archive_status(ctx.state, services);
}

}  // namespace

std::string_view archive_folder_url() { return TAVRIN_ARCHIVE_FOLDER_URL; }

// Absent optionals are written as null, so the object has the same keys in every state.
void to_json(nlohmann::ordered_json& j, const ArchiveStatus& status) {
  j = nlohmann::ordered_json::object();
  j["folderUrl"] = status.folder_url;
  j["provisioned"] = status.provisioned;
  j["mailbox"] = status.mailbox ? nlohmann::ordered_json(*status.mailbox) : nlohmann::ordered_json(nullptr);
  j["queued"] = status.queued;
  j["staged"] = status.staged;
  j["failed"] = status.failed;
  j["running"] = status.running;
  j["lastStaged"] = status.last_staged ? nlohmann::ordered_json(*status.last_staged) : nlohmann::ordered_json(nullptr);
  j["lastError"] = status.last_error ? nlohmann::ordered_json(*status.last_error) : nlohmann::ordered_json(nullptr);
}

// UTC time to the second: 86399 gives "1970-01-01T23:59:59+00:00". Years that do not fit four
// digits give nothing.
std::optional<std::string> archive_rfc3339(std::int64_t unix_seconds) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Returns early with the remaining fields at their defaults when there is no policy or no account
// for its mailbox; neither is an error to the caller.
Result<ArchiveStatus> load_archive_status(state::AppState& state, const ArchiveServices& services) {
  ArchiveStatus status;
  {
    // Tries the lock without waiting, so a status request never blocks on a running pass. The
    // block releases it again before the policy and store are read.
    std::unique_lock probe(state.archive_lock, std::try_to_lock);
    status.running = !probe.owns_lock();
  }
  status.folder_url = std::string(archive_folder_url());
  auto policy = TV_TRY(load_archive_policy(services.policy_root));
  if (!policy) return status;
  status.provisioned = true;
  status.mailbox = policy->mailbox;
  auto account_id = TV_TRY(load_archive_mailbox(state.db, policy->mailbox));
  if (!account_id) {
    status.last_error = std::string(kArchiveMailboxMissingText);
    return status;
  }
  Counts counts = TV_TRY(state.db.with_read_conn("managed archive status", [&](store::Connection& conn) {
    return read_counts(conn, *account_id, policy->policy_key);
  }));
  // Five messages without a job and two pending jobs show as 7 queued; failed jobs are left out.
  status.queued = counts.backlog + counts.pending;
  status.staged = counts.staged;
  status.failed = counts.failed;
  if (counts.newest) status.last_staged = archive_rfc3339(*counts.newest);
  // A transport error takes precedence over the newest unstaged job's error.
  status.last_error = counts.transport_error ? std::move(counts.transport_error) : std::move(counts.job_error);
  return status;
}

void add_archive_commands(ipc::CommandTable& table) {
  add_archive_commands(table, std::make_shared<const ArchiveServices>());
}

// Each handler captures its own copy of the shared pointer, which keeps the services alive as long
// as the table holds the handler.
void add_archive_commands(ipc::CommandTable& table, std::shared_ptr<const ArchiveServices> services) {
  table.add("tavrin_archive_status", ipc::Placement::Pooled,
            [services](ipc::CommandContext& ctx) { return archive_status(ctx, *services); });
  table.add("tavrin_archive_run", ipc::Placement::Pooled,
            [services](ipc::CommandContext& ctx) { return archive_run(ctx, *services); });
  table.add("tavrin_archive_enroll", ipc::Placement::Pooled,
            [services](ipc::CommandContext& ctx) { return archive_enroll(ctx, *services); });
}

}  // namespace tavrin::archive
