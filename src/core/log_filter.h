// The log filter: which events of which target the leveled log facility lets through. Parsed from
// text such as "vund_lib=info,vund_lib::db=debug" (the value of kLogFilterVariable). Plain values;
// thread-safe to read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::core {

// Levels from most to least verbose; `off` lets nothing through.
enum class LogLevel { trace, debug, info, warn, error, off };

// The filter used when the variable is unset, empty or unparsable.
inline constexpr std::string_view kDefaultLogFilter = "vund_lib=info";

struct LogDirective {
  std::string target;  // empty: every target
  LogLevel level;
  bool operator==(const LogDirective&) const = default;
};

struct LogFilter {
  std::vector<LogDirective> directives;

  // The level of `target`: that of the directive whose target is the longest prefix of it, where a
  // prefix ends at the end of the name or at "::" ("vund_lib" covers "vund_lib::db" but not
  // "vund_library"); a later directive wins over an earlier one with the same target. `off` when
  // no directive covers the target.
  LogLevel level_for(std::string_view target) const;

  bool operator==(const LogFilter&) const = default;
};

// Parses comma-separated directives, each "target=level" or a bare level (applying to every
// target); levels are trace, debug, info, warn, error and off in any case; spaces around pieces
// and empty pieces are ignored. Nothing when the text holds no directive or any piece is malformed.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// The filter for the variable's value (nullopt: unset): the parsed value, or kDefaultLogFilter.
LogFilter log_filter_from(std::optional<std::string_view> value);

}  // namespace tavrin::core
