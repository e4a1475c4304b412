// Test-only: a migrated store in a temporary folder, the shell's stand-ins, a command pool and a
// dispatcher over a given table, for the tests of commands. Included only by *_test.cc files.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/pool.h"
#include "ipc/dispatcher.h"
#include "ipc/fakes.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace tavrin::ipc::testing {

inline store::Db open_test_store(const std::filesystem::path& dir) {
  store::DbOptions options;
  options.slow_log = [](std::string_view) {};
  auto db = store::Db::open(dir / "tavrin.db", std::move(options));
  if (!db) throw std::runtime_error(db.error().debug());
  return std::move(*db);
}

class DispatchHarness {
 public:
  explicit DispatchHarness(CommandTable table)
      : shell_(open_test_store(dir_.path()), dir_.path()),
        dispatcher_(std::move(table), shell_.services(), pool_) {}

  FakeShell& shell() { return shell_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  DispatchedCall call(std::string name, nlohmann::json args, ChannelOpener open_channel = {}) {
    return dispatch_call(dispatcher_, std::move(name), std::move(args), "main",
                         std::move(open_channel));
  }

  // Makes a call and waits for its answer (a test that hangs here shows a call never answered).
  Reply answer(std::string name, nlohmann::json args, ChannelOpener open_channel = {}) {
    auto outcome = call(std::move(name), std::move(args), std::move(open_channel));
    auto reply = outcome.reply.wait();
    if (!reply) throw std::runtime_error("the call was dropped without an answer");
    return std::move(*reply);
  }

 private:
  tavrin::testing::TempDir dir_{"tavrin-ipc"};
  FakeShell shell_;
  // Declared after the shell so that it is drained before the state goes.
  core::CommandPool pool_{2};
  Dispatcher dispatcher_;
};

}  // namespace tavrin::ipc::testing
