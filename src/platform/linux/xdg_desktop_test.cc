/*
 * Checks the quoting of executable paths, the lines of the entries that launching depends on, and
 * the switching on and off of autostart in a temporary config folder.
 */
#include "platform/linux/xdg_desktop.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

// The expected values are raw strings, so they show the characters exactly as they appear in the
// entry file; the paths use ordinary C++ escapes.
TEST(DesktopEntry, ExecutablePathIsOneQuotedArgument) {
  struct Case {
    const char* path;
    const char* quoted;
  } const kCases[] = {
      {"/usr/bin/tavrin", R"("/usr/bin/tavrin")"},
      {"/opt/my apps/tavrin", R"("/opt/my apps/tavrin")"},
      {"/opt/a\"b/tavrin", R"("/opt/a\\"b/tavrin")"},
      {"/opt/$HOME`x`/tavrin", R"("/opt/\\$HOME\\`x\\`/tavrin")"},
      {"/opt/a\\b", R"("/opt/a\\\\b")"},
      {"/opt/100%/tavrin", R"("/opt/100%%/tavrin")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(desktop_exec_quote(c.path), c.quoted);
  }
}

TEST(DesktopEntry, ApplicationEntryHandlesTheLinkScheme) {
  std::string entry = application_entry("/usr/bin/tavrin");
  // The line breaks on both sides make this match a whole line, so extra text around the command
  // would fail.
  EXPECT_NE(entry.find("\nExec=\"/usr/bin/tavrin\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tavrin;\n"), std::string::npos) << entry;
}

TEST(XdgAutostart, EnableWritesTheEntryDisableRemovesIt) {
  tavrin::testing::TempDir config("tavrin-config");
  XdgAutostart autostart(config.path(), "/usr/bin/tavrin");
  // An error result doesn't compare equal to false, so this also checks that the call succeeded
  // without the autostart folder.
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_EQ(autostart.entry_path(), config / "autostart" / "com.tavrin.mail.desktop");
  std::string text = tavrin::testing::read_file(autostart.entry_path());
  EXPECT_NE(text.find("\nExec=\"/usr/bin/tavrin\" --minimized\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable()) << "a missing entry counts as removed";
}

}  // namespace
}  // namespace tavrin::platform
