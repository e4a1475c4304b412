// Compose and AI windows in the real shell, on a private X display: the page asks for a draft's
// window through the bridge, the shell opens it once with the compose route, and asking again only
// brings it forward; a second AI window steps down and right from the first; the pop-out windows'
// pages run in the main window's web process instead of starting one each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/gtk_shell.h"
#include "shell/shell_test_support.h"
#include "support/display.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace tavrin::shell {
namespace {

using tavrin::testing::run_main_loop_until;

class ComposeWindowShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tavrin::testing::use_private_desktop();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override {
    shell_ = std::make_unique<GtkShell>(test_shell_options(root_.path()));
    auto ready = shell_->setup({"tavrin"});
    ASSERT_TRUE(ready.has_value()) << ready.error().debug();
  }
  void TearDown() override { shell_.reset(); }

  std::string js(const std::string& body, std::string_view label = "main") { return page_json(*shell_, body, label); }

  // The undecorated toplevels titled "Tavrin" (the main window keeps its frame).
  static std::vector<GtkWindow*> frameless_windows() {
    std::vector<GtkWindow*> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      const char* title = gtk_window_get_title(w);
      if (title != nullptr && std::string_view(title) == "Tavrin" && !gtk_window_get_decorated(w))
        found.push_back(w);
    }
    g_list_free(toplevels);
    return found;
  }

  static GtkWindow* window_titled(std::string_view wanted) {
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
      if (title != nullptr && std::string_view(title) == wanted) found = GTK_WINDOW(l->data);
    }
    g_list_free(toplevels);
    return found;
  }

  // The WebKit web processes among this process's descendants (the sandbox starts them below a
  // helper of its own).
  static std::vector<std::string> web_processes() {
    std::map<int, std::vector<int>> children;
    std::map<int, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process may end between the listing and the read (its file then reads as empty): a read
      // through an istreambuf_iterator would throw from the failed read.
      const std::string text = tavrin::testing::read_file(entry.path() / "stat");
      const auto open = text.find('(');
      const auto close = text.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
      if (text[close + 2] == 'Z') continue;
      const int parent = std::atoi(text.c_str() + text.find(' ', close + 2) + 1);
      children[parent].push_back(std::stoi(pid));
      names[std::stoi(pid)] = text.substr(open + 1, close - open - 1);
    }
    std::vector<std::string> found;
    std::vector<int> todo{getpid()};
    while (!todo.empty()) {
      const int pid = todo.back();
      todo.pop_back();
      if (names[pid].starts_with("WebKitWebProces")) found.push_back(std::to_string(pid));
      for (int child : children[pid]) todo.push_back(child);
    }
    return found;
  }

  tavrin::testing::TempDir root_{"tavrin-compose-window"};
  std::unique_ptr<GtkShell> shell_;
};

TEST_F(ComposeWindowShell, PageOpensTheDraftsWindowOnce) {
  ASSERT_TRUE(run_main_loop_until(
      [&] { return shell_->page_uri("main").starts_with("tavrin-app://localhost/"); }));
  const std::string open =
      "return await window.__tavrin.invoke('open_compose_window', {draftId: 7})";
  ASSERT_TRUE(run_main_loop_until(
      [&] { return js("return typeof window.__tavrin?.invoke") == "\"function\""; }));
  EXPECT_EQ(js(open), "null");
  ASSERT_TRUE(shell_->window_exists("compose-7"));
  ASSERT_TRUE(run_main_loop_until(
      [&] { return js("return location.hash", "compose-7") == "\"#/compose/7\""; }));
  EXPECT_EQ(shell_->page_uri("compose-7"), "tavrin-app://localhost/index.html#/compose/7");

  auto frameless = frameless_windows();
  ASSERT_EQ(frameless.size(), 1u);
  int width = 0, height = 0;
  gtk_window_get_default_size(frameless[0], &width, &height);
  EXPECT_EQ(std::pair(width, height), std::pair(720, 680));

  // Asking again, minimised, brings the same window back.
  gtk_window_iconify(frameless[0]);
  EXPECT_EQ(js(open), "null");
  EXPECT_EQ(frameless_windows().size(), 1u);
}

// A pop-out window with no remembered place opens centred on the main window, not at the
// screen's corner.
TEST_F(ComposeWindowShell, ComposeWindowOpensCentredOnTheMainWindow) {
  ASSERT_TRUE(run_main_loop_until(
      [&] { return js("return typeof window.__tavrin?.invoke") == "\"function\""; }));
  GtkWindow* main = window_titled("Tavrin");
  ASSERT_NE(main, nullptr);
  // Away from the corner where an unplaced window would land.
  gtk_window_move(main, 300, 150);
  ASSERT_TRUE(run_main_loop_until([&] {
    int x = 0, y = 0;
    gtk_window_get_position(main, &x, &y);
    return std::pair(x, y) == std::pair(300, 150);
  }));
  EXPECT_EQ(js("return await window.__tavrin.invoke('open_compose_window', {draftId: 9})"), "null");
  auto frameless = frameless_windows();
  ASSERT_EQ(frameless.size(), 1u);
  auto centre = [](GtkWindow* w) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w, &x, &y);
    gtk_window_get_size(w, &width, &height);
    return std::pair(x + width / 2, y + height / 2);
  };
  // Within a pixel: halving the two sizes may round apart.
  auto near = [](std::pair<int, int> a, std::pair<int, int> b) {
    return std::abs(a.first - b.first) <= 1 && std::abs(a.second - b.second) <= 1;
  };
  EXPECT_TRUE(run_main_loop_until([&] { return near(centre(frameless[0]), centre(main)); }))
      << "compose centre " << centre(frameless[0]).first << "," << centre(frameless[0]).second << ", main centre "
      << centre(main).first << "," << centre(main).second;
}

// Wherever the last compose window was left (here partly below the screen's edge), the next opens
// over the main window, even one moved low, and whole inside the monitor's work area, its Send
// button within reach.
TEST_F(ComposeWindowShell, ComposeWindowOpensOverTheMainWindowInsideTheWorkArea) {
  ASSERT_TRUE(run_main_loop_until(
      [&] { return js("return typeof window.__tavrin?.invoke") == "\"function\""; }));
  GtkWindow* main = window_titled("Tavrin");
  ASSERT_NE(main, nullptr);
  auto move_to = [](GtkWindow* w, int x, int y) {
    gtk_window_move(w, x, y);
    return run_main_loop_until([&] {
      int at_x = 0, at_y = 0;
      gtk_window_get_position(w, &at_x, &at_y);
      return std::pair(at_x, at_y) == std::pair(x, y);
    });
  };
  EXPECT_EQ(js("return await window.__tavrin.invoke('open_compose_window', {draftId: 11})"), "null");
  ASSERT_EQ(frameless_windows().size(), 1u);
  ASSERT_TRUE(move_to(frameless_windows()[0], 900, 700));
  gtk_window_close(frameless_windows()[0]);
  ASSERT_TRUE(run_main_loop_until([&] { return !shell_->window_exists("compose-11"); }));

  ASSERT_TRUE(move_to(main, 100, 600));
  EXPECT_EQ(js("return await window.__tavrin.invoke('open_compose_window', {draftId: 12})"), "null");
  auto frameless = frameless_windows();
  ASSERT_EQ(frameless.size(), 1u);
  GdkRectangle work{};
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &work);
  auto placed = [&] {
    int x = 0, y = 0, width = 0, height = 0, main_x = 0, main_y = 0, main_width = 0, main_height = 0;
    gtk_window_get_position(frameless[0], &x, &y);
    gtk_window_get_size(frameless[0], &width, &height);
    gtk_window_get_position(main, &main_x, &main_y);
    gtk_window_get_size(main, &main_width, &main_height);
    return fmt::format("{},{} {}x{} over main at {},{} {}x{}; inside the work area: {}", x, y, width, height, main_x,
                       main_y, main_width, main_height,
                       x >= work.x && y >= work.y && x + width <= work.x + work.width &&
                           y + height <= work.y + work.height);
  };
  // Centred across the main window; lifted only as far as the work area needs.
  const std::string want = fmt::format("410,{} 720x680 over main at 100,600 1340x850; inside the work area: true",
                                       work.y + work.height - 680);
  EXPECT_TRUE(run_main_loop_until([&] { return placed() == want; })) << placed();
}

// Starting a web process of its own kept each new window blank for a second or more.
TEST_F(ComposeWindowShell, PopOutWindowsShowTheirPagesInTheMainWindowsWebProcess) {
  ASSERT_TRUE(run_main_loop_until(
      [&] { return js("return typeof window.__tavrin?.invoke") == "\"function\""; }));
  const auto before = web_processes();
  ASSERT_EQ(before.size(), 1u) << ::testing::PrintToString(before);
  EXPECT_EQ(js("return await window.__tavrin.invoke('open_compose_window', {draftId: 3})"), "null");
  EXPECT_EQ(js("return await window.__tavrin.invoke('open_ai_window', {sessionId: 1, title: 'Chat'})"), "null");
  // Both pages loaded and reach the bridge.
  ASSERT_TRUE(run_main_loop_until(
      [&] { return js("return typeof window.__tavrin?.invoke", "compose-3") == "\"function\""; }));
  ASSERT_TRUE(run_main_loop_until(
      [&] { return js("return typeof window.__tavrin?.invoke", "ai-chat-1") == "\"function\""; }));
  EXPECT_EQ(js("return location.hash", "compose-3"), "\"#/compose/3\"");
  EXPECT_EQ(js("return typeof (await window.__tavrin.invoke('get_settings'))", "ai-chat-1"), "\"object\"");
  EXPECT_EQ(web_processes(), before);
}

// The longest time the UI thread went without running its main loop since `reset`: a timer every
// 5 ms notes the gaps between its runs.
class LoopStalls {
 public:
  LoopStalls() : source_(g_timeout_add(5, &LoopStalls::tick, this)) { reset(); }
  ~LoopStalls() { g_source_remove(source_); }
  LoopStalls(const LoopStalls&) = delete;
  LoopStalls& operator=(const LoopStalls&) = delete;

  void reset() {
    last_ = std::chrono::steady_clock::now();
    longest_ = {};
  }
  std::chrono::milliseconds longest() {
    note();
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }

 private:
  static gboolean tick(gpointer self) {
    static_cast<LoopStalls*>(self)->note();
    return G_SOURCE_CONTINUE;
  }
  void note() {
    const auto now = std::chrono::steady_clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }

  guint source_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longest_{};
};

// A pop-out window's page runs in the main window's web process. A window whose web view was shown
// before that process had the page waited, on the UI thread, for WebKit's half second for a first
// frame that never came, with the page's load behind it: three compose windows in five showed their
// composer that much later. The UI thread's longest stall while a window opens is held against the
// longest it has while idle in the same run (the windows' median: one may meet a busy moment of a
// loaded machine, while the stall met most of them).
TEST_F(ComposeWindowShell, PopOutWindowsOpenWithoutStallingTheWindowsThread) {
  // Less than WebKit's half second: how much longer than idle an opening may hold the thread.
  constexpr std::chrono::milliseconds kWork{300};
  ASSERT_TRUE(run_main_loop_until(
      [&] { return js("return typeof window.__tavrin?.invoke") == "\"function\""; }));
  LoopStalls stalls;
  const auto idle_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  ASSERT_TRUE(run_main_loop_until([&] { return std::chrono::steady_clock::now() >= idle_until; }));
  const auto idle = stalls.longest();
  std::vector<std::chrono::milliseconds> opening;
  for (int draft = 1; draft <= 5; ++draft) {
    SCOPED_TRACE(fmt::format("compose window {}", draft));
    stalls.reset();
    EXPECT_EQ(js(fmt::format("return await window.__tavrin.invoke('open_compose_window', {{draftId: {}}})", draft)),
              "null");
    // The composer in the page, and a frame of the page drawn after it (a view that is not shown
    // draws none).
    const std::string label = fmt::format("compose-{}", draft);
    ASSERT_TRUE(run_main_loop_until(
        [&] { return js("return document.querySelector('#app > * > *') !== null", label) == "true"; }));
    EXPECT_EQ(js("return await new Promise((done) => requestAnimationFrame(() => done(true)))", label), "true");
    opening.push_back(stalls.longest());
  }
  std::string seen;
  for (const auto& stall : opening) seen += fmt::format(" {} ms", stall.count());
  std::sort(opening.begin(), opening.end());
  EXPECT_LT(opening[opening.size() / 2], idle + kWork)
      << "longest stalls while opening:" << seen << "; while idle " << idle.count() << " ms";
}

// A user who turns WebKit's DMA-BUF renderer back on gets a web process per window: a second page
// in the same process brought that process down, and every window's page with it.
class ComposeWindowShellWithDmabufRenderer : public ComposeWindowShell {
 protected:
  static void SetUpTestSuite() {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
    ComposeWindowShell::SetUpTestSuite();
  }
};

TEST_F(ComposeWindowShellWithDmabufRenderer, PopOutWindowStartsItsOwnWebProcess) {
  ASSERT_TRUE(run_main_loop_until(
      [&] { return js("return typeof window.__tavrin?.invoke") == "\"function\""; }));
  EXPECT_EQ(js("return await window.__tavrin.invoke('open_compose_window', {draftId: 4})"), "null");
  ASSERT_TRUE(run_main_loop_until(
      [&] { return js("return location.hash", "compose-4") == "\"#/compose/4\""; }));
  EXPECT_EQ(js("return typeof (await window.__tavrin.invoke('get_settings'))"), "\"object\"");
  EXPECT_EQ(web_processes().size(), 2u) << ::testing::PrintToString(web_processes());
}

TEST_F(ComposeWindowShell, SecondAiWindowStepsDownAndRight) {
  ASSERT_TRUE(run_main_loop_until(
      [&] { return js("return typeof window.__tavrin?.invoke") == "\"function\""; }));
  EXPECT_EQ(js("return await window.__tavrin.invoke('open_ai_window', {sessionId: 1, title: 'First'})"), "null");
  EXPECT_EQ(js("return await window.__tavrin.invoke('open_ai_window', {sessionId: 2, title: 'Second'})"), "null");
  GtkWindow* first = window_titled("First");
  GtkWindow* second = window_titled("Second");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  auto position = [](GtkWindow* w) {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return std::pair(x, y);
  };
  EXPECT_TRUE(run_main_loop_until([&] {
    auto [x1, y1] = position(first);
    return position(second) == std::pair(x1 + 28, y1 + 28);
  })) << position(first).first << "," << position(first).second << " / " << position(second).first << ","
      << position(second).second;
}

}  // namespace
}  // namespace tavrin::shell
