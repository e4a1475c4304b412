// The AI event streams of the three providers (Anthropic and OpenAI-compatible events, ChatGPT
// lines) cut into reads at points the input chooses, some of them empty: whatever the cut, the
// same payloads come out, the bound on what an unfinished event holds trips at the same place,
// and the ChatGPT reader comes to the same outcome. Every payload and every piece of text the
// event handlers pass on is valid UTF-8, and no payload carries a line end or outer white space.
//
// Input: a byte for the bound (0: the real one, else a small one the input can reach), a byte
// for how many cut sizes follow, those sizes (one byte each), then the stream.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ai/anthropic_events.h"
#include "ai/chatgpt_responses.h"
#include "ai/http_client.h"
#include "ai/openai_compat.h"
#include "core/json.h"
#include "core/unicode.h"
#include "harness.h"

namespace {

using tavrin::fuzz::check;
using namespace tavrin::ai;

// The pieces `stream` is fed in: the sizes in turn (not all 0), a size of 0 an empty read.
std::vector<std::string_view> cut(std::string_view stream, const std::vector<std::size_t>& sizes) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (!stream.empty()) {
    std::size_t n = sizes.empty() ? stream.size() : std::min(sizes[i++ % sizes.size()], stream.size());
    pieces.push_back(stream.substr(0, n));
    stream.remove_prefix(n);
  }
  return pieces;
}

struct Read {
  std::vector<std::string> payloads;  // while feeding
  bool over_limit = false;
  std::vector<std::string> tail;  // added by finish(true)
  bool operator==(const Read&) const = default;
};

Read read(const std::vector<std::string_view>& pieces, SseReader::Dispatch dispatch, std::size_t limit) {
  SseReader reader(dispatch, limit);
  Read out;
  for (auto piece : pieces) {
    for (auto& payload : reader.feed(piece)) out.payloads.push_back(std::move(payload));
  }
  out.over_limit = reader.over_limit();
  out.tail = reader.finish(true);
  return out;
}

void check_payload(std::string_view payload) {
  check(tavrin::core::is_valid_utf8(payload), "a payload is not valid UTF-8");
  check(payload.find_first_of("\r\n") == std::string_view::npos, "a payload holds a line end");
  check(tavrin::core::trim(payload) == payload, "a payload keeps outer white space");
}

void check_text(std::string_view text) {
  check(tavrin::core::is_valid_utf8(text), "text passed on is not valid UTF-8");
}

// Both Anthropic handlers over the payloads, as the text-only and the tool request run them.
void handle_anthropic(const std::vector<std::string>& payloads) {
  std::optional<std::string> stop_reason;
  ReasoningNotice notice;
  TextSink sink = [](std::string_view text) {
    check_text(text);
    return tavrin::core::ok();
  };
  for (const auto& payload : payloads) {
    auto handled = handle_anthropic_event(payload, sink, stop_reason, &notice);
    if (!handled) {
      check(handled.error().is_other("ai"), "an Anthropic event failed with another code than ai");
      break;
    }
  }

  BlockMap blocks;
  std::optional<std::string> tool_stop_reason;
  std::string answer;
  AnswerSink answer_sink{&answer, [](std::string_view text) {
                           check_text(text);
                           return tavrin::core::ok();
                         }};
  ReasoningNotice tool_notice;
  for (const auto& payload : payloads) {
    if (!handle_anthropic_tool_event(payload, blocks, tool_stop_reason, answer_sink, tool_notice)) return;
  }
  auto turn = finish_anthropic_turn(blocks, tool_stop_reason);
  if (!turn) return;
  check_text(turn->text);
  for (const auto& call : turn->tool_calls) (void)tavrin::core::dump_json(call.input);
}

// The OpenAI-compatible chunks up to "[DONE]".
void handle_openai(const std::vector<std::string>& payloads) {
  for (const auto& payload : payloads) {
    if (payload == "[DONE]") return;
    auto chunk = openai_compat::decode_chunk(payload);
    if (!chunk) continue;
    for (const auto& choice : chunk->choices) {
      (void)delta_has_reasoning(choice);
      if (choice.delta.content) check_text(*choice.delta.content);
    }
  }
}

// What the ChatGPT reader comes to: the answer, the error ("code: message"), or nothing yet.
std::string chatgpt_outcome(const std::vector<std::string_view>& pieces) {
  ResponsesStreamReader reader;
  for (auto piece : pieces) {
    auto step = reader.feed(piece);
    if (!step) return std::string(step.error().code()) + ": " + step.error().message();
    if (*step) {
      check_text(**step);
      return "answer: " + **step;
    }
  }
  return "unfinished";
}

}  // namespace

TV_FUZZ_TARGET(ai_stream) {
  tavrin::fuzz::Input input(data, size);
  const std::uint8_t bound = input.byte();
  const std::size_t limit = bound == 0 ? kEventStreamLimit : bound;
  std::vector<std::size_t> sizes(input.byte() % 8);
  for (auto& s : sizes) s = input.byte() % 64;
  if (std::all_of(sizes.begin(), sizes.end(), [](std::size_t s) { return s == 0; })) sizes.clear();
  const std::string_view stream = input.rest();

  const std::vector<std::string_view> whole = cut(stream, {});
  const std::vector<std::string_view> pieces = cut(stream, sizes);
  for (auto dispatch : {SseReader::Dispatch::PerEvent, SseReader::Dispatch::PerLine}) {
    Read at_once = read(whole, dispatch, limit);
    check(read(pieces, dispatch, limit) == at_once, "the payloads depend on how the stream was cut into reads");
    for (const auto& payload : at_once.payloads) check_payload(payload);
    for (const auto& payload : at_once.tail) check_payload(payload);
    if (dispatch == SseReader::Dispatch::PerEvent) {
      // Anthropic drops the unterminated last event; OpenAI-compatible streams handle it.
      handle_anthropic(at_once.payloads);
      std::vector<std::string> with_tail = at_once.payloads;
      with_tail.insert(with_tail.end(), at_once.tail.begin(), at_once.tail.end());
      handle_openai(with_tail);
    }
  }
  check(chatgpt_outcome(pieces) == chatgpt_outcome(whole), "the ChatGPT outcome depends on how the stream was cut");
  return 0;
}
