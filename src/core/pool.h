// CommandPool: the elastic pool that runs every command that does not belong on the UI thread.
// Commands may block for minutes (dialogs, sign-in in a browser, AI streams, engine waits), so the
// pool never makes a job wait for another job: whenever a job arrives and no thread is idle, a new
// thread is started. The first `idle_threads` threads stay for the pool's lifetime; threads beyond
// them end after they have been idle for `retire_after`.
//
// Thread contract: submit() is thread-safe and may be called from inside a job. Jobs run on pool
// threads in no particular order. The pool owns each job until it has run; an exception escaping a
// job is caught, logged under "vund_lib::pool" and dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tavrin::core {

class CommandPool {
 public:
  explicit CommandPool(std::size_t idle_threads = 4,
                       std::chrono::milliseconds retire_after = std::chrono::seconds(30));
  // Stops accepting jobs, lets the threads finish every job already submitted, and joins them.
  // Blocks until then. Must not run on one of the pool's own threads (it would wait for itself).
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;

  // Queues `job` to run on a pool thread, starting a thread when none is idle. Never blocks on
  // other jobs. After the destructor has begun the job is destroyed without running (whatever it
  // owns, such as a one-shot sender, is dropped) and a warning is logged.
  void submit(std::move_only_function<void()> job);

  // Number of live threads (for tests and diagnostics).
  std::size_t thread_count() const;

 private:
  void start_thread_locked();
  void run();

  const std::size_t idle_threads_;
  const std::chrono::milliseconds retire_after_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Signalled when a thread leaves; the destructor waits on it.
  std::condition_variable left_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  // Threads that have left run() and wait to be joined by the next submit() or the destructor.
  std::vector<std::thread> retired_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrin::core
