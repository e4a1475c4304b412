// In-memory stand-ins for what the shell provides, for the tests of every subsystem's commands:
// an event sink that records what was emitted, a window control that counts its calls (windows
// shown, badge refreshes; the windows it is asked to open, the exits asked for), a channel
// transport that records frames (or feeds a ChannelReceiver) and can play a page that is gone,
// FakeShell, which owns the managed state and these stand-ins, and dispatch_call, which makes one
// call and hands back the receiving end of its answer.
//
// Thread contract: the stand-ins are thread-safe; FakeShell is built and destroyed by one thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/oneshot.h"
#include "ipc/channel.h"
#include "ipc/command.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "state/app_state.h"
#include "store/db.h"

namespace tavrin::ipc {

class RecordingEventSink : public EventSink {
 public:
  struct Emitted {
    std::optional<std::string> window;  // empty for a broadcast
    std::string event;
    nlohmann::ordered_json payload;
  };

  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit_to(std::string_view window_label, std::string_view event,
               const nlohmann::ordered_json& payload) override;

  std::vector<Emitted> emitted() const;
  // The compact JSON texts of the broadcast payloads of one event, in emission order.
  std::vector<std::string> payloads_of(std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

class CountingWindows : public Windows {
 public:
  void show_main_window() override { ++main_shown; }
  void refresh_unread_badge() override { ++badge_refreshes; }
  // Records the request; a label already opened is only brought forward. Fails with
  // `open_failure` when that is set.
  std::expected<bool, std::string> open_window(const WindowSpec& spec) override;
  // "main" and the labels opened so far and not closed; fails with `list_failure` when that is set.
  std::expected<std::vector<std::string>, std::string> window_labels() override;
  // Records the status.
  void exit_app(int status) override;
  // Records the key and value.
  void setting_changed(std::string_view key, std::string_view value) override;
  // Every request, in order, and the labels of the windows opened so far and not closed.
  std::vector<WindowSpec> open_requests() const;
  std::vector<std::string> open_labels() const;
  // Forgets an opened window, as if the user had closed it.
  void close_window(std::string_view label);
  // The statuses exit_app was called with, in order.
  std::vector<int> exit_requests() const;
  // The "key=value" of every setting_changed call, in order.
  std::vector<std::string> setting_changes() const;

  std::atomic<int> main_shown{0};
  std::atomic<int> badge_refreshes{0};
  std::optional<std::string> open_failure;  // set before the calls
  std::optional<std::string> list_failure;  // set before the calls

 private:
  mutable std::mutex mutex_;
  std::vector<WindowSpec> requests_;
  std::vector<std::string> labels_;
  std::vector<int> exits_;
  std::vector<std::string> settings_;
};

class RecordingChannelTransport : public ChannelTransport {
 public:
  // Hands every frame to `receiver` as well when one is given.
  explicit RecordingChannelTransport(ChannelReceiver* receiver = nullptr) : receiver_(receiver) {}

  bool deliver(const ChannelFrame& frame) override;
  // From now on, deliveries fail as if the page had been closed.
  void close_page();
  std::vector<ChannelFrame> frames() const;
  // The last frame delivered is the end marker (without copying the frames: a stream of tiny
  // deltas holds tens of thousands).
  bool ended() const;

 private:
  ChannelReceiver* receiver_;
  mutable std::mutex mutex_;
  std::vector<ChannelFrame> frames_;
  bool page_gone_ = false;
};

// The managed state and the shell's stand-ins, wired as the Services of a dispatcher.
class FakeShell {
 public:
  FakeShell(store::Db db, std::filesystem::path data_dir);

  Services services() { return Services{*state, update, events, windows}; }
  // A context as a command called from `window` receives it.
  CommandContext context(std::string window = "main") {
    return CommandContext{*state, update, events, windows, std::move(window)};
  }

  std::unique_ptr<state::AppState> state;
  state::UpdateState update;
  RecordingEventSink events;
  CountingWindows windows;
};

// The outcome of one call: whether the dispatcher took it, and its answer (ready at once for an
// in-place command, later for a pooled one). A call the dispatcher did not take is answered the
// way the shell does, with the plain text "unknown command <name>"; `left_to_shell` tells that
// the dispatcher had left its resolver untouched.
struct DispatchedCall {
  bool handled = false;
  bool left_to_shell = false;
  core::OneshotReceiver<Reply> reply;
};

DispatchedCall dispatch_call(Dispatcher& dispatcher, std::string name, nlohmann::json args,
                             std::string window = "main", ChannelOpener open_channel = {});

}  // namespace tavrin::ipc
