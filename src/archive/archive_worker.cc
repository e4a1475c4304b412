/*
 * Seals stored messages of the mailbox named by the device policy and uploads them, keeping its
 * queue in tavrin_archive_jobs. A background thread runs passes; a pass takes jobs one at a time,
 * gets each record through Pass, uploads it and books the outcome in the database. A record is
 * spooled to disk before its upload, so a retry can send it without reading IMAP again. The
 * archive lock admits one pass at a time, and archive_not_before holds off later passes after a
 * failure that would hit other jobs too.
 */
#include "archive/archive_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "accounts/secrets.h"
#include "archive/archive_service.h"
#include "archive/record.h"
#include "core/log.h"
#include "core/private_files.h"
#include "platform/linux/libsecret_vault.h"
#include "store/accounts.h"
#include "store/settings.h"
#include "store/sqlite.h"

namespace tavrin::archive {

namespace fs = std::filesystem;
using core::AppError;
using core::Result;

namespace {

// Shared by the SELECT and the RETURNING clause in next_archive_job. job_of reads these columns by
// position, so the order here, its indices 0 to 5 and the fields of ArchiveJob must change
// together.
constexpr std::string_view kJobColumns = "id, message_id, folder_name, uid_validity, uid, failures";

Result<ArchiveJob> job_of(const store::Row& r) {
  return ArchiveJob{TV_TRY(r.int64(0)), TV_TRY(r.int64(1)), TV_TRY(r.text(2)),
                    TV_TRY(r.int64(3)), TV_TRY(r.int64(4)), TV_TRY(r.int64(5))};
}

// Takes the error number by value, so it is captured before building the path string could alter
// errno.
AppError io_error(const fs::path& path, int errno_value) { return AppError::from_errno(errno_value, path.string()); }

// What a failed job means for the job and the pass.
struct Verdict {
  // The new total to store, not an amount to add.
  std::int64_t failures;
  // Seconds until the job is due again; when the pass stops, also how long further passes are held
  // off.
  std::int64_t delay_seconds;
  bool stops_pass;
};

// Sorts a failure into one of three outcomes: give the job up, retry it later and go on with the
// next job, or retry it later and end the pass.
Verdict classify_failure(const AppError& error, std::int64_t failures) {
  auto retried = [&](bool stops) {
    std::int64_t next = failures + 1;
    // The wait doubles with each failure and levels off at the sixth: 30 << 1 = 60 s after the
    // first, 120 s after the second, 30 << 6 = 1920 s from the sixth on. The cap also keeps the
    // shift within range for large counts.
    return Verdict{next, std::int64_t{30} << std::min<std::int64_t>(next, 6), stops};
  };
  if (error.kind() != AppError::Kind::Other) return retried(false);
  std::string_view code = error.code();
  if (code == kArchiveConflictCode || code == kArchiveMissingCode || code == kArchiveSizeCode) {
    // Trying again would not help here. Setting the count to the maximum takes the job out of
    // next_archive_job's `failures < ?3`, while its row stays and keeps the same message from
    // being queued again.
    return Verdict{kArchiveMaxFailures, std::int64_t{30} << 6, false};
  }
  // These concern the login, the connection or the archive service rather than one message, so the
  // next job would most likely fail the same way.
  bool stops = code == "auth" || code == "network" || code == kArchiveTransportCode || code == kArchiveUnauthorizedCode;
  return retried(stops);
}

// Writes `pieces` one after another to `temp`, flushes it to stable storage and renames it to
// `path`.
Result<void> write_spool_file(const fs::path& temp, const fs::path& path, std::initializer_list<std::string_view> pieces) {
  // O_TRUNC discards what an interrupted earlier attempt left under the temporary name, and mode
  // 0600 keeps a new file readable by its owner alone.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(temp, errno);
  for (std::string_view bytes : pieces) {
    std::size_t written = 0;
    while (written < bytes.size()) {
      // write may take fewer bytes than offered, so the loop goes on from the count reached; a
      // call interrupted by a signal is simply repeated.
      ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // close can overwrite errno, so the cause is saved first.
        int saved = errno;
        ::close(fd);
        return io_error(temp, saved);
      }
      written += static_cast<std::size_t>(n);
    }
  }
  // The data must be on disk before the rename. Otherwise a crash could leave the final name on a
  // file with missing content, and its header might still match the job.
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    return io_error(temp, saved);
  }
  if (::close(fd) != 0) return io_error(temp, errno);
  // The rename replaces an older file of that name in one step, so a reader finds either the old
  // record or the complete new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) return io_error(path, errno);
  return core::ok();
}

// The first line of a spool file: the message the record was sealed from. Job ids start again
// from an older value after a restore, so a spool file found under a job's id may hold another
// message's record; it is used only when this line matches the job.
std::string spool_header(const ArchiveJob& job) {
  // Message 12 with UID 42 in INBOX under UIDVALIDITY 7 gives "tavrin-spool 1 12 7 42 494e424f58".
  // The folder name is hex-encoded so that a space or line break in it cannot disturb the line.
  return fmt::format("tavrin-spool 1 {} {} {} {}\n", job.message_id, job.uid_validity, job.uid,
                     hex_lower(job.folder_name));
}

// One pass's working set: the policy, the mailbox account, and the IMAP session opened by the
// first job that needs one.
class Pass {
 public:
  // Keeps references to everything but the account id, so those objects must outlive the Pass.
  // Nothing is opened here.
  Pass(state::AppState& state, const ArchiveServices& services, const ArchivePolicy& policy, std::string account_id,
       const core::CancelToken& cancel)
      : state_(state), services_(services), policy_(policy), account_id_(std::move(account_id)), cancel_(cancel) {}

  // The sealed record of the job: the spooled one when there is one, else read, sealed and spooled.
  Result<std::string> record_of(const ArchiveJob& job) {
    const fs::path path = archive_spool_path(state_.data_dir, job.id);
    const std::string header = spool_header(job);
    if (auto spooled = TV_TRY(read_spooled(path))) {
      // Strips the header, so the caller gets the bare record just as it does after a fresh read.
      if (spooled->starts_with(header)) return std::move(spooled->erase(0, header.size()));
      // Another message's record (or one without its message named): never uploaded for this
      // job. The job's own record is read and spooled in its place.
      core::logger("vund_lib")->warn("archive spool file {} belongs to another message; reading job {} again",
                                     path.filename().string(), job.id);
    }

    // Comes after the spool check, so a job whose record is already on disk needs no IMAP
    // connection.
    TV_TRY(ensure_session());
    auto fetched = fetch(job);
    // A failed read leaves the session in an unknown state; the next job opens a new one.
    if (!fetched) session_.reset();
    // Unwrapped after the reset above, because TV_TRY returns at once on an error and would skip
    // it.
    auto [location, message] = TV_TRY(std::move(fetched));
    // The job row holds the place from when it was queued, while fetch uses the place the store
    // knows now. If the message was queued with UID 42 and is now stored with UID 57, sealing it
    // would file it under a job for another place.
    if (location.folder != job.folder_name || location.uid_validity != job.uid_validity || location.uid != job.uid) {
      return AppError::other(kArchiveResyncCode, "The message changed before it could be archived");
    }

    ArchiveMetadata metadata;
    metadata.mailbox = policy_.mailbox;
    metadata.folder = location.folder;
    metadata.uid_validity = location.uid_validity;
    metadata.uid = location.uid;
    // The date in the local store; the next line adds the server's own internal date, which may be
    // absent.
    metadata.message_date = location.date;
    metadata.internal_date = message.internal_date;
    metadata.flags = std::move(message.flags);
    std::string record = TV_TRY(build_archive_record(std::move(metadata), message.raw, policy_.recovery_key));
    // Up to 128 MiB that is not needed any more while the record is written and uploaded.
    message.raw = std::string();

    fs::path temp = path;
    // "17.tavrin-mail" becomes "17.part" in the same folder, so the rename stays within one file
    // system.
    temp.replace_extension("part");
    // The header goes into the file but not into the returned record. If spooling fails the job
    // fails here, before anything is uploaded.
    TV_TRY(write_spool_file(temp, path, {header, record}));
    return record;
  }

 private:
  // No file gives an empty optional, which leads to a fresh read; a file that cannot be read in
  // full is an error for the job.
  Result<std::optional<std::string>> read_spooled(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link under the spool name fails the
    // regular-file check below instead of being read.
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return io_error(path, ec.value());
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    // Carries the size code, which classify_failure treats as final: the job is given up, not
    // retried.
    auto too_large = [] { return AppError::other(kArchiveSizeCode, "The local archive record exceeds its size limit"); };
    if (status.type() != fs::file_type::regular) return too_large();
    std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return io_error(path, ec.value());
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (size > kMaxSpoolBytes) return too_large();
    std::ifstream in(path, std::ios::binary);
    if (!in) return io_error(path, errno);
    std::string bytes;
    bytes.resize(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // Fewer bytes than the size just measured means the file shrank or the read failed; a cut-off
    // record must not be uploaded.
    if (in.gcount() != static_cast<std::streamsize>(size)) return io_error(path, EIO);
    return std::optional<std::string>(std::move(bytes));
  }

  Result<void> ensure_session() {
    // Later jobs of the pass share the first job's session; after a failed fetch has reset it, the
    // next job that needs one connects again.
    if (session_) return core::ok();
    auto account = TV_TRY(state_.db.with_read_conn(
        "archive account", [&](store::Connection& conn) { return store::load_account(conn, account_id_); }));
    if (!account) return AppError::other("archive_mailbox", "Archive mailbox not found");
    // load_archive_mailbox already selects password accounts, but the row is loaded anew here and
    // may have changed since the pass began.
    if (account->auth_kind != "password") {
      return AppError::other("archive_auth_kind", "Managed archives currently use password-based IMAP mailboxes");
    }
    platform::SecretVault& vault = services_.vault != nullptr ? *services_.vault : platform::system_secret_vault();
    auto password = TV_TRY(accounts::load_secret(vault, "mail:" + account_id_));
    // The code "auth" makes classify_failure end the pass, since other jobs need the same
    // password.
    if (!password) return AppError::other("auth", "No stored credentials for this mailbox");
    // A copy, so the shared services stay unchanged while this pass sets its own time limit and
    // cancel token.
    net::imap::ConnectOptions options = services_.connect;
    options.timeouts.command_inactivity = services_.read_limits.step;
    options.cancel = cancel_;
    // An unset or empty IMAP user name falls back to the mail address.
    const std::string& user = account->imap_user && !account->imap_user->empty() ? *account->imap_user : account->email;
    session_ = TV_TRY(net::imap::imap_connect(account->imap_host, account->imap_port, user,
                                              net::LoginCredential::password(std::move(*password)), options));
    return core::ok();
  }

  // Locates the message, reads it over the session and checks that it did not move meanwhile.
  Result<std::pair<ArchiveLocation, ArchiveMessage>> fetch(const ArchiveJob& job) {
    ArchiveLocation location = TV_TRY(locate_archive_message(state_.db, account_id_, job.message_id));
    if (!session_) return AppError::other("network", "Reconnect the archive IMAP session before continuing");
    ArchiveMessage message = TV_TRY(read_archive_message(*session_, location, services_.read_limits));
    // The read can take long and holds no lock on the store, so a sync may move the message or
    // renumber the folder meanwhile. Looking it up again keeps bytes from being sealed under a
    // place that no longer applies.
    ArchiveLocation again = TV_TRY(locate_archive_message(state_.db, account_id_, job.message_id));
    if (again.folder != location.folder || again.uid_validity != location.uid_validity || again.uid != location.uid) {
      return AppError::other(kArchiveResyncCode, kFolderChangedMessage);
    }
    return std::pair(std::move(location), std::move(message));
  }

  state::AppState& state_;
  const ArchiveServices& services_;
  const ArchivePolicy& policy_;
  std::string account_id_;
  const core::CancelToken& cancel_;
  std::optional<net::imap::Session> session_;
};

}  // namespace

// Job 17 gets "17.tavrin-mail" in the spool folder. The name depends on the job id alone, which is
// why the header inside the file has to tell whose record it is.
fs::path archive_spool_path(const fs::path& data_dir, std::int64_t job_id) {
  return data_dir / kArchiveSpoolFolder / (std::to_string(job_id) + ".tavrin-mail");
}

// The address is matched without regard to ASCII case. An empty result means no password account
// has this address, and the pass then ends quietly.
Result<std::optional<std::string>> load_archive_mailbox(store::Db& db, std::string_view mailbox) {
  return db.with_read_conn("managed archive mailbox", [&](store::Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT id FROM accounts WHERE email = ?1 COLLATE NOCASE AND auth_kind = 'password' LIMIT 1"));
    stmt.bind_all(mailbox);
    return stmt.query_row([](const store::Row& r) { return r.text(0); });
  });
}

// Returns a due job if there is one; otherwise queues a single new message and returns that.
// Retries thus go ahead of new mail, and the queue grows one row at a time as passes have room.
Result<std::optional<ArchiveJob>> next_archive_job(store::Db& db, std::string_view account_id,
                                                   std::string_view policy_key) {
  return db.with_conn([&](store::Connection& conn) -> Result<std::optional<ArchiveJob>> {
    auto tx = TV_TRY(store::Transaction::begin(conn));
    std::optional<ArchiveJob> job;
    {
      // Due means not yet uploaded, past its retry time and below the failure limit; the lowest id
      // goes first.
      auto due = TV_TRY(conn.prepare_cached(fmt::format(
          "SELECT {} FROM tavrin_archive_jobs WHERE account_id = ?1 AND policy_key = ?2 AND staged_at IS NULL "
          "AND retry_at <= unixepoch() AND failures < ?3 ORDER BY id LIMIT 1",
          kJobColumns)));
      due.bind_all(account_id, policy_key, kArchiveMaxFailures);
      job = TV_TRY(due.query_row(job_of));
    }
    if (!job) {
      // Picks the newest message without a job for this policy key, folder, UIDVALIDITY and UID.
      // Finished and abandoned jobs keep their rows and so block a second upload, while a new
      // policy key or UIDVALIDITY makes a message eligible again. Rows without a positive UID or
      // UIDVALIDITY are passed over, as they have no usable place on the server.
      auto queue = TV_TRY(conn.prepare_cached(fmt::format(
          "INSERT INTO tavrin_archive_jobs (account_id, policy_key, message_id, folder_id, folder_name, "
          "uid_validity, uid) "
          "SELECT m.account_id, ?2, m.id, f.id, f.imap_name, f.uidvalidity, m.uid FROM messages m "
          "JOIN folders f ON m.folder_id = f.id AND f.account_id = m.account_id "
          "WHERE m.account_id = ?1 AND m.uid > 0 AND f.uidvalidity > 0 AND NOT EXISTS ("
          "SELECT 1 FROM tavrin_archive_jobs j WHERE j.account_id = m.account_id AND j.policy_key = ?2 "
          "AND j.folder_id = f.id AND j.uid_validity = f.uidvalidity AND j.uid = m.uid) "
          "ORDER BY m.date DESC, m.id DESC LIMIT 1 RETURNING {}",
          kJobColumns)));
      queue.bind_all(account_id, policy_key);
      job = TV_TRY(queue.query_row(job_of));
    }
    TV_TRY(tx.commit());
    return job;
  });
}

// `failures` replaces the stored count. The retry time is set from the database's unixepoch(), the
// same clock the due query compares it with.
Result<void> record_archive_failure(store::Db& db, std::int64_t job_id, std::int64_t failures,
                                    std::int64_t delay_seconds, std::string_view text) {
  return db.with_conn([&](store::Connection& conn) -> Result<void> {
    TV_TRY(conn.execute_cached(
        "UPDATE tavrin_archive_jobs SET failures = ?2, retry_at = unixepoch() + ?3, last_error = ?4 WHERE id = ?1",
        job_id, failures, delay_seconds, text));
    return core::ok();
  });
}

// Keeps the row and sets staged_at, since its presence is what stops next_archive_job from
// queueing the message again.
Result<void> mark_archive_staged(store::Db& db, std::int64_t job_id) {
  return db.with_conn([&](store::Connection& conn) -> Result<void> {
    TV_TRY(conn.execute_cached("UPDATE tavrin_archive_jobs SET staged_at=unixepoch(),last_error=NULL WHERE id=?1",
                               job_id));
    return core::ok();
  });
}

Result<void> write_archive_transport_error(store::Db& db, std::string_view text) {
  return db.with_conn(
      [&](store::Connection& conn) { return store::write_setting(conn, kArchiveTransportErrorKey, text); });
}

// Runs the local checks first, so without a policy, a matching mailbox or an elapsed back-off it
// returns success before any network use. An error returned from here concerns the pass as a
// whole; a job's own failure is booked on its row instead.
Result<void> run_archive_pass(state::AppState& state, const ArchiveServices& services,
                              const core::CancelToken& cancel) {
  // A caller that finds another pass running leaves at once instead of waiting for it.
  std::unique_lock lock(state.archive_lock, std::try_to_lock);
  if (!lock.owns_lock()) return core::ok();

  auto policy = TV_TRY(load_archive_policy(services.policy_root));
  if (!policy) return core::ok();
  auto account_id = TV_TRY(load_archive_mailbox(state.db, policy->mailbox));
  if (!account_id) return core::ok();
  if (state.archive_not_before.load() > services.clock->unix_now()) return core::ok();

  net::HttpClient client = TV_TRY(archive_http_client(policy->gateway_ca));
  if (auto enrolled = enroll_archive_device(*policy, client, cancel); !enrolled) {
    // The back-off is set before the error text is written, so it holds even if that write fails.
    state.archive_not_before.store(services.clock->unix_now() + kEnrollBackoffSeconds);
    (void)write_archive_transport_error(state.db, enrolled.error().display());
    return enrolled.error();
  }
  // Enrolment has just succeeded, so this replaces the error text an earlier pass may have left.
  TV_TRY(write_archive_transport_error(state.db, ""));

  const fs::path spool = state.data_dir / kArchiveSpoolFolder;
  // Must come before the first job, because write_spool_file does not create the folder.
  if (auto ec = core::create_private_folder(spool)) return io_error(spool, ec.value());

  Pass pass(state, services, *policy, *account_id, cancel);
  // Failed jobs count towards the limit as well, so a pass stays bounded when many fail.
  for (int taken = 0; taken < kArchiveJobsPerPass; ++taken) {
    auto job = TV_TRY(next_archive_job(state.db, *account_id, policy->policy_key));
    if (!job) return core::ok();
    auto record = pass.record_of(*job);
    // A failed read and a failed upload end in the same `outcome`, so both are booked below;
    // TV_TRY here would end the pass without recording the failure on the job.
    Result<void> outcome = record ? upload_archive_record(*policy, client, std::move(*record), cancel)
                                  : Result<void>(record.error());
    if (outcome) {
      // Marked before the spool file is removed. A crash in between leaves a stray file, whereas
      // the other order could leave an unmarked job that has to be read from IMAP again.
      TV_TRY(mark_archive_staged(state.db, job->id));
      std::error_code ec;
      fs::remove(archive_spool_path(state.data_dir, job->id), ec);
      continue;
    }
    // A pass cut short by shutdown books nothing: the job was not at fault.
    if (cancel.is_cancelled()) return core::ok();
    Verdict verdict = classify_failure(outcome.error(), job->failures);
    TV_TRY(record_archive_failure(state.db, job->id, verdict.failures, verdict.delay_seconds,
                                  outcome.error().display()));
    if (verdict.stops_pass) {
      // A job's first network failure holds off passes for 60 s. The pass still reports success,
      // as the error is already stored with the job.
      state.archive_not_before.store(services.clock->unix_now() + verdict.delay_seconds);
      return core::ok();
    }
  }
  return core::ok();
}

// The thread keeps its own share of the services but refers to `state` directly, so `state` must
// outlive the returned thread.
std::jthread start_archive_worker(state::AppState& state, std::shared_ptr<const ArchiveServices> services) {
  return std::jthread([&state, services = std::move(services)](std::stop_token stop) {
    core::CancelToken cancel;
    // Passes a stop request on to the cancel token, so a pass in the middle of a network call can
    // end early. Declared after the token, it is destroyed first and cannot reach a dead one.
    std::stop_callback on_stop(stop, [&cancel] { cancel.cancel(); });
    while (!stop.stop_requested()) {
      // An error that arrives once a stop is requested is most likely the cancelled call itself,
      // so it is neither logged nor stored.
      if (auto passed = run_archive_pass(state, *services, cancel); !passed && !stop.stop_requested()) {
        core::logger("vund_lib::archive")->warn("archive pass failed: {}", passed.error().display());
        (void)write_archive_transport_error(state.db, passed.error().display());
      }
      (void)state.archive_wake.wait_for(stop, services->tick);
    }
  });
}

}  // namespace tavrin::archive
