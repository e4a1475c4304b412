// Reading the event stream of a streamed Responses API answer: lines are taken as they complete
// (an SseReader, PerLine), "data:" lines parsed as JSON events, and the first terminal event
// decides — "response.completed" gives the text of its output_text parts, "error",
// "response.failed" and "response.incomplete" give map_chatgpt_error with status 200. Only an
// unterminated line is kept between chunks.
//
// Thread contract: one reader per answer, used by one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ai/http_client.h"
#include "core/error.h"

namespace tavrin::ai {

class ResponsesStreamReader {
 public:
  // Adds one chunk and handles the lines it completes. Answers the final text once the completed
  // event has been read (nothing more need be fed), none while the answer goes on, or the error
  // that ends it: "chatgpt_response" "OpenAI response was too large" when an unfinished line
  // outgrows kEventStreamLimit, answer_too_long() when the stream passes kMaxAnswerWireBytes before
  // the completed event or its text passes kMaxAnswerChars, "ChatGPT did not return text" for a
  // completed answer without text, or the mapped error of a failure event.
  core::Result<std::optional<std::string>> feed(std::string_view chunk);

 private:
  SseReader lines_{SseReader::Dispatch::PerLine};
};

}  // namespace tavrin::ai
