// Streaming channels: the way a streaming command (the AI streams, the update download) sends a
// sequence of messages to the one page that called it.
//
// The front end creates a channel and passes a reference to it among the call's arguments; the
// transport turns that reference into a Channel (see ChannelOpener). Every message gets the next
// number, starting at 0; once the stream is over the sender sends the end marker, which carries
// the number after the last message. Messages may reach the page out of order (they are delivered
// from several threads); the page's channel object, like ChannelReceiver here, hands them on in
// number order and releases itself once everything up to the end marker has been handed on.
//
// Thread contract: Channel is thread-safe; send() and end() may be called from any thread and do
// not wait for the page. ChannelReceiver is thread-safe; its handler runs under its lock, one
// message at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace tavrin::ipc {

// One numbered unit on a channel: a message, or (when `end`) the end marker without a message.
struct ChannelFrame {
  std::uint64_t index = 0;
  nlohmann::ordered_json message;
  bool end = false;

  bool operator==(const ChannelFrame&) const = default;
};

// {"index": n, "message": …} or {"index": n, "end": true}: the frame as the page receives it.
void to_json(nlohmann::ordered_json& j, const ChannelFrame& frame);

// Carries frames to the page that created the channel. Implemented by the shell's transport (and
// by in-memory transports in tests). Must be thread-safe.
class ChannelTransport {
 public:
  virtual ~ChannelTransport() = default;
  // Delivers one frame. Returns false when the page is gone (closed or reloaded); the frame is
  // then lost. Must not block on the page.
  virtual bool deliver(const ChannelFrame& frame) = 0;
};

class Channel {
 public:
  explicit Channel(std::shared_ptr<ChannelTransport> transport);

  // Sends one message under the next number. Returns false when the page is gone or the end
  // marker was already sent; senders ignore that (the page that wanted the stream is gone).
  bool send(nlohmann::ordered_json message);
  // Sends any record that converts to JSON (its to_json for ordered_json).
  template <class T>
  bool send_record(const T& record) {
    return send(nlohmann::ordered_json(record));
  }
  // Sends the end marker. Later sends fail. Returns false when the page is gone or the end marker
  // was already sent.
  bool end();
  // False once the page was found gone or the end marker was sent.
  bool is_open() const;

 private:
  bool deliver(std::optional<nlohmann::ordered_json> message);

  std::shared_ptr<ChannelTransport> transport_;
  mutable std::mutex mutex_;
  std::uint64_t next_index_ = 0;
  bool gone_ = false;
  bool ended_ = false;
};

using ChannelPtr = std::shared_ptr<Channel>;

// Turns the channel reference found among a call's arguments into a Channel, or nullptr when the
// value is not a channel reference. Supplied with each call by the transport.
using ChannelOpener = std::function<ChannelPtr(const nlohmann::json& reference)>;

// The receiving end of a channel: takes frames in any order and hands the messages to `handler`
// strictly in number order, holding early arrivals back until the gap is filled; once every
// message before the end marker has been handed on it calls `on_end` once and ignores every
// later frame. A frame whose number was already handed on is ignored.
class ChannelReceiver {
 public:
  ChannelReceiver(std::function<void(const nlohmann::ordered_json&)> handler,
                  std::function<void()> on_end);

  void push(ChannelFrame frame);
  // True once on_end was called.
  bool finished() const;

 private:
  std::function<void(const nlohmann::ordered_json&)> handler_;
  std::function<void()> on_end_;

  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, ChannelFrame> early_;
  bool finished_ = false;
};

}  // namespace tavrin::ipc
