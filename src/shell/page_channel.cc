#include "shell/page_channel.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/bridge.h"

namespace tavrin::shell {

namespace {

// Whether the message is an AI stream's `delta` ({"type": "delta", "text": …} and nothing more).
bool is_delta(const nlohmann::ordered_json& message) {
  if (!message.is_object() || message.size() != 2) return false;
  auto type = message.find("type");
  auto text = message.find("text");
  return type != message.end() && *type == "delta" && text != message.end() && text->is_string();
}

// The text of an AI stream's `delta` message; null for any other message.
std::string* delta_text(nlohmann::ordered_json& message) {
  return is_delta(message) ? &message["text"].get_ref<std::string&>() : nullptr;
}

// Messages that only say how far a long task has got: a service may send one per step (per HTTP
// chunk of a download), far faster than a busy page takes them, and the page shows only where the
// task is now. Consecutive ones of a kind waiting for the page make one. Every such kind is listed
// here.
struct ProgressKind {
  std::string_view key;    // the member that names the message's kind…
  std::string_view value;  // …and its value for this kind
  // Folds `next` into `last`, both of the kind; false when their shapes do not allow it (both are
  // then handed on as they are).
  bool (*join)(nlohmann::ordered_json& last, const nlohmann::ordered_json& next);
};

// The latest says all: it replaces the one waiting.
bool keep_latest(nlohmann::ordered_json& last, const nlohmann::ordered_json& next) {
  last = next;
  return true;
}

// {"event": "Progress", "data": {"chunkLength": n}}: the page adds the lengths up into the bytes
// received, so the joined message carries their sum.
bool add_chunk_lengths(nlohmann::ordered_json& last, const nlohmann::ordered_json& next) {
  auto length = [](const nlohmann::ordered_json& message) -> const nlohmann::ordered_json* {
    if (message.size() != 2) return nullptr;
    auto data = message.find("data");
    if (data == message.end() || !data->is_object() || data->size() != 1) return nullptr;
    auto found = data->find("chunkLength");
    if (found == data->end() || !found->is_number_integer()) return nullptr;
    return found->is_number_unsigned() || found->get<std::int64_t>() >= 0 ? &*found : nullptr;
  };
  const auto* into = length(last);
  const auto* more = length(next);
  if (into == nullptr || more == nullptr) return false;
  const auto sum = into->get<std::uint64_t>() + more->get<std::uint64_t>();
  if (sum < into->get<std::uint64_t>()) return false;
  last["data"]["chunkLength"] = sum;
  return true;
}

constexpr ProgressKind kProgressKinds[] = {
    // An AI job's {"type": "progress", "current": i, "total": n} (a translation's segments, a
    // recap's or a style analysis's rows).
    {"type", "progress", keep_latest},
    // The update download's, one per HTTP chunk.
    {"event", "Progress", add_chunk_lengths},
};

// The progress kind of a message; null for any other message.
const ProgressKind* progress_kind(const nlohmann::ordered_json& message) {
  if (!message.is_object()) return nullptr;
  for (const ProgressKind& kind : kProgressKinds) {
    auto found = message.find(kind.key);
    if (found != message.end() && found->is_string() && found->get_ref<const std::string&>() == kind.value)
      return &kind;
  }
  return nullptr;
}

// Joins `next` into `last` when both are progress of one kind.
bool join_progress(nlohmann::ordered_json& last, const nlohmann::ordered_json& next) {
  const ProgressKind* kind = progress_kind(next);
  return kind != nullptr && progress_kind(last) == kind && kind->join(last, next);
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
    } else if (!next.end && !ready_.empty() && !ready_.back().end &&
               join_progress(ready_.back().message, next.message)) {
      // Folded into the progress waiting before it.
    } else {
      ready_.push_back(std::move(next));
    }
  }
}

bool ChannelOutbox::holds_only_text() const {
  return ready_.size() == 1 && !ready_.front().end && is_delta(ready_.front().message);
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
  std::chrono::milliseconds answer_bound{0};
  std::chrono::milliseconds text_interval{0};
  std::mutex mutex;
  // Guarded by mutex:
  ChannelOutbox frames;
  bool posted = false;  // a sending is posted to the UI thread
  // The batch on its way (its script sent, the page's answer awaited), by the number of batches
  // sent up to it; none once the page ran it or its answer is given up.
  std::optional<std::uint64_t> on_way;
  std::uint64_t batches = 0;
  std::chrono::steady_clock::time_point sent_at;  // when the last batch was sent
  bool watching = false;  // the watch over the answer's bound is posted
  bool pacing = false;    // text waits for the interval since the last batch; its sending is posted

  // The window, while the page that opened the channel is the one it shows; else null.
  std::shared_ptr<const ChannelWindow> shown_window() const {
    auto w = window.lock();
    return w && w->shows_page(generation) ? w : nullptr;
  }

  // On the UI thread, with no batch on its way: hands the page the frames ready now, in one
  // script, and waits for the page to run it; with none ready, the next delivery starts the
  // sending again. Text alone that comes sooner than the interval after the last batch is sent
  // once the interval is over (or with whatever else comes meanwhile).
  static void send_ready(const std::shared_ptr<Outbox>& self) {
    // A page that is gone gets nothing more (and its channel's senders learn it on their next
    // delivery).
    auto w = self->alive->load() ? self->shown_window() : nullptr;
    std::vector<ipc::ChannelFrame> batch;
    std::uint64_t number = 0;
    bool watch = false;
    {
      std::lock_guard lock(self->mutex);
      if (self->on_way) return;
      if (w && self->frames.holds_only_text()) {
        const auto due = self->sent_at + self->text_interval;
        const auto now = std::chrono::steady_clock::now();
        if (now < due) {
          if (!std::exchange(self->pacing, true)) {
            post_idle(self->alive, [self] {
              {
                std::lock_guard held(self->mutex);
                self->pacing = false;
              }
              send_ready(self);
            }, std::chrono::ceil<std::chrono::milliseconds>(due - now));
          }
          return;
        }
      }
      batch = self->frames.take();
      if (!w || batch.empty()) return;
      number = ++self->batches;
      self->on_way = number;
      self->sent_at = std::chrono::steady_clock::now();
      watch = !std::exchange(self->watching, true);
    }
    std::string script;
    for (const auto& frame : batch) script += receive_script(channel_message(self->id, frame));
    webkit_web_view_evaluate_javascript(
        w->web_view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
        nullptr, &Outbox::on_run, new Answer{self, number});
    if (watch) watch_answer(self, self->answer_bound);
  }

  // A page that does not answer within the bound (it hangs, or its answer was lost) does not hold
  // the channel: the batch is left to it (a page that recovers runs its scripts in the order they
  // were sent, so the frames still reach it once each, in order), and what comes next leaves in
  // the next script. One watch per channel follows the batch on its way.
  static void watch_answer(const std::shared_ptr<Outbox>& self, std::chrono::milliseconds after) {
    post_idle(self->alive, [self] {
      {
        std::lock_guard lock(self->mutex);
        self->watching = false;
        if (!self->on_way) return;
        const auto waited = std::chrono::steady_clock::now() - self->sent_at;
        if (waited < self->answer_bound) {
          self->watching = true;
          watch_answer(self, std::chrono::ceil<std::chrono::milliseconds>(self->answer_bound - waited));
          return;
        }
        self->on_way.reset();
      }
      send_ready(self);
    }, after);
  }

  struct Answer {
    std::shared_ptr<Outbox> self;
    std::uint64_t batch;
  };

  static void on_run(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
    {
      // The answer to a batch given up on comes late; the batch sent after it (if any) waits for
      // its own.
      std::lock_guard lock(answer->self->mutex);
      if (answer->self->on_way == answer->batch) answer->self->on_way.reset();
    }
    send_ready(answer->self);
  }
};

PageChannel::PageChannel(Alive alive, std::weak_ptr<const ChannelWindow> window,
                         std::uint64_t generation, std::uint64_t id,
                         std::chrono::milliseconds answer_bound, std::chrono::milliseconds text_interval)
    : alive_(std::move(alive)), outbox_(std::make_shared<Outbox>()) {
  outbox_->alive = alive_;
  outbox_->window = std::move(window);
  outbox_->generation = generation;
  outbox_->id = id;
  outbox_->answer_bound = answer_bound;
  outbox_->text_interval = text_interval;
}

bool PageChannel::deliver(const ipc::ChannelFrame& frame) {
  if (!outbox_->shown_window() || !alive_->load()) return false;
  std::lock_guard lock(outbox_->mutex);
  outbox_->frames.put(frame);
  // Text that waits for the interval leaves when it is over; only something else sends it sooner.
  if (outbox_->pacing && outbox_->frames.holds_only_text()) return true;
  if (!outbox_->on_way && !std::exchange(outbox_->posted, true)) {
    post_idle(alive_, [outbox = outbox_] {
      {
        std::lock_guard held(outbox->mutex);
        outbox->posted = false;
      }
      Outbox::send_ready(outbox);
    });
  }
  return true;
}

}  // namespace tavrin::shell
