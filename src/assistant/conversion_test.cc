/*
 * Pins the exact JSON that both conversions produce. A shared sample round runs through each
 * format, then single assistant turns are checked in both formats side by side, and separate tests
 * cover where attachments land and which stop reasons count as an output limit. Expected values
 * are written as JSON text and parsed, so a failure shows up as a difference in structure, not in
 * whitespace or member order.
 */
#include "assistant/conversion.h"

#include <gtest/gtest.h>

namespace tavrin::assistant {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Member order carries no meaning, so messages are compared as unordered JSON.
json as_json(const std::vector<ordered_json>& messages) { return json::parse(ordered_json(messages).dump()); }

// Builds a tool call from JSON text. The ordered parse keeps the members as written, which matters
// for the OpenAI format: there the arguments are a string, so "from" before "limit" is part of the
// comparison even though as_json ignores member order elsewhere. Malformed input throws.
ai::ToolCall call(std::string id, std::string name, std::string input) {
  return {std::move(id), std::move(name), ordered_json::parse(input)};
}

// A question, a turn with two tool calls, their results (one an error) and a follow-up question.
const std::vector<AgentMessage> kRound = {
    AgentMessage::User{"What did Ann send?"},
    AgentMessage::Assistant{"Searching.",
                   {call("c1", "search_emails", R"({"from":"ann","limit":5})"), call("c2", "read_email", R"({"ref":3})")},
                   {}},
    AgentMessage::ToolResults{{{"c1", "[1] 2026-12-01 | Ann | Rent", false}, {"c2", "read failed: database error", true}}},
    AgentMessage::User{"And Bo?"},
};

// Four entries give four messages. Both results share the third one, and only the failed call c2
// carries "is_error"; the successful c1 must not have the key at all, since the comparison would
// also fail on "is_error": false.
TEST(AgentMessagesAnthropic, OneMessagePerEntryWithToolBlocks) {
  EXPECT_EQ(as_json(agent_messages_anthropic(kRound, {})), json::parse(R"([
    {"role": "user", "content": "What did Ann send?"},
    {"role": "assistant", "content": [
      {"type": "text", "text": "Searching."},
      {"type": "tool_use", "id": "c1", "name": "search_emails", "input": {"from": "ann", "limit": 5}},
      {"type": "tool_use", "id": "c2", "name": "read_email", "input": {"ref": 3}}]},
    {"role": "user", "content": [
      {"type": "tool_result", "tool_use_id": "c1", "content": "[1] 2026-12-01 | Ann | Rent"},
      {"type": "tool_result", "tool_use_id": "c2", "content": "read failed: database error", "is_error": true}]},
    {"role": "user", "content": "And Bo?"}
  ])"));
}

// The same four entries give five messages here, because the results entry splits into one for c1
// and one for c2. The error of c2 shows only in its content text.
TEST(AgentMessagesOpenAi, ToolResultsBecomeOneMessageEach) {
  EXPECT_EQ(as_json(agent_messages_openai(kRound)), json::parse(R"([
    {"role": "user", "content": "What did Ann send?"},
    {"role": "assistant", "content": "Searching.", "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "search_emails", "arguments": "{\"from\":\"ann\",\"limit\":5}"}},
      {"id": "c2", "type": "function", "function": {"name": "read_email", "arguments": "{\"ref\":3}"}}]},
    {"role": "tool", "tool_call_id": "c1", "content": "[1] 2026-12-01 | Ann | Rent"},
    {"role": "tool", "tool_call_id": "c2", "content": "read failed: database error"},
    {"role": "user", "content": "And Bo?"}
  ])"));
}

// Runs each assistant turn through both conversions, so the two expected shapes of the same turn
// stand next to each other.
TEST(AgentMessages, AssistantTurnShapes) {
  struct Case {
    const char* name;
    // Initialised in field order: text, tool calls, thinking. The thinking blocks therefore come
    // last in the table rows although the Anthropic output puts them first.
    AgentMessage::Assistant turn;
    const char* anthropic;
    const char* openai;
  };
  // The rows cover a missing text (no text block for Anthropic, null content for OpenAI), thinking
  // of both kinds (sent to Anthropic, dropped for OpenAI) and a turn without calls, where the
  // "tool_calls" key has to be absent.
  const Case cases[] = {
      {"tool call without text",
       {"", {call("c9", "fetch_url", R"({})")}, {}},
       R"({"role": "assistant", "content": [{"type": "tool_use", "id": "c9", "name": "fetch_url", "input": {}}]})",
       R"({"role": "assistant", "content": null, "tool_calls": [
          {"id": "c9", "type": "function", "function": {"name": "fetch_url", "arguments": "{}"}}]})"},
      {"reasoning first, text, then the call",
       {"Let me look.",
        {call("c1", "search_emails", R"({"query":"rent"})")},
        {ai::SignedThinking{"Ann pays rent.", "sig=="}, ai::RedactedThinking{"opaque"}}},
       R"({"role": "assistant", "content": [
          {"type": "thinking", "thinking": "Ann pays rent.", "signature": "sig=="},
          {"type": "redacted_thinking", "data": "opaque"},
          {"type": "text", "text": "Let me look."},
          {"type": "tool_use", "id": "c1", "name": "search_emails", "input": {"query": "rent"}}]})",
       R"({"role": "assistant", "content": "Let me look.", "tool_calls": [
          {"id": "c1", "type": "function", "function": {"name": "search_emails", "arguments": "{\"query\":\"rent\"}"}}]})"},
      {"plain answer",
       {"Done.", {}, {}},
       R"({"role": "assistant", "content": [{"type": "text", "text": "Done."}]})",
       R"({"role": "assistant", "content": "Done."})"},
  };
  for (const auto& c : cases) {
    const std::vector<AgentMessage> messages = {c.turn};
    // The expected text describes one message, while the conversion returns a list, so it is
    // wrapped in an array of one element.
    EXPECT_EQ(as_json(agent_messages_anthropic(messages, {})), json::array({json::parse(c.anthropic)})) << c.name;
    EXPECT_EQ(as_json(agent_messages_openai(messages)), json::array({json::parse(c.openai)})) << c.name;
  }
}

// Two user turns surround an assistant turn, so the test sees both the turn that takes the
// attachments and a later one that must stay a string.
TEST(AgentMessagesAnthropic, AttachmentsRideOnTheFirstUserTurnOnly) {
  const std::vector<AgentMessage> messages = {AgentMessage::User{"Summarise the invoice."}, AgentMessage::Assistant{"It is 120 EUR.", {}, {}},
                                              AgentMessage::User{"Due when?"}};
  // One document and one image, because their blocks differ: the document block has a title, while
  // the image's name appears only in its label.
  const std::vector<ai::AiAttachment> attachments = {
      {"application/pdf", "JVBERi0=", "invoice.pdf", ai::AiAttachmentKind::Document},
      {"image/png", "iVBORw0=", "stamp.png", ai::AiAttachmentKind::Image}};
  // The first message has five blocks: the user's text, then a label and a file block for each of
  // the two attachments, in the order given.
  EXPECT_EQ(as_json(agent_messages_anthropic(messages, attachments)), json::parse(R"([
    {"role": "user", "content": [
      {"type": "text", "text": "Summarise the invoice."},
      {"type": "text", "text": "Attachment \"invoice.pdf\":"},
      {"type": "document", "title": "invoice.pdf",
       "source": {"type": "base64", "media_type": "application/pdf", "data": "JVBERi0="}},
      {"type": "text", "text": "Attachment \"stamp.png\":"},
      {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0="}}]},
    {"role": "assistant", "content": [{"type": "text", "text": "It is 120 EUR."}]},
    {"role": "user", "content": "Due when?"}
  ])"));
  // A conversation that opens with tool results still gives the attachments to the first user turn.
  const std::vector<AgentMessage> late = {AgentMessage::ToolResults{{{"c1", "ok", false}}}, AgentMessage::User{"Q"}};
  // Only the image is passed. The results entry is message 0, so the user turn to look at is
  // message 1.
  const json converted = as_json(agent_messages_anthropic(late, {attachments[1]}));
  // Three blocks are the text "Q", the label and the image.
  EXPECT_EQ(converted[1]["content"].size(), 3u);
  // Without attachments every user turn stays a string.
  EXPECT_EQ(as_json(agent_messages_anthropic(messages, {}))[0]["content"], "Summarise the invoice.");
}

TEST(IsOutputLimitStop, OnlyTheTwoLimitReasons) {
  // Besides other stop reasons, the table has near misses: a capitalised "Length", an empty string
  // and no reason at all.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"length", true}, {"max_tokens", true}, {"stop", false},      {"tool_use", false},
      {"end_turn", false}, {"Length", false}, {std::nullopt, false}, {"", false},
  };
  // The failure message prints "none" for an absent reason, which sets it apart from the empty
  // string.
  for (const auto& [reason, expected] : cases) EXPECT_EQ(is_output_limit_stop(reason), expected) << reason.value_or("none");
}

}  // namespace
}  // namespace tavrin::assistant
