#include "shell/boot_answers.h"

#include <fmt/format.h>

#include <optional>

#include "shell/bridge.h"

namespace tavrin::shell {

namespace {

// The rows of the page's first load (its kPageSize), and the id that stands for every account's
// inboxes together (kAllInboxes).
constexpr int kFirstPageRows = 100;
constexpr std::string_view kAllInboxes = "*";

std::optional<std::string> text_at(const nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The account the page shows first: the one it last showed while it still exists, else every
// inbox together when there are several accounts, else the only one.
std::optional<std::string> active_account(const nlohmann::ordered_json& settings,
                                          const nlohmann::ordered_json& accounts) {
  if (!accounts.is_array() || accounts.empty()) return std::nullopt;
  if (auto stored = text_at(settings, "active_account")) {
    for (const auto& account : accounts) {
      if (text_at(account, "id") == stored) return stored;
    }
  }
  if (accounts.size() > 1) return std::string(kAllInboxes);
  return text_at(accounts.front(), "id");
}

}  // namespace

nlohmann::ordered_json boot_answers(const RunCommand& run) {
  nlohmann::ordered_json answers = nlohmann::ordered_json::array();
  // Runs and records one call; nothing when it failed (the page then asks it itself).
  auto ask = [&](std::string_view cmd, nlohmann::json args) -> std::optional<nlohmann::ordered_json> {
    ipc::Reply reply = run(cmd, args);
    if (reply.kind != ipc::Reply::Kind::Value) return std::nullopt;
    answers.push_back({{"cmd", cmd}, {"args", std::move(args)}, {"value", reply.value}});
    return std::move(reply.value);
  };

  auto settings = ask("get_settings", nlohmann::json::object());
  if (!settings) return answers;
  auto accounts = ask("list_accounts", nlohmann::json::object());
  if (!accounts) return answers;
  auto active = active_account(*settings, *accounts);
  if (!active) return answers;
  const bool unified = *active == kAllInboxes;
  auto folders = unified ? ask("list_unified_folders", nlohmann::json::object())
                         : ask("list_folders", {{"accountId", *active}});
  if (!folders || !folders->is_array()) return answers;
  const nlohmann::ordered_json* inbox = nullptr;
  for (const auto& folder : *folders) {
    if (text_at(folder, "role") == "inbox") {
      inbox = &folder;
      break;
    }
  }
  if (inbox == nullptr || !inbox->contains("id") || !(*inbox)["id"].is_number_integer()) return answers;
  const bool group = text_at(*settings, "group_threads") != "off";
  if (unified) {
    // The page names a unified folder by its role, and by its name only when it has no role.
    (void)ask(group ? "list_unified_threads" : "list_unified_messages",
              {{"role", "inbox"}, {"label", nullptr}, {"offset", 0}, {"limit", kFirstPageRows}});
  } else {
    (void)ask(group ? "list_threads" : "list_messages",
              {{"folderId", (*inbox)["id"].get<std::int64_t>()}, {"offset", 0}, {"limit", kFirstPageRows}});
  }
  return answers;
}

std::string boot_answers_script(const nlohmann::ordered_json& answers) {
  return fmt::format("window.__tavrinBootAnswers = {};", script_literal(answers));
}

}  // namespace tavrin::shell
