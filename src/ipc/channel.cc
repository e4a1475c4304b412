/*
 * Numbers outgoing messages and restores that order on the receiving side. send() and end() share
 * deliver(), which takes a number under the lock and then calls the transport; push() parks frames
 * by number and releases each unbroken run.
 */
#include "ipc/channel.h"

#include <utility>

namespace tavrin::ipc {

void to_json(nlohmann::ordered_json& j, const ChannelFrame& frame) {
  j = nlohmann::ordered_json::object();
  j["index"] = frame.index;
  if (frame.end) {
    j["end"] = true;
  } else {
    j["message"] = frame.message;
  }
}

Channel::Channel(std::shared_ptr<ChannelTransport> transport) : transport_(std::move(transport)) {}

bool Channel::send(nlohmann::ordered_json message) { return deliver(std::move(message)); }

bool Channel::end() { return deliver(std::nullopt); }

bool Channel::is_open() const {
  std::lock_guard lock(mutex_);
  return !gone_ && !ended_;
}

bool Channel::deliver(std::optional<nlohmann::ordered_json> message) {
  ChannelFrame frame;
  {
    std::lock_guard lock(mutex_);
    if (gone_ || ended_) return false;
    frame.index = next_index_++;
    // Set under the same lock that gave out the number, so no message can be numbered after the
    // end marker.
    if (!message) ended_ = true;
  }
  frame.end = !message;
  if (message) frame.message = std::move(*message);
  // Delivered outside the lock so that a slow page does not hold up other senders; the numbers
  // keep the send order.
  if (transport_->deliver(frame)) return true;
  // One failed delivery closes the channel for good.
  std::lock_guard lock(mutex_);
  gone_ = true;
  return false;
}

ChannelReceiver::ChannelReceiver(std::function<void(const nlohmann::ordered_json&)> handler,
                                 std::function<void()> on_end)
    : handler_(std::move(handler)), on_end_(std::move(on_end)) {}

void ChannelReceiver::push(ChannelFrame frame) {
  std::lock_guard lock(mutex_);
  if (finished_ || frame.index < next_) return;
  early_.insert_or_assign(frame.index, std::move(frame));
  // With 1 and 2 parked, the arrival of 0 hands on all three in this one call. The handler runs
  // under the lock, so it must not call push() or finished().
  for (auto found = early_.find(next_); found != early_.end(); found = early_.find(next_)) {
    ChannelFrame ready = std::move(found->second);
    early_.erase(found);
    ++next_;
    if (ready.end) {
      finished_ = true;
      early_.clear();
      on_end_();
      return;
    }
    handler_(ready.message);
  }
}

bool ChannelReceiver::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

}  // namespace tavrin::ipc
