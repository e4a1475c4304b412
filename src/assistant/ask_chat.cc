/*
 * Prepares the two agent commands and hands the finished request to a task. ai_ask and ai_chat
 * both drop blank turns, resolve the AI configuration, read what they need from the store and end
 * in start_agent. The steps that can fail the command all come before start_agent, so an error
 * returned here means that no task was started. add_ask_chat_commands binds both to the command
 * table over one shared services object.
 */
#include "assistant/ask_chat.h"

#include <mutex>

#include "assistant/email_context.h"
#include "assistant/helpers.h"
#include "assistant/model_attachments.h"
#include "assistant/prompts.h"
#include "core/unicode.h"
#include "mailbox/reads.h"

namespace tavrin::assistant {

namespace {

// The note text of an email's attachments for read_email: no file blocks, a fresh budget.
AttachmentNote attachment_note(const std::filesystem::path& data_dir) {
  // data_dir is captured by value because the agent calls this from its task, when the command may
  // long have returned. The budget is created inside the lambda, so what one email uses up does
  // not shorten the note of the next.
  return [data_dir](store::Db& db, std::int64_t message_id) {
    AttachmentBudget budget = context_attachment_budget();
    return collect_ai_attachments(db, data_dir, message_id, budget, false).note;
  };
}

// Starts the agent for the request on a copy of the running engines.
void start_agent(state::AppState& state, const AgentCommandServices& services, std::string request_id,
                 AgentRequest request, ipc::ChannelPtr channel) {
  // The task gets a map of its own, so engines added to or removed from state.engines later do not
  // change what a running agent sees. The inner block releases the lock before the task is
  // spawned.
  sync::EngineMap engines;
  {
    std::lock_guard lock(state.engines_mutex);
    engines = state.engines;
  }
  AgentServices agent{.models = services.assistant.models,
                      .fetch = services.fetch,
                      .attachment_note = attachment_note(state.data_dir),
                      .timeouts = services.timeouts};
  // The closure holds its own copies, since the command returns while the task still runs. The
  // channel is copied rather than moved because it is also an argument of the same call, and
  // arguments have no fixed order of evaluation. The closure is mutable so that it can move the
  // request into run_agent, which means it can do its work only once.
  spawn_ai_task(state, std::move(request_id), channel,
                [db = state.db, engines = std::move(engines), agent = std::move(agent), request = std::move(request),
                 channel](const core::CancelToken& cancel) mutable {
                  return run_agent(db, engines, agent, std::move(request), channel, cancel);
                });
}

}  // namespace

core::Result<std::vector<AiTurn>> non_blank_turns(std::vector<AiTurn> turns) {
  std::vector<AiTurn> kept;
  for (auto& turn : turns) {
    // Trimming serves the test alone; a kept turn goes on with its white space as it was.
    if (!core::trim(turn.content).empty()) kept.push_back(std::move(turn));
  }
  if (kept.empty()) return core::AppError::other("ai", "no question provided");
  return kept;
}

core::Result<void> ai_ask(ipc::CommandContext& ctx, const AgentCommandServices& services, std::string request_id,
                          const std::optional<store::MessageIdentity>& message, std::vector<AiTurn> turns,
                          ipc::ChannelPtr channel) {
  // Blank turns are reported before a missing message, and both before the configuration is read.
  // The check on message must stay ahead of the dereferences below.
  auto kept = TV_TRY(non_blank_turns(std::move(turns)));
  // A page from before asks named their message cannot tell its message from one that took the
  // row id since: such an ask is about a message that is gone.
  if (!message) return store::message_gone_error();
  const AiConfig config = TV_TRY(resolve_ai_config(ctx.state.db, services.assistant));
  EmailContext context = TV_TRY(build_email_context(ctx.state, *message, kAskThreadLimit, config));
  // This is a separate read from the one above, so it names the message by its identity again: the
  // row could have changed hands in between.
  const auto security = TV_TRY(mailbox::load_ask_security_signals(ctx.state.db, *message));
  PromptTexts prompt = ask_system_prompt(context.messages, security, config.date_line, config.locale);
  start_agent(ctx.state, services, std::move(request_id),
              AgentRequest{.config = request_config(config),
                           .system_prompt = std::move(prompt.system),
                           .turns = std::move(kept),
                           .prior_citations = {},
                           .context = PreparedContext{std::move(prompt.user), std::move(context.blocks)},
                           .tools = {.search = false, .read = false, .fetch = true}},
              std::move(channel));
  return core::ok();
}

core::Result<void> ai_chat(ipc::CommandContext& ctx, const AgentCommandServices& services, std::string request_id,
                           std::vector<AiTurn> turns, std::vector<Citation> prior_citations,
                           const std::optional<store::MessageIdentity>& context_message, ipc::ChannelPtr channel) {
  auto kept = TV_TRY(non_blank_turns(std::move(turns)));
  const AiConfig config = TV_TRY(resolve_ai_config(ctx.state.db, services.assistant));
  // Without the horizon the chat simply does not say how far back mail reaches.
  auto horizon = ctx.state.db.with_conn([](store::Connection& conn) { return inbox_history_horizon(conn); });
  std::optional<std::string> reach_back;
  // The outer test is for a failed read, the inner one for a store that has no horizon to give;
  // either leaves reach_back empty.
  if (horizon && *horizon) reach_back = format_ymd(**horizon);
  // The chat is about the mailbox: an open email that is no longer the one the chat was started
  // on is simply not there (the run checks again as it reads it).
  AgentContext context;
  if (context_message) {
    // A message that is no longer the same leaves the context at its default and the chat goes on,
    // whereas a failure of the store read itself ends the command.
    const bool still = TV_TRY(ctx.state.db.with_conn(
        [&](store::Connection& conn) { return store::still_that_message(conn, *context_message); }));
    if (still) context = OpenEmail{*context_message};
  }
  // Braced initializers are evaluated in the order written, so system_prompt looks at context
  // before the later member moves it away. Computing the prompt after that move would read a
  // moved-from value.
  start_agent(ctx.state, services, std::move(request_id),
              AgentRequest{.config = request_config(config),
                           .system_prompt = chat_system_prompt(config.date_line, config.locale,
                                                               std::holds_alternative<OpenEmail>(context), reach_back),
                           .turns = std::move(kept),
                           .prior_citations = std::move(prior_citations),
                           .context = std::move(context),
                           .tools = {.search = true, .read = true, .fetch = true}},
              std::move(channel));
  return core::ok();
}

// Each handler holds a share of the services, which keeps them alive as long as the table can call
// it. The argument names match the handler's parameters after ctx by position, so the two lists
// must be changed together.
void add_ask_chat_commands(ipc::CommandTable& table, std::shared_ptr<const AgentCommandServices> services) {
  table.add("ai_ask", ipc::Placement::Pooled, {"requestId", "message", "turns", "channel"},
            [services](ipc::CommandContext& ctx, std::string request_id, std::optional<store::MessageIdentity> message,
                       std::vector<AiTurn> turns, ipc::ChannelPtr channel) {
              return ai_ask(ctx, *services, std::move(request_id), message, std::move(turns), std::move(channel));
            });
  table.add("ai_chat", ipc::Placement::Pooled,
            {"requestId", "turns", "priorCitations", "contextMessage", "channel"},
            [services](ipc::CommandContext& ctx, std::string request_id, std::vector<AiTurn> turns,
                       std::vector<Citation> prior_citations, std::optional<store::MessageIdentity> context_message,
                       ipc::ChannelPtr channel) {
              return ai_chat(ctx, *services, std::move(request_id), std::move(turns), std::move(prior_citations),
                             context_message, std::move(channel));
            });
}

}  // namespace tavrin::assistant
