// A notification server for tests (notify_daemon.py under /usr/bin/python3) on a given session
// bus: records every notification shown and plays the user clicking one of its actions. Runs in
// the foreground as a child of the test process; stopped and waited for on destruction.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tavrin::testing {

class NotifyDaemon {
 public:
  // Starts the server on the bus at `bus_address` and waits until it owns its name.
  explicit NotifyDaemon(std::string bus_address);
  ~NotifyDaemon();
  NotifyDaemon(const NotifyDaemon&) = delete;
  NotifyDaemon& operator=(const NotifyDaemon&) = delete;

  // Every Notify call so far: {"id", "app", "summary", "body", "actions": [key, label, …], "hints"}.
  std::vector<nlohmann::json> notifications() const;
  // Waits (up to `seconds`) until at least `count` notifications arrived; returns them.
  std::vector<nlohmann::json> wait_for(std::size_t count, int seconds = 20) const;
  // Emits ActionInvoked(id, key), as a click on that action would.
  void invoke_action(std::uint32_t id, const std::string& key);

 private:
  std::string bus_address_;
  TempDir dir_{"tavrin-notify"};
  pid_t pid_ = -1;
};

}  // namespace tavrin::testing
