// Test-only: model service answers for the agent written byte for byte as the two APIs stream
// them (Anthropic Messages events, chat-completions chunks), and a loopback service that answers
// scripted replies in turn. Included only by *_test.cc files.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_fake.h"

namespace tavrin::assistant::testing {

inline const std::vector<std::pair<std::string, std::string>> kSse = {{"Content-Type", "text/event-stream"}};

inline std::string sse(const nlohmann::json& data) { return "data: " + data.dump() + "\n\n"; }

// An Anthropic answer: optional text, then tool calls (name, input) with ids `id_prefix` + their
// position, then the stop reason ("tool_use" with calls, else "end_turn", unless given) and
// "message_stop".
inline tavrin::testing::FakeReply anthropic_answer(const std::string& text,
                                                   const std::vector<std::pair<std::string, nlohmann::json>>& calls = {},
                                                   std::string stop = "", const std::string& id_prefix = "tu") {
  using nlohmann::json;
  std::string out;
  int index = 0;
  if (!text.empty()) {
    out += sse({{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    out += sse({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
    ++index;
  }
  for (std::size_t i = 0; i < calls.size(); ++i, ++index) {
    out += sse({{"type", "content_block_start"},
                {"index", index},
                {"content_block",
                 {{"type", "tool_use"}, {"id", id_prefix + std::to_string(i)}, {"name", calls[i].first}, {"input", json::object()}}}});
    out += sse({{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", calls[i].second.dump()}}}});
  }
  if (stop.empty()) stop = calls.empty() ? "end_turn" : "tool_use";
  out += sse({{"type", "message_delta"}, {"delta", {{"stop_reason", stop}}}});
  out += sse({{"type", "message_stop"}});
  return tavrin::testing::FakeReply::streamed(200, kSse, {out});
}

// A chat-completions answer: text, or one tool call with the id "call_0".
inline tavrin::testing::FakeReply openai_answer(const std::string& text,
                                                std::optional<std::pair<std::string, nlohmann::json>> call = std::nullopt) {
  using nlohmann::json;
  json delta = json::object();
  if (!text.empty()) delta["content"] = text;
  if (call) {
    delta["tool_calls"] = json::array(
        {{{"index", 0}, {"id", "call_0"}, {"function", {{"name", call->first}, {"arguments", call->second.dump()}}}}});
  }
  return tavrin::testing::FakeReply::streamed(
      200, kSse,
      {sse({{"choices", json::array({{{"index", 0}, {"delta", delta}}})}}) +
       sse({{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", call ? "tool_calls" : "stop"}}})}}) +
       "data: [DONE]\n\n"});
}

// `fake` answers POSTs to `path` with the replies in turn, the last one for every later request.
inline void serve_in_turn(tavrin::testing::HttpFake& fake, std::vector<tavrin::testing::FakeReply> replies,
                          const std::string& path = "/v1/messages") {
  auto shared = std::make_shared<std::vector<tavrin::testing::FakeReply>>(std::move(replies));
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  fake.route("POST", path, [shared, next](const tavrin::testing::FakeRequest&) {
    return (*shared)[std::min<std::size_t>((*next)++, shared->size() - 1)];
  });
}

}  // namespace tavrin::assistant::testing
