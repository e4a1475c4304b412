/*
 * Runs one table of locales through both lookups, covering translated rows and the English
 * fallback.
 */
#include "shell/labels.h"

#include <gtest/gtest.h>

namespace tavrin::shell {
namespace {

// Of the fallback cases, "deu" fails on its length and "DE" on the case-sensitive match.
TEST(Labels, ByLocale) {
  struct Case {
    const char* locale;
    const char* open;
    const char* quit;
    const char* mark_read;
  } const kCases[] = {
      {"de", "Vund öffnen", "Beenden", "Gelesen"},
      {"ar", "افتح تافرين", "إنهاء", "Mark read"},
      {"ja", "Vund を開く", "終了", "既読にする"},
      {"en", "Open Tavrin", "Quit", "Mark read"},
      {"deu", "Open Tavrin", "Quit", "Mark read"},
      {"DE", "Open Tavrin", "Quit", "Mark read"},
      {"", "Open Tavrin", "Quit", "Mark read"},
  };
  for (const auto& c : kCases) {
    // Names the locale in a failure message, as EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(tray_labels(c.locale).open, c.open);
    EXPECT_EQ(tray_labels(c.locale).quit, c.quit);
    EXPECT_EQ(mark_read_label(c.locale), c.mark_read);
  }
}

}  // namespace
}  // namespace tavrin::shell
