// Event streams that the reader of every AI provider must take or refuse alike: the same events
// with LF, CRLF or CR line ends, an answer just within, just beyond, or without end beyond
// kMaxAnswerWireBytes, and servers that never stop sending (valid answer events, empty data lines).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai/http_client.h"
#include "support/http_fake.h"

namespace tavrin::ai::sse_cases {

// A text sink that takes every piece and appends it to `text`.
inline TextSink appending_to(std::string& text) {
  return [&text](std::string_view piece) {
    text += piece;
    return core::ok();
  };
}

// `stream` with every line feed replaced by `line_end`.
inline std::string with_line_ends(std::string_view stream, std::string_view line_end) {
  std::string out;
  for (char c : stream) {
    if (c == '\n') {
      out += line_end;
    } else {
      out += c;
    }
  }
  return out;
}

// "data: " + head + as many 'a' as it takes + tail: a data line of exactly `line_size` bytes
// (without its line end).
inline std::string data_line_of_size(std::string_view head, std::string_view tail, std::size_t line_size) {
  std::string line = "data: ";
  line += head;
  line.append(line_size - line.size() - tail.size(), 'a');
  line += tail;
  return line;
}

struct Case {
  std::string name;
  std::string body;
  bool endless = false;  // the server sends `body` and then keeps the connection open, silent
  std::string expected;  // the answer text, or the refusal
  std::string repeated;  // when set, sent again and again after `body` until the client hangs up
};

// The streamed answer (status 200, `headers`) that plays the case.
inline testing::FakeReply reply_for(const Case& c, std::vector<std::pair<std::string, std::string>> headers) {
  if (!c.repeated.empty()) return testing::FakeReply::repeating(200, std::move(headers), {c.body}, c.repeated);
  return testing::FakeReply::streamed(200, std::move(headers), {c.body}, c.endless);
}

// What every provider's reader answers to a server that never stops sending.
inline constexpr std::string_view kPastTheAnswerBound =
    "ai_too_long: the answer is too long to show";
// What a reader that tells an answer with nothing to show apart (unless_nothing_came) answers when
// the bound is passed before any text was read.
inline constexpr std::string_view kNothingShown = "ai_no_answer: the model returned no answer";

// Servers that never stop sending: one complete answer event (`answer_event`, carrying some
// text, with what ends it) again and again, refused once the stream passes kMaxAnswerWireBytes;
// and empty data lines, refused with `empty_lines_refusal` (a reader that holds them for the event
// they belong to meets its limit on held data first).
inline std::vector<Case> endless_cases(std::string_view answer_event,
                                       std::string_view empty_lines_refusal) {
  // Written some 16 KiB at a time, so that the fake is not slower than the reader.
  auto batch = [](std::string_view unit) {
    std::string out;
    while (out.size() < 16 * 1024) out += unit;
    return out;
  };
  return {
      {"endless answer events", "", false, std::string(kPastTheAnswerBound), batch(answer_event)},
      {"endless empty data lines", "", false, std::string(empty_lines_refusal), batch("data:\n")},
  };
}

// For a provider whose `stream` (LF line ends) answers some text and whose data payloads carry
// answer text between `head` and `tail`: that stream with CRLF and with CR line ends, and one
// answer line followed by `after` (what ends the event and the answer) that makes a body of
// exactly kMaxAnswerWireBytes, one byte more, and a line that never ends. The first two answer
// `text`, the one within the bound the 'a's it carries, the others `refusal` (no text was read
// before the bound).
inline std::vector<Case> line_end_and_bound_cases(std::string_view stream, std::string_view text,
                                                  std::string_view head, std::string_view tail,
                                                  std::string_view after,
                                                  std::string_view refusal_text = kPastTheAnswerBound) {
  const std::size_t line = kMaxAnswerWireBytes - after.size();
  const std::size_t padding = line - std::string_view("data: ").size() - head.size() - tail.size();
  const std::string refusal(refusal_text);
  return {
      {"CRLF", with_line_ends(stream, "\r\n"), false, std::string(text), ""},
      {"CR", with_line_ends(stream, "\r"), false, std::string(text), ""},
      {"an answer just within the bound", data_line_of_size(head, tail, line) + std::string(after),
       false, std::string(padding, 'a'), ""},
      {"an answer just beyond the bound",
       data_line_of_size(head, tail, line + 1) + std::string(after), false, refusal, ""},
      {"an endless event", data_line_of_size(head, "", kMaxAnswerWireBytes + (1 << 20)), true,
       refusal, ""},
  };
}

}  // namespace tavrin::ai::sse_cases
