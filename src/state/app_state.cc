#include "state/app_state.h"

#include <utility>

namespace tavrin::state {

AppState::AppState(std::filesystem::path data_dir_in, store::Db db_in)
    : data_dir(std::move(data_dir_in)), db(std::move(db_in)) {}

AppState::~AppState() { stop_ai_tasks(); }

void AppState::register_ai_request(std::string request_id, core::CancelToken handle) {
  std::lock_guard lock(ai_requests_mutex_);
  ai_requests_.insert_or_assign(std::move(request_id), std::move(handle));
}

bool AppState::cancel_ai_request(std::string_view request_id) {
  core::CancelToken handle;
  {
    std::lock_guard lock(ai_requests_mutex_);
    auto found = ai_requests_.find(request_id);
    if (found == ai_requests_.end()) return false;
    handle = std::move(found->second);
    ai_requests_.erase(found);
  }
  // Fired outside the lock: stop callbacks run inline and may take locks of their own.
  handle.cancel();
  return true;
}

void AppState::forget_ai_request(std::string_view request_id, const core::CancelToken& handle) {
  std::lock_guard lock(ai_requests_mutex_);
  auto found = ai_requests_.find(request_id);
  // Tokens are copies of one flag exactly when their stop tokens share a state.
  if (found != ai_requests_.end() && found->second.stop_token() == handle.stop_token()) {
    ai_requests_.erase(found);
  }
}

bool AppState::start_ai_task(std::move_only_function<void()> work) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(ai_tasks_mutex_);
    if (ai_tasks_stopped_) return false;
    finished = std::exchange(finished_ai_tasks_, {});
    const std::uint64_t id = next_ai_task_++;
    // Made under the lock, so the thread finds its own entry when it moves it to the finished.
    ai_tasks_.emplace(id, std::thread([this, id, work = std::move(work)]() mutable {
      work();
      // Whatever the work held is released before the thread counts as finished.
      work = nullptr;
      std::lock_guard done(ai_tasks_mutex_);
      if (auto self = ai_tasks_.extract(id)) finished_ai_tasks_.push_back(std::move(self.mapped()));
    }));
  }
  for (auto& thread : finished) thread.join();
  return true;
}

void AppState::stop_ai_tasks() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(ai_tasks_mutex_);
    ai_tasks_stopped_ = true;
    threads = std::exchange(finished_ai_tasks_, {});
    for (auto& [id, thread] : ai_tasks_) threads.push_back(std::move(thread));
    ai_tasks_.clear();
  }
  std::map<std::string, core::CancelToken, std::less<>> requests;
  {
    std::lock_guard lock(ai_requests_mutex_);
    requests = std::exchange(ai_requests_, {});
  }
  for (auto& [id, handle] : requests) handle.cancel();
  for (auto& thread : threads) thread.join();
}

void AppState::set_pending_open(OpenLocation location) {
  std::lock_guard lock(pending_open_mutex_);
  pending_open_ = location;
}

std::optional<OpenLocation> AppState::take_pending_open() {
  std::lock_guard lock(pending_open_mutex_);
  return std::exchange(pending_open_, std::nullopt);
}

std::unique_ptr<AppState> new_app_state(store::Db db, std::filesystem::path data_dir) {
  return std::make_unique<AppState>(std::move(data_dir), std::move(db));
}

}  // namespace tavrin::state
