#include "ai/http_client.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/unicode.h"

namespace tavrin::ai {

namespace {

using core::AppError;
using core::Result;

// "<base>", then " (retry after <n> s)" when the service said how long to wait (the page tells the
// user when to try again from it), then ": <excerpt>" of its own words when it gave any.
AppError overloaded(std::string_view base, std::optional<std::chrono::seconds> retry_after,
                    std::string_view excerpt = {}) {
  std::string message(base);
  if (retry_after) message += fmt::format(" (retry after {} s)", retry_after->count());
  if (!excerpt.empty()) message += fmt::format(": {}", excerpt);
  return AppError::other("ai_overloaded", message);
}
AppError key_rejected() { return AppError::other("ai_key", "the API key was rejected"); }

nlohmann::json parse_lenient(std::string_view text) {
  return core::parse_json_lenient(text).value_or(nlohmann::json::value_t::discarded);
}

// The excerpt of an error body: of its error message when it has one, else of its whole text.
std::string body_excerpt(std::string_view body) {
  nlohmann::json parsed = parse_lenient(body);
  std::optional<std::string> message =
      parsed.is_discarded() ? std::nullopt : error_body_message(parsed);
  return service_error_excerpt(message ? std::string_view(*message) : body);
}

// The verdicts that the status alone decides; none when the body must be examined.
std::optional<Result<void>> status_verdict(long status, std::optional<std::chrono::seconds> retry_after = {}) {
  if (status == 429) return std::nullopt;  // its body names the limit
  if (is_overloaded_status(status)) return Result<void>(overloaded(kOverloaded, retry_after));
  if (status == 200) return core::ok();
  if (status == 401 || status == 403) return Result<void>(key_rejected());
  return std::nullopt;
}

// The verdicts both status tables share; none for a status whose code the body decides.
std::optional<Result<void>> shared_verdict(long status, std::string_view body,
                                           std::optional<std::chrono::seconds> retry_after) {
  if (auto verdict = status_verdict(status, retry_after)) return verdict;
  if (status != 429) return std::nullopt;
  return Result<void>(overloaded(kRateLimited, retry_after, body_excerpt(body)));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

net::HttpClient http_client(const AiTransport& transport) {
  net::HttpClientOptions options;
  options.timeouts.connect = transport.connect;
  options.timeouts.idle = transport.read;
  options.timeouts.total = transport.total;
  options.extra_trust_anchor = transport.extra_trust_anchor;
  options.clock = transport.clock;
  return net::HttpClient(std::move(options));
}

Result<void> check_key_request(const AiTransport& transport, net::HttpRequest request) {
  request.cancel = transport.cancel;
  std::optional<long> status;
  net::HttpStreamHandlers handlers{.on_head = [&](const net::HttpResponse& head) {
                                     status = head.status;
                                     return false;  // the verdict needs only the status
                                   },
                                   .on_chunk = {}};
  auto exchange = http_client(transport).stream(request, handlers);
  if (!status) return exchange ? AppError::other("network", "no answer from the server") : std::move(exchange).error();
  if (*status == 200) return core::ok();
  if (*status == 401 || *status == 403) return key_rejected();
  return AppError::other("ai", fmt::format("unexpected response: {}", *status));
}

bool is_overloaded_status(long status) { return status == 429 || (status >= 502 && status <= 599); }

bool status_needs_body(long status) { return !status_verdict(status).has_value(); }

std::optional<std::chrono::milliseconds> overload_retry_wait(
    std::optional<std::chrono::seconds> asked, std::chrono::milliseconds usual) {
  if (!asked) return usual;
  if (*asked > kMaxRetryAfter) return std::nullopt;
  return *asked;
}

std::optional<std::string> error_body_message(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get<std::string>();
}

bool is_token_param_error(const nlohmann::json& body) {
  if (body.is_object()) {
    auto error = body.find("error");
    if (error != body.end() && error->is_object()) {
      auto param = error->find("param");
      if (param != error->end() && param->is_string() && param->get<std::string>() == "max_completion_tokens") {
        return false;
      }
    }
  }
  std::string message = error_body_message(body).value_or("");
  return contains(message, "max_tokens") && contains(message, "max_completion_tokens");
}

bool is_reasoning_param_error(const nlohmann::json& body) {
  std::string message = error_body_message(body).value_or("");
  return contains(message, "Function tools with reasoning_effort are not supported") && contains(message, "'none'");
}

Result<void> check_ai_response(long status, std::string_view body,
                               std::optional<std::chrono::seconds> retry_after) {
  if (auto verdict = shared_verdict(status, body, retry_after)) return *verdict;
  nlohmann::json parsed = parse_lenient(body);
  std::string message = service_error_message(status, body);
  if (is_reasoning_param_error(parsed)) return AppError::other("ai_reasoning_param", message);
  if (is_token_param_error(parsed)) return AppError::other("ai_token_param", message);
  return AppError::other("ai", message);
}

Result<void> check_anthropic_response(long status, std::string_view body,
                                      std::optional<std::chrono::seconds> retry_after) {
  if (auto verdict = shared_verdict(status, body, retry_after)) return *verdict;
  return AppError::other("ai", service_error_message(status, body));
}

std::string service_error_excerpt(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f || byte == ' ') {
      space = !out.empty();
      ++i;
      continue;
    }
    if (chars == kErrorExcerptChars) {
      out += "…";
      break;
    }
    if (space) {
      out += ' ';
      space = false;
      if (++chars == kErrorExcerptChars) continue;
    }
    // One character: its lead byte and the continuation bytes after it.
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.append(text.substr(i, end - i));
    ++chars;
    i = end;
  }
  return out;
}

std::string service_error_message(long status, std::string_view body) {
  std::string excerpt = body_excerpt(body);
  if (excerpt.empty()) return fmt::format("the AI service answered with status {}", status);
  return fmt::format("the AI service answered with status {}: {}", status, excerpt);
}

std::vector<std::string> SseReader::feed(std::string_view bytes) {
  std::vector<std::string> out;
  if (over_limit_ || past_answer_bound_) return out;
  // Only the bytes within the answer's bound are read; what they complete is still answered.
  if (bytes.size() > answer_bytes_ - read_) {
    bytes = bytes.substr(0, answer_bytes_ - read_);
    past_answer_bound_ = true;
  }
  read_ += bytes.size();
  if (after_cr_ && !bytes.empty()) {
    if (bytes.front() == '\n') bytes.remove_prefix(1);
    after_cr_ = false;
  }
  while (true) {
    const std::size_t end = bytes.find_first_of("\r\n");
    const std::string_view piece = bytes.substr(0, end);
    line_.append(piece);
    // Checked as bytes arrive: the blank line that ends an event adds none, so an event may hold
    // one payload's overhead beyond the limit until it is handed on.
    if (!piece.empty() && line_.size() + event_bytes_ > limit_) {
      over_limit_ = true;
      line_ = std::string();
      event_.clear();
      event_bytes_ = 0;
      return out;
    }
    if (end == std::string_view::npos) return out;
    const bool cr = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    if (cr) {
      if (bytes.empty()) {
        after_cr_ = true;
      } else if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
      }
    }
    end_line(out);
  }
}

std::vector<std::string> SseReader::finish(bool handle_tail) {
  std::vector<std::string> out;
  if (handle_tail && !over_limit_ && !past_answer_bound_) {
    if (!line_.empty()) end_line(out);
    take_event(out);
  }
  line_.clear();
  event_.clear();
  event_bytes_ = 0;
  return out;
}

void SseReader::end_line(std::vector<std::string>& out) {
  if (line_.empty()) {
    if (dispatch_ == Dispatch::PerEvent) take_event(out);
    return;
  }
  if (std::string_view(line_).starts_with("data:")) {
    std::string decoded = core::decode_utf8_lossy(std::string_view(line_).substr(5));
    std::string payload(core::trim(decoded));
    if (dispatch_ == Dispatch::PerLine) {
      out.push_back(std::move(payload));
    } else {
      // Counted as read and as held: an empty "data:" line still costs a string and its slot.
      event_bytes_ += line_.size() + kHeldPayloadOverhead;
      event_.push_back(std::move(payload));
    }
  }
  line_.clear();
}

void SseReader::take_event(std::vector<std::string>& out) {
  for (auto& payload : event_) out.push_back(std::move(payload));
  event_.clear();
  event_bytes_ = 0;
}

Result<nlohmann::ordered_json> parse_tool_input(std::string_view text) {
  if (core::trim(text).empty()) return nlohmann::ordered_json::object();
  auto parsed = core::parse_ordered_json_lenient(text);
  if (parsed) return parsed;
  // The input is written out again into the conversation and the next request; a value nested
  // too deeply to be copied safely ends the turn instead.
  if (parsed.error().message() == core::kJsonTooDeep) return parsed.error();
  return nlohmann::ordered_json::object();
}

AppError answer_too_long() {
  return AppError::other("ai_too_long", "the answer is too long to show");
}

AppError answer_without_text() { return AppError::other("ai_no_answer", "the model returned no answer"); }

std::size_t AnswerChars::take(std::string_view text) {
  std::size_t fits = 0;
  while (fits < text.size()) {
    std::size_t next = fits;
    const std::size_t units = core::next_code_point(text, next) > 0xFFFF ? 2 : 1;
    if (used + units > kMaxAnswerChars) break;
    used += units;
    fits = next;
  }
  return fits;
}

Result<void> forward_text_delta(AnswerSink& sink, std::string_view text) {
  if (sink.send_delta) TV_TRY(sink.send_delta(text));
  if (sink.answer) sink.answer->append(text);
  return core::ok();
}

void notify_reasoning_once(ReasoningNotice& notice) {
  if (notice.sent) return;
  notice.sent = true;
  if (notice.send_reasoning) notice.send_reasoning();
}

TextJoiner::TextJoiner(TextSink out, ReasoningNotice* notice) : out_(std::move(out)), notice_(notice) {
  if (notice_ == nullptr) return;
  own_send_reasoning_ = std::exchange(notice_->send_reasoning, [this] {
    // Text the sink refused ends the request, so nothing goes out after it; the failure stays
    // with the joiner, whose next flush answers it.
    if (!flush()) return;
    if (own_send_reasoning_) own_send_reasoning_();
  });
}

TextJoiner::~TextJoiner() {
  if (notice_ != nullptr) notice_->send_reasoning = std::move(own_send_reasoning_);
}

TextSink TextJoiner::holder() {
  return [this](std::string_view text) -> Result<void> {
    if (failed_) return *failed_;
    held_.append(text);
    return core::ok();
  };
}

Result<void> TextJoiner::flush() {
  if (failed_) return *failed_;
  if (held_.empty() || !out_) {
    held_.clear();
    return core::ok();
  }
  gave_text_ = gave_text_ || !core::trim(held_).empty();
  auto sent = out_(std::exchange(held_, {}));
  if (!sent) failed_ = sent.error();
  return sent;
}

AppError answer_cut_off() { return AppError::other("network", kAnswerCutOff); }

Result<void> stream_sse(const AiTransport& transport, net::HttpRequest request, StatusTable table, bool handle_tail,
                        const PayloadHandler& on_payload, TextJoiner* joiner) {
  request.cancel = transport.cancel;
  net::HttpClient client = http_client(transport);

  std::optional<long> status;
  std::optional<std::chrono::seconds> retry_after;
  std::string error_body;
  SseReader reader;
  bool event_too_large = false;
  bool past_answer_bound = false;
  std::optional<AppError> failure;
  bool finished = false;

  // Handles the payloads of one read, then hands on the text they gave.
  auto deliver = [&](const std::vector<std::string>& payloads) {
    bool go_on = true;
    for (const auto& payload : payloads) {
      if (payload.empty()) continue;  // an empty data line carries no event for any handler
      auto step = on_payload(payload);
      if (!step) {
        failure = std::move(step).error();
        go_on = false;
        break;
      }
      if (*step == PayloadStep::Finish) {
        finished = true;
        go_on = false;
        break;
      }
    }
    if (joiner == nullptr) return go_on;
    if (auto sent = joiner->flush(); !sent) {
      // The text came before whatever ended the reading after it.
      failure = std::move(sent).error();
      finished = false;
      return false;
    }
    return go_on;
  };

  net::HttpStreamHandlers handlers{
      .on_head =
          [&](const net::HttpResponse& head) {
            status = head.status;
            if (is_overloaded_status(head.status)) {
              retry_after = net::retry_after(
                  head, (transport.clock ? *transport.clock : core::system_clock()).unix_now());
              if (transport.retry_after) *transport.retry_after = retry_after;
            }
            // Only the statuses that need their error body, and the stream itself, are read on.
            return head.status == 200 || status_needs_body(head.status);
          },
      .on_chunk =
          [&](std::string_view chunk) {
            // A cancelled request reads not one piece more: the transport's own check runs only
            // between its rounds of reading, and a round goes on while data waits, which it always
            // does from a service that sends without pause.
            if (transport.cancel && transport.cancel->is_cancelled()) return false;
            if (*status != 200) {
              // Read no further than kMaxErrorBody: the message needs only its beginning.
              error_body.append(chunk.substr(0, kMaxErrorBody - error_body.size()));
              return error_body.size() < kMaxErrorBody;
            }
            if (!deliver(reader.feed(chunk))) return false;
            event_too_large = reader.over_limit();
            past_answer_bound = reader.past_answer_bound();
            return !event_too_large && !past_answer_bound;
          },
  };
  auto exchange = client.stream(request, handlers);
  if (failure) return std::move(*failure);
  if (finished) return core::ok();
  if (event_too_large) {
    return AppError::other("ai",
                           fmt::format("the AI service sent an event larger than {} MiB", kEventStreamLimit >> 20));
  }
  if (past_answer_bound) return answer_too_long();
  // A successful exchange always delivers its head; without one the exchange failed.
  if (!status) return exchange ? AppError::other("network", "no answer from the server") : std::move(exchange).error();
  if (!exchange && transport.cancel && transport.cancel->is_cancelled()) return std::move(exchange).error();

  if (*status != 200) {
    // A body cut at kMaxErrorBody, or broken off by the connection, still says what it began to say.
    std::string body = core::decode_utf8_lossy(error_body);
    return table == StatusTable::Anthropic ? check_anthropic_response(*status, body, retry_after)
                                           : check_ai_response(*status, body, retry_after);
  }
  if (!exchange) return std::move(exchange).error();
  deliver(reader.finish(handle_tail));
  if (failure) return std::move(*failure);
  return core::ok();
}

Result<void> unless_nothing_came(Result<void> read, bool gave_content) {
  // Told as too long, an answer the page shows nothing of would claim text that was never there.
  if (!read && !gave_content && read.error().is_other("ai_too_long")) return answer_without_text();
  return read;
}

}  // namespace tavrin::ai
