#include "shell/page_channel.h"

#include <mutex>
#include <string>
#include <utility>

#include "shell/bridge.h"

namespace tavrin::shell {

struct PageChannel::Outbox {
  std::weak_ptr<const ChannelWindow> window;
  std::uint64_t generation = 0;
  std::mutex mutex;
  // The scripts of the frames not yet handed to the page, as they were delivered (senders on
  // several threads may deliver out of number order; the page puts them back in order).
  std::string scripts;
  bool flush_posted = false;

  // The window, while the page that opened the channel is the one it shows; else null.
  std::shared_ptr<const ChannelWindow> shown_window() const {
    auto w = window.lock();
    return w && w->shows_page(generation) ? w : nullptr;
  }

  // On the main thread.
  void flush() {
    std::string script;
    {
      std::lock_guard lock(mutex);
      script = std::exchange(scripts, {});
      flush_posted = false;
    }
    auto w = shown_window();
    if (!w || script.empty()) return;
    webkit_web_view_evaluate_javascript(w->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
};

PageChannel::PageChannel(Alive alive, std::weak_ptr<const ChannelWindow> window, std::uint64_t generation,
                         std::uint64_t id)
    : alive_(std::move(alive)), outbox_(std::make_shared<Outbox>()), id_(id) {
  outbox_->window = std::move(window);
  outbox_->generation = generation;
}

bool PageChannel::deliver(const ipc::ChannelFrame& frame) {
  if (!outbox_->shown_window() || !alive_->load()) return false;
  std::string script = receive_script(channel_message(id_, frame));
  std::lock_guard lock(outbox_->mutex);
  outbox_->scripts += script;
  if (!std::exchange(outbox_->flush_posted, true)) {
    post_idle(alive_, [outbox = outbox_] { outbox->flush(); });
  }
  return true;
}

}  // namespace tavrin::shell
