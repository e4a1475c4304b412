/*
 * Diagnostics leave by two independent routes: leveled loggers that share one stderr sink, and raw
 * appends to files in the data folder that consult neither filter nor loggers. One process-wide
 * Loggers object, guarded by its mutex, holds the installed filter and the loggers handed out.
 * logger() adds to it, and init_logging() replaces the filter and re-levels what is there, so
 * either may run first. fatal() uses both routes before it aborts, and install_panic_hook() leads
 * std::terminate into fatal().
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "core/log_filter.h"
#include "core/private_files.h"

namespace tavrin::core {

namespace fs = std::filesystem;

namespace {

// An empty or relative value counts as unset, so the caller moves on to its next candidate and
// does not build a path that depends on the working folder.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// The installed filter and every logger made under it, so that init_logging() can re-level
// loggers that were made before it ran.
struct Loggers {
  std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  std::mutex mutex;
  // Until init_logging() runs, new loggers take their level from the default filter.
  LogFilter filter = log_filter_from(std::nullopt);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> by_target;
};

Loggers& loggers() {
  // Never destroyed: threads may still log while static destructors run at exit.
  static Loggers* instance = new Loggers();
  return *instance;
}

}  // namespace

std::optional<fs::path> resolve_data_dir() {
  if (auto appdata = absolute_env("APPDATA")) return *appdata / kAppIdentifier;
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / kAppIdentifier;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share" / kAppIdentifier;
  return std::nullopt;
}

void append_log_line(std::string_view file_name, std::string_view message) {
  auto dir = resolve_data_dir();
  if (!dir) return;
  std::error_code ec;
  (void)create_private_folder(*dir);
  fs::path path = *dir / file_name;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  auto size = fs::file_size(path, ec);
  // The comparison is strict: a file of exactly 262144 bytes still grows, one of 262145 is emptied
  // by the open below. For a missing file ec is set and the size is not looked at.
  if (!ec && size > kLogFileLimit) flags |= O_TRUNC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long seconds =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // One write call with O_APPEND, so that lines of concurrent writers do not interleave.
  std::string line = fmt::format("[{}] {}\n", seconds, message);
  std::string_view rest = line;
  // A short write leaves the remainder for another round and an interrupted one is retried; any
  // other failure drops what is left of the line.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void init_logging() {
  const char* value = std::getenv(std::string(kLogFilterVariable).c_str());
  LogFilter filter =
      log_filter_from(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
  auto& all = loggers();
  // Swapping the filter and re-leveling under one lock means that a logger made concurrently
  // either is already in by_target and is re-leveled here, or is made with the new filter.
  std::lock_guard lock(all.mutex);
  all.filter = std::move(filter);
  for (auto& [target, log] : all.by_target) log->set_level(to_spdlog(all.filter.level_for(target)));
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& all = loggers();
  // Held from lookup to insertion, so that two threads asking for the same new target get the same
  // logger.
  std::lock_guard lock(all.mutex);
  if (auto it = all.by_target.find(target); it != all.by_target.end()) return it->second;
  auto created = std::make_shared<spdlog::logger>(std::string(target), all.sink);
  created->set_level(to_spdlog(all.filter.level_for(target)));
  created->flush_on(spdlog::level::err);
  all.by_target.emplace(std::string(target), created);
  return created;
}

void fatal(std::string_view message, std::source_location where) {
  std::string text = fmt::format("panicked at {}:{}:{}:\n{}", where.file_name(), where.line(),
                                 where.column(), message);
  // Prints nothing when the filter turns "vund_lib" off; the two writes below do not depend on the
  // filter.
  logger("vund_lib")->error("panic: {}", message);
  append_log_line("vund-panic.log", text);
  std::cerr << text << std::endl;
  std::abort();
}

void install_panic_hook() {
  std::set_terminate([] {
    std::string what = "terminate called without an active exception";
    // Null when std::terminate was called with no exception in flight, for example by destroying a
    // joinable std::thread; the initial text then stands.
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        what = fmt::format("uncaught exception: {}", e.what());
      } catch (...) {
        what = "uncaught exception of unknown type";
      }
    }
    // The default location argument is evaluated here, so the log names this line and not the
    // throw. A terminate handler must not return, and fatal() never does.
    fatal(what);
  });
}

}  // namespace tavrin::core
