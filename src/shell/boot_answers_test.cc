#include "shell/boot_answers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavrin::shell {
namespace {

using nlohmann::ordered_json;

// The calls the page's boot makes for a store, as the answers hand them over: their commands in
// order and the arguments of the last (the first page of rows, where there is one).
TEST(BootAnswers, FollowTheCallsOfThePagesBoot) {
  const ordered_json kOneInbox = ordered_json::parse(R"([{"id": 5, "role": "inbox", "displayName": "Inbox"}])");
  const ordered_json kUnifiedInbox = ordered_json::parse(R"([{"id": -1, "role": "inbox", "displayName": ""}])");
  const ordered_json kOne = ordered_json::parse(R"([{"id": "a"}])");
  const ordered_json kTwo = ordered_json::parse(R"([{"id": "a"}, {"id": "b"}])");
  struct Case {
    const char* name;
    ordered_json settings;
    ordered_json accounts;  // null: list_accounts fails
    std::vector<std::string> calls;
    nlohmann::json last_args;
  } const kCases[] = {
      {"one account", ordered_json::object(), kOne,
       {"get_settings", "list_accounts", "list_folders", "list_threads"},
       nlohmann::json{{"folderId", 5}, {"offset", 0}, {"limit", 100}}},
      {"several accounts: every inbox together", ordered_json::object(), kTwo,
       {"get_settings", "list_accounts", "list_unified_folders", "list_unified_threads"},
       nlohmann::json{{"role", "inbox"}, {"label", nullptr}, {"offset", 0}, {"limit", 100}}},
      {"the account shown last", {{"active_account", "b"}}, kTwo,
       {"get_settings", "list_accounts", "list_folders", "list_threads"},
       nlohmann::json{{"folderId", 5}, {"offset", 0}, {"limit", 100}}},
      {"an account shown last that is gone", {{"active_account", "z"}}, kOne,
       {"get_settings", "list_accounts", "list_folders", "list_threads"},
       nlohmann::json{{"folderId", 5}, {"offset", 0}, {"limit", 100}}},
      {"conversations off", {{"group_threads", "off"}}, kOne,
       {"get_settings", "list_accounts", "list_folders", "list_messages"},
       nlohmann::json{{"folderId", 5}, {"offset", 0}, {"limit", 100}}},
      {"several accounts, conversations off", {{"group_threads", "off"}}, kTwo,
       {"get_settings", "list_accounts", "list_unified_folders", "list_unified_messages"},
       nlohmann::json{{"role", "inbox"}, {"label", nullptr}, {"offset", 0}, {"limit", 100}}},
      {"no account", ordered_json::object(), ordered_json::array(), {"get_settings", "list_accounts"},
       nlohmann::json::object()},
      {"accounts unreadable", ordered_json::object(), nullptr, {"get_settings"}, nlohmann::json::object()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ordered_json handed = boot_answers([&](std::string_view name, const nlohmann::json& args) {
      if (name == "get_settings") return ipc::Reply::of_value(c.settings);
      if (name == "list_accounts") {
        return c.accounts.is_null() ? ipc::Reply::of_error(core::AppError::other("db", "locked"))
                                    : ipc::Reply::of_value(c.accounts);
      }
      if (name == "list_folders") {
        EXPECT_EQ(args.at("accountId"), c.settings.value("active_account", "") == "b" ? "b" : "a");
        return ipc::Reply::of_value(kOneInbox);
      }
      if (name == "list_unified_folders") return ipc::Reply::of_value(kUnifiedInbox);
      return ipc::Reply::of_value(ordered_json::array({{{"id", 1}}}));
    });
    std::vector<std::string> answered;
    for (const auto& answer : handed) answered.push_back(answer.at("cmd"));
    EXPECT_EQ(answered, c.calls) << "a failed call is not handed";
    if (c.calls.size() == 4) {
      EXPECT_EQ(nlohmann::json::parse(handed.back().at("args").dump()), c.last_args);
    }
  }
}

TEST(BootAnswers, StopWithoutAnInbox) {
  const ordered_json handed = boot_answers([](std::string_view name, const nlohmann::json&) {
    if (name == "list_accounts") return ipc::Reply::of_value(ordered_json::parse(R"([{"id": "a"}])"));
    if (name == "list_folders") return ipc::Reply::of_value(ordered_json::parse(R"([{"id": 4, "role": "sent"}])"));
    return ipc::Reply::of_value(ordered_json::object());
  });
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed.back().at("cmd"), "list_folders");
}

}  // namespace
}  // namespace tavrin::shell
