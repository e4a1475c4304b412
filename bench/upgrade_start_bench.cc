// The first start after an upgrade, on a mailbox of 100,000 realistic messages written by the
// version whose schema ends at 21 (its full-text index without prefix indexes, which the current
// schema rebuilds).
//
// The store is built through the product's own path (headers parsed as a synchronisation parses
// them, bodies extracted as a download extracts them) on a schema migrated to 21 only. The shell
// then starts in this process on a private X display, its main window shown, exactly as the
// program starts it (set-up, store, page), without a synchronisation engine. Timed from the call
// of set-up:
//   bench upgrade_start_inbox_painted_100k <s> s  the inbox's first row on screen (the page's next
//                                                  animation frame after the row appeared)
//   bench upgrade_start_search_ready_100k <s> s   the first search that finds a message the index
//                                                  must hold
// and then the same two for a second start of the upgraded store, for comparison:
//   bench current_start_inbox_painted_100k <s> s and bench current_start_search_ready_100k <s> s.
// An optional argument scales the mailbox down (the names keep 100k).
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "bench_support.h"
#include "old_store.h"
#include "page_support.h"
#include "shell/gtk_shell.h"
#include "support/display.h"
#include "support/main_loop.h"

namespace {

using namespace tavrin;
using bench::fail;
using bench::must;
using bench::page_answer;
using bench::wait_for_page;
using bench::print;
using Clock = std::chrono::steady_clock;

// In one message of the mailbox only, and in its body.
constexpr const char* kRare = "zanzibar";

struct StartTimes {
  double inbox_painted = 0;
  double search_ready = 0;
};

// Starts the shell on the data folder and times its inbox and its search as the user meets them.
StartTimes time_start(const std::filesystem::path& root) {
  shell::ShellOptions options = bench::shell_options(root);

  const auto start = Clock::now();
  auto seconds_since_start = [&] {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto shell = std::make_unique<shell::GtkShell>(std::move(options));
  must(shell->setup({"tavrin"}));
  StartTimes times;
  if (!wait_for_page(*shell, "return document.querySelector('section.list .rows .row') !== null",
                     "true", 300))
    fail(core::AppError::other("bench", "the inbox was never shown"));
  page_answer(
      *shell,
      "await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))); return 1");
  times.inbox_painted = seconds_since_start();
  // Until the index is ready the search fails (or, before it knew to, finds nothing).
  const std::string search = fmt::format(
      "try {{ const hits = await window.__tavrin.invoke('search_messages', {{query: '{}', limit: 20}}); "
      "return hits.length; }} catch (e) {{ return -1; }}",
      kRare);
  if (!wait_for_page(*shell, search, "1", 600))
    fail(core::AppError::other("bench", "search never found the message"));
  times.search_ready = seconds_since_start();
  shell.reset();
  tavrin::testing::run_main_loop_until([] { return false; }, 1);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100'000;
  tavrin::testing::use_private_desktop();
  if (!gtk_init_check(nullptr, nullptr)) fail(core::AppError::other("bench", "no X display"));
  const auto root = bench::scratch_dir("upgrade-start");
  const auto build_start = Clock::now();
  // A plain-text message (every fifth is multipart), so that the word is in its body.
  bench::build_old_store(root / "data" / std::string(store::kDatabaseFileName), total, 21,
                         total / 2 - total / 2 % 5 + 1, fmt::format("See you in {}.", kRare));
  fmt::print("# version-21 store of {} messages built in {:.1f} s\n", total,
             std::chrono::duration<double>(Clock::now() - build_start).count());

  const StartTimes upgrade = time_start(root);
  print("upgrade_start_inbox_painted_100k", upgrade.inbox_painted, "s");
  print("upgrade_start_search_ready_100k", upgrade.search_ready, "s");
  const StartTimes current = time_start(root);
  print("current_start_inbox_painted_100k", current.inbox_painted, "s");
  print("current_start_search_ready_100k", current.search_ready, "s");
  std::filesystem::remove_all(root);
  return 0;
}
