// The answers to the calls the main window's page makes first while it boots (its settings, the
// accounts, the active account's folders and the first page of its inbox), worked out while the
// web process starts and handed to the page with its document, so that its first rows wait for
// no round trip through a page still busy starting. The page takes a handed answer for a call with
// the same command and arguments until it listens to events or calls anything else
// (ui/src/lib/ipc/bridge.ts); events emitted meanwhile wait for it to listen, and bring it up to
// date then. Which calls come is read here as the page's boot reads it (mail.svelte.ts): a wrong
// guess only costs the round trips it would have saved.
//
// Thread contract: boot_answers runs the commands on the calling thread (a pool thread).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/reply.h"

namespace tavrin::shell {

// Runs one command with its arguments (Dispatcher::run_here for the main window).
using RunCommand = std::function<ipc::Reply(std::string_view name, const nlohmann::json& args)>;

// The handed answers: a list of {"cmd", "args", "value"}, in the order the page asks, ending at
// the first command that fails or once the inbox's first page is in.
nlohmann::ordered_json boot_answers(const RunCommand& run);

// The document-start script that hands `answers` to the page.
std::string boot_answers_script(const nlohmann::ordered_json& answers);

}  // namespace tavrin::shell
