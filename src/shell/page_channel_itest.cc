// The page channel against a real web view on a private X display: a page that stops answering, and
// an AI answer streamed faster than the page is handed text.
#include "shell/page_channel.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/shell_test_support.h"
#include "support/main_loop.h"

namespace tavrin::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// A window that keeps showing the page that opened the channel (generation 1), and counts the
// scripts sent to it (the channel takes the view for each).
class ShownPage final : public ChannelWindow {
 public:
  explicit ShownPage(WebKitWebView* view) : view_(view) {}
  bool shows_page(std::uint64_t generation) const override { return generation == 1; }
  WebKitWebView* web_view() const override {
    ++scripts;
    return view_;
  }

  mutable std::atomic<int> scripts{0};

 private:
  WebKitWebView* view_;
};

class PageChannelTest : public OffscreenViewTest {
 protected:
  void SetUp() override {
    OffscreenViewTest::SetUp();
    // The page records every channel message it is handed.
    webkit_web_view_load_html(view_,
                              "<script>window.__frames = []; window.__tavrinReceive = (m) => "
                              "window.__frames.push(m);</script>",
                              "about:blank");
    ASSERT_TRUE(tavrin::testing::run_main_loop_until(
        [&] { return value("Array.isArray(window.__frames)") == "true"; }));
    shown_ = std::make_shared<ShownPage>(view_);
  }

  void TearDown() override {
    alive_->store(false);
    OffscreenViewTest::TearDown();
  }

  // What the page's expression evaluates to, as JSON text; nothing when the page did not answer
  // within 30 s.
  std::optional<std::string> value(const std::string& expression) {
    return view_string(view_, "JSON.stringify(" + expression + ")");
  }

  // Keeps the page's script busy for `busy`, starting now, without waiting for it.
  void stop_answering(std::chrono::milliseconds busy) {
    const std::string script = "{ const end = performance.now() + " + std::to_string(busy.count()) +
                               "; while (performance.now() < end); }";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static void pump_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    tavrin::testing::run_main_loop_until([&] { return std::chrono::steady_clock::now() >= until; });
  }

  Alive alive_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<ShownPage> shown_;
};

ordered_json numbered(int n) { return {{"n", n}}; }
ordered_json chunk(std::uint64_t length) {
  return {{"event", "Progress"}, {"data", {{"chunkLength", length}}}};
}

// The page stops answering for well over the channel's bound while a batch is on its way: the
// 10,000 progress messages of a download that queue meanwhile reach it as one, carrying their
// lengths added up, and every frame, those sent while it hung and those sent once it answers
// again, reaches it once, numbered densely and in the senders' order.
TEST_F(PageChannelTest, PageThatStopsAnsweringLosesNoFrameAndGetsItsProgressJoined) {
  constexpr auto kBound = 1500ms;
  constexpr int kChunks = 10'000;
  ipc::Channel channel(std::make_shared<PageChannel>(alive_, shown_, 1, 7, kBound));
  ASSERT_TRUE(channel.send(numbered(0)));
  ASSERT_TRUE(
      tavrin::testing::run_main_loop_until([&] { return value("window.__frames.length") == "1"; }));

  stop_answering(3 * kBound + 1000ms);
  ASSERT_TRUE(channel.send(numbered(1)));
  pump_for(100ms);  // the batch with frame 1 is on its way to the page
  // The download's chunks, from a thread of their own as the download sends them.
  std::thread download([&] {
    for (int n = 0; n < kChunks; ++n) channel.send(chunk(1));
  });
  download.join();
  pump_for(kBound + 500ms);
  // Past the bound, while the page still does not answer, the channel no longer waits for it: the
  // joined progress went in a script of its own.
  EXPECT_EQ(shown_->scripts.load(), 3);
  ASSERT_TRUE(channel.send(numbered(2)));
  pump_for(kBound + 500ms);
  ASSERT_TRUE(channel.send(numbered(3)));

  // Answering again (this waits until the page has run everything sent to it so far).
  ASSERT_TRUE(tavrin::testing::run_main_loop_until([&] {
    return value("window.__frames.some((m) => m.message && m.message.n === 3)") == "true";
  }));
  for (int n = 4; n < 7; ++n) ASSERT_TRUE(channel.send(numbered(n)));
  ASSERT_TRUE(channel.end());
  ASSERT_TRUE(tavrin::testing::run_main_loop_until(
      [&] { return value("window.__frames.some((m) => m.end)") == "true"; }));

  ordered_json expected = ordered_json::array();
  auto expect = [&](std::optional<ordered_json> message) {
    ordered_json m = {{"channel", 7}, {"index", expected.size()}};
    if (message) {
      m["message"] = std::move(*message);
    } else {
      m["end"] = true;
    }
    expected.push_back(std::move(m));
  };
  expect(numbered(0));
  expect(numbered(1));
  expect(chunk(kChunks));
  for (int n = 2; n < 7; ++n) expect(numbered(n));
  expect(std::nullopt);
  const auto frames = value("window.__frames");
  ASSERT_TRUE(frames);
  const auto seen = ordered_json::parse(*frames);
  EXPECT_EQ(seen, expected) << seen.dump().substr(0, 600);
}

ordered_json delta(const std::string& text) { return {{"type", "delta"}, {"text", text}}; }

// An answer streamed a delta every 5 ms, far faster than the channel hands the page text: the page
// gets it in about one script per interval, joined in order; the end and the text just before it
// are not held back for the interval, though a script of text has only just gone.
TEST_F(PageChannelTest, TextStreamedFasterThanItsIntervalReachesThePageJoinedAndTheEndAtOnce) {
  constexpr auto kInterval = 800ms;
  constexpr auto kStreaming = 2400ms;
  ipc::Channel channel(std::make_shared<PageChannel>(alive_, shown_, 1, 7, kPageAnswerBound, kInterval));
  std::string sent;
  std::atomic<bool> streaming = true;
  std::thread service([&] {
    for (int n = 0; streaming; ++n) {
      const std::string piece = std::to_string(n) + ",";
      sent += piece;
      channel.send(delta(piece));
      std::this_thread::sleep_for(5ms);
    }
  });
  pump_for(kStreaming);
  streaming = false;
  service.join();
  EXPECT_LE(shown_->scripts.load(), kStreaming / kInterval + 2);

  // Right after a script of text has gone, more text and the end come.
  const int scripts = shown_->scripts.load();
  ASSERT_TRUE(channel.send(delta("more,")));
  sent += "more,";
  ASSERT_TRUE(tavrin::testing::run_main_loop_until([&] { return shown_->scripts.load() > scripts; }));
  const auto ending = std::chrono::steady_clock::now();
  ASSERT_TRUE(channel.send(delta("end.")));
  ASSERT_TRUE(channel.end());
  sent += "end.";
  ASSERT_TRUE(tavrin::testing::run_main_loop_until([&] {
    return value("window.__frames.some((m) => m.end)") == "true";
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - ending, kInterval / 2);

  const auto frames = value("window.__frames");
  ASSERT_TRUE(frames);
  const auto seen = ordered_json::parse(*frames);
  std::string text;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i]["index"], i);
    if (i + 1 < seen.size()) text += seen[i]["message"]["text"].get<std::string>();
  }
  EXPECT_EQ(seen.back()["end"], true);
  EXPECT_EQ(text, sent);
}

}  // namespace
}  // namespace tavrin::shell
