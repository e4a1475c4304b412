// A private Secret Service for tests: a session bus of its own (dbus-daemon without service
// activation, so nothing starts behind the test's back) and, on it, gnome-keyring-daemon with a
// fresh HOME and XDG folders and an unlocked default ("login") collection. Both daemons run in
// the foreground as children of the test process and are stopped and waited for on destruction.
//
// libsecret binds to the session bus once per process, so a process gets one bus: call
// use_private_keyring() before the first libsecret call. A test that needs a bus in another state
// (no Secret Service, a locked keyring) runs itself again in a child process with
// run_isolated_child(), and does its work there when is_isolated_child() is true.
#pragma once

#include <string>
#include <sys/types.h>

#include "support/temp_dir.h"

namespace tavrin::testing {

// A private session bus without any service on it.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  // True when a client owns the bus name.
  bool has_owner(const std::string& bus_name) const;

 private:
  TempDir dir_{"tavrin-bus"};
  pid_t pid_ = -1;
  std::string address_;
};

// gnome-keyring on a private bus, with the default collection created and unlocked.
class Keyring {
 public:
  Keyring();
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  const std::string& bus_address() const { return bus_.address(); }
  // Locks the default collection through the Secret Service's Lock method.
  void lock_default_collection();

 private:
  SessionBus bus_;
  TempDir home_{"tavrin-keyring-home"};
  pid_t pid_ = -1;
};

// Starts a Keyring once for this process (kept until exit) and points DBUS_SESSION_BUS_ADDRESS at
// its bus. Returns it.
Keyring& use_private_keyring();
// Starts a bus with no Secret Service once for this process and points DBUS_SESSION_BUS_ADDRESS at
// it.
SessionBus& use_private_bus_without_keyring();

// Runs the current test again in a child process (same executable, filtered to this test) with
// is_isolated_child() true there; returns its exit status (0 when every assertion held).
int run_isolated_child();
bool is_isolated_child();

}  // namespace tavrin::testing
