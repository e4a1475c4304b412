/*
 * Runs the settings commands against a fresh store for each test, with a temporary folder standing
 * in for the executable's. Most tests write through set_setting and compare the whole answer of
 * get_settings, so an extra key fails them as surely as a missing one.
 */
#include "store/settings_commands.h"

#include <gtest/gtest.h>

#include "store/managed_updates.h"
#include "store/settings.h"
#include "store/test_support.h"

namespace tavrin::store {
namespace {

using testing::must;

class SettingsTest : public testing::StoreFixture {
 protected:
  tavrin::testing::TempDir exe_dir_{"tavrin-exe"};
  // Passing the temporary folder keeps a marker beside the real test binary from changing the
  // answers.
  nlohmann::json settings() { return must(get_settings(db(), exe_dir_.path())); }
};

TEST_F(SettingsTest, FreshStoreAnswersAnEmptyObject) { EXPECT_EQ(settings().dump(), "{}"); }

TEST_F(SettingsTest, MarkerBesideTheExecutableAddsUpdateManaged) {
  tavrin::testing::write_file(exe_dir_ / ".managed-updates.xml", "");
  EXPECT_EQ(settings(), nlohmann::json({{"update_managed", "1"}}));
  EXPECT_TRUE(managed_updates_marker_exists(exe_dir_.path()));
  // With no known executable folder there is no marker.
  EXPECT_FALSE(managed_updates_marker_exists(std::nullopt));
}

TEST_F(SettingsTest, MarkerWithoutExtensionDoesNotCount) {
  tavrin::testing::write_file(exe_dir_ / ".managed-updates", "");
  EXPECT_EQ(settings().dump(), "{}");
}

// The empty theme shows that an empty text counts as a stored value, and the last key that the
// bare style prefix is accepted.
TEST_F(SettingsTest, AcceptedKeysRoundTrip) {
  struct Case {
    const char* key;
    const char* value;
  } kCases[] = {
      {"theme", ""},
      {"locale", "en"},
      {"tavrin_update_automatic", "1"},
      {"tavrin_chatgpt_model", "gpt-x"},
      {"tavrin_style:acc-1", "short and warm"},
      {"tavrin_style:", "prefix alone"},
  };
  nlohmann::json expected = nlohmann::json::object();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    must(set_setting(db(), c.key, c.value));
    expected[c.key] = c.value;
  }
  EXPECT_EQ(settings(), expected);
}

TEST_F(SettingsTest, UnknownKeysAreRefusedAndNothingIsWritten) {
  // Near misses: other case, a trailing space, the style prefix without its colon, and the empty
  // key.
  for (const char* key : {"Theme", "theme ", "identity_settled_a", "tavrin_ai_provider", "tavrin_style", "Tavrin_style:a", ""}) {
    SCOPED_TRACE(key);
    auto r = set_setting(db(), key, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_other("settings"));
    EXPECT_EQ(r.error().message(), std::string("unknown setting: ") + key);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM settings"), 0);
}

// write_setting has no key check, so it can plant rows that set_setting refuses. The key
// tavrin_stylez differs from the style prefix only in its 13th and last character, which the
// prefix query must notice.
TEST_F(SettingsTest, InternalKeysAreNeverAnswered) {
  w([](Connection& c) -> Result<void> {
    TV_TRY(write_setting(c, "identity_settled_a", "1"));
    TV_TRY(write_setting(c, "tavrin_ai_provider", "claude"));
    TV_TRY(write_setting(c, "tavrin_stylez", "x"));
    return write_setting(c, "locale", "fr");
  });
  EXPECT_EQ(settings(), nlohmann::json({{"locale", "fr"}}));
}

TEST_F(SettingsTest, WritingTwiceKeepsOneRowWithTheSecondValue) {
  must(set_setting(db(), "theme", "dark"));
  must(set_setting(db(), "theme", "light"));
  EXPECT_EQ(scalar("SELECT count(*) FROM settings"), 1);
  EXPECT_EQ(settings(), nlohmann::json({{"theme", "light"}}));
}

TEST_F(SettingsTest, StartupReads) {
  EXPECT_EQ(startup_locale(db()), "ar");
  EXPECT_FALSE(startup_autostart(db()));
  struct Case {
    const char* autostart;
    bool on;
  } kCases[] = {{"1", true}, {"0", false}, {"", false}, {"true", false}};
  // Every value but exactly 1 reads as off, the word true included.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.autostart);
    must(set_setting(db(), "autostart", c.autostart));
    EXPECT_EQ(startup_autostart(db()), c.on);
  }
  must(set_setting(db(), "locale", "de"));
  EXPECT_EQ(startup_locale(db()), "de");
}

}  // namespace
}  // namespace tavrin::store
