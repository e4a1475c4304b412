// The transport of a channel that a command opened to a page (ipc::Channel): carries the
// channel's frames to the page that opened it, as long as its window shows that page.
//
// Thread contract: deliver may be called from any thread; the frames reach the page on the UI
// thread. A ChannelWindow's shows_page is thread-safe, its web_view is used on the UI thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>

#include "ipc/channel.h"
#include "shell/post_idle.h"

namespace tavrin::shell {

// The window whose page opened a channel.
class ChannelWindow {
 public:
  // Whether the window is still open and shows the page that it loaded as `generation` (each
  // load of a page in the window is a new generation).
  virtual bool shows_page(std::uint64_t generation) const = 0;
  // The window's web view.
  virtual WebKitWebView* web_view() const = 0;

 protected:
  ~ChannelWindow() = default;
};

// The frames that come while the main loop is busy go to the page together, in one script: a
// fast stream (an AI answer sends thousands of small deltas a second) then costs the page one
// task per turn of the main loop rather than one per frame. Frames stop once the window no longer
// shows the page that opened the channel (it loaded another, or closed), or the shell is gone.
class PageChannel final : public ipc::ChannelTransport {
 public:
  // Channel `id` of the page of `window` loaded as `generation`.
  PageChannel(Alive alive, std::weak_ptr<const ChannelWindow> window, std::uint64_t generation, std::uint64_t id);

  bool deliver(const ipc::ChannelFrame& frame) override;

 private:
  struct Outbox;

  Alive alive_;
  std::shared_ptr<Outbox> outbox_;
  std::uint64_t id_;
};

}  // namespace tavrin::shell
