// Logging: the leveled log facility (spdlog, one logger per target under "vund_lib"), the plain
// log files that must survive the process (vund-panic.log, vund-slow.log, vund-frontend.log), the
// data folder they live in, and the fatal-error path. All functions are thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <source_location>
#include <string_view>

namespace spdlog {
class logger;
}

namespace tavrin::core {

// Identifier of the program; the data folder's name.
inline constexpr std::string_view kAppIdentifier = "com.tavrin.mail";
// Environment variable holding the log filter, e.g. "vund_lib=info,vund_lib::db=debug".
inline constexpr std::string_view kLogFilterVariable = "TAVRIN_LOG";
// Files larger than this are emptied before the next line is appended.
inline constexpr std::uintmax_t kLogFileLimit = 262'144;

// The data folder: $APPDATA/com.tavrin.mail when APPDATA is set and absolute, otherwise
// $XDG_DATA_HOME/com.tavrin.mail (XDG_DATA_HOME when absolute, else ~/.local/share). Empty only
// when neither can be worked out (no usable APPDATA, XDG_DATA_HOME or HOME). Not created here.
std::optional<std::filesystem::path> resolve_data_dir();

// Appends "[<unix seconds>] <message>\n" to <data folder>/<file_name>, creating the folder (0700)
// and the file (0600); a file above kLogFileLimit is truncated first. Never fails towards the
// caller.
void append_log_line(std::string_view file_name, std::string_view message);

// Installs the log filter from kLogFilterVariable (default "vund_lib=info"; an unparsable value
// falls back to it). Directives are "target=level" or a bare level, matched by target prefix.
void init_logging();

// The logger of a target such as "vund_lib::db"; created on first use with the installed filter.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// A fatal error: logs "panic: <message>", appends the message with its source location to
// vund-panic.log, prints it to stderr and aborts.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// Routes uncaught exceptions (std::terminate) through fatal().
void install_panic_hook();

}  // namespace tavrin::core
