// The events of a streamed AI request and what produces them: the seven event variants the page
// receives on the request's channel, the records they carry (Citation) or that come back in
// request arguments (AiTurn, the message a request is about), the plain conversation handed to the model clients, the text sinks
// and the one-shot reasoning notice that turn a model stream into events, and the start of a
// request's background task with its cancel handle registered under the request id.
//
// Thread contract: the records are plain values. A sink or notice belongs to one request's task.
// spawn_ai_task may be called from any thread; the task runs on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/http_client.h"
#include "ai/types.h"
#include "core/cancel.h"
#include "core/error.h"
#include "ipc/args.h"
#include "ipc/channel.h"
#include "state/app_state.h"
#include "store/message_identity.h"

namespace tavrin::assistant {

// A message an answer refers to as [index]. The row id, the folder, the folder's UIDVALIDITY and
// the UID are the message as it was cited (store::MessageIdentity): a row id alone may name a
// message stored since, of any account (assistant/citations.h checks every use).
struct Citation {
  std::uint64_t index = 0;
  std::int64_t message_id = 0;
  std::optional<std::int64_t> thread_id;
  std::int64_t folder_id = 0;
  std::string subject;
  std::string from;  // the sender as shown
  std::optional<std::int64_t> uidvalidity{};
  // None in a citation the page kept from before citations carried what they cite: such a one
  // cannot be told from a message that took its row id, so it is gone.
  std::optional<std::int64_t> uid{};
  // The row is no longer the message cited: the citation names nothing, and its subject, sender
  // and thread are empty.
  bool gone = false;
  bool operator==(const Citation&) const = default;
};

// {"index", "messageId", "threadId" (null when none), "folderId", "subject", "from", "uidValidity"
// (null when none), "uid" (null when none), "gone"}.
void to_json(nlohmann::ordered_json& j, const Citation& citation);

// One turn of a conversation as the page sends it: role "user" or "assistant", and its text.
struct AiTurn {
  std::string role;
  std::string content;
  bool operator==(const AiTurn&) const = default;
};

// The events; each serialises as an object whose first key is "type".
struct StreamDelta {  // the next piece of the answer text
  std::string text;
  bool operator==(const StreamDelta&) const = default;
};
struct StreamReasoning {  // the model has started to reason
  bool operator==(const StreamReasoning&) const = default;
};
struct StreamProgress {
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  bool operator==(const StreamProgress&) const = default;
};
struct StreamToolCall {  // the agent is about to run a tool
  std::string id;
  std::string kind;  // "search", "read" or "fetch"
  std::string arg;   // short summary of the arguments, may be empty
  bool operator==(const StreamToolCall&) const = default;
};
struct StreamToolDone {
  std::string id;
  std::optional<std::uint32_t> count;  // sent as null when the tool has no count
  bool operator==(const StreamToolDone&) const = default;
};
struct StreamDone {  // last event of a request that succeeded
  std::vector<Citation> citations;
  bool operator==(const StreamDone&) const = default;
};
struct StreamError {  // last event of a request that failed: the failure's answer payload
  std::string code;
  std::string message;
  bool operator==(const StreamError&) const = default;
};

using AiStreamEvent = std::variant<StreamDelta, StreamReasoning, StreamProgress, StreamToolCall, StreamToolDone,
                                   StreamDone, StreamError>;

void to_json(nlohmann::ordered_json& j, const AiStreamEvent& event);

// The error event of a failure: the code and display text its command answer would carry.
StreamError stream_error_of(const core::AppError& error);

// Sends one event; a page that is gone is ignored (the request carries on to its end).
void send_event(ipc::Channel& channel, const AiStreamEvent& event);

// ---- Conversations handed to the model clients -------------------------------------------------

// One message per turn, in order: role "assistant" stays, every other role becomes "user". A
// non-empty `context` is put in front of the first user message, followed by two line feeds.
std::vector<ai::PromptMessage> turns_to_prompt_messages(const std::vector<AiTurn>& turns, std::string_view context);

// The conversation of one user message.
std::vector<ai::PromptMessage> single_user_message(std::string text);

// ---- Turning a model stream into events ----------------------------------------------------------

// The bound of every answer (ai::kMaxAnswerChars, in UTF-16 units as the page counts): a service
// that sends more is stopped as soon as the text reaches it, so that the reading of its stream,
// the memory it takes and the page's work stay within what the page shows, however fast the
// service sends and however far the page has fallen behind. The failure is ai::answer_too_long().
using ai::answer_too_long;
using ai::kMaxAnswerChars;

// The text one request has sent or kept so far, against kMaxAnswerChars.
using DeltaBudget = ai::AnswerChars;

// Sends `text` as `delta`, all of it while it fits in the budget; otherwise only its longest head
// that fits (ending on a whole character, none when nothing fits), and then fails with
// answer_too_long(). An empty text sends nothing.
core::Result<void> send_delta_within(ipc::Channel& channel, DeltaBudget& budget,
                                     std::string_view text);

// The text sink of a request whose answer is kept whole (the style analysis).
struct TextDeltaSink {
  ipc::ChannelPtr channel;
  std::string answer;
  DeltaBudget budget{};
};
// Sends the piece as `delta` (send_delta_within) and appends it to the answer once it was sent
// whole (a request whose answer is too long keeps nothing of it).
core::Result<void> send_text_delta(TextDeltaSink& sink, std::string_view text);

// The sink the model clients' tool streams take: sends `delta` on the channel (send_delta_within,
// one budget for every round of the request) and appends to `answer`. `answer` must outlive the
// sink.
ai::AnswerSink delta_answer_sink(ipc::ChannelPtr channel, std::string& answer);

// The request's reasoning notice: sends `reasoning` on the channel once (ai::notify_reasoning_once).
ai::ReasoningNotice reasoning_notice(ipc::ChannelPtr channel);

// The text sink of a streamed completion (recap, translate, compose).
struct CompletionSink {
  ipc::ChannelPtr channel{};
  std::string buffer{};             // the whole reply, kept only while translating
  std::uint64_t segment_total = 0;  // 0: not translating
  std::uint64_t last_progress = 0;  // the last progress value sent
  // Where counting of segment markers resumes in `buffer`.
  std::size_t scan_from = 0;
  std::uint64_t markers = 0;
  DeltaBudget budget{};  // of every request of the job
};
// Not translating: sends `delta` with the piece (send_delta_within). Translating: appends it to
// the buffer and sends `progress` {markers so far capped at the total, total} when that value
// changed; the markers are the non-overlapping occurrences of "[[" in the whole reply, so one
// split across pieces counts. A translation is held to the same budget: a piece that would take
// the buffer past kMaxAnswerChars is not kept, and the request fails with answer_too_long().
core::Result<void> send_completion_delta(CompletionSink& sink, std::string_view text);

// ---- Request tasks -------------------------------------------------------------------------------

// The work of one streamed request. It sends its own `delta`, `progress`, `reasoning` and tool
// events and answers the citations of `done`; `cancel` is the request's handle, to hand to the AI
// transport (ai::AiTransport::cancel) and to check between steps.
using StreamTask = std::move_only_function<core::Result<std::vector<Citation>>(const core::CancelToken& cancel)>;

// Registers a new cancel handle under `request_id` in the state (a handle already there is
// replaced without being fired) and runs `task` on a thread of its own. When the task returns and
// the request was not cancelled, the channel gets exactly one `done` with the citations or one
// `error`; a cancelled request gets no further event. The channel's end marker follows in every
// case. The registry entry goes when the task ends (answered, failed or cancelled), or earlier by
// ai_cancel. The thread is the state's (AppState::start_ai_task): the state cancels and joins it
// before it goes; once it has stopped its AI tasks a new request ends at once, with no event.
// Returns the request's handle.
core::CancelToken spawn_ai_task(state::AppState& state, std::string request_id, ipc::ChannelPtr channel,
                                StreamTask task);

}  // namespace tavrin::assistant

namespace tavrin::ipc {

// An object with the keys in any order ("threadId", "uidValidity" and "uid" may be missing or
// null, "gone" missing; unknown keys are ignored) or a list of the six values of the first six keys
// or of all nine in key order.
template <>
struct ArgType<assistant::Citation> {
  static ArgResult<assistant::Citation> read(const nlohmann::json& value);
};

// The message a request is about, as the page read it: an object {"messageId", "folderId",
// "uidValidity" (may be missing or null), "uid"}; unknown keys are ignored.
template <>
struct ArgType<store::MessageIdentity> {
  static ArgResult<store::MessageIdentity> read(const nlohmann::json& value);
};

// An object with "role" and "content" (unknown keys ignored) or a list [role, content].
template <>
struct ArgType<assistant::AiTurn> {
  static ArgResult<assistant::AiTurn> read(const nlohmann::json& value);
};

}  // namespace tavrin::ipc
