// Event streams that the reader of every AI provider must take or refuse alike: the same events
// with LF, CRLF or CR line ends, and a data line just within, just beyond, or without end beyond
// kEventStreamLimit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai/http_client.h"

namespace tavrin::ai::sse_cases {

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
};

// For a provider whose `stream` (LF line ends) answers some text and whose data payloads carry
// answer text between `head` and `tail`: that stream with CRLF and with CR line ends, and one
// answer line of kEventStreamLimit bytes, one byte more, and one that never ends, each followed
// by `after` (what ends the event and the answer). The first two answer `text`, the one within
// the bound the 'a's it carries, the others `refusal`.
inline std::vector<Case> line_end_and_bound_cases(std::string_view stream, std::string_view text,
                                                  std::string_view head, std::string_view tail,
                                                  std::string_view after, std::string_view refusal) {
  const std::size_t padding = kEventStreamLimit - std::string_view("data: ").size() - head.size() - tail.size();
  return {
      {"CRLF", with_line_ends(stream, "\r\n"), false, std::string(text)},
      {"CR", with_line_ends(stream, "\r"), false, std::string(text)},
      {"an event just within the bound", data_line_of_size(head, tail, kEventStreamLimit) + std::string(after), false,
       std::string(padding, 'a')},
      {"an event just beyond the bound", data_line_of_size(head, tail, kEventStreamLimit + 1) + std::string(after),
       false, std::string(refusal)},
      {"an endless event", data_line_of_size(head, "", kEventStreamLimit + (1 << 20)), true, std::string(refusal)},
  };
}

}  // namespace tavrin::ai::sse_cases
