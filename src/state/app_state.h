// AppState: the application's managed state, built once at set-up by new_app_state and shared by
// every command and worker for the life of the process; UpdateState: the second managed value,
// used only by the update commands.
//
// Ownership: the shell owns both (set-up creates them before any window is shown) and destroys
// them only after the command pool and every worker have stopped. Commands reach them through
// their command context by reference.
//
// Thread contract: the fields are thread-safe as declared: `data_dir` and `db` never change (`db`
// is a thread-safe handle, non-const only because its helpers are); each
// other field is guarded by the lock declared right above it, or is atomic or thread-safe itself.
// Lock order: `engines_mutex` and the three feature locks are taken before a store connection's
// mutex, never while one is held. The UI thread takes `engines_mutex` (warming body workers), so
// no thread may wait on the UI thread while holding it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/cancel.h"
#include "state/open_location.h"
#include "state/wake_signal.h"
#include "store/db.h"

namespace tavrin::sync {
// The running synchronisation engine of one account; defined by the engine. Dropping the last
// handle ends the engine.
class EngineHandle;
}  // namespace tavrin::sync

namespace tavrin::archive {
// A release found by the last update check, with the policy in force then and, once downloaded
// and verified, the installer's bytes; defined by the update code.
struct PendingUpdate;
}  // namespace tavrin::archive

namespace tavrin::state {

class AppState {
 public:
  AppState(std::filesystem::path data_dir, store::Db db);
  // Stops the AI tasks still running (stop_ai_tasks) before any field goes.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The data folder resolved by set-up; handed to every engine when it starts.
  const std::filesystem::path data_dir;
  // The writer and reader connections; every database operation goes through its helpers.
  store::Db db;

  // Held while engines are started, replaced or looked up; may be held across an engine start.
  std::mutex engines_mutex;
  // Running engines by account id. Replacing or erasing a handle ends that engine.
  std::map<std::string, std::shared_ptr<sync::EngineHandle>, std::less<>> engines;

  // Try-locked by the ChatGPT connect and disconnect commands (busy: code `chatgpt_auth`);
  // waited for by the ChatGPT token refresh.
  std::mutex chatgpt_lock;
  // Serialises changes of the product's AI provider, its keys, the ChatGPT link and the triage
  // configuration; also held by the triage worker around one analysis.
  std::mutex provider_lock;
  // Try-locked by the archive pass and the archive status command: one archive run at a time.
  std::mutex archive_lock;
  // Wakes the archive worker (signalled by the archive run and enrol commands).
  WakeSignal archive_wake;
  // Unix seconds before which the archive worker does no work; 0 at start.
  std::atomic<std::int64_t> archive_not_before{0};

  // ---- Cancel handles of in-flight AI requests, by request id --------------------------------

  // Registers the cancel handle of a started AI request. A handle already registered under the
  // same id is replaced and dropped without being fired.
  void register_ai_request(std::string request_id, core::CancelToken handle);
  // Removes the handle registered under `request_id` and fires it. Returns whether there was one;
  // an unknown, finished or already cancelled id is not an error.
  bool cancel_ai_request(std::string_view request_id);
  // Removes the entry of a finished request, but only when it still holds `handle` (a newer
  // request may have reused the id).
  void forget_ai_request(std::string_view request_id, const core::CancelToken& handle);

  // ---- Threads of AI requests -------------------------------------------------------------------

  // Runs `work` on a thread of its own, tracked until it returns. Once stop_ai_tasks has begun it
  // is refused: `work` is dropped unrun and the answer is false.
  bool start_ai_task(std::move_only_function<void()> work);
  // Fires every registered AI request's cancel handle and waits until every AI task has returned;
  // later starts are refused. The shell calls it at exit, before the state and what the tasks
  // use go away.
  void stop_ai_tasks();

  // ---- Pending open target ---------------------------------------------------------------------

  // Replaces the held target (the deep-link handler, for a link on the command line).
  void set_pending_open(OpenLocation location);
  // Takes the held target, leaving none; nothing when none is held.
  std::optional<OpenLocation> take_pending_open();

 private:
  std::mutex ai_requests_mutex_;
  std::map<std::string, core::CancelToken, std::less<>> ai_requests_;

  std::mutex ai_tasks_mutex_;
  bool ai_tasks_stopped_ = false;
  std::uint64_t next_ai_task_ = 0;
  std::map<std::uint64_t, std::thread> ai_tasks_;
  // Threads whose work has returned, joined by the next start or by stop_ai_tasks.
  std::vector<std::thread> finished_ai_tasks_;

  std::mutex pending_open_mutex_;
  std::optional<OpenLocation> pending_open_;
};

// The AppState of set-up: the database handle pair and the data folder; every other field starts
// empty, free or zero.
std::unique_ptr<AppState> new_app_state(store::Db db, std::filesystem::path data_dir);

// The update commands' state: the pending update found by the last check, behind a lock that the
// update commands hold for the whole of their work (a download included).
struct UpdateState {
  std::mutex mutex;
  std::shared_ptr<archive::PendingUpdate> pending;
};

}  // namespace tavrin::state
