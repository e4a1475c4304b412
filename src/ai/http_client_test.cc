/*
 * Pins down how AI service answers are read, from the status line down to single stream payloads.
 * Tables of cases run under SCOPED_TRACE, so a failure names its case. Statuses and bodies go
 * through the two check functions, and expect_verdict compares the resulting code and message.
 * Stream bytes go through SseReader, where feed answers what is complete and finish closes the
 * stream and may add a tail. The stream_sse tests run whole HTTP exchanges against test servers
 * and join both halves: payloads on success, a verdict and a retry delay on failure.
 */
#include "ai/http_client.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "support/http_fake.h"
#include "support/paced_server.h"

namespace tavrin::ai {
namespace {

// Matching is by exact bytes. Wrong case, a leading blank or a trailing line end each fall back to
// Anthropic, as the empty string does, and no error tells the caller that the text was unknown.
TEST(ParseAiProvider, OnlyTheExactSpellingsNameAnotherProvider) {
  struct Case {
    std::string_view text;
    AiProvider expected;
  } const kCases[] = {
      {"openrouter", AiProvider::OpenRouter}, {"custom", AiProvider::Custom},
      {"anthropic", AiProvider::Anthropic},   {"", AiProvider::Anthropic},
      {"OpenRouter", AiProvider::Anthropic},  {" custom", AiProvider::Anthropic},
      {"custom\n", AiProvider::Anthropic},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ai_provider(c.text), c.expected);
  }
  // What to_text writes must parse back to the same provider. A spelling changed on one side alone
  // would not fail loudly, since an unknown text quietly becomes Anthropic. A new provider has to
  // be added to this list by hand.
  for (auto provider : {AiProvider::Anthropic, AiProvider::OpenRouter, AiProvider::Custom}) {
    EXPECT_EQ(parse_ai_provider(to_text(provider)), provider);
  }
}

// One row for either check function. With a null code the message is not compared, so success rows
// leave it empty.
struct StatusCase {
  const char* name;
  long status;
  std::string body;
  const char* code;  // nullptr: success
  std::string message;
};

// Compares code and full message, so a change of wording in an error breaks the tables too. The
// debug text is streamed only when the expectation fails, which is when error() has something to
// give.
void expect_verdict(const core::Result<void>& verdict, const StatusCase& c) {
  if (c.code == nullptr) {
    EXPECT_TRUE(verdict) << verdict.error().debug();
    return;
  }
  // A failed ASSERT leaves this helper, not the calling test: error() is then not read on a
  // success, and the caller's loop still runs its remaining cases.
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().code(), c.code);
  EXPECT_EQ(verdict.error().message(), c.message);
}

// The same wording serves three rows with different outcomes. With param "max_tokens"
// check_ai_response gives ai_token_param, with "max_completion_tokens" it gives plain ai, and
// check_anthropic_response gives ai even for "max_tokens".
const std::string kTokenMessage =
    "Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' instead.";
// The closing request for 'none' matters: a similar sentence about reasoning_effort without it is
// expected to stay plain ai.
const std::string kReasoningMessage =
    "Function tools with reasoning_effort are not supported for gpt-5 in /v1/chat/completions. Please set "
    "reasoning_effort to 'none'.";

// Builds the error object that the OpenAI-style cases nest under "error". For "boom" and no param
// the text is {"error":{"message":"boom","type":"invalid_request_error"}}.
std::string error_body(const std::string& message, const char* param) {
  nlohmann::json error = {{"message", message}, {"type", "invalid_request_error"}};
  // A null param leaves the key out altogether instead of writing a JSON null, so those rows cover
  // bodies that name no parameter.
  if (param) error["param"] = param;
  // The doubled braces make an object: the library reads a list of pairs that start with a string
  // as keys and values.
  return nlohmann::json{{"error", error}}.dump();
}

// The overload rows mark the edges of the range: 502 and 599 count as overloaded, while 500, 501
// and 600 do not. A 429 shares their code but quotes the service's message. An "error" that is a
// string is not searched for parameter names, so its whole body is quoted under ai. Of the 2xx
// statuses tried, 201 is refused, so success is not judged by the first digit.
TEST(CheckAiResponse, StatusesAndErrorBodiesGiveTheirCodes) {
  const StatusCase kCases[] = {
      {"ok", 200, "not read", nullptr, ""},
      {"too many requests", 429, error_body("Rate limit reached for requests per min", nullptr), "ai_overloaded",
       "the AI service is limiting requests: Rate limit reached for requests per min"},
      {"too many requests, plain text", 429, "Too Many Requests", "ai_overloaded",
       "the AI service is limiting requests: Too Many Requests"},
      {"too many requests without a body", 429, "", "ai_overloaded", "the AI service is limiting requests"},
      {"bad gateway", 502, "", "ai_overloaded", "the API is overloaded"},
      {"599", 599, "", "ai_overloaded", "the API is overloaded"},
      {"unauthorized", 401, "{\"error\":{\"message\":\"bad key\"}}", "ai_key", "the API key was rejected"},
      {"forbidden", 403, "", "ai_key", "the API key was rejected"},
      {"created is no success", 201, "{}", "ai", "the AI service answered with status 201: {}"},
      {"500 is not overloaded", 500, error_body("boom", nullptr), "ai", "the AI service answered with status 500: boom"},
      {"501", 501, "plain", "ai", "the AI service answered with status 501: plain"},
      {"600", 600, "", "ai", "the AI service answered with status 600"},
      {"redirect", 302, "", "ai", "the AI service answered with status 302"},
      {"token parameter", 400, error_body(kTokenMessage, "max_tokens"), "ai_token_param",
       "the AI service answered with status 400: " + kTokenMessage},
      {"token parameter already switched", 400, error_body(kTokenMessage, "max_completion_tokens"), "ai",
       "the AI service answered with status 400: " + kTokenMessage},
      {"reasoning effort", 400, error_body(kReasoningMessage, nullptr), "ai_reasoning_param",
       "the AI service answered with status 400: " + kReasoningMessage},
      {"reasoning effort without 'none'", 400,
       error_body("Function tools with reasoning_effort are not supported here", nullptr), "ai",
       "the AI service answered with status 400: Function tools with reasoning_effort are not supported here"},
      {"error is a string", 400, "{\"error\":\"max_tokens max_completion_tokens\"}", "ai",
       "the AI service answered with status 400: {\"error\":\"max_tokens max_completion_tokens\"}"},
      {"plain-text body", 400, "Bad Request", "ai", "the AI service answered with status 400: Bad Request"},
      {"unreadable body", 400, "", "ai", "the AI service answered with status 400"},
      {"a long message is cut", 400, error_body(std::string(5000, 'm'), nullptr), "ai",
       "the AI service answered with status 400: " + std::string(kErrorExcerptChars, 'm') + "…"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_verdict(check_ai_response(c.status, c.body), c);
  }
}

// The last row reuses the body that yields ai_token_param in the other check, so the two functions
// must not be merged without keeping this difference. The HTML row shows that a body which is not
// JSON is quoted with its line ends turned into single spaces, and the 529 row that an overload
// keeps its fixed message although the body carries one.
TEST(CheckAnthropicResponse, DerivesNoParameterCodesFromTheBody) {
  const StatusCase kCases[] = {
      {"ok", 200, "", nullptr, ""},
      {"overloaded", 529, "{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}",
       "ai_overloaded", "the API is overloaded"},
      {"key", 401, "", "ai_key", "the API key was rejected"},
      {"rate limited", 429,
       "{\"type\":\"error\",\"error\":{\"type\":\"rate_limit_error\",\"message\":\"Number of request tokens has "
       "exceeded your per-minute rate limit\"}}",
       "ai_overloaded", "the AI service is limiting requests: Number of request tokens has exceeded your per-minute rate limit"},
      {"server error with message", 500,
       "{\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"Internal server error\"}}", "ai",
       "the AI service answered with status 500: Internal server error"},
      {"html not found", 404, "<html>\n<body>Not Found</body>\n</html>", "ai",
       "the AI service answered with status 404: <html> <body>Not Found</body> </html>"},
      {"token wording stays ai", 400, error_body(kTokenMessage, "max_tokens"), "ai",
       "the AI service answered with status 400: " + kTokenMessage},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_verdict(check_anthropic_response(c.status, c.body), c);
  }
}

// The payloads of `stream` fed whole: those of its complete events, then those finish(true) adds.
std::pair<std::vector<std::string>, std::vector<std::string>> read_whole(SseReader::Dispatch dispatch,
                                                                         std::string_view stream) {
  // The limits stay at their defaults here, far above these short streams. For "data: one\n\ndata:
  // tw" feed answers "one", and finish(true) then adds "tw" although its line never ended.
  SseReader reader(dispatch);
  auto fed = reader.feed(stream);
  return {fed, reader.finish(true)};
}

// Each data line is a payload of its own: "data: 1\ndata: 2" gives "1" and "2", where the event
// stream standard would join them with a line feed. Blanks around the value are dropped, and an
// empty data line still gives an empty payload.
TEST(SseReader, TakesTheDataLinesOfCompleteEvents) {
  using Payloads = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string stream;
    Payloads events;  // answered while feeding
    Payloads tail;    // added at the end of the stream
  } const kCases[] = {
      {"complete then partial", "data: one\n\ndata: tw", {"one"}, {"tw"}},
      {"with or without blank after the colon", "data:a\n\ndata:   b  \n\n", {"a", "b"}, {}},
      {"empty data line", "data:\n\n", {""}, {}},
      {"event name and id are ignored", "event: message_start\nid: 7\ndata: {}\n\n", {"{}"}, {}},
      {"several data lines keep their order", "data: 1\ndata: 2\n\n", {"1", "2"}, {}},
      {"leading blank is not a data line", " data: x\n\n:comment\n\n", {}, {}},
      {"CRLF line ends", "data: x\r\n\r\ndata: y\r\n\r\n", {"x", "y"}, {}},
      {"CR line ends", "event: e\rdata: x\r\rdata: y\r\r", {"x", "y"}, {}},
      {"mixed line ends", "data: x\r\n\ndata: y\n\r\ndata: z\r\r\n", {"x", "y", "z"}, {}},
      {"a CR ends a line", "data: a\rb\n\n", {"a"}, {}},
      {"two CRs are two line ends", "data: a\r\r\n", {"a"}, {}},
      {"tail of several lines", "data: a\n\ndata: b\r\ndata: c", {"a"}, {"b", "c"}},
      {"nothing", "", {}, {}},
  };
  // Comparing both halves as a pair also catches a payload that arrives at the wrong time, such as
  // an unfinished event handed out while feeding.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_whole(SseReader::Dispatch::PerEvent, c.stream), std::pair(c.events, c.tail));
  }
  // Line by line, blank lines end nothing and each data line counts at its end.
  EXPECT_EQ(read_whole(SseReader::Dispatch::PerLine, "data: a\rid: 1\r\ndata: b\n\ndata: c"),
            std::pair(Payloads{"a", "b"}, Payloads{"c"}));
}

TEST(SseReader, GivesTheSamePayloadsWhereverTheBytesAreSplit) {
  // Two- and four-byte characters, LF, CRLF and CR line ends, and an event without its closing
  // blank line at the end (a CRLF cut between its CR and LF must not end that event early).
  const std::string stream =
      "event: x\ndata: {\"t\":\"é😀\"}\n\ndata: ü\r\n\r\ndata: cr\r\rdata: tail\r\ndata: end";
  const std::vector<std::string> whole = {"{\"t\":\"é😀\"}", "ü", "cr"};
  // Walks every pair of cuts with a <= b, the two ends included, so pieces may be empty and a cut
  // may fall inside a character or a CRLF. The work grows with the square of the stream's length,
  // so the sample should stay short.
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); ++b) {
      SseReader reader;
      std::vector<std::string> got;
      for (auto piece : {stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)}) {
        for (auto& p : reader.feed(piece)) got.push_back(std::move(p));
      }
      // Checked before finish, because "tail" has a complete line but no blank line after it. Were
      // the LF of a split CRLF taken as a second line end, "tail" would already show up here.
      ASSERT_EQ(got, whole) << "split at " << a << " and " << b;
      auto tail = reader.finish(true);
      ASSERT_EQ(tail, (std::vector<std::string>{"tail", "end"})) << "split at " << a << " and " << b;
    }
  }
  // finish(false) drops the unfinished event, where finish(true) would have answered "lost".
  SseReader dropping;
  EXPECT_EQ(dropping.feed("data: lost"), std::vector<std::string>{});
  EXPECT_EQ(dropping.finish(false), std::vector<std::string>{});
}

// Bytes are repaired when a line is complete, not when they arrive: the lone \xff waits with its
// line until the next feed brings the line end. The two bytes of a character cut off by the end of
// the stream become one replacement character, not two.
TEST(SseReader, InvalidBytesBecomeReplacementCharacters) {
  SseReader reader;
  EXPECT_EQ(reader.feed("data: a\xff"), std::vector<std::string>{});
  // The literal is split before the b because a hex escape takes in every hex digit that follows,
  // and b is one.
  EXPECT_EQ(reader.feed("b\n\ndata: \xe2\x82"), std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
  EXPECT_EQ(reader.finish(true), std::vector<std::string>{"\xEF\xBF\xBD"});
}

TEST(SseReader, HoldsBackNoMoreThanItsLimit) {
  using Payloads = std::vector<std::string>;
  constexpr std::size_t O = kHeldPayloadOverhead;
  // PerEvent: each data line of the unfinished event counts its bytes and what holding it costs,
  // together with the unfinished line.
  SseReader event(SseReader::Dispatch::PerEvent, 24 + O);
  EXPECT_EQ(event.feed("data: 1\n\ndata: 12345\ndata: 1"), Payloads{"1"});  // 11 + O + 7 held
  EXPECT_FALSE(event.over_limit());
  // The finished event gives its room back, so the new line may use the whole limit: 6 bytes of
  // "data: " and 18 + O letters come to exactly 24 + O.
  EXPECT_EQ(event.feed("23456\n\ndata: " + std::string(18 + O, 'a')), Payloads({"12345", "123456"}));
  EXPECT_FALSE(event.over_limit());  // exactly 24 + O held
  // One more byte passes the limit. From then on the reader stays refused: later complete events
  // are not answered, and finish(true) adds no tail.
  EXPECT_EQ(event.feed("b\n\ndata: later\n\n"), Payloads{});
  EXPECT_TRUE(event.over_limit());
  EXPECT_EQ(event.feed("data: ignored\n\n"), Payloads{});
  EXPECT_EQ(event.finish(true), Payloads{});

  // Empty data lines carry nothing, but each held one costs a string all the same; the blank line
  // that hands them on adds no byte.
  SseReader empties(SseReader::Dispatch::PerEvent, 3 * 5 + 2 * O);
  EXPECT_EQ(empties.feed("data:\ndata:\ndata:"), Payloads{});  // 2 × (5 + O) held, 5 unfinished
  EXPECT_FALSE(empties.over_limit());
  EXPECT_EQ(empties.feed("\n\n"), Payloads({"", "", ""}));
  // The handed-on event freed its room, so the count starts anew: two held lines and the 6 bytes
  // of "data:x" come to one byte more than the limit.
  EXPECT_EQ(empties.feed("data:\ndata:\ndata:x"), Payloads{});
  EXPECT_TRUE(empties.over_limit());

  // PerLine: only the unfinished line counts, however many lines came before it.
  SseReader per_line(SseReader::Dispatch::PerLine, 16);
  EXPECT_EQ(per_line.feed("data: 0123456789\rdata: 0123456789\ndata: 0123456789"),
            Payloads({"0123456789", "0123456789"}));
  EXPECT_FALSE(per_line.over_limit());
  EXPECT_EQ(per_line.feed("\ndata: 0123456789a"), Payloads{"0123456789"});
  EXPECT_TRUE(per_line.over_limit());

  // The answer's bound counts every byte fed (comments, blank lines and all): what the bytes within
  // it complete is answered, the rest is not read, and an unfinished last event is dropped.
  SseReader bounded(SseReader::Dispatch::PerEvent, kEventStreamLimit, 20);
  // The sum is 9 bytes for the event with its blank line and 4 for the comment with its own, which
  // leaves 7 of the 20.
  EXPECT_EQ(bounded.feed("data: 1\n\n:x\n\n"), Payloads{"1"});  // 13 bytes
  EXPECT_FALSE(bounded.past_answer_bound());
  EXPECT_EQ(bounded.feed("data: 2\n\n"), Payloads{});  // 7 of 9 bytes read: "data: 2" unended
  EXPECT_TRUE(bounded.past_answer_bound());
  EXPECT_EQ(bounded.feed("\n\n"), Payloads{});
  EXPECT_EQ(bounded.finish(true), Payloads{});

  // The real bound: an endless line stops being read once it is one byte over (here without the
  // answer's bound, which a stream meets first).
  SseReader endless(SseReader::Dispatch::PerEvent, kEventStreamLimit,
                    std::numeric_limits<std::size_t>::max());
  const std::string piece(std::size_t{1} << 20, 'x');
  std::size_t fed = 0;
  // The second condition ends the loop if the reader never refuses, so a broken limit fails the
  // test instead of hanging it.
  while (!endless.over_limit() && fed <= kEventStreamLimit) {
    endless.feed(fed == 0 ? "data: " + piece : piece);
    fed += fed == 0 ? piece.size() + 6 : piece.size();
  }
  EXPECT_TRUE(endless.over_limit());
  // The exact sum works because the limit is a whole number of 1 MiB pieces: the 6 bytes of "data:
  // " are what carries the last piece over it. A limit that is no multiple of 1 MiB would need
  // another expected value.
  EXPECT_EQ(fed, kEventStreamLimit + 6);

  // Endless empty data lines: refused once the strings they would keep cost the bound, not after
  // the bound's worth of five-byte lines.
  SseReader empty_lines;
  const std::string many_empty = [] {
    std::string lines;
    for (int i = 0; i < 4096; ++i) lines += "data:\n";
    return lines;
  }();
  std::size_t lines_fed = 0;
  // The bound is the number of lines whose bare bytes, five each, would fill the limit. Reaching
  // it would mean that the cost of the held strings was not counted.
  while (!empty_lines.over_limit() && lines_fed <= kEventStreamLimit / 5) {
    empty_lines.feed(many_empty);
    lines_fed += 4096;
  }
  EXPECT_TRUE(empty_lines.over_limit());
  // Lines are counted by whole batches, so the count may run up to one batch of 4096 past the line
  // that broke the limit.
  EXPECT_LE(lines_fed, kEventStreamLimit / (5 + O) + 4096);
}

// The length counts characters, not bytes, and the ellipsis comes on top of it. With one place
// left and "éé" to come, the first é is kept and the second replaced by the mark, while a text of
// exactly the length gets no mark.
TEST(ServiceErrorExcerpt, OneReadableLineOfAtMostItsLength) {
  const std::string long_text(1000, 'e');
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } const kCases[] = {
      {"plain text unchanged", "model not found", "model not found"},
      {"white space and line ends become one space", "  first\r\n\n\tsecond   third \n", "first second third"},
      {"control characters count as space", "a\x01\x7f" "b", "a b"},
      {"cut at the length, marked", long_text, std::string(kErrorExcerptChars, 'e') + "…"},
      {"exactly the length is not cut", std::string(kErrorExcerptChars, 'e'), std::string(kErrorExcerptChars, 'e')},
      {"cut between characters, never inside one", std::string(kErrorExcerptChars - 1, 'e') + "éé",
       std::string(kErrorExcerptChars - 1, 'e') + "é…"},
      {"empty", " \n ", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service_error_excerpt(c.text), c.expected);
  }
}

// Input that breaks off in the middle, like the last row, is no error: it gives the same empty
// object as blank input, so a caller cannot tell the two apart. Arrays and strings pass through as
// they are.
TEST(ParseToolInput, AnyJsonValueOrAnEmptyObject) {
  struct Case {
    std::string text;
    nlohmann::ordered_json expected;
  } const kCases[] = {
      {"{\"query\":\"invoice\",\"limit\":5}", {{"query", "invoice"}, {"limit", 5}}},
      {"[1,2]", nlohmann::ordered_json::array({1, 2})},
      {"\"text\"", "text"},
      {"", nlohmann::ordered_json::object()},
      {" \n\t", nlohmann::ordered_json::object()},
      {"{\"query\":\"inv", nlohmann::ordered_json::object()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto input = parse_tool_input(c.text);
    // ASSERT, since reading the value of a failed result below would be invalid.
    ASSERT_TRUE(input.has_value()) << input.error().debug();
    EXPECT_EQ(*input, c.expected);
  }
}

// The flag lives in the notice itself, so "once" holds per notice and a new one would announce
// again.
TEST(Sinks, ReasoningIsAnnouncedOnceAndTextForwardedInOrder) {
  int reasoning_events = 0;
  ReasoningNotice notice{[&] { ++reasoning_events; }};
  notify_reasoning_once(notice);
  notify_reasoning_once(notice);
  EXPECT_EQ(reasoning_events, 1);
  EXPECT_TRUE(notice.sent);

  // The answer starts with text so that appending can be told from replacing. The callback gets
  // just the new piece, not the text gathered so far.
  std::string answer = "Earlier. ";
  std::vector<std::string> deltas;
  AnswerSink sink{&answer, [&](std::string_view text) {
                    deltas.emplace_back(text);
                    return core::ok();
                  }};
  ASSERT_TRUE(forward_text_delta(sink, "Hello"));
  ASSERT_TRUE(forward_text_delta(sink, ", world"));
  EXPECT_EQ(answer, "Earlier. Hello, world");
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hello", ", world"}));
}

// The five gaps between the events alone take 3.5 s, so a time-out measured over the whole
// exchange would fail this test. The reply has no length, and its body ends when the connection
// closes.
TEST(StreamSse, TheReadTimeOutRestartsAfterEveryPiece) {
  // Six events 700 ms apart: the exchange lasts well over the 3 s read time-out, while every wait
  // stays far within it, even on a loaded machine.
  std::vector<std::string> parts = {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"};
  for (int i = 1; i <= 6; ++i) parts.push_back("data: " + std::to_string(i) + "\n\n");
  tavrin::testing::PacedServer server(parts, std::chrono::milliseconds(700));
  AiTransport transport;
  transport.read = std::chrono::seconds(3);
  net::HttpRequest request;
  request.method = "POST";
  request.url = server.base_url() + "/chat/completions";
  request.body = "{}";
  std::vector<std::string> payloads;
  auto streamed = stream_sse(transport, request, StatusTable::OpenAiCompatible, true, [&](std::string_view payload) {
    payloads.emplace_back(payload);
    return core::Result<PayloadStep>(PayloadStep::Continue);
  });
  ASSERT_TRUE(streamed) << streamed.error().debug();
  EXPECT_EQ(payloads, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

// An overloaded answer leaves the delay its Retry-After asks for, in seconds or as an HTTP date, for
// the caller's one retry, and says it in its message for the page to tell the user when to try
// again; other answers leave none.
TEST(StreamSse, AnOverloadedAnswerLeavesItsRetryAfter) {
  core::FakeClock clock(1'750'000'000);  // 2025-06-15 15:06:40 UTC
  using std::chrono::seconds;
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> retry_after;
    std::optional<seconds> expected;
    std::string message;
  } const kCases[] = {
      {"429 in seconds", 429, "3", seconds(3), "the AI service is limiting requests (retry after 3 s): {}"},
      {"429 for an hour", 429, "3600", seconds(3600), "the AI service is limiting requests (retry after 3600 s): {}"},
      {"503 asking for none", 503, "0", seconds(0), "the API is overloaded (retry after 0 s)"},
      {"503 for ten minutes", 503, "600", seconds(600), "the API is overloaded (retry after 600 s)"},
      {"429 with an HTTP date", 429, "Sun, 15 Jun 2025 15:06:45 GMT", seconds(5),
       "the AI service is limiting requests (retry after 5 s): {}"},
      {"an HTTP date years ahead", 429, "Wed, 01 Jan 2031 00:00:00 GMT", seconds(174'992'000),
       "the AI service is limiting requests (retry after 174992000 s): {}"},
      {"an HTTP date already past", 429, "Sun, 15 Jun 2025 15:00:00 GMT", seconds(0),
       "the AI service is limiting requests (retry after 0 s): {}"},
      {"a day's worth and more", 429, "86400000000", seconds(999'999'999),
       "the AI service is limiting requests (retry after 999999999 s): {}"},
      {"429 without one", 429, std::nullopt, std::nullopt, "the AI service is limiting requests: {}"},
      {"503 without one", 503, std::nullopt, std::nullopt, "the API is overloaded"},
      {"unreadable", 429, "soon", std::nullopt, "the AI service is limiting requests: {}"},
      {"not an overload", 400, "3", std::nullopt, "the AI service answered with status 400: {}"},
  };
  tavrin::testing::HttpFake fake;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    if (c.retry_after) headers.emplace_back("Retry-After", *c.retry_after);
    fake.route("POST", "/chat/completions", tavrin::testing::FakeReply::http(c.status, "{}", headers));
    // Both status tables must treat the header alike, so each row runs once with either.
    for (StatusTable table : {StatusTable::OpenAiCompatible, StatusTable::Anthropic}) {
      // The -1 tells "written with no delay" from "not written": an overloaded answer without the
      // header must clear it to nullopt, and a 400 must leave it alone even when it carries the
      // header.
      std::optional<seconds> asked = seconds(-1);  // overwritten by an overloaded answer
      AiTransport transport;
      transport.clock = &clock;
      transport.retry_after = &asked;
      net::HttpRequest request;
      request.method = "POST";
      request.url = fake.base_url() + "/chat/completions";
      request.body = "{}";
      auto streamed = stream_sse(transport, request, table, true,
                                 [](std::string_view) { return core::Result<PayloadStep>(PayloadStep::Continue); });
      ASSERT_FALSE(streamed);
      EXPECT_EQ(streamed.error().message(), c.message);
      // The branch follows the status, so the expected delay of the 400 row is not compared.
      if (is_overloaded_status(c.status)) {
        EXPECT_EQ(streamed.error().code(), "ai_overloaded");
        EXPECT_EQ(asked, c.expected);
      } else {
        EXPECT_EQ(asked, seconds(-1)) << "only an overloaded answer leaves its delay";
      }
    }
  }
}

// An absent delay and a delay of zero differ: the first gives the usual 2000 ms, the second an
// immediate retry. The bound itself is still waited for, and one second more gives nullopt, which
// means no retry rather than a shortened wait.
TEST(OverloadRetryWait, TheServiceDelayWithinTheBoundElseNoRetry) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const milliseconds usual(2000);
  struct Case {
    const char* name;
    std::optional<seconds> asked;
    std::optional<milliseconds> wait;
  } const kCases[] = {
      {"no Retry-After: the usual wait", std::nullopt, usual},
      {"a few seconds", seconds(5), seconds(5)},
      {"none at all", seconds(0), milliseconds(0)},
      {"just the bound", kMaxRetryAfter, kMaxRetryAfter},
      {"beyond the bound: no retry", kMaxRetryAfter + seconds(1), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overload_retry_wait(c.asked, usual), c.wait);
  }
}

}  // namespace
}  // namespace tavrin::ai
