// The native half of the page ↔ shell bridge (contract in ui/BRIDGE.md), without GTK: the script
// injected into every page, reading a posted message, the JSON answers, the receive calls that
// carry events and channel messages to a page, and which addresses a page may navigate to.
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/channel.h"
#include "ipc/reply.h"

namespace tavrin::shell {

// Name of the script message handler (window.webkit.messageHandlers.tavrin).
inline constexpr std::string_view kBridgeHandlerName = "tavrin";
// The script world the handler lives in. Only the bridge script, injected into the top frame,
// runs in it, so scripts of the page and of its frames (which run in the page's world) cannot
// post to the handler; the page reaches it through that script.
inline constexpr std::string_view kBridgeWorldName = "tavrin-bridge";
// Prefix of the shell's own operations; program commands never carry it.
inline constexpr std::string_view kShellOpPrefix = "shell:";
// The version the page is told.
inline constexpr std::string_view kAppVersion = "0.3.2";

// The embedded front end's file that is injected at document start into the top frame of every
// page, in the bridge's world (where it relays the page's calls to the handler) and in the page's
// world (where it defines window.__tavrin.invoke over that relay).
inline constexpr std::string_view kBridgeScriptAsset = "tavrin-bridge.js";

// The text of that script. A build whose front end lacks it is fatal.
std::string_view bridge_script();

struct BridgeRequest {
  std::string cmd;
  nlohmann::json args;  // always an object
};

// Reads a posted message, {"cmd": text, "args": object}, from its JSON text (duplicate keys
// refused). A list of whole numbers 0–255 under args.data arrives as a binary value of those
// bytes (the byte-list argument reader takes both forms). Failure: the plain text the page is rejected with.
std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view json_text);

// {"ok": value}, {"err": {"code", "message"}} or {"err": "text"}, as compact JSON.
std::string bridge_answer(const ipc::Reply& reply);
std::string bridge_shell_error(std::string_view text);
std::string bridge_value(const nlohmann::ordered_json& value);

// The channel id of a channel reference {"__channel": n} (n a positive integer); nothing for
// anything else.
std::optional<std::uint64_t> channel_reference(const nlohmann::json& value);

// {"event": name, "payload": payload}.
nlohmann::ordered_json event_message(std::string_view event, const nlohmann::ordered_json& payload);
// {"channel": id, "index": n, "message": …} or {"channel": id, "index": n, "end": true}.
nlohmann::ordered_json channel_message(std::uint64_t channel, const ipc::ChannelFrame& frame);
// `value` as a JavaScript expression (its JSON text, made safe for any engine).
std::string script_literal(const nlohmann::ordered_json& value);
// The script that hands one message to the page: window.__tavrinReceive && window.__tavrinReceive(…).
std::string receive_script(const nlohmann::ordered_json& message);

// Whether `uri` is a page of the app: tavrin-app://localhost/ followed by anything.
bool is_app_page(std::string_view uri);
// Whether a frame may navigate to `uri`: an app page (any path or fragment), about:blank or
// about:srcdoc. Everything else is refused.
bool navigation_allowed(std::string_view uri);
// Whether a refused address goes to the desktop's browser instead: http and https only.
bool is_browser_link(std::string_view uri);

}  // namespace tavrin::shell
