#include "ai/anthropic_events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavrin::ai {
namespace {

using nlohmann::ordered_json;

// What a request with tools makes of a sequence of payloads.
struct EventRun {
  std::vector<std::string> deltas;
  std::string answer;
  int reasoning_events = 0;
  std::optional<core::AppError> error;
  AssistantTurn turn;
};

EventRun run_tool_events(const std::vector<std::string>& payloads) {
  EventRun run;
  BlockMap blocks;
  std::optional<std::string> stop_reason;
  AnswerSink sink{&run.answer, [&](std::string_view text) {
                    run.deltas.emplace_back(text);
                    return core::ok();
                  }};
  ReasoningNotice notice{[&] { ++run.reasoning_events; }};
  for (const auto& payload : payloads) {
    auto handled = handle_anthropic_tool_event(payload, blocks, stop_reason, sink, notice);
    if (!handled) {
      run.error = handled.error();
      return run;
    }
  }
  auto turn = finish_anthropic_turn(blocks, stop_reason);
  if (!turn) {
    run.error = turn.error();
    return run;
  }
  run.turn = std::move(*turn);
  return run;
}

std::string start(int index, const std::string& block) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) + R"(,"content_block":)" + block + "}";
}
std::string delta(int index, const std::string& body) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" + body + "}";
}
std::string stop(const std::string& reason_json) {
  return R"({"type":"message_delta","delta":{"stop_reason":)" + reason_json + R"(},"usage":{"output_tokens":3}})";
}

TEST(AnthropicToolEvents, AssemblesATurnFromAFullStream) {
  auto run = run_tool_events({
      R"({"type":"message_start","message":{"id":"msg_1","content":[]}})",
      start(0, R"({"type":"thinking","thinking":"","signature":""})"),
      delta(0, R"({"type":"thinking_delta","thinking":"The user wants "})"),
      delta(0, R"({"type":"thinking_delta","thinking":"invoices."})"),
      delta(0, R"({"type":"signature_delta","signature":"EqQB"})"),
      R"({"type":"content_block_stop","index":0})",
      start(1, R"({"type":"redacted_thinking","data":"opaque=="})"),
      start(2, R"({"type":"text","text":"Let me "})"),
      delta(2, R"({"type":"text_delta","text":"search."})"),
      R"({"type":"ping"})",
      start(3, R"({"type":"tool_use","id":"toolu_1","name":"search_emails","input":{}})"),
      delta(3, R"({"type":"input_json_delta","partial_json":""})"),
      delta(3, R"({"type":"input_json_delta","partial_json":"{\"query\": \"inv"})"),
      delta(3, R"({"type":"input_json_delta","partial_json":"oice\"}"})"),
      start(4, R"({"type":"tool_use","id":"toolu_2","name":"fetch_url"})"),
      start(5, R"({"type":"tool_use","id":"toolu_3","name":"read_email"})"),
      delta(5, R"({"type":"input_json_delta","partial_json":"{\"id\": 4"})"),
      stop(R"("tool_use")"),
      R"({"type":"message_stop"})",
  });
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.deltas, (std::vector<std::string>{"Let me ", "search."}));
  EXPECT_EQ(run.answer, "Let me search.");
  EXPECT_EQ(run.reasoning_events, 1);
  AssistantTurn expected{
      .text = "Let me search.",
      .tool_calls = {{"toolu_1", "search_emails", ordered_json{{"query", "invoice"}}},
                     {"toolu_2", "fetch_url", ordered_json::object()},
                     {"toolu_3", "read_email", ordered_json::object()}},
      .thinking = {SignedThinking{"The user wants invoices.", "EqQB"}, RedactedThinking{"opaque=="}},
      .stop_reason = "tool_use",
  };
  EXPECT_EQ(run.turn, expected);
}

TEST(AnthropicToolEvents, EdgeCasesOfBlocksAndStopReasons) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
    AssistantTurn turn;
    std::vector<std::string> deltas;
    int reasoning_events;
  } const kCases[] = {
      {"a second start under an index replaces the block",
       {start(0, R"({"type":"text","text":""})"), delta(0, R"({"text":"gone"})"),
        start(0, R"({"type":"tool_use","id":"t","name":"n"})")},
       {.tool_calls = {{"t", "n", ordered_json::object()}}},
       {"gone"},
       0},
      {"a text delta for an index never started becomes a text block",
       {delta(7, R"({"type":"text_delta","text":"orphan"})")},
       {.text = "orphan"},
       {"orphan"},
       0},
      {"a thinking delta for an unknown index only raises the notice",
       {delta(2, R"({"thinking":"hm"})")},
       {},
       {},
       1},
      {"thinking without signature is left out",
       {start(0, R"({"type":"thinking","thinking":"x"})"), delta(0, R"({"thinking":"y"})")},
       {},
       {},
       1},
      {"a message delta without stop reason keeps the earlier one",
       {stop(R"("max_tokens")"), R"({"type":"message_delta","delta":{}})", stop("null")},
       {.stop_reason = "max_tokens"},
       {},
       0},
      {"a later stop reason replaces the earlier one",
       {stop(R"("end_turn")"), stop(R"("max_tokens")")},
       {.stop_reason = "max_tokens"},
       {},
       0},
      {"an unknown block type stores nothing; its json deltas have no effect",
       {start(1, R"({"type":"server_tool_use","id":"s","name":"web"})"), delta(1, R"({"partial_json":"{}"})")},
       {},
       {},
       0},
      {"members that do not fit the block are ignored",
       {start(0, R"({"type":"tool_use","id":"t","name":"n"})"), delta(0, R"({"text":"no","partial_json":"[1]"})")},
       {.tool_calls = {{"t", "n", ordered_json::array({1})}}},
       {},
       0},
      {"undecodable payloads are skipped",
       {"not json", R"({"index":0})", R"({"type":"content_block_start","index":-1,"content_block":{"type":"text"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"text":5}})",
        R"({"type":"content_block_start","index":0})", R"({"type":"error","error":{"type":"overloaded_error"}})",
        delta(0, R"({"text":"kept"})")},
       {.text = "kept"},
       {"kept"},
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto run = run_tool_events(c.payloads);
    ASSERT_FALSE(run.error) << run.error->debug();
    EXPECT_EQ(run.turn, c.turn);
    EXPECT_EQ(run.deltas, c.deltas);
    EXPECT_EQ(run.reasoning_events, c.reasoning_events);
  }
}

// The input is copied and written out again with the conversation: an endpoint must not be able
// to send one nested deeply enough to exhaust the stack there.
TEST(AnthropicToolEvents, AToolInputNestedTooDeeplyEndsTheTurnWithJson) {
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto run = run_tool_events({start(0, R"({"type":"tool_use","id":"t","name":"n"})"),
                              delta(0, nlohmann::json{{"partial_json", deep}}.dump())});
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(run.error->is_other("json")) << run.error->debug();
  EXPECT_EQ(run.error->message(), "invalid JSON: nested deeper than 256 levels");
}

TEST(AnthropicToolEvents, AnErrorEventEndsTheRequestWithAi) {
  auto run = run_tool_events({start(0, R"({"type":"text","text":"Hi"})"),
                              R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                              delta(0, R"({"text":" never"})")});
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(run.error->is_other("ai"));
  EXPECT_EQ(run.error->message(), "Overloaded");
  EXPECT_EQ(run.deltas, std::vector<std::string>{"Hi"});
}

TEST(AnthropicTextEvents, ForwardsTextDeltasOnlyAndRecordsTheStopReason) {
  const std::vector<std::string> payloads = {
      start(0, R"({"type":"thinking","thinking":""})"),
      delta(0, R"({"type":"thinking_delta","thinking":"secret"})"),
      start(1, R"({"type":"text","text":"not forwarded"})"),
      delta(1, R"({"type":"text_delta","text":"Dear "})"),
      delta(1, R"({"type":"text_delta","text":"Ana,"})"),
      stop(R"("end_turn")"),
      R"({"type":"message_delta","delta":{"stop_reason":null}})",
  };
  for (bool with_notice : {true, false}) {
    SCOPED_TRACE(with_notice ? "with notice" : "without notice (product provider)");
    std::string text;
    TextSink sink = [&](std::string_view piece) {
      text += piece;
      return core::ok();
    };
    std::optional<std::string> stop_reason;
    int reasoning_events = 0;
    ReasoningNotice notice{[&] { ++reasoning_events; }};
    for (const auto& payload : payloads) {
      ASSERT_TRUE(handle_anthropic_event(payload, sink, stop_reason, with_notice ? &notice : nullptr));
    }
    EXPECT_EQ(text, "Dear Ana,");
    EXPECT_EQ(stop_reason, "end_turn");
    EXPECT_EQ(reasoning_events, with_notice ? 1 : 0);
  }

  std::string text;
  std::optional<std::string> stop_reason;
  auto error = handle_anthropic_event(R"({"type":"error","error":{"message":"Overloaded"}})",
                                      [&](std::string_view piece) {
                                        text += piece;
                                        return core::ok();
                                      },
                                      stop_reason, nullptr);
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().is_other("ai"));
  EXPECT_EQ(error.error().message(), "Overloaded");
  EXPECT_TRUE(handle_anthropic_event(R"({"type":"error","error":{}})", {}, stop_reason, nullptr));
}

}  // namespace
}  // namespace tavrin::ai
