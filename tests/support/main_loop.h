// Waiting in tests of code that answers on the GLib default main context (the GTK shell, D-Bus
// services in the same process): run the context while waiting, so that what is awaited can happen.
//
// Thread contract: the thread that runs the default main context.
#pragma once

#include <functional>

namespace tavrin::testing {

// Runs pending work of the default main context until `done` holds; false when it did not within
// `seconds`.
bool run_main_loop_until(const std::function<bool()>& done, int seconds = 30);

}  // namespace tavrin::testing
