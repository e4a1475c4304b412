/*
 * Turns the output of a model into JSON events on a request's channel, and reads the page's JSON
 * arguments back into records. A request starts in spawn_ai_task, which registers its cancel
 * handle and runs the task on a thread; the task pushes text through one of the sinks, and each
 * sink charges it to a budget before anything is sent or kept. Events leave through send_event,
 * and the task's outcome becomes the closing event. The readers at the end accept the same
 * citation keys that to_json writes.
 */
#include "assistant/stream.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

namespace tavrin::assistant {

namespace {

using nlohmann::ordered_json;

// The test is on whether a value is present, so a present 0 is written as 0 and not as null.
ordered_json null_or(const auto& value) { return value ? ordered_json(*value) : ordered_json(nullptr); }

// Each event as an object whose first key is "type".
struct EventJson {
  // std::visit needs an overload for every alternative of AiStreamEvent, so a new event does not
  // compile until it has one here. ordered_json keeps the keys in the order written, which is what
  // puts "type" first.
  ordered_json operator()(const StreamDelta& e) const { return {{"type", "delta"}, {"text", e.text}}; }
  ordered_json operator()(const StreamReasoning&) const { return {{"type", "reasoning"}}; }
  ordered_json operator()(const StreamProgress& e) const {
    return {{"type", "progress"}, {"current", e.current}, {"total", e.total}};
  }
  ordered_json operator()(const StreamToolCall& e) const {
    return {{"type", "toolCall"}, {"id", e.id}, {"kind", e.kind}, {"arg", e.arg}};
  }
  ordered_json operator()(const StreamToolDone& e) const {
    return {{"type", "toolDone"}, {"id", e.id}, {"count", null_or(e.count)}};
  }
  ordered_json operator()(const StreamDone& e) const {
    // Started as an explicit array so that no citations gives [] and not null.
    ordered_json citations = ordered_json::array();
    for (const auto& c : e.citations) citations.push_back(c);
    return {{"type", "done"}, {"citations", std::move(citations)}};
  }
  ordered_json operator()(const StreamError& e) const {
    return {{"type", "error"}, {"code", e.code}, {"message", e.message}};
  }
};

constexpr std::string_view kMarker = "[[";

// Counts the markers in the part of the buffer not scanned yet. A last character that may be the
// first half of a marker is scanned again with the next piece.
void count_markers(CompletionSink& sink) {
  const std::string& b = sink.buffer;
  std::size_t pos = sink.scan_from;
  // Stepping past both characters keeps markers from overlapping: "[[[" counts one and leaves the
  // third bracket, which makes a second marker if the next piece starts with "[".
  while ((pos = b.find(kMarker, pos)) != std::string::npos) {
    ++sink.markers;
    pos += kMarker.size();
    sink.scan_from = pos;
  }
  // Going back one character catches a split marker, but not into a marker already counted: after
  // "[[" the scan stays at 2, where size - 1 would be 1 and a following "[" would count a second
  // marker. The empty check keeps size - 1 from wrapping around.
  if (!b.empty()) sink.scan_from = std::max(sink.scan_from, b.size() - 1);
}

// The task's outcome; an exception that escapes it becomes a failed task (code "internal").
core::Result<std::vector<Citation>> run_guarded(StreamTask& task, const core::CancelToken& cancel) {
  // An exception that left the thread's function would end the whole program, so both kinds are
  // caught here, and the page still gets an error and the end marker.
  try {
    return task(cancel);
  } catch (const std::exception& e) {
    return core::AppError::join(e.what());
  } catch (...) {
    return core::AppError::join("the AI task failed");
  }
}

}  // namespace

// The key names must match those ArgType<Citation>::read looks up, and their order is that of its
// list form, since the page sends citations back.
void to_json(nlohmann::ordered_json& j, const Citation& c) {
  j = {{"index", c.index},     {"messageId", c.message_id}, {"threadId", null_or(c.thread_id)},
       {"folderId", c.folder_id}, {"subject", c.subject},      {"from", c.from},
       {"uidValidity", null_or(c.uidvalidity)}, {"uid", null_or(c.uid)}, {"gone", c.gone}};
}

void to_json(nlohmann::ordered_json& j, const AiStreamEvent& event) { j = std::visit(EventJson{}, event); }

StreamError stream_error_of(const core::AppError& error) {
  auto payload = core::to_error_payload(error);
  return StreamError{std::move(payload.code), std::move(payload.message)};
}

// Because the result is dropped, the sinks below fail only over the budget and never over
// delivery.
void send_event(ipc::Channel& channel, const AiStreamEvent& event) { (void)channel.send_record(event); }

std::vector<ai::PromptMessage> turns_to_prompt_messages(const std::vector<AiTurn>& turns, std::string_view context) {
  std::vector<ai::PromptMessage> out;
  out.reserve(turns.size());
  // An empty context counts as placed already, so the first user message does not start with two
  // stray line feeds. If the turns hold no user message, a context appears nowhere in the result.
  bool context_placed = context.empty();
  for (const auto& turn : turns) {
    // The match is exact: "Assistant" with a capital falls through to the user branches.
    if (turn.role == "assistant") {
      out.push_back({"assistant", turn.content});
    } else if (!context_placed) {
      out.push_back({"user", fmt::format("{}\n\n{}", context, turn.content)});
      context_placed = true;
    } else {
      out.push_back({"user", turn.content});
    }
  }
  return out;
}

std::vector<ai::PromptMessage> single_user_message(std::string text) {
  return {ai::PromptMessage{"user", std::move(text)}};
}

core::Result<void> send_delta_within(ipc::Channel& channel, DeltaBudget& budget,
                                     std::string_view text) {
  // The budget answers how many bytes of the text may go out. With room for 3 units, "bcdef" sends
  // "bcd" and then fails; an empty text gives 0 of 0, which is neither sent nor refused.
  const std::size_t fits = budget.take(text);
  if (fits > 0) send_event(channel, StreamDelta{std::string(text.substr(0, fits))});
  if (fits < text.size()) return answer_too_long();
  return core::ok();
}

core::Result<void> send_text_delta(TextDeltaSink& sink, std::string_view text) {
  // Returns early on a refusal, so the page may then show a head that the kept answer lacks.
  TV_TRY(send_delta_within(*sink.channel, sink.budget, text));
  sink.answer.append(text);
  return core::ok();
}

ai::AnswerSink delta_answer_sink(ipc::ChannelPtr channel, std::string& answer) {
  // The channel and the budget live inside the callable, so one count runs on for as long as the
  // sink is used. The callable only sends; the pointer to the answer is for whoever forwards the
  // text.
  return ai::AnswerSink{&answer, [channel = std::move(channel),
                                  budget = DeltaBudget{}](std::string_view text) mutable {
                          return send_delta_within(*channel, budget, text);
                        }};
}

ai::ReasoningNotice reasoning_notice(ipc::ChannelPtr channel) {
  // The callable itself sends at every call; it is ai::notify_reasoning_once that limits it to one
  // event.
  return ai::ReasoningNotice{[channel = std::move(channel)] { send_event(*channel, StreamReasoning{}); }};
}

core::Result<void> send_completion_delta(CompletionSink& sink, std::string_view text) {
  if (sink.segment_total == 0) return send_delta_within(*sink.channel, sink.budget, text);
  // Charged before the append, and a piece that fits only in part is dropped whole, so the buffer
  // never holds a cut piece.
  if (sink.budget.take(text) < text.size()) return answer_too_long();
  sink.buffer.append(text);
  count_markers(sink);
  // The count itself runs on uncapped; once the capped value has reached the total it equals
  // last_progress and nothing more is sent. A piece that completes two markers sends one event,
  // such as 2 and then 4. Progress 0 is never sent, since last_progress starts there.
  const std::uint64_t current = std::min(sink.markers, sink.segment_total);
  if (current == sink.last_progress) return core::ok();
  sink.last_progress = current;
  send_event(*sink.channel, StreamProgress{current, sink.segment_total});
  return core::ok();
}

core::CancelToken spawn_ai_task(state::AppState& state, std::string request_id, ipc::ChannelPtr channel,
                                StreamTask task) {
  core::CancelToken cancel;
  // Registered before the thread starts, so a cancel can never miss a running task.
  state.register_ai_request(request_id, cancel);
  // The id, handle and channel are captured by value because this function returns while the
  // thread may still run. The state is held by reference, which relies on it joining the thread
  // before it goes. The handle accompanies the id when the entry is forgotten, as a newer request
  // may have taken over the same id.
  const bool started = state.start_ai_task([&state, request_id, cancel, channel, task = std::move(task)]() mutable {
    auto outcome = run_guarded(task, cancel);
    // Forgotten before the page hears of the end, so no finished request is left registered.
    state.forget_ai_request(request_id, cancel);
    if (!cancel.is_cancelled()) {
      if (outcome) {
        send_event(*channel, StreamDone{std::move(*outcome)});
      } else {
        send_event(*channel, stream_error_of(outcome.error()));
      }
    }
    (void)channel->end();
  });
  if (!started) {
    // The program is closing: the request ends at once, without an answer.
    state.forget_ai_request(request_id, cancel);
    // The caller gets this handle back and can see from it that the request is over.
    cancel.cancel();
    (void)channel->end();
  }
  return cancel;
}

}  // namespace tavrin::assistant

namespace tavrin::ipc {

namespace {

// Lets field() decide at compile time whether a missing key is an empty value or an error.
template <class T>
constexpr bool kIsOptional = false;
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;

// Reads `key` of `object` as T: a missing key is refused unless T is optional.
template <class T>
ArgResult<T> field(const nlohmann::json& object, std::string_view key) {
  // The caller must have checked that the value is an object.
  auto found = object.find(key);
  if (found == object.end()) {
    if constexpr (kIsOptional<T>) {
      return T();
    } else {
      return std::unexpected(fmt::format("missing field `{}`", key));
    }
  }
  auto value = ArgType<T>::read(*found);
  // Puts the key in front of the inner reason, so the message says where in the argument the
  // reading failed.
  if (!value) return std::unexpected(fmt::format("field `{}`: {}", key, value.error()));
  return value;
}

// Reads `value` as T for the list form, naming the position on failure.
template <class T>
ArgResult<T> item(const nlohmann::json& list, std::size_t i) {
  // The index must be below the list's size, which the callers check first; reading a const list
  // past its end is undefined.
  auto value = ArgType<T>::read(list[i]);
  if (!value) return std::unexpected(fmt::format("item {}: {}", i, value.error()));
  return value;
}

// Declares the variable in the surrounding block, so it cannot be wrapped in a block of its own
// and must not be the body of an if without braces. The variable is the whole result, to be
// dereferenced afterwards.
#define TV_ARG_TRY(var, expr)                                  \
  auto var = (expr);                                           \
  if (!var) return std::unexpected(std::move(var).error())

}  // namespace

ArgResult<assistant::Citation> ArgType<assistant::Citation>::read(const nlohmann::json& value) {
  if (value.is_object()) {
    TV_ARG_TRY(index, field<std::uint64_t>(value, "index"));
    TV_ARG_TRY(message_id, field<std::int64_t>(value, "messageId"));
    TV_ARG_TRY(thread_id, field<std::optional<std::int64_t>>(value, "threadId"));
    TV_ARG_TRY(folder_id, field<std::int64_t>(value, "folderId"));
    TV_ARG_TRY(subject, field<std::string>(value, "subject"));
    TV_ARG_TRY(from, field<std::string>(value, "from"));
    TV_ARG_TRY(uidvalidity, field<std::optional<std::int64_t>>(value, "uidValidity"));
    TV_ARG_TRY(uid, field<std::optional<std::int64_t>>(value, "uid"));
    // Read as optional so that a citation sent without the key is accepted and counts as not gone.
    TV_ARG_TRY(gone, field<std::optional<bool>>(value, "gone"));
    // Filled by position, so this must follow the member order of Citation; several neighbours are
    // integers, and a swap could compile unnoticed.
    return assistant::Citation{*index,          *message_id, *thread_id, *folder_id, std::move(*subject),
                               std::move(*from), *uidvalidity, *uid,      gone->value_or(false)};
  }
  // The last three values come together or not at all: a list of seven or eight is refused. With
  // six, the members' defaults stand.
  if (value.is_array() && (value.size() == 6 || value.size() == 9)) {
    TV_ARG_TRY(index, item<std::uint64_t>(value, 0));
    TV_ARG_TRY(message_id, item<std::int64_t>(value, 1));
    TV_ARG_TRY(thread_id, item<std::optional<std::int64_t>>(value, 2));
    TV_ARG_TRY(folder_id, item<std::int64_t>(value, 3));
    TV_ARG_TRY(subject, item<std::string>(value, 4));
    TV_ARG_TRY(from, item<std::string>(value, 5));
    assistant::Citation citation{*index, *message_id, *thread_id, *folder_id, std::move(*subject), std::move(*from)};
    if (value.size() == 9) {
      TV_ARG_TRY(uidvalidity, item<std::optional<std::int64_t>>(value, 6));
      TV_ARG_TRY(uid, item<std::optional<std::int64_t>>(value, 7));
      TV_ARG_TRY(gone, item<bool>(value, 8));
      citation.uidvalidity = *uidvalidity;
      citation.uid = *uid;
      citation.gone = *gone;
    }
    return citation;
  }
  return std::unexpected(type_reason("a citation object or a list of 6 or 9 values", value));
}

ArgResult<store::MessageIdentity> ArgType<store::MessageIdentity>::read(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(type_reason("a message object", value));
  TV_ARG_TRY(message_id, field<std::int64_t>(value, "messageId"));
  TV_ARG_TRY(folder_id, field<std::int64_t>(value, "folderId"));
  TV_ARG_TRY(uidvalidity, field<std::optional<std::int64_t>>(value, "uidValidity"));
  // Unlike in a citation, the UID is required here.
  TV_ARG_TRY(uid, field<std::int64_t>(value, "uid"));
  return store::MessageIdentity{*message_id, *folder_id, *uidvalidity, *uid};
}

// The role is taken as any string; turns_to_prompt_messages later treats all but "assistant" as
// the user.
ArgResult<assistant::AiTurn> ArgType<assistant::AiTurn>::read(const nlohmann::json& value) {
  if (value.is_object()) {
    TV_ARG_TRY(role, field<std::string>(value, "role"));
    TV_ARG_TRY(content, field<std::string>(value, "content"));
    return assistant::AiTurn{std::move(*role), std::move(*content)};
  }
  if (value.is_array() && value.size() == 2) {
    TV_ARG_TRY(role, item<std::string>(value, 0));
    TV_ARG_TRY(content, item<std::string>(value, 1));
    return assistant::AiTurn{std::move(*role), std::move(*content)};
  }
  return std::unexpected(type_reason("a turn object or a list [role, content]", value));
}

#undef TV_ARG_TRY

}  // namespace tavrin::ipc
