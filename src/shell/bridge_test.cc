/*
 * Checks the bridge's pure functions on literal input, with no window or web view. Parsing and
 * navigation run over tables whose rows name themselves through SCOPED_TRACE, so a failure points
 * at its row. Answers and messages are compared as whole strings, which makes key order and
 * left-out fields part of what is checked.
 */
#include "shell/bridge.h"

#include <string>

#include <gtest/gtest.h>

namespace tavrin::shell {
namespace {

// A row with a null `cmd` expects a refusal, and its `error` is compared only as a prefix, so the
// parser may add detail after it. Accepted rows also check that `args` is an object, which covers
// the absent and null cases.
TEST(BridgeRequest, ReadsCommandAndArguments) {
  struct Case {
    const char* name;
    const char* text;
    const char* cmd;      // nullptr: refused
    const char* error;    // start of the refusal text
  } const kCases[] = {
      {"command with arguments", R"({"cmd":"list_threads","args":{"folderId":3}})", "list_threads", nullptr},
      {"absent arguments", R"({"cmd":"get_settings"})", "get_settings", nullptr},
      {"null arguments", R"({"cmd":"get_settings","args":null})", "get_settings", nullptr},
      {"arguments not an object", R"({"cmd":"x","args":[1]})", nullptr, "arguments of x must be an object"},
      {"no command", R"({"args":{}})", nullptr, "a message must be {cmd: string, args: object}"},
      {"command not text", R"({"cmd":5,"args":{}})", nullptr, "a message must be {cmd: string, args: object}"},
      {"duplicate key", R"({"cmd":"a","cmd":"b","args":{}})", nullptr, "unreadable message: duplicate field `cmd`"},
      {"not JSON", "{", nullptr, "unreadable message: invalid JSON"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto request = parse_bridge_request(c.text);
    if (c.cmd != nullptr) {
      ASSERT_TRUE(request.has_value()) << request.error();
      EXPECT_EQ(request->cmd, c.cmd);
      EXPECT_TRUE(request->args.is_object());
    } else {
      // Stops the test here if the request was accepted, because reading error() from a result
      // that holds a value is undefined behaviour.
      ASSERT_FALSE(request.has_value());
      EXPECT_TRUE(request.error().starts_with(c.error)) << request.error();
    }
  }
}

// The arguments are copied and written out again on their way to a command; a page must not be
// able to send any nested deeply enough to exhaust the stack there.
TEST(BridgeRequest, RefusesArgumentsNestedTooDeeply) {
  // The brackets balance, 100,000 each way, so the text is well-formed JSON and only its depth can
  // cause the refusal.
  std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto request = parse_bridge_request(R"({"cmd":"x","args":{"a":)" + deep + "}}");
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error(), "unreadable message: invalid JSON: nested deeper than 256 levels");
}

// The first value has `b` before `a` to show that insertion order survives, and the null value
// shows that a command without a result still answers under `ok`. An `err` holding an object is a
// command's failure, while one holding text is the shell's.
TEST(BridgeAnswer, ShapesTellCommandFailuresFromShellFailures) {
  EXPECT_EQ(bridge_answer(ipc::Reply::of_value(nlohmann::ordered_json{{"b", 1}, {"a", 2}})), R"({"ok":{"b":1,"a":2}})");
  EXPECT_EQ(bridge_answer(ipc::Reply::of_value(nullptr)), R"({"ok":null})");
  EXPECT_EQ(bridge_answer(ipc::Reply::of_error(core::AppError::other("settings", "unknown setting: x"))),
            R"({"err":{"code":"settings","message":"unknown setting: x"}})");
  EXPECT_EQ(bridge_answer(ipc::Reply::of_shell_error("command nope not found")), R"({"err":"command nope not found"})");
}

TEST(BridgeMessages, EventsAndChannelFrames) {
  EXPECT_EQ(receive_script(event_message("mail:updated", nlohmann::ordered_json::object())),
            R"(window.__tavrinReceive && window.__tavrinReceive({"event":"mail:updated","payload":{}});)");
  // The fields are index, message and end. The end frame's null message must not show up in the
  // output: its JSON has `end` in place of `message`.
  ipc::ChannelFrame message{2, nlohmann::ordered_json{{"type", "delta"}}, false};
  ipc::ChannelFrame end{3, nullptr, true};
  EXPECT_EQ(channel_message(7, message).dump(), R"({"channel":7,"index":2,"message":{"type":"delta"}})");
  EXPECT_EQ(channel_message(7, end).dump(), R"({"channel":7,"index":3,"end":true})");
  // A line separator inside a string must not end the script's line.
  EXPECT_EQ(receive_script(event_message("e", "a\u2028b")),
            R"(window.__tavrinReceive && window.__tavrinReceive({"event":"e","payload":"a\u2028b"});)");
}

TEST(BridgeMessages, ChannelReferences) {
  // The parser stores 4 and 0 as unsigned and -1 as signed, so these rows reach both number tests.
  // The rest fail earlier or by type: text instead of a number, a second key, and a bare number
  // without the object.
  EXPECT_EQ(channel_reference(nlohmann::json::parse(R"({"__channel":4})")), 4u);
  EXPECT_EQ(channel_reference(nlohmann::json::parse(R"({"__channel":0})")), std::nullopt);
  EXPECT_EQ(channel_reference(nlohmann::json::parse(R"({"__channel":-1})")), std::nullopt);
  EXPECT_EQ(channel_reference(nlohmann::json::parse(R"({"__channel":"4"})")), std::nullopt);
  EXPECT_EQ(channel_reference(nlohmann::json::parse(R"({"__channel":4,"x":1})")), std::nullopt);
  EXPECT_EQ(channel_reference(nlohmann::json::parse("4")), std::nullopt);
}

TEST(Navigation, OnlyAppPagesAndBlankFrames) {
  struct Case {
    const char* uri;
    bool allowed;
    bool browser;
  } const kCases[] = {
      {"tavrin-app://localhost/", true, false},
      {"tavrin-app://localhost/#/compose/12", true, false},
      {"about:blank", true, false},
      {"about:srcdoc", true, false},
      {"tavrin-app://localhost.evil/", false, false},
      {"tavrin-app://localhost", false, false},
      {"https://example.org/", false, true},
      {"HTTP://example.org/", false, true},
      {"file:///etc/passwd", false, false},
      {"vund-cid://localhost/1/a", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(navigation_allowed(c.uri), c.allowed);
    EXPECT_EQ(is_browser_link(c.uri), c.browser);
  }
}

}  // namespace
}  // namespace tavrin::shell
