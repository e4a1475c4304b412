// A private X display for tests of windows: Xvfb started once per process (it picks a free
// display number itself, so parallel tests never collide), DISPLAY pointed at it, and a private
// session bus without services (SessionBus of keyring.h) in DBUS_SESSION_BUS_ADDRESS. Both run
// until the process exits.
#pragma once

#include <string>

#include "support/keyring.h"

namespace tavrin::testing {

struct PrivateDesktop {
  std::string display;      // ":<n>"
  std::string bus_address;  // the private session bus
};

// Starts both once and sets the environment; later calls return the same.
const PrivateDesktop& use_private_desktop();

}  // namespace tavrin::testing
