// Helpers shared by the benchmarks that run the shell's main window in this process: its options,
// and asking its page a question and waiting for an answer, the main loop running meanwhile.
//
// Thread contract: the thread that runs the default main context.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bench_support.h"
#include "shell/gtk_shell.h"
#include "shell/recording_opener.h"
#include "shell/shell_test_support.h"
#include "support/main_loop.h"

namespace tavrin::bench {

// The shell's options for a data folder <root>/data, everything else it writes below `root` too,
// links and notifications only recorded; a start that fails ends the benchmark.
inline shell::ShellOptions shell_options(const std::filesystem::path& root) {
  shell::ShellOptions options = shell::test_shell_options(root);
  options.opener = std::make_unique<shell::RecordingOpener>();
  options.show_start_failure = [](const shell::StartFailureText& text) {
    fail(core::AppError::other("bench", text.primary + ": " + text.secondary));
  };
  std::filesystem::create_directories(root / "tmp");
  return options;
}

// The JSON text the async function `body` answers in the main window's page, or nothing while the
// page cannot run it yet.
inline std::optional<std::string> page_answer(shell::GtkShell& shell, const std::string& body) {
  std::optional<core::Result<std::string>> result;
  shell.run_javascript("main", body, [&](core::Result<std::string> r) { result = std::move(r); });
  if (!tavrin::testing::run_main_loop_until([&] { return result.has_value(); }, 120))
    fail(core::AppError::other("bench", "the page does not answer"));
  if (!*result) return std::nullopt;
  return **result;
}

// Polls the page every few milliseconds until `body` answers `expected`; false after `seconds`.
inline bool wait_for_page(shell::GtkShell& shell, const std::string& body, const std::string& expected,
                          int seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (page_answer(shell, body) == expected) return true;
    const auto next = Clock::now() + std::chrono::milliseconds(10);
    tavrin::testing::run_main_loop_until([&] { return Clock::now() >= next; }, 1);
  }
  return false;
}

}  // namespace tavrin::bench
