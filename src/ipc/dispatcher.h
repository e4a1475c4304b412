// The command dispatcher: routes each call from a page (command name, JSON arguments, calling
// window, one-shot resolver) to the command registered under that exact name, reads its
// arguments, runs it in place or on the command pool, and answers the call.
//
// Transport-free: the shell's bridge builds a Call for each message from a page and hands it to
// invoke_dispatch; tests call it directly.
//
// Answers: the command's value as JSON; its AppError as ErrorPayload; unreadable arguments as the
// shell's plain-text argument error (the body does not run); an exception escaping a command as
// a Join error (code "internal"), logged, never ending the process.
//
// Thread contract: invoke_dispatch is thread-safe (the table is read-only). In-place commands
// run on the calling thread before invoke_dispatch returns; pooled commands run on the pool, so
// calls complete in any order. The dispatcher keeps references to the table's owner objects and
// the pool: all must outlive it, and the pool must be drained (destroyed) before AppState goes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/pool.h"
#include "ipc/channel.h"
#include "ipc/command.h"
#include "ipc/events.h"
#include "ipc/reply.h"
#include "state/app_state.h"

namespace tavrin::ipc {

// One call from a page.
struct Call {
  std::string name;
  // The argument object (camelCase keys).
  nlohmann::json args;
  // Label of the calling window.
  std::string window;
  Resolver resolver;
  // Turns channel references among the arguments into channels; may be empty.
  ChannelOpener open_channel;
};

// What the shell supplies to every command; see CommandContext.
struct Services {
  state::AppState& state;
  state::UpdateState& update;
  EventSink& events;
  Windows& windows;
};

class Dispatcher {
 public:
  Dispatcher(CommandTable table, Services services, core::CommandPool& pool);

  // Returns whether `call.name` is a command of the program. When it is, the dispatcher takes
  // the call (its resolver is moved out) and answers it, in place before returning or later from
  // the pool. When it is not, the call is left untouched for the shell to reject with its own
  // unknown-command error.
  bool invoke_dispatch(Call& call);

  // Runs the command `name` on the calling thread, as called by the window `window`, and gives its
  // answer; a name that is no command answers the shell's error. For answers the shell works out
  // before a page asks (the main window's first data, handed over with its document).
  Reply run_here(std::string_view name, const nlohmann::json& args, std::string window) const;

  const CommandTable& table() const { return table_; }

 private:
  const CommandTable table_;
  const Services services_;
  core::CommandPool& pool_;
};

// Runs one command and answers through `resolver`, turning an escaping exception into a Join
// error. Used by the dispatcher for both placements.
void run_command(const CommandTable::Entry& entry, CommandContext& context,
                 const nlohmann::json& args, const ChannelOpener& open_channel, Resolver& resolver);

}  // namespace tavrin::ipc
