#include "shell/page_channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::shell {
namespace {

using nlohmann::ordered_json;

ordered_json delta(const std::string& text) { return {{"type", "delta"}, {"text", text}}; }
const ordered_json kReasoning = {{"type", "reasoning"}};

// One step: a frame delivered by a sender (the end marker when `message` is none), or, with
// `take` set, the batch the page is handed next.
struct Step {
  std::uint64_t index = 0;
  std::optional<ordered_json> message;
  std::optional<std::vector<ipc::ChannelFrame>> take;
};
Step put(std::uint64_t index, ordered_json message) { return {index, std::move(message), std::nullopt}; }
Step put_end(std::uint64_t index) { return {index, std::nullopt, std::nullopt}; }
Step take(std::vector<ipc::ChannelFrame> batch) { return {0, std::nullopt, std::move(batch)}; }
ipc::ChannelFrame frame(std::uint64_t index, ordered_json message) { return {index, std::move(message), false}; }
ipc::ChannelFrame end(std::uint64_t index) { return {index, nullptr, true}; }

struct OutboxCase {
  const char* name;
  std::vector<Step> steps;
};

// Runs the steps of each case on a fresh outbox.
void play(std::span<const OutboxCase> cases) {
  for (const OutboxCase& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelOutbox outbox;
    int batch = 0;
    for (const Step& step : c.steps) {
      if (step.take) {
        SCOPED_TRACE(++batch);
        EXPECT_EQ(outbox.take(), *step.take);
        EXPECT_FALSE(outbox.has_ready());
      } else if (step.message) {
        outbox.put({step.index, *step.message, false});
      } else {
        outbox.put({step.index, nullptr, true});
      }
    }
  }
}

// Frames leave in the senders' order whatever order they came in, consecutive deltas joined into
// one, every batch numbered on from the last for the page.
TEST(ChannelOutbox, HandsThePageItsFramesInOrderWithConsecutiveDeltasJoined) {
  const OutboxCase kCases[] = {
      {"deltas joined, up to any other message and the end",
       {put(0, delta("Hel")), put(1, delta("lo")), put(2, kReasoning), put(3, delta(", ")),
        put(4, delta("Ann")), put_end(5),
        take({frame(0, delta("Hello")), frame(1, kReasoning), frame(2, delta(", Ann")), end(3)})}},
      {"a frame that comes early waits for the ones before it",
       {put(2, delta("c")), take({}), put(0, delta("a")), take({frame(0, delta("a"))}), put(1, delta("b")),
        put_end(3), take({frame(1, delta("bc")), end(2)})}},
      {"what comes while the page runs a batch makes the next one, numbered on",
       {put(0, delta("a")), take({frame(0, delta("a"))}), put(1, delta("b")), put(2, delta("c")),
        take({frame(1, delta("bc"))}), take({}), put(3, kReasoning), put_end(4),
        take({frame(2, kReasoning), end(3)})}},
      {"a number already taken is ignored",
       {put(0, delta("a")), put(0, delta("again")), put(1, delta("b")), take({frame(0, delta("ab"))}),
        put(1, delta("late")), take({})}},
      {"only plain deltas are joined",
       {put(0, delta("a")), put(1, {{"type", "delta"}, {"text", "b"}, {"more", 1}}), put(2, delta("c")),
        put(3, "text"), put(4, "text"), put(5, {{"type", "delta"}, {"text", 5}}), put(6, delta("d")),
        take({frame(0, delta("a")), frame(1, {{"type", "delta"}, {"text", "b"}, {"more", 1}}),
              frame(2, delta("c")), frame(3, "text"), frame(4, "text"), frame(5, {{"type", "delta"}, {"text", 5}}),
              frame(6, delta("d"))})}},
  };
  play(kCases);
}

ordered_json ai_progress(int current, int total) {
  return {{"type", "progress"}, {"current", current}, {"total", total}};
}
ordered_json download_progress(ordered_json chunk) {
  return {{"event", "Progress"}, {"data", {{"chunkLength", std::move(chunk)}}}};
}
const ordered_json kStarted = {{"event", "Started"}, {"data", {{"contentLength", 100}}}};
const ordered_json kFinished = {{"event", "Finished"}};

// Progress messages that wait for the page together make one, of the latest state: an AI job's
// last count, the update download's chunk lengths added up (the page adds them into the bytes
// received). Never across another message, nor between kinds, nor into a batch already taken.
TEST(ChannelOutbox, ConsecutiveProgressWaitingForThePageMakesOne) {
  const OutboxCase kCases[] = {
      {"an AI job's count: the latest",
       {put(0, ai_progress(1, 5)), put(1, ai_progress(2, 5)), put(2, ai_progress(3, 5)), put_end(3),
        take({frame(0, ai_progress(3, 5)), end(1)})}},
      {"the update download's chunks: their lengths added up",
       {put(0, kStarted), put(1, download_progress(10)), put(2, download_progress(20)),
        put(3, download_progress(5)), put(4, kFinished),
        take({frame(0, kStarted), frame(1, download_progress(35)), frame(2, kFinished)})}},
      {"not across another message, nor between kinds",
       {put(0, ai_progress(1, 5)), put(1, delta("a")), put(2, ai_progress(2, 5)), put(3, download_progress(1)),
        take({frame(0, ai_progress(1, 5)), frame(1, delta("a")), frame(2, ai_progress(2, 5)),
              frame(3, download_progress(1))})}},
      {"not into what the page was already handed",
       {put(0, download_progress(1)), take({frame(0, download_progress(1))}), put(1, download_progress(2)),
        put(2, download_progress(3)), take({frame(1, download_progress(5))})}},
      {"chunks of another shape are left as they are",
       {put(0, download_progress(1)), put(1, download_progress(-2)), put(2, download_progress("3")),
        put(3, {{"event", "Progress"}}), put(4, download_progress(4)),
        take({frame(0, download_progress(1)), frame(1, download_progress(-2)), frame(2, download_progress("3")),
              frame(3, {{"event", "Progress"}}), frame(4, download_progress(4))})}},
  };
  play(kCases);
}

}  // namespace
}  // namespace tavrin::shell
