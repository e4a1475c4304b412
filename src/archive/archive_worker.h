// The managed archive's background machinery. When a device policy is installed, one archive
// pass copies the messages of the policy's mailbox (every folder, newest first) to the archive
// service, one sealed record per message: it checks the enrolment, takes at most four jobs from
// the table `tavrin_archive_jobs`, reads each message over IMAP, seals it, keeps the record in the
// spool folder "managed-archive-outbound" of the data folder as <job id>.tavrin-mail (written as
// <job id>.part and renamed), uploads it and books success or failure with a growing retry delay.
// A spooled record is resent as it is, so a retry never reads or seals the message again. The
// spool file's first line names the message the record was sealed from; a file naming another
// message (job ids start again from an older value after a restore) is never used for the job.
//
// A job is pending while `staged_at` is NULL and `failures` is below kArchiveMaxFailures, failed
// once it reaches it (never taken again for that policy key), staged once `staged_at` is set.
//
// The worker (start_archive_worker) runs a pass at once, then whenever `archive_wake` is signalled
// or 45 s have passed; a pass that fails stores its display text in the setting
// `tavrin_archive_transport_error`.
//
// Thread contract: the store functions are thread-safe (they go through the store's helpers);
// run_archive_pass may be called from any thread and holds `archive_lock` with try-lock, so only
// one pass runs at a time and a second one returns at once. Every call blocks (store, network).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "archive/archive_source.h"
#include "archive/policy.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "net/imap/connect.h"
#include "platform/secret_vault.h"
#include "state/app_state.h"
#include "store/db.h"

namespace tavrin::archive {

// Failed attempts after which a job is failed for good; shared with the status counts.
inline constexpr std::int64_t kArchiveMaxFailures = 6;
// Jobs one pass takes, successful and failed alike.
inline constexpr int kArchiveJobsPerPass = 4;
// The back-off after a failed enrolment check.
inline constexpr std::int64_t kEnrollBackoffSeconds = 120;
// The largest spooled record the pass reads back (129 MiB).
inline constexpr std::uintmax_t kMaxSpoolBytes = 135'266'304;
inline constexpr std::string_view kArchiveSpoolFolder = "managed-archive-outbound";
inline constexpr std::string_view kArchiveTransportErrorKey = "tavrin_archive_transport_error";

// A job as the pass holds it.
struct ArchiveJob {
  std::int64_t id = 0;
  std::int64_t message_id = 0;
  std::string folder_name;
  std::int64_t uid_validity = 0;
  std::int64_t uid = 0;
  std::int64_t failures = 0;

  bool operator==(const ArchiveJob&) const = default;
};

// What the archive worker and commands work with besides the managed state; tests replace parts.
struct ArchiveServices {
  // Where the device policy is read from.
  std::filesystem::path policy_root = machine_policy_root();
  // The vault holding the mailbox's password; null: the desktop's vault.
  platform::SecretVault* vault = nullptr;
  // IMAP connection limits and TLS options (tests hand in the test CA). Its command inactivity
  // limit is replaced by the read's step limit; its cancel token by the pass's.
  net::imap::ConnectOptions connect{};
  ArchiveReadLimits read_limits{};
  // Time between passes when nothing wakes the worker.
  std::chrono::milliseconds tick{45'000};
  // Unix time for `archive_not_before`. Must outlive every pass.
  const core::Clock* clock = &core::system_clock();
};

// The spool file of a job: <data folder>/managed-archive-outbound/<id>.tavrin-mail.
std::filesystem::path archive_spool_path(const std::filesystem::path& data_dir, std::int64_t job_id);

// The id of the password account whose e-mail address is `mailbox` (compared without letter
// case); the first one found, or none. A timed read labelled "managed archive mailbox".
core::Result<std::optional<std::string>> load_archive_mailbox(store::Db& db, std::string_view mailbox);

// In one transaction on the writer: the oldest due pending job of the account and policy key; when
// there is none, the newest message of the account (by date, then id) that has a UID, a folder
// with a known UIDVALIDITY and no job for its place under this key, queued as a new job. None when
// nothing is left to archive.
core::Result<std::optional<ArchiveJob>> next_archive_job(store::Db& db, std::string_view account_id,
                                                         std::string_view policy_key);

// Sets the job's failures, its retry time to now + `delay_seconds` (database time) and its error.
core::Result<void> record_archive_failure(store::Db& db, std::int64_t job_id, std::int64_t failures,
                                          std::int64_t delay_seconds, std::string_view text);

// Marks the job staged now and clears its error.
core::Result<void> mark_archive_staged(store::Db& db, std::int64_t job_id);

// Writes the setting `tavrin_archive_transport_error`.
core::Result<void> write_archive_transport_error(store::Db& db, std::string_view text);

// One archive pass (see the top of this file). Success also when there was nothing to do: no
// policy, no matching password account, a back-off in force, another pass running, or no job
// left. Per-job failures are booked on the job and never fail the pass; a failure that stops the
// pass (`auth`, `network`, `archive_transport`, `archive_unauthorized`) also sets
// `archive_not_before` to now + the job's delay. Errors: the policy's, the mailbox lookup's, the
// client's (`archive_transport`), the enrolment check's (which also sets `archive_not_before` to
// now + 120 s and stores its display text in `tavrin_archive_transport_error`), `io` when the
// spool folder cannot be created, and database errors. `cancel` cuts network waits short.
core::Result<void> run_archive_pass(state::AppState& state, const ArchiveServices& services,
                                    const core::CancelToken& cancel = {});

// Starts the archive worker for the life of the returned thread; stopping it (destroying the
// thread) cuts a running pass short and waits for it. `state` must outlive the thread.
std::jthread start_archive_worker(state::AppState& state, std::shared_ptr<const ArchiveServices> services);

}  // namespace tavrin::archive
