#include "shell/page_events.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "ipc/events.h"
#include "shell/bridge.h"

namespace tavrin::shell {

namespace {

std::string member(const nlohmann::ordered_json& payload, const char* key) {
  return payload.is_object() && payload.contains(key) ? payload[key].dump() : std::string();
}

// Which kept event a new one replaces. sync:status, sync:progress and send:waiting say where an
// account, a folder or a queued message stands now, so only the latest of each counts. The reload signals make
// the page reload what it shows; one copy does that as well as many. Every other event (an
// operation's failure above all) is kept as it came.
std::optional<std::string> replacement_key(std::string_view event, const nlohmann::ordered_json& payload) {
  if (event == ipc::SyncStatus::kName) return fmt::format("{} {}", event, member(payload, "accountId"));
  if (event == ipc::SyncProgress::kName) return fmt::format("{} {}", event, member(payload, "folderId"));
  if (event == ipc::SendWaiting::kName) return fmt::format("{} {}", event, member(payload, "draftId"));
  static constexpr std::string_view kReloads[] = {
      ipc::MailUpdated::kName,   ipc::FoldersUpdated::kName, ipc::AccountsUpdated::kName, ipc::DraftsUpdated::kName,
      ipc::TavrinChanged::kName, ipc::TavrinTriage::kName,   ipc::WindowShown::kName,
  };
  if (std::ranges::find(kReloads, event) != std::end(kReloads)) return fmt::format("{} {}", event, payload.dump());
  return std::nullopt;
}

}  // namespace

bool PageEvents::hold(std::string_view event, const nlohmann::ordered_json& payload) {
  if (listening_) return false;
  auto key = replacement_key(event, payload);
  if (key) std::erase_if(held_, [&](const Held& h) { return h.key == key; });
  held_.push_back(Held{std::string(event), payload, std::move(key)});
  if (held_.size() > max_held_) {
    auto oldest = std::ranges::find_if(held_, [](const Held& h) { return h.event != ipc::OpsFailed::kName; });
    held_.erase(oldest != held_.end() ? oldest : held_.begin());
    if (!dropped_) {
      dropped_ = true;
      core::logger("vund_lib::shell")->warn("a window's page does not listen; its oldest events are dropped");
    }
  }
  return true;
}

std::vector<nlohmann::ordered_json> PageEvents::start_listening() {
  listening_ = true;
  dropped_ = false;
  std::vector<nlohmann::ordered_json> messages;
  messages.reserve(held_.size());
  for (const auto& h : held_) messages.push_back(event_message(h.event, h.payload));
  held_.clear();
  return messages;
}

void PageEvents::stop_listening() { listening_ = false; }

}  // namespace tavrin::shell
