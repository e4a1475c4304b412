// The IPC dispatcher with the program's whole command table. The input is a command name, a NUL
// byte and the argument object as JSON text (what a page could send through the bridge); a name
// that is not one of the commands called here picks one by the sum of its bytes, so that mutations
// reach every command. Every call is answered exactly once, within a generous time, with a reply
// that writes as JSON.
//
// The commands run against a fresh store in a temporary folder and the shell's stand-ins.
// Commands that reach outside the process with what their arguments name (a server to sign in
// to, a domain to look up, a browser, a file dialog, the update and archive services) are not
// called: fuzzing them would send the fuzzer's inputs over the network. The secret store is
// unreachable here (no session bus), so no key of the person running this is read or changed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/pool.h"
#include "harness.h"
#include "ipc/dispatcher.h"
#include "ipc/fakes.h"
#include "ipc/table/command_table.h"
#include "store/db.h"

namespace {

using tavrin::fuzz::check;
namespace fs = std::filesystem;

constexpr std::string_view kOutsideCommands[] = {
    "add_account",           "reconnect_password_account", "test_password_mail_connection", "autoconfig_lookup",
    "start_google_oauth",    "start_microsoft_oauth",      "open_credential_manager",       "chatgpt_connect",
    "chatgpt_models",        "ai_set_key",                 "ai_set_custom",                 "tavrin_claude_set_key",
    "openrouter_models",     "ollama_models",              "tavrin_provider_test",          "tavrin_update_check",
    "tavrin_update_download", "tavrin_update_install",     "tavrin_archive_run",            "tavrin_archive_enroll",
    "tavrin_backup",         "tavrin_restore",             "tavrin_report",                 "unsubscribe",
    "open_attachment",       "save_attachment",            "open_invite_ics",
};

fs::path make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-fuzz-ipc-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  check(made != nullptr, "cannot make a temporary folder");
  return fs::path(made);
}

struct World {
  World() : dir(make_temp_folder()) {
    // Nothing the commands do may reach the desktop of whoever runs this.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    tavrin::store::DbOptions options;
    options.slow_log = [](std::string_view) {};
    auto db = tavrin::store::Db::open(dir / "tavrin.db", std::move(options));
    check(db.has_value(), "cannot open the store");
    shell = std::make_unique<tavrin::ipc::FakeShell>(std::move(*db), dir);
    pool = std::make_unique<tavrin::core::CommandPool>(2);
    dispatcher = std::make_unique<tavrin::ipc::Dispatcher>(tavrin::ipc::build_command_table(), shell->services(), *pool);
    for (std::string_view name : dispatcher->table().names())
      if (std::find(std::begin(kOutsideCommands), std::end(kOutsideCommands), name) == std::end(kOutsideCommands))
        names.emplace_back(name);
  }

  fs::path dir;
  std::unique_ptr<tavrin::ipc::FakeShell> shell;
  std::unique_ptr<tavrin::core::CommandPool> pool;
  std::unique_ptr<tavrin::ipc::Dispatcher> dispatcher;
  std::vector<std::string> names;
};

// One world per process: building the table and migrating a store per input would be most of
// the time spent. Left to the process's end on purpose (pool threads may still be finishing).
World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

TV_FUZZ_TARGET(ipc) {
  tavrin::fuzz::Input input(data, size);
  World& w = world();
  std::string_view wanted = input.until('\0');
  auto found = std::find(w.names.begin(), w.names.end(), wanted);
  std::size_t sum = 0;
  for (char c : wanted) sum += static_cast<unsigned char>(c);
  const std::string& name = found != w.names.end() ? *found : w.names[sum % w.names.size()];
  auto args = tavrin::core::parse_json_lenient(input.rest());
  if (!args || !args->is_object()) return 0;
  auto call = tavrin::ipc::dispatch_call(*w.dispatcher, name, std::move(*args));
  check(call.handled, "a command of the table was not handled: " + name);
  auto reply = call.reply.wait_for(std::chrono::seconds(60));
  check(reply.has_value(), "no answer within a minute from " + name);
  (void)reply->json_text();
  return 0;
}
