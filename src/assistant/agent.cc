/*
 * Carries a question through rounds with a language model that can call mail and link tools, and
 * answers the citations its text refers to. run_agent seeds a citation registry with the earlier
 * citations, puts a reminder of them and the context text in front of the first user turn, then
 * sends rounds until the model stops asking for tools or the rounds run out. The registry, the
 * message list, the set of fetchable links and the answer text live across rounds. The registry
 * must be seeded before the reminder is built from it.
 */
#include "assistant/agent.h"

#include "assistant/agent_queries.h"
#include "assistant/agent_round.h"
#include "assistant/citations.h"
#include "assistant/conversion.h"
#include "assistant/message_loading.h"
#include "assistant/prompts.h"
#include "core/unicode.h"

namespace tavrin::assistant {

namespace {

constexpr std::size_t kPriorCitationsShown = 30;
constexpr std::size_t kOpenEmailChars = 2000;

// The context text of the run, collecting its links; none without context.
std::optional<std::string> context_text(store::Db& db, const sync::EngineMap& engines, const AgentServices& services,
                                        const AgentContext& context, std::set<std::string>& links) {
  if (const auto* prepared = std::get_if<PreparedContext>(&context)) {
    collect_fetchable_links(prepared->text, links);
    return prepared->text;
  }
  if (const auto* open = std::get_if<OpenEmail>(&context)) {
    // An email that cannot be loaded, or whose row is no longer it, is left out silently: the
    // question still goes to the model, with nothing of a message that took the row id.
    auto message = fetch_body_of(db, engines, open->message, services.timeouts);
    if (!message || !*message) return std::nullopt;
    const AiMessage& email = **message;
    // Links come from the whole body, while the model sees an excerpt cut at kOpenEmailChars; a
    // link after the cut still counts as fetchable.
    collect_fetchable_links(email.body, links);
    return "The user is looking at this email:\n--- From: " + email.from + " | Date: " + email.date +
           " | Subject: " + email.subject + " ---\n" + truncate_text(email.body, kOpenEmailChars);
  }
  return std::nullopt;
}

// Any role but "assistant" becomes a user message. The prefix joins the first of these, even when
// an assistant turn comes before it, and is dropped when there is none.
std::vector<AgentMessage> initial_messages(const std::vector<AiTurn>& turns, const std::optional<std::string>& prefix) {
  std::vector<AgentMessage> messages;
  bool prefixed = false;
  for (const auto& turn : turns) {
    if (turn.role == "assistant") {
      messages.emplace_back(AgentMessage::Assistant{.text = turn.content, .tool_calls = {}, .thinking = {}});
    } else if (prefix && !prefixed) {
      messages.emplace_back(AgentMessage::User{*prefix + "\n\n" + turn.content});
      prefixed = true;
    } else {
      messages.emplace_back(AgentMessage::User{turn.content});
    }
  }
  return messages;
}

}  // namespace

std::optional<std::string> describe_prior_citations(store::Db& db, const CitationRegistry& registry) {
  std::vector<Citation> citations = registry.all();
  if (citations.size() > kPriorCitationsShown) {
    // Drops from the front: of 35 citations the first 5 go and the last 30 stay.
    citations.erase(citations.begin(), citations.end() - static_cast<std::ptrdiff_t>(kPriorCitationsShown));
  }
  if (citations.empty()) return std::nullopt;
  auto found = load_citation_snippets(db, citations);
  if (!found) return std::nullopt;
  return prior_citations_text(citations, *found);
}

core::Result<std::vector<Citation>> run_agent(store::Db& db, const sync::EngineMap& engines,
                                              const AgentServices& services, AgentRequest request,
                                              const ipc::ChannelPtr& channel, const core::CancelToken& cancel) {
  CitationRegistry registry(request.prior_citations);
  std::set<std::string> fetchable_links;
  const std::optional<std::string> context = context_text(db, engines, services, request.context, fetchable_links);
  const std::optional<std::string> prior = describe_prior_citations(db, registry);
  std::optional<std::string> prefix = prior;
  if (context) prefix = prefix ? *prefix + "\n\n" + *context : *context;
  std::vector<AgentMessage> messages = initial_messages(request.turns, prefix);
  const std::vector<ai::AiAttachment> no_attachments;
  const auto* prepared = std::get_if<PreparedContext>(&request.context);
  // RoundInput keeps a reference, so the empty list needs a name that outlives the loop. Both arms
  // are lvalues, so nothing is copied.
  const std::vector<ai::AiAttachment>& attachments = prepared ? prepared->attachments : no_attachments;

  LinkFetchServices fetch = services.fetch;
  fetch.cancel = cancel;
  const ToolEnv env{.offered = request.tools,
                    .db = db,
                    .engines = engines,
                    .registry = registry,
                    .fetchable_links = fetchable_links,
                    .fetch = fetch,
                    .attachment_note = services.attachment_note,
                    .timeouts = services.timeouts,
                    .cancel = cancel};
  // The set that picks the tools described to the model is also the one ToolEnv carries, so what
  // is offered and what may run agree.
  const std::vector<nlohmann::ordered_json> offered = agent_tools(request.config.endpoint.has_value(), request.tools);
  const std::vector<nlohmann::ordered_json> none;

  // Gathers the text of all rounds, so a [N] written before a tool call counts as much as one in
  // the last round.
  std::string answer;
  ai::AnswerSink sink = delta_answer_sink(channel, answer);
  ai::ReasoningNotice notice = reasoning_notice(channel);
  // Events of the run itself; nothing more goes out once the request was cancelled.
  auto emit = [&](const AiStreamEvent& event) -> core::Result<void> {
    if (cancel.is_cancelled()) return cancelled_error();
    send_event(*channel, event);
    return core::ok();
  };

  int tool_calls_made = 0;
  std::optional<std::string> stop_reason;
  for (int round = 0; round < kAgentRounds; ++round) {
    // Rounds count from 0, so round 5 is the sixth. Eleven calls leave the tools in place and a
    // twelfth withdraws them, but the calls of one turn all run before the count is looked at
    // again.
    const bool cut_off = round == kAgentRounds - 1 || tool_calls_made > kAgentToolCallsBeforeCutOff;
    if (cut_off && !messages.empty() && std::holds_alternative<AgentMessage::ToolResults>(messages.back().entry)) {
      messages.emplace_back(AgentMessage::User{std::string(kNoMoreToolsNotice)});
    }
    const RoundInput input{.config = request.config,
                           .system_prompt = request.system_prompt,
                           .messages = messages,
                           .tools = cut_off ? none : offered,
                           .attachments = attachments};
    ai::AssistantTurn turn = TV_TRY(run_agent_round(services.models, input, sink, notice, cancel));
    stop_reason = turn.stop_reason;
    // Calls that come with another stop reason are not run, and "tool_use" without calls ends the
    // run too, since there would be no results to send back.
    if (turn.stop_reason != "tool_use" || turn.tool_calls.empty()) break;

    std::vector<ToolResult> results;
    for (const auto& call : turn.tool_calls) {
      ++tool_calls_made;
      auto [kind, arg] = tool_call_label(call, registry);
      TV_TRY(emit(StreamToolCall{.id = call.id, .kind = std::move(kind), .arg = std::move(arg)}));
      // A tool that fails does not end the run: its text goes back to the model marked is_error.
      ToolOutcome outcome = run_agent_tool(env, call);
      TV_TRY(emit(StreamToolDone{.id = call.id, .count = outcome.count}));
      // A fetched page never opens the way to further pages.
      if (call.name != "fetch_url") collect_fetchable_links(outcome.text, fetchable_links);
      results.push_back(ToolResult{.id = call.id, .content = std::move(outcome.text), .is_error = outcome.is_error});
    }
    // The calls go into the conversation before their results, which refer to them by id. The
    // moves wait until here because the loop above still reads turn.tool_calls.
    messages.emplace_back(AgentMessage::Assistant{
        .text = std::move(turn.text), .tool_calls = std::move(turn.tool_calls), .thinking = std::move(turn.thinking)});
    messages.emplace_back(AgentMessage::ToolResults{std::move(results)});
    // When the sixth round still called tools, the loop ends with no stop reason, and a blank
    // answer is then reported as no answer rather than as truncated.
    stop_reason.reset();
  }

  const bool blank = core::trim(answer).empty();
  if (blank && is_output_limit_stop(stop_reason)) {
    return core::AppError::other("ai_truncated", "the model ran out of room before it answered");
  }
  if (blank) return ai::answer_without_text();
  return db.with_conn([&](store::Connection& conn) {
    // Numbers the registry does not hold drop out: with one email registered, "[1] and [9]" gives
    // one citation.
    return check_citations(conn, registry.cited(cited_numbers(answer)));
  });
}

}  // namespace tavrin::assistant
