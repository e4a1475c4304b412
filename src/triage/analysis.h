// The analysis of one received message by the product AI: the instructions the model gets, the
// reader of its answer, and the verification that keeps only what the message text proves. The
// model must quote its evidence and the passage stating a deadline; evidence that is not a passage
// of the message is dropped, urgency survives only with verified evidence, and a deadline
// survives only when its passage is in the message and the date written in it (an explicit date,
// or a day word resolved against the message's own date in Baghdad) is exactly the date claimed.
//
// Thread contract: pure functions (the time-zone database is read once, thread-safely).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "triage/insight.h"

namespace tavrin::triage {

// The time zone whose calendar resolves "today", "tomorrow" and the weekday names.
inline constexpr std::string_view kAnalysisTimeZone = "Asia/Baghdad";
// Quoted passages longer than this (in characters) are never searched for.
inline constexpr std::size_t kMaxQuoteChars = 500;

// The model's answer: the seven stored members of an insight plus the claimed deadline date
// ("YYYY-MM-DD") and the passage that states it.
struct ProposedInsight {
  Insight insight;
  std::optional<std::string> deadline_date;
  std::optional<std::string> deadline_quote;
};

// What verification keeps: the insight to store (computed members cleared) and the deadline.
struct VerifiedAnalysis {
  Insight insight;
  std::optional<std::int64_t> deadline_at;  // Unix seconds
};

// The calendar date of a Unix time in Baghdad; nothing when the instant is out of range.
std::optional<std::chrono::year_month_day> reference_date(std::int64_t unix_seconds);

// The system instructions of one analysis, naming the reference date (or no date).
std::string analysis_instructions(std::optional<std::chrono::year_month_day> reference);

// Reads the model's reply: one JSON object, optionally fenced in ``` or ```json. Failures, code
// "tavrin": "The AI provider returned an invalid message analysis" (not JSON, wrong shape, a member
// given twice); "The AI provider did not return a complete message analysis" (a category outside
// the five, or a blank summary).
core::Result<ProposedInsight> parse_message_analysis(std::string_view reply);

// Verifies a proposal against the message text (`source_text`, the body the model was shown) and
// the reference date. Never fails: what cannot be proved is dropped (evidence, urgency, deadline
// and its `due` text). An accepted deadline sets `due` to the claimed date and `evidence` to the
// deadline passage with its white space collapsed.
VerifiedAnalysis parse_deadline_date(ProposedInsight proposal, std::string_view source_text,
                                     std::optional<std::chrono::year_month_day> reference);

// One analysis request built from a source object (see source.h): the instructions for its
// reference date, and the text and date the answer is verified against. A source that does not
// parse counts as an empty object (no body, timestamp 0).
struct AnalysisRequest {
  std::string instructions;
  std::string source_text;  // the `body` member
  std::optional<std::chrono::year_month_day> reference;
};
AnalysisRequest analysis_request(std::string_view source_json);

// parse_message_analysis of the model's reply, then parse_deadline_date against the request.
core::Result<VerifiedAnalysis> verify_analysis_reply(std::string_view reply,
                                                     const AnalysisRequest& request);

}  // namespace tavrin::triage
