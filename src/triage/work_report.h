// The activity history and the work report: the newest entries of the activity log for the front
// end (tavrin_history) and saved as a JSON file the user picks (tavrin_report).
//
// Thread contract: the commands run on the command pool; tavrin_report waits there while the
// save dialog is open, so other commands keep running.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "ipc/command.h"
#include "store/activity.h"

namespace tavrin::triage {

inline constexpr std::string_view kReportFileName = "tavrin-activity.json";
inline constexpr std::string_view kReportExtension = "json";
// How long writing the report file may take before the command gives up.
inline constexpr std::chrono::milliseconds kReportWriteLimit = std::chrono::seconds(10);

// `time` as RFC 3339 in UTC with the offset written "+00:00" and only as many fraction digits as
// needed: none, 3, 6 or 9 ("2026-12-13T18:20:05.120+00:00").
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// The report text: {"events":[{"accountId","at","kind","messageId"}…],"exportedAt":…}, compact,
// the members of every object in alphabetical order.
std::string work_report_text(const std::vector<store::Entry>& entries, std::string_view exported_at);

// Writes `text` as the whole file at `path` (created or replaced). Failure: Io with the system's
// reason; code "tavrin" "Saving the work report timed out" when the write takes longer than
// `limit` (the write is then left to finish or fail on its own).
core::Result<void> write_report_file(const std::filesystem::path& path, std::string text,
                                     std::chrono::milliseconds limit);

// The newest entries of one account, or of every account for nothing.
core::Result<std::vector<store::Entry>> tavrin_history(ipc::CommandContext& ctx,
                                                       std::optional<std::string> account_id);

// Asks for a target file with the file dialog in save mode (preset name tavrin-activity.json,
// extension json; the dialog installed for backup and restore); false when the
// user cancels (nothing read or written), else writes the report of the account (or of every
// account) there and answers true.
core::Result<bool> tavrin_report(ipc::CommandContext& ctx, std::optional<std::string> account_id);

}  // namespace tavrin::triage
