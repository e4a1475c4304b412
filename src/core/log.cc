#include "core/log.h"

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace tavrin::core {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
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
  fs::create_directories(*dir, ec);
  fs::path path = *dir / file_name;
  auto mode = std::ios::out | std::ios::binary | std::ios::app;
  auto size = fs::file_size(path, ec);
  if (!ec && size > kLogFileLimit) mode = std::ios::out | std::ios::binary | std::ios::trunc;
  std::ofstream out(path, mode);
  if (!out) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  out << fmt::format("[{}] {}\n", seconds, message);
}

void init_logging() {}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return created;
}

void fatal(std::string_view message, std::source_location where) {
  std::string text = fmt::format("panicked at {}:{}:{}:\n{}", where.file_name(), where.line(),
                                 where.column(), message);
  logger("vund_lib")->error("panic: {}", message);
  append_log_line("vund-panic.log", text);
  std::cerr << text << std::endl;
  std::abort();
}

void install_panic_hook() {
  std::set_terminate([] {
    std::string what = "terminate called without an active exception";
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        what = fmt::format("uncaught exception: {}", e.what());
      } catch (...) {
        what = "uncaught exception of unknown type";
      }
    }
    fatal(what);
  });
}

}  // namespace tavrin::core
