// The events of one window on their way to its page. A page takes events only once it says it
// listens (shell:events_ready, after it registered its listeners); what is emitted before that —
// while the window's first page loads, during a reload, after its web process ended — is kept and
// handed over in emission order when it listens. Without this, what the engines report during
// start-up (a send cut off by a crash, a first round's failure) would reach no page at all.
//
// What is kept is bounded, so that a page that never comes cannot make the program grow: a status
// event keeps only its latest value per account or folder, a reload signal only its latest copy,
// and beyond the cap the oldest entry goes first, an operation's failure only when nothing else
// is left to drop.
//
// Thread contract: not thread-safe; the shell uses it on the UI thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::shell {

class PageEvents {
 public:
  // Room for every failure a long offline start could gather, and small beside a page's memory.
  static constexpr std::size_t kMaxHeld = 1000;

  explicit PageEvents(std::size_t max_held = kMaxHeld) : max_held_(max_held) {}

  // Whether the event must wait: true when the page does not listen yet, and the event is kept;
  // false when the caller hands it to the page now.
  bool hold(std::string_view event, const nlohmann::ordered_json& payload);

  // The page listens: answers the kept events as receive messages ({"event", "payload"}) in
  // emission order and keeps nothing more. Called again while listening, it answers nothing.
  std::vector<nlohmann::ordered_json> start_listening();

  // The page is gone (a new one loads, or its process ended): events are kept again.
  void stop_listening();

  bool listening() const { return listening_; }
  std::size_t held() const { return held_.size(); }

 private:
  struct Held {
    std::string event;
    nlohmann::ordered_json payload;
    // Events with the same key stand for one another: only the latest is kept.
    std::optional<std::string> key;
  };

  std::size_t max_held_;
  bool listening_ = false;
  // Whether an event was dropped since the page last listened (logged once).
  bool dropped_ = false;
  std::deque<Held> held_;
};

}  // namespace tavrin::shell
