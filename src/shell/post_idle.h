// Work handed to the UI thread: the shell's main loop runs it, and only while the shell that
// posted it lives.
//
// Thread contract: post_idle may be called from any thread; the work runs on the thread that
// runs the default main context (the UI thread).
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace tavrin::shell {

// True while the shell lives; work posted with it runs only then.
using Alive = std::shared_ptr<std::atomic<bool>>;

// Queues `fn` on the default main context, after `delay` when given; it runs only while `alive`
// holds.
inline void post_idle(const Alive& alive, std::move_only_function<void()> fn,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  struct Job {
    Alive alive;
    std::move_only_function<void()> fn;
  };
  auto* job = new Job{alive, std::move(fn)};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        if (j->alive->load()) j->fn();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
}

}  // namespace tavrin::shell
