/*
 * Turns the text a page posts into a checked request, and turns replies, events and channel frames
 * into what goes back to the page. Outgoing data takes one of two paths: a reply becomes a compact
 * JSON object with either an `ok` or an `err` key, while events and frames are built as objects,
 * written out by script_literal and wrapped in a call by receive_script. The address checks at the
 * end only compare text. The one lasting state is the script view that bridge_script keeps after
 * its first call.
 */
#include "shell/bridge.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/unicode.h"
#include "shell/assets/assets.h"
#include "shell/schemes.h"

namespace tavrin::shell {

// The lambda runs on the first call only, under C++'s thread-safe initialisation of local statics.
// The view refers to the asset's bytes without copying them, so they must stay in place as long as
// the process uses the script.
std::string_view bridge_script() {
  static const std::string_view script = [] {
    auto asset = assets::find_asset(kBridgeScriptAsset);
    if (!asset) core::fatal("the embedded front end lacks tavrin-bridge.js");
    return std::string_view(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
  }();
  return script;
}

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view json_text) {
  // A file attached in the composer arrives as `data`, a list of its bytes: read as bytes, it
  // costs one byte per item instead of a JSON value per item.
  static constexpr std::string_view kByteListPath[] = {"args", "data"};
  auto parsed = core::parse_json_strict(json_text, kByteListPath);
  if (!parsed) return std::unexpected("unreadable message: " + parsed.error().message());
  nlohmann::json& message = *parsed;
  // The order matters: `contains` comes before `message["cmd"]`, which would otherwise insert a
  // null under a missing key.
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return std::unexpected(std::string("a message must be {cmd: string, args: object}"));
  }
  BridgeRequest request;
  request.cmd = message["cmd"].get<std::string>();
  // Absent and null arguments both become an empty object, so code reading `args` can look up keys
  // without testing its type first.
  if (!message.contains("args") || message["args"].is_null()) {
    request.args = nlohmann::json::object();
  } else if (message["args"].is_object()) {
    request.args = std::move(message["args"]);
  } else {
    return std::unexpected(fmt::format("arguments of {} must be an object", request.cmd));
  }
  return request;
}

std::string bridge_value(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["ok"] = value;
  return core::dump_json(answer);
}

std::string bridge_shell_error(std::string_view text) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["err"] = std::string(text);
  return core::dump_json(answer);
}

std::string bridge_answer(const ipc::Reply& reply) {
  switch (reply.kind) {
    case ipc::Reply::Kind::Value:
      return bridge_value(reply.value);
    case ipc::Reply::Kind::Error: {
      nlohmann::ordered_json err = nlohmann::ordered_json::object();
      err["code"] = reply.error.code;
      err["message"] = reply.error.message;
      nlohmann::ordered_json answer = nlohmann::ordered_json::object();
      answer["err"] = std::move(err);
      return core::dump_json(answer);
    }
    case ipc::Reply::Kind::ShellError:
      return bridge_shell_error(reply.text);
  }
  return bridge_shell_error("unknown answer");
}

std::optional<std::uint64_t> channel_reference(const nlohmann::json& value) {
  // An object with a second key is ordinary data, not a reference. The lookup below relies on this
  // test, as indexing a const value needs the key to exist.
  if (!value.is_object() || value.size() != 1 || !value.contains("__channel")) return std::nullopt;
  const auto& id = value["__channel"];
  // The JSON parser stores 4 as unsigned, while a value built from a C++ int is signed, hence two
  // tests. Zero fails both, and 4.0 is a floating-point number and matches neither.
  if (id.is_number_unsigned() && id.get<std::uint64_t>() > 0) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() > 0) return static_cast<std::uint64_t>(id.get<std::int64_t>());
  return std::nullopt;
}

nlohmann::ordered_json event_message(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["event"] = std::string(event);
  message["payload"] = payload;
  return message;
}

nlohmann::ordered_json channel_message(std::uint64_t channel, const ipc::ChannelFrame& frame) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["channel"] = channel;
  message["index"] = frame.index;
  if (frame.end) {
    message["end"] = true;
  } else {
    message["message"] = frame.message;
  }
  return message;
}

std::string script_literal(const nlohmann::ordered_json& value) {
  // JSON text is a valid JavaScript expression except for U+2028/U+2029 in older engines;
  // escaping them keeps the script valid everywhere.
  std::string json = core::dump_json(value);
  std::string safe;
  safe.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    // Near the end of the text `compare` looks at fewer than three bytes and finds no match, so no
    // bounds check is needed. On a match, `i += 2` and the loop's `++i` together skip the three
    // UTF-8 bytes.
    if (json.compare(i, 3, "\xE2\x80\xA8") == 0) {
      safe += "\\u2028";
      i += 2;
    } else if (json.compare(i, 3, "\xE2\x80\xA9") == 0) {
      safe += "\\u2029";
      i += 2;
    } else {
      safe += json[i];
    }
  }
  return safe;
}

std::string receive_script(const nlohmann::ordered_json& message) {
  return fmt::format("window.__tavrinReceive && window.__tavrinReceive({});", script_literal(message));
}

bool is_app_page(std::string_view uri) {
  return uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() && uri[kAppOrigin.size()] == '/';
}

bool navigation_allowed(std::string_view uri) {
  return is_app_page(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

bool is_browser_link(std::string_view uri) {
  return core::ascii_istarts_with(uri, "http://") || core::ascii_istarts_with(uri, "https://");
}

}  // namespace tavrin::shell
