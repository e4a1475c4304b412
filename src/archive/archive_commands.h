// The archive panel's commands, all without arguments and all answering ArchiveStatus:
// tavrin_archive_status reports; tavrin_archive_run clears the back-off and wakes the archive
// worker first (with a policy installed); tavrin_archive_enroll runs the enrolment check first,
// and on success clears the stored transport error and the back-off and wakes the worker.
//
// Thread contract: the commands run on the command pool; they never wait for a running pass (the
// status only tries `archive_lock`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "ipc/command.h"
#include "state/app_state.h"

namespace tavrin::archive {

struct ArchiveServices;

// Shown when the policy's mailbox has no password account here.
inline constexpr std::string_view kArchiveMailboxMissingText = "Connect the cPanel mailbox authorized for this device";

// The archive destination folder's web address built into the program (a build setting).
std::string_view archive_folder_url();

struct ArchiveStatus {
  std::string folder_url;
  bool provisioned = false;
  std::optional<std::string> mailbox;
  std::int64_t queued = 0;  // pending jobs plus messages not yet queued
  std::int64_t staged = 0;
  std::int64_t failed = 0;
  bool running = false;
  std::optional<std::string> last_staged;  // RFC 3339, UTC, "+00:00"
  std::optional<std::string> last_error;

  bool operator==(const ArchiveStatus&) const = default;
};

// {"folderUrl", "provisioned", "mailbox", "queued", "staged", "failed", "running", "lastStaged",
// "lastError"} in that order.
void to_json(nlohmann::ordered_json& j, const ArchiveStatus& status);

// Unix seconds as "YYYY-MM-DDTHH:MM:SS+00:00"; none outside the years 0 to 9999.
std::optional<std::string> archive_rfc3339(std::int64_t unix_seconds);

// The status as the panel shows it. Without a policy: not provisioned, counts 0. Without a
// password account for the policy's mailbox: provisioned, counts 0 and lastError
// kArchiveMailboxMissingText. Otherwise the counts of the current policy key's jobs and of the
// messages not yet queued, read in one timed read labelled "managed archive status"; lastError is
// the stored transport error when there is one, else the error of the newest unstaged job that has
// one. Errors: the policy's (`archive_policy`, `io`) and database errors.
core::Result<ArchiveStatus> load_archive_status(state::AppState& state, const ArchiveServices& services);

// Registers tavrin_archive_status, tavrin_archive_run and tavrin_archive_enroll with the
// production services, or with `services`.
void add_archive_commands(ipc::CommandTable& table);
void add_archive_commands(ipc::CommandTable& table, std::shared_ptr<const ArchiveServices> services);

}  // namespace tavrin::archive
