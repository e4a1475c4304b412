// What the clients of the model services share: the HTTP client with its time-outs, the checks
// that turn an answer's status and error body into the AI error codes, the extraction of data
// payloads from a server-sent-event stream, and the ways a streaming request reports to its caller
// (text sink, answer sink, reasoning notice).
//
// Error codes of every AI request (all AppError::other):
//   "network"            the transport's own description (connection, name, TLS, a time-out)
//   "ai_overloaded"      kOverloaded: status 502 to 599; for 429, kRateLimited; either followed by
//                        " (retry after <n> s)" when the answer's Retry-After asked for a wait
//                        (net::retry_after), and for 429 by ": <excerpt>" of the error body when
//                        it has one
//   "ai_key"             "the API key was rejected": status 401 or 403
//   "ai_token_param"     as "ai" below: the service wants "max_completion_tokens" for "max_tokens"
//   "ai_reasoning_param" as "ai" below: tools need a "reasoning_effort" of 'none'
//   "ai"                 an answer with any other status: "the AI service answered with status
//                        <n>: <excerpt>", the excerpt being the body's error message or else its
//                        text (service_error_excerpt); an error event's message (excerpt too);
//                        for an event stream that holds back more than kEventStreamLimit,
//                        "the AI service sent an event larger than 8 MiB"
//   "ai_too_long"        answer_too_long(): the answer passed one of its bounds (kMaxAnswerChars
//                        of text kept or shown, kMaxAnswerWireBytes read from the service)
//   "network"            also "Operation timed out: the request took longer than <ms> ms" once
//                        the whole request passes AiTransport::total, and kAnswerCutOff for a
//                        stream that ended without the service's end marker
//   "cancelled"          the request's cancel token fired (the caller reports nothing)
// API keys travel in request headers only; no error text or log line carries one.
//
// Thread contract: pure functions and per-request values. A request blocks its calling thread
// until the answer has been read, a time-out passes or the cancel token fires; the sinks and the
// reasoning notice are called on that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/timeouts.h"
#include "net/http.h"

namespace tavrin::ai {

// The production base addresses of the services reached with the user's own key.
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1";
inline constexpr std::string_view kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";

// How one AI request reaches its service. Production passes the defaults; tests point the base
// addresses at a loopback fake, add their CA and shorten the time-outs.
struct AiTransport {
  // Establishing the connection, TLS included.
  std::chrono::milliseconds connect = core::Timeouts{}.ai_connect;
  // Each wait for data (the response head, then every next piece of the body); restarts after
  // each read.
  std::chrono::milliseconds read = core::Timeouts{}.ai_read;
  // The whole request, from connecting to the last byte, however steadily the answer arrives.
  std::chrono::milliseconds total = core::Timeouts{}.ai_total;
  // Time for both limits; the system clock when null. Must outlive the request.
  const core::Clock* clock = nullptr;
  std::optional<std::filesystem::path> extra_trust_anchor;
  std::string anthropic_base_url = std::string(kAnthropicBaseUrl);
  std::string openrouter_base_url = std::string(kOpenRouterBaseUrl);
  // Abandons the exchange where it stands; the request then fails with "cancelled".
  std::optional<core::CancelToken> cancel;
  // When set, an overloaded answer (429, 502 to 599) leaves here the delay its Retry-After asks
  // for (none without one), for the caller's one retry. Must outlive the request.
  std::optional<std::chrono::seconds>* retry_after = nullptr;
};

// A new client for one request (nothing is pooled between requests): the connect, read and total
// time-outs of `transport`.
net::HttpClient http_client(const AiTransport& transport = {});

// A key check: sends `request` through a new http_client(transport) and judges the status alone
// (the body is never read): 200 accepts the key; 401/403 "ai_key" "the API key was rejected"; any
// other status "ai" "unexpected response: <status>"; no answer "network".
core::Result<void> check_key_request(const AiTransport& transport, net::HttpRequest request);

// Status 429 or 502 to 599.
bool is_overloaded_status(long status);
// The statuses whose verdict needs the error body: all but 200, 401, 403 and 502 to 599 (a 429
// says in its body what limit was reached).
bool status_needs_body(long status);

// The message of an answer with status 429, before its Retry-After and the excerpt of its error
// body.
inline constexpr std::string_view kRateLimited = "the AI service is limiting requests";
// The message of an answer with status 502 to 599, before its Retry-After.
inline constexpr std::string_view kOverloaded = "the API is overloaded";

// The longest Retry-After the one retry of an overloaded service waits for.
inline constexpr std::chrono::seconds kMaxRetryAfter{10};
// The wait before the one retry of an overloaded service: the delay its answer asked for when that
// is at most kMaxRetryAfter, `usual` when it asked for none; none when it asked for longer (a retry
// before then would only be refused again).
std::optional<std::chrono::milliseconds> overload_retry_wait(
    std::optional<std::chrono::seconds> asked, std::chrono::milliseconds usual);

// The verdict on an OpenAI-compatible chat answer, tested in this order: overloaded statuses →
// "ai_overloaded" (kOverloaded, or for 429 kRateLimited; then the wait `retry_after` asks for,
// and for 429 the excerpt of the body); 200 → success; 401/403 → "ai_key"; any other status →
// the error body decides the code: "ai_reasoning_param", "ai_token_param", or "ai" (always "ai"
// when it is not JSON); the message is service_error_message. `body` is the error body as text,
// what was read of it when it could not be read whole (empty when nothing was); `retry_after` the
// wait the answer's Retry-After asked for, if any.
core::Result<void> check_ai_response(long status, std::string_view body,
                                     std::optional<std::chrono::seconds> retry_after = std::nullopt);
// The verdict on an Anthropic answer: as check_ai_response, but every other status is "ai".
core::Result<void> check_anthropic_response(long status, std::string_view body,
                                            std::optional<std::chrono::seconds> retry_after = std::nullopt);

// The most of a service's error text an error message shows (in characters).
inline constexpr std::size_t kErrorExcerptChars = 300;
// A service's error text as one readable line: control characters and runs of white space become
// one space, the ends are trimmed, and a text longer than kErrorExcerptChars is cut there (on a
// character boundary) and ends with "…".
std::string service_error_excerpt(std::string_view text);
// "the AI service answered with status <status>: <excerpt>" for an error body: the excerpt of the
// body's error message when it has one, else of the body's text; without the colon and excerpt
// when that is empty.
std::string service_error_message(long status, std::string_view body);

// The string at error.message of a JSON error body, if there is one.
std::optional<std::string> error_body_message(const nlohmann::json& body);
// The message holds "max_tokens" and "max_completion_tokens", unless error.param already is
// "max_completion_tokens".
bool is_token_param_error(const nlohmann::json& body);
// The message holds "Function tools with reasoning_effort are not supported" and "'none'".
bool is_reasoning_param_error(const nlohmann::json& body);

// The most an event stream may hold back while an event is unfinished: the data payloads of
// that event read so far (each counting its line and what holding it costs) together with its
// unfinished line. A stream that needs more is refused.
inline constexpr std::size_t kEventStreamLimit = std::size_t{8} << 20;
// What holding one data payload costs beyond its line: its string object, and as much again for
// its place in the list of the event's payloads (which doubles as it grows).
inline constexpr std::size_t kHeldPayloadOverhead = 2 * sizeof(std::string);

// ---- The bound of every answer ----------------------------------------------------------------

// The most text of one answer that the program shows or keeps (the text the page shows, a
// translation, the model's thinking), counted in UTF-16 units as the page counts it
// (kMaxAnswerChars in ui/src/lib/ipc/stream.ts). The longest answer the program asks a model for
// is 16,384 tokens, a quarter of this at some four characters a token.
inline constexpr std::size_t kMaxAnswerChars = std::size_t{1} << 18;

// The most body bytes one request reads of its answer (7 MiB): what the longest answer the
// program asks a model for (16,384 tokens) takes in the wordiest event format, an
// OpenAI-compatible chunk carrying ids, the model name and a choice list for each token, at under
// 448 bytes a token. A bound any lower would cut real answers: a service streaming one token an
// event, and one or two characters a token as in Chinese or Japanese text, cannot be told apart
// from one that sends one character an event on purpose. A stream of tiny or empty events thus
// ends here, at what the longest real answer would take, instead of reading on until its text
// reaches kMaxAnswerChars. Every provider's stream is counted where its bytes are read
// (SseReader).
inline constexpr std::size_t kMaxAnswerTokens = 16384;
inline constexpr std::size_t kMaxAnswerWireBytes = kMaxAnswerTokens * 448;

// The failure of a request whose answer passed either bound: "ai_too_long" "the answer is too long
// to show". The page keeps the text it was sent up to there and says that it was stopped.
core::AppError answer_too_long();

// The failure of a request whose answer gave no text to show (none, or only white space):
// "ai_no_answer" "the model returned no answer". A request stopped at one of its bounds before
// its answer gave any text or tool call (a stream of empty events, comments or thinking only) fails
// with it too (unless_nothing_came): such an answer was not cut short, it had nothing to show.
core::AppError answer_without_text();

// What one answer has taken of kMaxAnswerChars.
struct AnswerChars {
  std::size_t used = 0;  // UTF-16 units
  // The byte length of the longest head of `text` that still fits (ending on a whole character:
  // none when nothing fits), which is counted as taken.
  std::size_t take(std::string_view text);
};

// An answer's error body is read up to this size; the message is made from what was read.
inline constexpr std::size_t kMaxErrorBody = std::size_t{4} << 20;

// Reads a server-sent-event stream that arrives in pieces, examining each byte once. Lines end
// at LF, CRLF or CR (a CR that ends one piece and an LF that begins the next are one line end).
// A line that begins exactly with "data:" gives its remainder as a payload, decoded as UTF-8
// (invalid bytes become U+FFFD) and without surrounding white space; other lines (event names,
// ids, retry hints, comments) are ignored.
//   PerEvent: the payloads of an event are answered, in line order, when the blank line that ends
//             the event arrives.
//   PerLine:  each payload is answered as soon as its line has ended; blank lines mean nothing.
class SseReader {
 public:
  enum class Dispatch { PerEvent, PerLine };

  explicit SseReader(Dispatch dispatch = Dispatch::PerEvent, std::size_t limit = kEventStreamLimit,
                     std::size_t answer_bytes = kMaxAnswerWireBytes)
      : dispatch_(dispatch), limit_(limit), answer_bytes_(answer_bytes) {}

  // The payloads this piece completes, in stream order. Once more than `limit` bytes wait in the
  // unfinished event (its data lines so far, each with kHeldPayloadOverhead, and its unfinished
  // line; checked as bytes arrive), the reader stops there: it answers the payloads completed
  // before that point, over_limit() turns true and every later piece is ignored. Likewise once the
  // stream has brought more than `answer_bytes` bytes in all: the payloads completed within them
  // are answered, past_answer_bound() turns true and the rest is ignored.
  std::vector<std::string> feed(std::string_view bytes);
  // At the end of the body: with `handle_tail`, the payloads of the unfinished event (its
  // unterminated last line included) as one last event; otherwise nothing (that text is dropped).
  std::vector<std::string> finish(bool handle_tail);

  bool over_limit() const { return over_limit_; }
  bool past_answer_bound() const { return past_answer_bound_; }

 private:
  void end_line(std::vector<std::string>& out);
  void take_event(std::vector<std::string>& out);

  Dispatch dispatch_;
  std::size_t limit_;
  std::size_t answer_bytes_;
  std::size_t read_ = 0;            // the bytes fed so far
  std::string line_;                // the bytes of the line not yet ended
  std::vector<std::string> event_;  // the payloads of the event not yet ended (PerEvent)
  std::size_t event_bytes_ = 0;     // what holding them costs: their lines and the overhead
  bool after_cr_ = false;           // the last byte read was a CR: an LF next ends no other line
  bool over_limit_ = false;
  bool past_answer_bound_ = false;
};

// A tool call's input from its accumulated argument text: the parsed JSON value of whatever kind,
// or {} when the text is empty, only white space, or not JSON (cut off, for instance). Fails with
// "json" "invalid JSON: nested deeper than 256 levels" for a value nested deeper than
// core::kMaxJsonDepth.
core::Result<nlohmann::ordered_json> parse_tool_input(std::string_view text);

// Receives every piece of answer text in arrival order, as soon as its event has been read. An
// error it answers ends the request with that error, and the rest of the answer is not read (the
// assistant's sinks refuse an answer longer than its page shows).
using TextSink = std::function<core::Result<void>(std::string_view text)>;

// The caller's answer text together with the way to send a `delta` event to its page.
struct AnswerSink {
  std::string* answer = nullptr;
  // Sends a `delta` event carrying the text; a failed send is ignored by whoever implements it.
  // An error ends the request as a TextSink's does.
  TextSink send_delta;
};

// Sends `text` as a `delta` event and appends it to the caller's answer; the error of send_delta,
// when it refuses the text (nothing is appended then).
core::Result<void> forward_text_delta(AnswerSink& sink, std::string_view text);

// One request's one-shot notice that the model has started to reason.
struct ReasoningNotice {
  // Sends the request's `reasoning` event; a failed send is ignored by whoever implements it.
  std::function<void()> send_reasoning;
  bool sent = false;
};

// Sends `reasoning` the first time and nothing afterwards. The reasoning text itself is never
// forwarded.
void notify_reasoning_once(ReasoningNotice& notice);

// Answer text held until the read of the stream that brought it has been handled, so that the
// text of all the events one read brings goes on as one piece. A service that sends a character
// an event then costs what follows the reader (the answer's bound, the page's `delta` event, the
// channel, the page) a piece a read, about what the same text costs in large events. While the
// joiner lives, the request's reasoning notice hands on the held text before it goes out, so the
// page gets text and notice in the order they came; once `out` has refused text the notice no
// longer goes out.
class TextJoiner {
 public:
  // `out` receives the joined pieces; `notice` may be null.
  TextJoiner(TextSink out, ReasoningNotice* notice);
  ~TextJoiner();
  TextJoiner(const TextJoiner&) = delete;
  TextJoiner& operator=(const TextJoiner&) = delete;

  // The sink that holds text: it answers the failure of an earlier hand-on, else takes the text.
  TextSink holder();
  // Hands on the text held, if any. The first failure of `out` is answered now and by every later
  // call: the text after it is never handed on.
  core::Result<void> flush();
  // Whether text other than white space has been handed to `out`, whether it took it or not.
  bool gave_text() const { return gave_text_; }

 private:
  TextSink out_;
  ReasoningNotice* notice_;
  std::function<void()> own_send_reasoning_;
  std::string held_;
  std::optional<core::AppError> failed_;
  bool gave_text_ = false;
};

// ---- Reading an event stream --------------------------------------------------------------

// A body that ends with its connection looks whole at the HTTP level whether the service finished
// or the connection was cut; only the service's end marker ("[DONE]" or a finish reason,
// "message_stop") tells. A stream without it fails as a broken connection does ("network"), with
// this message: the text already shown stays, and the user learns that it is not all.
inline constexpr std::string_view kAnswerCutOff =
    "the AI service's answer was cut off before its end";
core::AppError answer_cut_off();

enum class StatusTable { OpenAiCompatible, Anthropic };
enum class PayloadStep { Continue, Finish };
// Handles one data payload; an error ends the request with it, Finish ends the reading at once.
using PayloadHandler = std::function<core::Result<PayloadStep>(std::string_view payload)>;

// Sends `request` through a new http_client(transport) and reads the answer as an event stream:
// the status is judged by `table` (reading the error body when the status needs it); at 200 the
// body goes through an SseReader (PerEvent) as it arrives and each data payload but an empty one
// goes to `on_payload` as soon as its event is complete. When the body ends, an unterminated last
// event is handled only when `handle_tail` is set. Errors: the status verdict, "network" when
// sending or reading fails or the request outlasts the transport's total, "cancelled", the first
// error of `on_payload`, "ai" when an event outgrows kEventStreamLimit, or answer_too_long() once
// the body passes kMaxAnswerWireBytes (after the payloads completed within it; the rest is not
// read). `joiner` (may be null) holds the text the payloads give: it is flushed once the payloads of
// each read are handled, at the end of the body, and before a failure of `on_payload` is answered
// (the text before it stays with the page); a failure of its own ends the reading.
core::Result<void> stream_sse(const AiTransport& transport, net::HttpRequest request, StatusTable table,
                              bool handle_tail, const PayloadHandler& on_payload, TextJoiner* joiner = nullptr);

// `read`, the outcome of reading an answer, except that a request stopped at a bound
// ("ai_too_long") whose answer gave nothing (`gave_content` false: no text, no tool call) fails with
// answer_without_text().
core::Result<void> unless_nothing_came(core::Result<void> read, bool gave_content);

}  // namespace tavrin::ai
