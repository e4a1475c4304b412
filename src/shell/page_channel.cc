#include "shell/page_channel.h"

#include <mutex>
#include <string>
#include <utility>

#include "shell/bridge.h"

namespace tavrin::shell {

namespace {

// The text of an AI stream's `delta` message; null for any other message.
std::string* delta_text(nlohmann::ordered_json& message) {
  if (!message.is_object() || message.size() != 2) return nullptr;
  auto type = message.find("type");
  auto text = message.find("text");
  if (type == message.end() || *type != "delta" || text == message.end() || !text->is_string())
    return nullptr;
  return &text->get_ref<std::string&>();
}

}  // namespace

void ChannelOutbox::put(ipc::ChannelFrame frame) {
  if (frame.index < next_in_) return;
  early_.try_emplace(frame.index, std::move(frame));
  for (auto found = early_.find(next_in_); found != early_.end(); found = early_.find(next_in_)) {
    ipc::ChannelFrame next = std::move(found->second);
    early_.erase(found);
    ++next_in_;
    std::string* text = next.end ? nullptr : delta_text(next.message);
    std::string* last =
        ready_.empty() || ready_.back().end ? nullptr : delta_text(ready_.back().message);
    if (text && last) {
      last->append(*text);
    } else {
      ready_.push_back(std::move(next));
    }
  }
}

std::vector<ipc::ChannelFrame> ChannelOutbox::take() {
  std::vector<ipc::ChannelFrame> batch = std::exchange(ready_, {});
  for (auto& frame : batch) frame.index = next_out_++;
  return batch;
}

struct PageChannel::Outbox {
  Alive alive;
  std::weak_ptr<const ChannelWindow> window;
  std::uint64_t generation = 0;
  std::uint64_t id = 0;
  std::mutex mutex;
  ChannelOutbox frames;  // guarded by mutex
  // A batch is on its way (its sending posted, or its script running in the page); guarded by
  // mutex.
  bool sending = false;

  // The window, while the page that opened the channel is the one it shows; else null.
  std::shared_ptr<const ChannelWindow> shown_window() const {
    auto w = window.lock();
    return w && w->shows_page(generation) ? w : nullptr;
  }

  // On the UI thread: hands the page the frames ready now, in one script, and comes back once the
  // page has run it; with none ready, the next delivery starts the sending again.
  static void send_next(const std::shared_ptr<Outbox>& self) {
    // A page that is gone gets nothing more (and its channel's senders learn it on their next
    // delivery).
    auto w = self->alive->load() ? self->shown_window() : nullptr;
    std::vector<ipc::ChannelFrame> batch;
    {
      std::lock_guard lock(self->mutex);
      batch = self->frames.take();
      self->sending = w && !batch.empty();
    }
    if (!w || batch.empty()) return;
    std::string script;
    for (const auto& frame : batch) script += receive_script(channel_message(self->id, frame));
    webkit_web_view_evaluate_javascript(
        w->web_view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr, &Outbox::on_run, new std::shared_ptr<Outbox>(self));
  }

  static void on_run(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Outbox>> self(static_cast<std::shared_ptr<Outbox>*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    send_next(*self);
  }
};

PageChannel::PageChannel(Alive alive, std::weak_ptr<const ChannelWindow> window,
                         std::uint64_t generation, std::uint64_t id)
    : alive_(std::move(alive)), outbox_(std::make_shared<Outbox>()) {
  outbox_->alive = alive_;
  outbox_->window = std::move(window);
  outbox_->generation = generation;
  outbox_->id = id;
}

bool PageChannel::deliver(const ipc::ChannelFrame& frame) {
  if (!outbox_->shown_window() || !alive_->load()) return false;
  std::lock_guard lock(outbox_->mutex);
  outbox_->frames.put(frame);
  if (!std::exchange(outbox_->sending, true)) {
    post_idle(alive_, [outbox = outbox_] { Outbox::send_next(outbox); });
  }
  return true;
}

}  // namespace tavrin::shell
