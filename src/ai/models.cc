/*
 * Fetches model lists over HTTP and keeps the models that can use tools. Both commands go through
 * exchange(), which separates no answer, an answer with an unreadable body and a complete answer;
 * the parsers then turn bodies into names or options and report decoding failures under the code
 * "ai". The OpenRouter list needs one request, while the Ollama list needs one for the tags and
 * one more per model, run by a bounded set of threads. Errors in a list itself end the command,
 * but a failed Ollama detail request costs only its own model.
 */
#include "ai/models.h"

#include <cstddef>
#include <algorithm>
#include <atomic>
#include <thread>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ai/openai_compat.h"
#include "core/json.h"
#include "net/http_status.h"

namespace tavrin::ai {

namespace {

using core::AppError;
using core::Result;
using nlohmann::json;

constexpr std::size_t kMaxDetailRequestsInFlight = 32;

AppError ollama_unreachable() { return AppError::other("ai_unreachable", "Ollama is not responding"); }

// A decoding failure as the command reports it.
AppError undecodable(const AppError& error) {
  // The inner error's own code, such as "json", is dropped and only its message survives, so
  // callers see "ai" whatever went wrong in decoding.
  return AppError::other("ai", "error decoding response body: " + error.message());
}

Result<json> parse_object(std::string_view body) {
  auto value = core::parse_json_strict(body);
  if (!value) return undecodable(value.error());
  if (!value->is_object()) {
    // For example, the body `[1]` is valid JSON but gives "expected an object, found array".
    return undecodable(AppError::other("json", fmt::format("expected an object, found {}", value->type_name())));
  }
  return std::move(*value);
}

// A member holding a list of texts; the empty list when absent.
Result<std::vector<std::string>> text_list(const json& object, std::string_view key) {
  std::vector<std::string> texts;
  auto it = object.find(key);
  if (it == object.end()) return texts;
  // Only a missing member counts as empty. One that is present but null reaches this test and is
  // an error, "found null".
  if (!it->is_array()) {
    return undecodable(AppError::other(
        "json", fmt::format("invalid type for field `{}`: expected a sequence, found {}", key, it->type_name())));
  }
  for (const auto& element : *it) {
    if (!element.is_string()) {
      return undecodable(AppError::other(
          "json", fmt::format("invalid type in field `{}`: expected a string, found {}", key, element.type_name())));
    }
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

// A required member holding a list of objects (optional when `required` is false).
Result<std::vector<json>> object_list(const json& object, std::string_view key, bool required) {
  // Only the member itself is checked for being a list. Its elements may be of any type, so
  // callers test is_object() before looking up members in them.
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return undecodable(AppError::other("json", fmt::format("missing field `{}`", key)));
    return std::vector<json>{};
  }
  if (!it->is_array()) {
    return undecodable(AppError::other(
        "json", fmt::format("invalid type for field `{}`: expected a sequence, found {}", key, it->type_name())));
  }
  return it->get<std::vector<json>>();
}

Result<std::string> required_text(const json& object, std::string_view key) {
  auto text = core::required_string(object, key);
  if (!text) return undecodable(text.error());
  return std::move(*text);
}

// The comparison is exact, case included: "Tools" does not match "tools".
bool holds(const std::vector<std::string>& texts, std::string_view wanted) {
  for (const auto& text : texts) {
    if (text == wanted) return true;
  }
  return false;
}

// One exchange with the body read in full. No answer at all is the Result's error; an answer whose
// body could not be read carries that failure in `read_error`.
struct Exchange {
  long status = 0;
  std::string body;
  std::optional<AppError> read_error;
};

// With `body_for_any_status` false, the body is read only for status 200 (the transfer stops after
// the head otherwise).
Result<Exchange> exchange(const net::HttpClient& client, const net::HttpRequest& request, bool body_for_any_status) {
  // The handlers write to these locals by reference, and the code after stream() reads them to
  // tell the outcomes apart.
  Exchange result;
  bool answered = false;
  bool too_large = false;
  const std::size_t limit = client.options().max_body_bytes;
  net::HttpStreamHandlers handlers{
      .on_head =
          [&](const net::HttpResponse& head) {
            answered = true;
            result.status = head.status;
            // Returning false ends the transfer once the status is known, so an error page's body
            // is not downloaded.
            return body_for_any_status || head.status == 200;
          },
      .on_chunk =
          [&](std::string_view chunk) {
            // The limit is tested before appending, so the body never grows past it. With a limit
            // of 10 and 8 bytes held, a chunk of 2 fits, while a chunk of 3 stops the transfer and
            // none of it is kept.
            if (result.body.size() + chunk.size() > limit) {
              too_large = true;
              return false;
            }
            result.body.append(chunk);
            return true;
          },
  };
  auto outcome = client.stream(request, handlers);
  if (!answered) {
    // A stream that reports success without ever delivering a head still has no status to return,
    // so it counts as a network failure.
    if (outcome) return AppError::other("network", "no answer from the server");
    return std::move(outcome).error();
  }
  // When on_head stopped the transfer on purpose, a failed outcome is no read error: the caller
  // wanted only the status. For a body that was wanted, the oversize flag replaces the stream's
  // own error with a text that names the cause.
  if (!outcome && (body_for_any_status || result.status == 200)) {
    result.read_error = too_large ? AppError::other("network", "response too large") : std::move(outcome).error();
  }
  return result;
}

// The body of a 200 answer that the command goes on to decode; a read failure is "ai".
Result<std::string> readable_body(Exchange exchange) {
  // The code becomes "ai" because the server did answer; "network" stays reserved for no answer at
  // all.
  if (exchange.read_error) return AppError::other("ai", exchange.read_error->message());
  return std::move(exchange.body);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ModelOption& option) {
  out = nlohmann::ordered_json{{"id", option.id}, {"name", option.name}};
}

Result<std::vector<ModelOption>> tool_models_from_catalog(std::string_view body) {
  const json catalog = TV_TRY(parse_object(body));
  const auto models = TV_TRY(object_list(catalog, "data", true));
  std::vector<ModelOption> kept;
  for (const auto& model : models) {
    if (!model.is_object()) return undecodable(AppError::other("json", "a model is not an object"));
    std::string id = TV_TRY(required_text(model, "id"));
    std::string name = TV_TRY(required_text(model, "name"));
    // A model without this member gets an empty list and is merely left out, but a member of the
    // wrong type fails the whole catalogue.
    const auto parameters = TV_TRY(text_list(model, "supported_parameters"));
    if (holds(parameters, "tools")) kept.push_back({std::move(id), std::move(name)});
  }
  return kept;
}

Result<std::vector<std::string>> ollama_tag_names(std::string_view body) {
  const json tags = TV_TRY(parse_object(body));
  const auto models = TV_TRY(object_list(tags, "models", false));
  std::vector<std::string> names;
  for (const auto& model : models) {
    if (!model.is_object()) return undecodable(AppError::other("json", "a model is not an object"));
    // One entry without a usable name ends the function with an error, so a partial list is never
    // returned.
    names.push_back(TV_TRY(required_text(model, "name")));
  }
  return names;
}

Result<bool> ollama_show_has_tools(std::string_view body) {
  const json details = TV_TRY(parse_object(body));
  const auto capabilities = TV_TRY(text_list(details, "capabilities"));
  return holds(capabilities, "tools");
}

Result<std::vector<ModelOption>> openrouter_models(const AiTransport& transport) {
  net::HttpRequest request;
  request.url = openrouter_base_url(transport) + "/models";
  // With `false`, the body of a status other than 200 is skipped; the error below is built from
  // the status alone.
  auto answer = TV_TRY(exchange(http_client(transport), request, false));
  if (answer.status != 200) {
    return AppError::other("ai", "could not load the model list: " + net::status_with_reason(answer.status));
  }
  const std::string body = TV_TRY(readable_body(std::move(answer)));
  return tool_models_from_catalog(body);
}

Result<std::vector<ModelOption>> ollama_models(const AiTransport& transport, std::string_view url) {
  const std::string root = ollama_root_url(url);
  // All worker threads use this one client by reference, so it has to outlive the block that joins
  // them.
  const net::HttpClient client = http_client(transport);
  net::HttpRequest tags_request;
  tags_request.url = root + "/api/tags";
  auto tags = exchange(client, tags_request, false);
  // The client's own error text is replaced here, unlike in openrouter_models, which passes it on.
  if (!tags) return ollama_unreachable();
  if (tags->status != 200) {
    return AppError::other("ai", "unexpected response from Ollama: " + net::status_with_reason(tags->status));
  }
  const std::string tags_body = TV_TRY(readable_body(std::move(*tags)));
  const auto names = TV_TRY(ollama_tag_names(tags_body));
  // Needed before the detail requests: with no names `any_answered` would stay false, and a
  // working server without models would be reported as unreachable.
  if (names.empty()) return std::vector<ModelOption>{};

  // All detail requests at once, up to a bound: a server that lists thousands of models gets
  // kMaxDetailRequestsInFlight at a time instead of a thread for each.
  std::vector<std::optional<Result<Exchange>>> details(names.size());
  // Hands out indexes. Each fetch-and-increment gives a different value, so no two threads write
  // the same element of `details`, and as the vector is not resized meanwhile, no lock is needed.
  std::atomic<std::size_t> next{0};
  {
    // The inner block ends the vector's life, and destroying a jthread joins it. Every element of
    // `details` is therefore filled before the loop below reads it.
    std::vector<std::jthread> workers;
    for (std::size_t n = 0; n < std::min(names.size(), kMaxDetailRequestsInFlight); ++n) {
      workers.emplace_back([&] {
        // With 40 names, 32 workers start on indexes 0 to 31 and whoever finishes first takes 32.
        // A worker that draws 40 or more stops.
        for (std::size_t i = next++; i < names.size(); i = next++) {
          // The body is read for any status, as the status is not looked at afterwards. An error
          // object without "capabilities" decodes as no tools, which leaves the model out but
          // still counts as an answer.
          details[i] = exchange(client, ollama_show_request(root, names[i]), true);
        }
      });
    }
  }
  std::vector<ModelOption> kept;
  bool any_answered = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto& detail = *details[i];
    if (!detail) continue;
    // Set before the body is judged: even an unreadable answer shows that the server is there.
    any_answered = true;
    if (detail->read_error) continue;
    auto has_tools = ollama_show_has_tools(detail->body);
    // Walking by index keeps the order of the tags, whichever request finished first. A decoding
    // error skips the model instead of failing the list.
    if (has_tools && *has_tools) kept.push_back({names[i], names[i]});
  }
  // Separates a server lost after the tag list from one that answered but has no model with tools,
  // which gives an empty list.
  if (!any_answered) return ollama_unreachable();
  return kept;
}

}  // namespace tavrin::ai
