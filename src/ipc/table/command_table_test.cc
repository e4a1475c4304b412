/*
 * Tests the command table end to end: real calls go through a dispatcher over the full table to a
 * store in a temporary folder, and the JSON answers are compared as text or as parsed values. The
 * first tests drive the two settings commands through success, damaged rows and refusals, and
 * check which writes the shell is told about. The last two send no calls; they look names up in
 * the table and pin down which commands exist and where each one runs. Each test gets its own
 * harness, so no setting written by one test is seen by another.
 */
#include "ipc/table/command_table.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/test_harness.h"
#include "store/settings_commands.h"

namespace tavrin::ipc {
namespace {

using Json = nlohmann::json;

class CommandTableTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the table, the temporary store and
  // the pool are made afresh every time. The tests rely on this when they expect `{}` from a store
  // they have not written to.
  testing::DispatchHarness harness_{build_command_table()};
};

TEST_F(CommandTableTest, SettingsRoundTripThroughTheDispatcher) {
  // With nothing written yet the answer must be an empty object, not null or an error, so a caller
  // can look up keys without a special case.
  Reply empty = harness_.answer("get_settings", Json::object());
  ASSERT_EQ(empty.kind, Reply::Kind::Value) << empty.json_text();
  EXPECT_EQ(empty.json_text(), "{}");

  struct Write {
    const char* key;
    const char* value;
  };
  // `locale` is written twice on purpose: the second write must replace the first, so five pairs
  // are not needed to see that four writes leave three settings, with `fr` as the locale.
  const Write kWrites[] = {
      {"locale", "de"},
      {"theme", "dark"},
      {"tavrin_style:acc-1", "short and warm"},
      {"locale", "fr"},
  };
  for (const auto& w : kWrites) {
    SCOPED_TRACE(w.key);
    Reply reply = harness_.answer("set_setting", Json{{"key", w.key}, {"value", w.value}});
    // A command that succeeds without a result answers with JSON null, which is the text `null`
    // here.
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
  // Rows another tool (or a damaged restore) wrote with a BLOB where text belongs.
  auto planted = harness_.shell().state->db.with_conn([](store::Connection& c) {
    // SQLite keeps a blob literal as a BLOB even in a text column, so these rows differ from
    // normal ones in type and not only in content. Three of the five rows are BLOBs: theme, locale
    // and the style of acc-1.
    return c.execute_batch(
        "INSERT INTO settings (key, value) VALUES ('theme', x'00ff'), ('locale', x'6672'), ('group_threads', '1'),"
        " ('tavrin_style:acc-1', x'6869'), ('tavrin_style:acc-2', 'brief')");
  });
  ASSERT_TRUE(planted) << planted.error().debug();
  Reply all = harness_.answer("get_settings", Json::object());
  ASSERT_EQ(all.kind, Reply::Kind::Value) << all.json_text();
  // Only the two text rows come back. One unreadable row must not turn the whole answer into an
  // error, and it must not appear as an empty string or null either.
  EXPECT_EQ(Json(all.value), (Json{{"group_threads", "1"}, {"tavrin_style:acc-2", "brief"}})) << all.json_text();
  // The locale row is one of the BLOBs, so the start-up lookup has to treat it as unset and give
  // its fallback instead of failing.
  EXPECT_EQ(store::startup_locale(harness_.shell().state->db), "ar");
}

// Two kinds of refusal are told apart. A command that ran and refused answers with Error, an
// object with code and message; arguments that could not be read give ShellError, which is a bare
// JSON string.
TEST_F(CommandTableTest, SettingsFailuresAnswerAsSpecifiedAndWriteNothing) {
  struct Case {
    const char* name;
    Json args;
    Reply::Kind kind;
    const char* answer;
  };
  // Setting names are matched by exact case, so `Locale` is as unknown as `password`. The two
  // `locale` cases use a valid key, which leaves the value as the only thing that can be refused.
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
    // The kind is checked as well as the text, because the text alone does not show which of the
    // two failure paths produced it.
    EXPECT_EQ(reply.kind, c.kind);
    EXPECT_EQ(reply.json_text(), c.answer);
  }
  // Checked once after all four refusals: a single stray write by any of them would make this
  // answer differ from `{}`.
  EXPECT_EQ(harness_.answer("get_settings", Json::object()).json_text(), "{}");
}

// The shell follows the settings that change what it draws itself; a refused write tells it nothing.
TEST_F(CommandTableTest, WrittenSettingsAreToldToTheShell) {
  struct Write {
    const char* key;
    const char* value;
  };
  // Accepted and refused writes are mixed. The second and third differ only in the case of the key
  // and in the value, so a notice sent before the key is checked would show up as an extra entry.
  const Write kWrites[] = {
      {"theme", "cold-dark"}, {"locale", "fr"}, {"Locale", "de"}, {"password", "x"}, {"locale", "ko"},
  };
  // The replies are ignored because some are meant to be errors. answer() waits for each one
  // before the next call is made, so the notices arrive in the order of the writes even though
  // set_setting runs on the pool.
  for (const auto& w : kWrites) harness_.answer("set_setting", Json{{"key", w.key}, {"value", w.value}});
  // Five writes give three notices. The locale appears twice because each accepted write is
  // reported, not just the last value of a key.
  EXPECT_EQ(harness_.shell().windows.setting_changes(),
            (std::vector<std::string>{"theme=cold-dark", "locale=fr", "locale=ko"}));
}

TEST_F(CommandTableTest, ExtraKeysAreIgnored) {
  // `window` is not an argument of the command, yet the call must succeed as if it were absent.
  Reply set = harness_.answer("set_setting",
                              Json{{"key", "theme"}, {"value", "light"}, {"window", "main"}});
  EXPECT_EQ(set.json_text(), "null");
  // The same rule holds for a command called with an argument object that has nothing it needs.
  Reply got = harness_.answer("get_settings", Json{{"unexpected", true}});
  EXPECT_EQ(got.json_text(), R"({"theme":"light"})");
}

TEST_F(CommandTableTest, OnlyRegisteredNamesAreHandled) {
  struct Case {
    const char* name;
    bool handled;
  };
  // The names expected to be missing are near misses: different case, singular for plural and the
  // reverse, and a plugin-style name. They would be found if the lookup ignored case or matched
  // loosely.
  const Case kCases[] = {
      {"get_settings", true},       {"set_setting", true},         {"take_pending_open", true},
      {"open_thread_in_main", true}, {"log_frontend_error", true},  {"Get_Settings", false},
      {"get_setting", false},       {"set_settings", false},       {"plugin:app|version", false},
      {"create_draft", true},       {"send_draft", true},          {"tavrin_attach", true},
      {"get_reply_template", true},
  };
  // Asking the table directly avoids running the commands, several of which would act on drafts or
  // windows.
  const CommandTable& table = harness_.dispatcher().table();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table.find(c.name) != nullptr, c.handled);
  }
}

// The whole IPC contract of the native side: every command the front end may call, with where it
// runs. Nine light commands answer in place on the UI thread; everything else runs on the pool.
TEST_F(CommandTableTest, HoldsEveryCommandOnceWithItsPlacement) {
  constexpr Placement kInPlace = Placement::InPlace;
  constexpr Placement kPooled = Placement::Pooled;
  struct Command {
    const char* name;
    Placement placement;
  };
  // Order and grouping here are for the reader only. A command added to, removed from or moved
  // within the native side needs the same change in this list, or the checks below fail.
  const Command kCommands[] = {
      // Settings.
      {"get_settings", kPooled},
      {"set_setting", kPooled},
      // Invitations.
      {"open_invite_ics", kPooled},
      {"rsvp_invite", kPooled},
      // Accounts, sign-in and credentials.
      {"autoconfig_lookup", kPooled},
      {"google_oauth_available", kInPlace},
      {"microsoft_oauth_available", kInPlace},
      {"list_accounts", kPooled},
      {"add_account", kPooled},
      {"start_google_oauth", kPooled},
      {"start_microsoft_oauth", kPooled},
      {"test_password_mail_connection", kPooled},
      {"reconnect_password_account", kPooled},
      {"update_account_identity", kPooled},
      {"remove_account", kPooled},
      {"open_credential_manager", kInPlace},
      // Mailbox and search.
      {"list_folders", kPooled},
      {"inbox_unread_counts", kPooled},
      {"folder_account_id", kPooled},
      {"list_threads", kPooled},
      {"list_messages", kPooled},
      {"list_unified_folders", kPooled},
      {"list_unified_threads", kPooled},
      {"list_unified_messages", kPooled},
      {"folder_ref", kPooled},
      {"get_thread", kPooled},
      {"get_message_body", kPooled},
      {"allow_remote_images", kPooled},
      {"mark_read", kPooled},
      {"set_starred", kPooled},
      {"archive_messages", kPooled},
      {"delete_messages", kPooled},
      {"report_spam", kPooled},
      {"move_targets", kPooled},
      {"move_messages", kPooled},
      {"folder_message_count", kPooled},
      {"rename_folder", kPooled},
      {"delete_folder", kPooled},
      {"unsubscribe", kPooled},
      {"save_attachment", kPooled},
      {"open_attachment", kPooled},
      {"sync_now", kPooled},
      {"search_messages", kPooled},
      {"prefetch_search_bodies", kPooled},
      {"thread_message_ids", kPooled},
      {"thread_message_ids_bulk", kPooled},
      // Composing and sending.
      {"create_draft", kPooled},
      {"get_draft", kPooled},
      {"update_draft", kPooled},
      {"set_draft_account", kPooled},
      {"save_server_draft", kPooled},
      {"edit_draft", kPooled},
      {"delete_draft", kPooled},
      {"get_reply_template", kPooled},
      {"send_draft", kPooled},
      {"open_compose_window", kPooled},
      {"suggest_addresses", kPooled},
      {"add_draft_attachment", kPooled},
      {"list_draft_attachments", kPooled},
      {"remove_draft_attachment", kPooled},
      {"tavrin_attach", kPooled},
      // AI providers and the account link.
      {"tavrin_provider_status", kPooled},
      {"tavrin_provider_select", kPooled},
      {"tavrin_provider_test", kPooled},
      {"tavrin_claude_set_key", kPooled},
      {"tavrin_claude_clear_key", kPooled},
      {"chatgpt_connect", kPooled},
      {"chatgpt_disconnect", kPooled},
      {"chatgpt_models", kPooled},
      {"chatgpt_status", kInPlace},
      {"ai_key_status", kPooled},
      {"ai_set_key", kPooled},
      {"ai_set_custom", kPooled},
      {"ai_clear_key", kPooled},
      {"ollama_models", kPooled},
      {"openrouter_models", kPooled},
      // Mailbox assistant.
      {"ai_ask", kPooled},
      {"ai_chat", kPooled},
      {"ai_recap", kPooled},
      {"ai_translate", kPooled},
      {"ai_compose", kPooled},
      {"ai_analyze_style", kPooled},
      {"ai_cancel", kInPlace},
      {"ai_citation", kPooled},
      {"open_ai_window", kPooled},
      {"tavrin_ask_mailbox", kPooled},
      {"tavrin_style", kPooled},
      // Triage, insights and the attachment index.
      {"tavrin_triage_configure", kPooled},
      {"tavrin_triage_status", kPooled},
      {"tavrin_insights", kPooled},
      {"tavrin_replied", kPooled},
      {"analyze_post", kPooled},
      {"tavrin_category", kPooled},
      {"tavrin_reply", kPooled},
      {"tavrin_history", kPooled},
      {"tavrin_report", kPooled},
      {"tavrin_file_batch", kPooled},
      {"tavrin_file_find", kPooled},
      {"tavrin_file_index", kPooled},
      // Managed archive, backups and updates.
      {"tavrin_update_status", kInPlace},
      {"tavrin_update_check", kPooled},
      {"tavrin_update_download", kPooled},
      {"tavrin_update_install", kPooled},
      {"tavrin_archive_status", kPooled},
      {"tavrin_archive_enroll", kPooled},
      {"tavrin_archive_run", kPooled},
      {"tavrin_backup", kPooled},
      {"tavrin_restore", kPooled},
      // The IPC layer's own commands.
      {"take_pending_open", kInPlace},
      {"open_thread_in_main", kInPlace},
      {"log_frontend_error", kInPlace},
  };
  const CommandTable& table = harness_.dispatcher().table();
  std::set<std::string> listed;
  for (const auto& c : kCommands) {
    SCOPED_TRACE(c.name);
    // insert() reports false for a name already in the set, which catches a row pasted twice in
    // the list above.
    EXPECT_TRUE(listed.insert(c.name).second) << "listed twice here";
    const CommandTable::Entry* entry = table.find(c.name);
    // This one is an ASSERT because the entry is dereferenced next; the test ends at the first
    // name that is missing.
    ASSERT_NE(entry, nullptr) << "not registered";
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(entry->placement, c.placement)
        << (entry->placement == kInPlace ? "registered in place" : "registered pooled");
  }
  // The table holds each name once (a second registration is fatal), so equal sizes mean it
  // holds no command beyond these.
  EXPECT_EQ(table.size(), listed.size());
}

}  // namespace
}  // namespace tavrin::ipc
