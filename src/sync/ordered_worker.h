// A thread of its own that runs, in order, the jobs one producer hands over while the producer
// goes on with its own work (reading a server's answer): the download and the store overlap. At
// most `capacity` jobs wait; the producer waits for room beyond that, so memory stays bounded.
// The first job that fails ends the run: later jobs are dropped unrun and its error is kept.
//
// Thread contract: submit and finish are called by the producer only (which may itself be another
// worker's job); failed may be asked from any thread. A job runs on the worker's thread, so
// whatever it writes is read by the producer only after finish().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.h"

namespace tavrin::sync {

class OrderedWorker {
 public:
  using Job = std::move_only_function<core::Result<void>()>;

  explicit OrderedWorker(std::size_t capacity);
  ~OrderedWorker();  // finish()
  OrderedWorker(const OrderedWorker&) = delete;
  OrderedWorker& operator=(const OrderedWorker&) = delete;

  // Queues the job, waiting while `capacity` jobs wait already.
  void submit(Job job);
  // True once a job failed (nothing more will run).
  bool failed() const;
  // Waits until every job handed over has run or been dropped; the thread ends. Idempotent.
  void finish();
  // After finish(): the first failure.
  const std::optional<core::AppError>& error() const { return error_; }

 private:
  void run();

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Job> queue_;  // guarded by mutex_
  bool closing_ = false;   // guarded by mutex_
  bool failed_ = false;    // guarded by mutex_
  std::optional<core::AppError> error_;  // worker thread until finish()
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tavrin::sync
