/*
 * Checks the filter in two stages: parsing text into directives, compared as whole values, and
 * looking up levels for targets. The last tests go through log_filter_from() to pin what the
 * default lets through and when it takes over. No environment variable is read, so the tests need
 * no setup.
 */
#include "core/log_filter.h"

#include <gtest/gtest.h>

namespace tavrin::core {
namespace {

TEST(LogFilterTest, ParsesDirectives) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<LogFilter> expected;
  };
  using D = LogDirective;
  // Directives are compared in the order written, and a bare level is expected as a directive with
  // an empty target.
  const Case kCases[] = {
      {"the default", "vund_lib=info", LogFilter{{D{"vund_lib", LogLevel::info}}}},
      {"several targets", "vund_lib=warn,vund_lib::db=debug",
       LogFilter{{D{"vund_lib", LogLevel::warn}, D{"vund_lib::db", LogLevel::debug}}}},
      {"a bare level applies to every target", "error", LogFilter{{D{"", LogLevel::error}}}},
      {"levels in any case, spaces and empty pieces ignored", " vund_lib = TRACE ,, Off ,",
       LogFilter{{D{"vund_lib", LogLevel::trace}, D{"", LogLevel::off}}}},
      {"unknown level", "vund_lib=verbose", std::nullopt},
      {"unknown bare word", "vund_lib", std::nullopt},
      {"missing target", "=info", std::nullopt},
      {"missing level", "vund_lib=", std::nullopt},
      {"one bad piece spoils all", "vund_lib=info,vund_lib::db=loud", std::nullopt},
      {"odd characters in a target", "vund lib=info", std::nullopt},
      {"nothing at all", "", std::nullopt},
      {"only commas", " , ,", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_log_filter(c.text), c.expected);
  }
}

TEST(LogFilterTest, LongestPrefixAtAPathBoundaryWins) {
  // The bare "warn" has an empty prefix, the shortest possible, so it decides only for targets
  // that no named directive covers.
  auto filter = parse_log_filter("warn,vund_lib=info,vund_lib::mail=debug,vund_lib::mail=trace");
  ASSERT_TRUE(filter.has_value());
  struct Case {
    const char* target;
    LogLevel level;
  };
  const Case kCases[] = {
      {"vund_lib", LogLevel::info},
      {"vund_lib::db", LogLevel::info},
      {"vund_lib::mail", LogLevel::trace},  // the later of two equal directives
      {"vund_lib::mail::sync", LogLevel::trace},
      {"vund_lib::mailbox", LogLevel::info},  // "mail" is not a whole segment of "mailbox"
      {"vund_library", LogLevel::warn},
      {"other", LogLevel::warn},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(filter->level_for(c.target), c.level);
  }
}

TEST(LogFilterTest, TargetsOutsideTheDefaultAreOff) {
  auto filter = log_filter_from(std::nullopt);
  // Not named in the default filter, but covered by its "vund_lib" directive.
  EXPECT_EQ(filter.level_for("vund_lib::secrets"), LogLevel::info);
  EXPECT_EQ(filter.level_for("hyper"), LogLevel::off);
}

TEST(LogFilterTest, UnsetOrUnparsableValueFallsBackToTheDefault) {
  auto fallback = *parse_log_filter(kDefaultLogFilter);
  EXPECT_EQ(log_filter_from(std::nullopt), fallback);
  // A variable that is set but empty yields no directive, which parsing reports like a malformed
  // text.
  EXPECT_EQ(log_filter_from(""), fallback);
  EXPECT_EQ(log_filter_from("vund_lib=loud"), fallback);
  // A parsed value replaces the default and is not merged with it; otherwise the longer "vund_lib"
  // prefix would win here with info.
  EXPECT_EQ(log_filter_from("debug").level_for("vund_lib::db"), LogLevel::debug);
}

}  // namespace
}  // namespace tavrin::core
