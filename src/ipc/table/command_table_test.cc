#include "ipc/table/command_table.h"

#include <string>

#include <gtest/gtest.h>

#include "ipc/test_harness.h"
#include "store/settings_commands.h"

namespace tavrin::ipc {
namespace {

using Json = nlohmann::json;

class CommandTableTest : public ::testing::Test {
 protected:
  testing::DispatchHarness harness_{build_command_table()};
};

TEST_F(CommandTableTest, SettingsRoundTripThroughTheDispatcher) {
  Reply empty = harness_.answer("get_settings", Json::object());
  ASSERT_EQ(empty.kind, Reply::Kind::Value) << empty.json_text();
  EXPECT_EQ(empty.json_text(), "{}");

  struct Write {
    const char* key;
    const char* value;
  };
  const Write kWrites[] = {
      {"locale", "de"},
      {"theme", "dark"},
      {"tavrin_style:acc-1", "short and warm"},
      {"locale", "fr"},
  };
  for (const auto& w : kWrites) {
    SCOPED_TRACE(w.key);
    Reply reply = harness_.answer("set_setting", Json{{"key", w.key}, {"value", w.value}});
    EXPECT_EQ(reply.json_text(), "null");
  }

  Reply all = harness_.answer("get_settings", Json::object());
  ASSERT_EQ(all.kind, Reply::Kind::Value);
  // A map: compared without regard to key order.
  EXPECT_EQ(Json(all.value),
            (Json{{"locale", "fr"}, {"theme", "dark"}, {"tavrin_style:acc-1", "short and warm"}}))
      << all.json_text();
}

TEST_F(CommandTableTest, SettingsOfTheWrongTypeCountAsUnsetAndTheRestIsAnswered) {
  // Rows another tool (or a damaged restore) wrote with a BLOB or a number where text belongs.
  auto planted = harness_.shell().state->db.with_conn([](store::Connection& c) {
    return c.execute_batch(
        "INSERT INTO settings (key, value) VALUES ('theme', x'00ff'), ('locale', 42), ('group_threads', '1'),"
        " ('tavrin_style:acc-1', x'6869'), ('tavrin_style:acc-2', 'brief')");
  });
  ASSERT_TRUE(planted) << planted.error().debug();
  Reply all = harness_.answer("get_settings", Json::object());
  ASSERT_EQ(all.kind, Reply::Kind::Value) << all.json_text();
  EXPECT_EQ(Json(all.value), (Json{{"group_threads", "1"}, {"tavrin_style:acc-2", "brief"}})) << all.json_text();
  EXPECT_EQ(store::startup_locale(harness_.shell().state->db), "ar");
}

TEST_F(CommandTableTest, SettingsFailuresAnswerAsSpecifiedAndWriteNothing) {
  struct Case {
    const char* name;
    Json args;
    Reply::Kind kind;
    const char* answer;
  };
  const Case kCases[] = {
      {"unknown key", Json{{"key", "password"}, {"value", "x"}}, Reply::Kind::Error,
       R"({"code":"settings","message":"unknown setting: password"})"},
      {"key differing in case", Json{{"key", "Locale"}, {"value", "x"}}, Reply::Kind::Error,
       R"({"code":"settings","message":"unknown setting: Locale"})"},
      {"value missing", Json{{"key", "locale"}}, Reply::Kind::ShellError,
       R"("command `set_setting` cannot read argument `value`: missing required key")"},
      {"value not text", Json{{"key", "locale"}, {"value", 1}}, Reply::Kind::ShellError,
       R"("command `set_setting` cannot read argument `value`: expected a string, found integer")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply reply = harness_.answer("set_setting", c.args);
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.json_text(), c.answer);
  }
  EXPECT_EQ(harness_.answer("get_settings", Json::object()).json_text(), "{}");
}

TEST_F(CommandTableTest, ExtraKeysAreIgnored) {
  Reply set = harness_.answer("set_setting",
                              Json{{"key", "theme"}, {"value", "light"}, {"window", "main"}});
  EXPECT_EQ(set.json_text(), "null");
  Reply got = harness_.answer("get_settings", Json{{"unexpected", true}});
  EXPECT_EQ(got.json_text(), R"({"theme":"light"})");
}

TEST_F(CommandTableTest, OnlyRegisteredNamesAreHandled) {
  struct Case {
    const char* name;
    bool handled;
  };
  const Case kCases[] = {
      {"get_settings", true},       {"set_setting", true},         {"take_pending_open", true},
      {"open_thread_in_main", true}, {"log_frontend_error", true},  {"Get_Settings", false},
      {"get_setting", false},       {"set_settings", false},       {"plugin:app|version", false},
      {"create_draft", true},       {"send_draft", true},          {"tavrin_attach", true},
      {"get_reply_template", true},
  };
  const CommandTable& table = harness_.dispatcher().table();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.find(c.name) != nullptr, c.handled);
  }
}

}  // namespace
}  // namespace tavrin::ipc
