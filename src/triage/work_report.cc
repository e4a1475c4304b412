#include "triage/work_report.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "platform/file_chooser.h"

namespace tavrin::triage {

namespace {

core::Result<void> write_whole_file(const std::filesystem::path& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return core::AppError::from_errno(errno, path.string());
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  int write_errno = errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) return core::AppError::from_errno(write_errno, path.string());
  return core::ok();
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(time);
  auto nanos = duration_cast<nanoseconds>(time - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

std::string work_report_text(const std::vector<store::Entry>& entries, std::string_view exported_at) {
  // nlohmann::json keeps object members sorted by name, which is the order the report asks for.
  nlohmann::json events = nlohmann::json::array();
  for (const auto& entry : entries) {
    events.push_back({{"accountId", entry.account_id},
                      {"at", entry.at},
                      {"kind", entry.kind},
                      {"messageId", entry.message_id ? nlohmann::json(*entry.message_id) : nlohmann::json()}});
  }
  return core::dump_json(nlohmann::json{{"events", std::move(events)}, {"exportedAt", exported_at}});
}

core::Result<void> write_report_file(const std::filesystem::path& path, std::string text,
                                     std::chrono::milliseconds limit) {
  // The write runs on a thread of its own so that a stuck file system cannot hold the command
  // past the limit; that thread owns everything it touches.
  auto done = std::make_shared<std::promise<core::Result<void>>>();
  auto outcome = done->get_future();
  std::thread([done, path, text = std::move(text)] { done->set_value(write_whole_file(path, text)); }).detach();
  if (outcome.wait_for(limit) != std::future_status::ready) {
    return core::AppError::other("tavrin", "Saving the work report timed out");
  }
  return outcome.get();
}

core::Result<std::vector<store::Entry>> tavrin_history(ipc::CommandContext& ctx,
                                                       std::optional<std::string> account_id) {
  return store::list_activity(ctx.state.db, account_id);
}

core::Result<bool> tavrin_report(ipc::CommandContext& ctx, std::optional<std::string> account_id) {
  // The same native file dialog as backup and restore, with the "Tavrin" filter on .json files.
  auto chooser = platform::installed_file_chooser();
  if (!chooser) return core::AppError::io("no file dialog installed");
  auto chosen = TV_TRY(chooser->choose_file_path(kReportFileName, kReportExtension, false));
  if (!chosen) return false;
  auto entries = TV_TRY(store::list_activity(ctx.state.db, account_id));
  auto text = work_report_text(entries, rfc3339_utc(std::chrono::system_clock::now()));
  TV_TRY(write_report_file(*chosen, std::move(text), kReportWriteLimit));
  return true;
}

}  // namespace tavrin::triage
