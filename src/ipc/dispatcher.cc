/*
 * Finds the command for a call, builds its context and runs it through run_command, which sends
 * the reply. In-place commands finish inside invoke_dispatch, while pooled ones are packed into a
 * job that owns everything the call brought along. run_here takes the same path but collects the
 * reply in a local variable instead of sending it to a page.
 */
#include "ipc/dispatcher.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/log.h"

namespace tavrin::ipc {

namespace {

Reply internal_failure(std::string_view command, std::string_view what) {
  core::logger("vund_lib::ipc")->error("command {} failed: {}", command, what);
  return Reply::of_error(core::AppError::join(fmt::format("command {} failed: {}", command, what)));
}

}  // namespace

Dispatcher::Dispatcher(CommandTable table, Services services, core::CommandPool& pool)
    : table_(std::move(table)), services_(services), pool_(pool) {}

void run_command(const CommandTable::Entry& entry, CommandContext& context,
                 const nlohmann::json& args, const ChannelOpener& open_channel, Resolver& resolver) {
  Reply reply;
  try {
    reply = entry.run(context, args, open_channel);
  } catch (const std::exception& e) {
    // The reply is replaced here rather than sent, so success and failure both reach the single
    // answer call below.
    reply = internal_failure(entry.name, e.what());
  } catch (...) {
    reply = internal_failure(entry.name, "unknown exception");
  }
  resolver.answer(std::move(reply));
}

bool Dispatcher::invoke_dispatch(Call& call) {
  const CommandTable::Entry* entry = table_.find(call.name);
  // Must come before anything is moved out of the call, because the shell still needs it whole to
  // reject it.
  if (entry == nullptr) return false;

  CommandContext context{services_.state, services_.update, services_.events, services_.windows,
                         std::move(call.window)};
  switch (entry->placement) {
    case Placement::InPlace:
      run_command(*entry, context, call.args, call.open_channel, call.resolver);
      return true;
    case Placement::Pooled:
      break;
  }
  // The job may run after the caller's Call is gone, so it takes the arguments, opener and
  // resolver by move. The entry stays a plain pointer into table_, which is const and lives as
  // long as the dispatcher. The lambda is mutable because the context and resolver are passed on
  // as non-const references.
  auto job = [entry, context = std::move(context), args = std::move(call.args),
              open_channel = std::move(call.open_channel),
              resolver = std::move(call.resolver)]() mutable {
    run_command(*entry, context, args, open_channel, resolver);
  };
  try {
    pool_.submit(std::move(job));
  } catch (const std::exception& e) {
    // The job (and with it the resolver) is gone; its resolver has answered Join on destruction.
    core::logger("vund_lib::ipc")->error("cannot start command {}: {}", entry->name, e.what());
  }
  // Still true when the submit failed: the call was taken and its resolver used up, so the shell
  // must not answer it again.
  return true;
}

Reply Dispatcher::run_here(std::string_view name, const nlohmann::json& args, std::string window) const {
  const CommandTable::Entry* entry = table_.find(name);
  if (entry == nullptr) return Reply::of_shell_error(fmt::format("unknown command {}", name));
  // The entry's placement is not looked at, so a pooled command also runs on the calling thread
  // and blocks it until done.
  CommandContext context{services_.state, services_.update, services_.events, services_.windows, std::move(window)};
  Reply reply;
  // Writes into the local reply, which is declared first so that it outlives the resolver.
  // run_command answers before it returns, so the reply is filled by the time it is given back.
  Resolver resolver([&reply](Reply answered) { reply = std::move(answered); });
  run_command(*entry, context, args, ChannelOpener(), resolver);
  return reply;
}

}  // namespace tavrin::ipc
