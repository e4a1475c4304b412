/*
 * Records calls in vectors guarded by one mutex per object and hands out copies, so a test can
 * inspect a list while other threads still add to it. Window requests and open windows are kept
 * apart, which lets a test tell how often a window was asked for from whether it is open.
 * dispatch_call ties a Resolver to a oneshot pair, so a command's answer, or the rejection made
 * here for a call not taken, comes out at the returned receiver.
 */
#include "ipc/fakes.h"

#include <algorithm>
#include <utility>

namespace tavrin::ipc {

void RecordingEventSink::emit_all(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  // The views are copied into strings because the record outlives the call.
  emitted_.push_back(Emitted{std::nullopt, std::string(event), payload});
}

void RecordingEventSink::emit_to(std::string_view window_label, std::string_view event,
                                 const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  emitted_.push_back(Emitted{std::string(window_label), std::string(event), payload});
}

std::vector<RecordingEventSink::Emitted> RecordingEventSink::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<std::string> RecordingEventSink::payloads_of(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : emitted_) {
    if (!e.window && e.event == event) out.push_back(e.payload.dump());
  }
  return out;
}

// The request is recorded before anything can fail, so failed and repeated requests count too.
// Opening label "a" twice returns true, then false, and leaves two requests but one label.
std::expected<bool, std::string> CountingWindows::open_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  requests_.push_back(spec);
  if (open_failure) return std::unexpected(*open_failure);
  if (std::find(labels_.begin(), labels_.end(), spec.label) != labels_.end()) return false;
  labels_.push_back(spec.label);
  return true;
}

std::vector<WindowSpec> CountingWindows::open_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> CountingWindows::open_labels() const {
  std::lock_guard lock(mutex_);
  return labels_;
}

void CountingWindows::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  std::erase(labels_, label);
}

std::expected<std::vector<std::string>, std::string> CountingWindows::window_labels() {
  std::lock_guard lock(mutex_);
  if (list_failure) return std::unexpected(*list_failure);
  std::vector<std::string> out{"main"};
  out.insert(out.end(), labels_.begin(), labels_.end());
  return out;
}

void CountingWindows::exit_app(int status) {
  std::lock_guard lock(mutex_);
  exits_.push_back(status);
}

std::vector<int> CountingWindows::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

void CountingWindows::setting_changed(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  settings_.push_back(std::string(key) + "=" + std::string(value));
}

std::vector<std::string> CountingWindows::setting_changes() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// After close_page a frame reaches neither the record nor the receiver, and the sender sees false.
bool RecordingChannelTransport::deliver(const ChannelFrame& frame) {
  {
    std::lock_guard lock(mutex_);
    if (page_gone_) return false;
    frames_.push_back(frame);
  }
  // Pushed outside the lock: the mutex is not recursive, so code run by push that called frames()
  // would otherwise deadlock.
  if (receiver_ != nullptr) receiver_->push(frame);
  return true;
}

void RecordingChannelTransport::close_page() {
  std::lock_guard lock(mutex_);
  page_gone_ = true;
}

std::vector<ChannelFrame> RecordingChannelTransport::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool RecordingChannelTransport::ended() const {
  std::lock_guard lock(mutex_);
  // back() on an empty vector is undefined, so the empty test must come first.
  return !frames_.empty() && frames_.back().end;
}

FakeShell::FakeShell(store::Db db, std::filesystem::path data_dir)
    : state(state::new_app_state(std::move(db), std::move(data_dir))) {}

DispatchedCall dispatch_call(Dispatcher& dispatcher, std::string name, nlohmann::json args,
                             std::string window, ChannelOpener open_channel) {
  auto [sender, receiver] = core::make_oneshot<Reply>();
  DispatchedCall out{false, false, std::move(receiver)};
  Call call{std::move(name), std::move(args), std::move(window),
            Resolver([reply_to = std::move(sender)](Reply reply) mutable {
              reply_to.send(std::move(reply));
            }),
            std::move(open_channel)};
  out.handled = dispatcher.invoke_dispatch(call);
  if (!out.handled) {
    // Must be read before the answer below, which empties the resolver. A call that was taken is
    // not looked at, as its resolver may have been moved away.
    out.left_to_shell = call.resolver.pending();
    // Has no effect if the resolver was already answered.
    call.resolver.answer(Reply::of_shell_error("unknown command " + call.name));
  }
  return out;
}

}  // namespace tavrin::ipc
