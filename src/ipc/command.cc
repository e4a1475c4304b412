#include "ipc/command.h"

#include <fmt/format.h>

#include "core/log.h"

namespace tavrin::ipc {

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : &found->second;
}

void CommandTable::add_entry(std::string_view name, Placement placement, Runner run) {
  auto [at, inserted] =
      entries_.try_emplace(std::string(name), Entry{std::string(name), placement, std::move(run)});
  if (!inserted) core::fatal(fmt::format("command {} registered twice", name));
}

}  // namespace tavrin::ipc
