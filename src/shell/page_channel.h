// The transport of a channel that a command opened to a page (ipc::Channel): carries the
// channel's frames to the page that opened it, as long as its window shows that page.
//
// Thread contract: deliver may be called from any thread; the frames reach the page on the UI
// thread. A ChannelWindow's shows_page is thread-safe, its web_view is used on the UI thread only.
// ChannelOutbox is a plain value: its owner locks it.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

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

// The frames of one channel that its page has not been handed yet. Senders deliver them in any
// order; they leave in number order, in batches: whatever came while the page was busy with the
// last batch makes the next one, in which consecutive `delta` messages of an AI stream
// ({"type": "delta", "text": …}) are joined into one, since the answer is their texts joined, and
// consecutive progress messages of one kind (an AI job's {"type": "progress", …}, the update
// download's {"event": "Progress", …}) make one that says where the task is now. A stream then
// costs the page one message per batch, however many deltas or steps the service sent. The page
// gets each batch numbered densely from 0 on, in order (its channel object sees an ordinary stream,
// ipc/channel.h), and the end marker after the last message as ever.
class ChannelOutbox {
 public:
  // Takes one frame of the channel. A number already taken is ignored.
  void put(ipc::ChannelFrame frame);
  // The frames ready for the page, in order and numbered for it, which leave the outbox; nothing
  // when none is (a frame waiting for an earlier number is not ready).
  std::vector<ipc::ChannelFrame> take();
  bool has_ready() const { return !ready_.empty(); }
  // Whether what is ready is an AI stream's text alone (one `delta` message, the consecutive ones
  // joined), which may wait a little to leave with more of it.
  bool holds_only_text() const;

 private:
  std::uint64_t next_in_ = 0;  // the senders' number of the next frame to hand on
  std::map<std::uint64_t, ipc::ChannelFrame> early_;
  std::vector<ipc::ChannelFrame> ready_;
  std::uint64_t next_out_ = 0;  // the page's number of the next frame
};

// How long a channel waits for its page to run a batch before it sends the next without that answer.
inline constexpr std::chrono::milliseconds kPageAnswerBound = std::chrono::seconds(10);
// The least time between two batches when the later one holds only an AI stream's text. The page
// draws streamed text at most once in this time anyway (ui/src/lib/ipc/stream.ts).
inline constexpr std::chrono::milliseconds kPageTextInterval = std::chrono::milliseconds(100);

// One batch of frames is on its way to the page at a time: a batch goes in one script, and the next
// leaves once the page has run it. So a fast stream (an AI answer may send thousands of deltas a
// second) never queues scripts in the page, and what the page receives grows with what it shows,
// not with what the service sends. A page that has not run a batch within `answer_bound` (it hangs,
// or the answer was lost) no longer holds the channel: what came meanwhile leaves in the next
// script, at most one per bound while the page does not answer, and the page runs them in order
// once it answers. A batch of text alone leaves no sooner than `text_interval` after the batch
// before it: an answer streamed a delta at a time at a person's reading pace (60 a second, which a
// page answers one by one) then costs a script per interval, not per delta; anything else (the
// end, an error, a tool call, progress) leaves as soon as the page has run the batch before, with
// the text that waited before it. Frames stop once the window no longer shows the page that opened
// the channel (it loaded another, or closed), or the shell is gone.
class PageChannel final : public ipc::ChannelTransport {
 public:
  // Channel `id` of the page of `window` loaded as `generation`.
  PageChannel(Alive alive, std::weak_ptr<const ChannelWindow> window, std::uint64_t generation, std::uint64_t id,
              std::chrono::milliseconds answer_bound = kPageAnswerBound,
              std::chrono::milliseconds text_interval = kPageTextInterval);

  bool deliver(const ipc::ChannelFrame& frame) override;

 private:
  struct Outbox;

  Alive alive_;
  std::shared_ptr<Outbox> outbox_;
};

}  // namespace tavrin::shell
