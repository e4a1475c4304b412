/*
 * Keeps the map from command name to entry; the typed add() templates build a runner and store it
 * through add_entry().
 */
#include "ipc/command.h"

#include <fmt/format.h>

#include "core/log.h"

namespace tavrin::ipc {

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : &found->second;
}

bool CommandTable::remove(std::string_view name) {
  auto found = entries_.find(name);
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

// The views point into the map's keys, so a name's view dies when that command is removed.
std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

void CommandTable::add_entry(std::string_view name, Placement placement, Runner run) {
  // try_emplace keeps the first entry when the name is taken.
  auto [at, inserted] =
      entries_.try_emplace(std::string(name), Entry{std::string(name), placement, std::move(run)});
  if (!inserted) core::fatal(fmt::format("command {} registered twice", name));
}

}  // namespace tavrin::ipc
