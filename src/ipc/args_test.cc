/*
 * Checks how JSON call arguments become the typed parameters of a command, and which error a call
 * answers when they cannot. Small commands are registered in a table, a dispatch harness runs
 * calls against it, and tables of cases compare the kind of the reply and then its value or error
 * text. A run counter shows whether a rejected call entered the command body. The last part gives
 * a record type its own reader and sends lists of that record through the same path.
 */
#include "ipc/args.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "ipc/command.h"
#include "ipc/test_harness.h"

namespace tavrin::ipc {
namespace {

using Json = nlohmann::json;

// Shared by the tests here and never reset, so a test compares it with a reading taken just before
// its call, not with a fixed number.
std::atomic<int> probe_runs{0};

// A command with one argument of each kind; answers what it read.
core::Result<nlohmann::ordered_json> probe(CommandContext&, std::int64_t id,
                                           std::optional<std::int64_t> maybe, std::string text,
                                           bool flag, std::vector<std::int64_t> ids) {
  ++probe_runs;
  nlohmann::ordered_json j;
  // The order of these assignments is the key order of the answer, because ordered_json keeps
  // insertion order. The tests compare dumped text, so reordering them breaks the expected
  // strings.
  j["id"] = id;
  // Both arms are wrapped in ordered_json because the conditional operator needs one common type.
  // An empty optional, whether the key was absent or null, answers null.
  j["maybe"] = maybe ? nlohmann::ordered_json(*maybe) : nlohmann::ordered_json(nullptr);
  j["text"] = text;
  j["flag"] = flag;
  j["ids"] = ids;
  return j;
}

core::Result<std::int64_t> small(CommandContext&, std::uint16_t port, std::int32_t offset) {
  // The 16-bit port is promoted to int before the addition, so 65535 + -5 gives 65530 and does not
  // wrap at 16 bits.
  return port + offset;
}

core::Result<bool> streamed(CommandContext&, ChannelPtr channel) {
  // No null check is needed: when the opener answers nullptr, the call is rejected as an
  // unreadable argument before this body runs.
  return channel->send(nlohmann::ordered_json{{"type", "done"}});
}

CommandTable probe_table() {
  CommandTable table;
  // Keys are matched to parameters by position. The table checks their number at compile time but
  // not their order, so swapping two names here would read each parameter from the wrong key.
  table.add("probe", Placement::InPlace, {"id", "maybe", "text", "flag", "ids"}, &probe);
  table.add("small", Placement::InPlace, {"port", "offset"}, &small);
  table.add("streamed", Placement::InPlace, {"channel"}, &streamed);
  return table;
}

Json full_args() {
  // A readable call for `probe`; the cases below change or drop single keys so that the outcome
  // can be traced to that change.
  return Json{{"id", 42}, {"maybe", 7}, {"text", "héllo"}, {"flag", true}, {"ids", {1, 2, 3}}};
}

Json with(Json args, const std::string& key, Json value) {
  // Works on a by-value copy. operator[] adds the key when it is absent, which the extra-key and
  // `ID` cases rely on.
  args[key] = std::move(value);
  return args;
}

Json without(Json args, const std::string& key) {
  args.erase(key);
  return args;
}

class ArgsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each test gets its own harness and table;
  // only the run counter carries over.
  testing::DispatchHarness harness_{probe_table()};
};

TEST_F(ArgsTest, ReadableArgumentsReachTheCommand) {
  struct Case {
    const char* name;
    Json args;
    const char* expected;
  };
  // The integer case uses both ends of the 64-bit range, which must come back digit for digit; a
  // detour through double would round 9223372036854775807.
  const Case kCases[] = {
      {"every argument given", full_args(),
       R"({"id":42,"maybe":7,"text":"héllo","flag":true,"ids":[1,2,3]})"},
      {"optional argument absent", without(full_args(), "maybe"),
       R"({"id":42,"maybe":null,"text":"héllo","flag":true,"ids":[1,2,3]})"},
      {"optional argument null", with(full_args(), "maybe", nullptr),
       R"({"id":42,"maybe":null,"text":"héllo","flag":true,"ids":[1,2,3]})"},
      {"extra key ignored", with(full_args(), "from", "someone"),
       R"({"id":42,"maybe":7,"text":"héllo","flag":true,"ids":[1,2,3]})"},
      {"negative and extreme integers", with(with(full_args(), "id", INT64_MIN), "ids", {-1, INT64_MAX}),
       R"({"id":-9223372036854775808,"maybe":7,"text":"héllo","flag":true,"ids":[-1,9223372036854775807]})"},
      {"empty list and text", with(with(full_args(), "ids", Json::array()), "text", ""),
       R"({"id":42,"maybe":7,"text":"","flag":true,"ids":[]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply reply = harness_.answer("probe", c.args);
    ASSERT_EQ(reply.kind, Reply::Kind::Value) << reply.text;
    // Comparing the dumped text rather than JSON values also pins the key order and the written
    // form of the numbers.
    EXPECT_EQ(reply.value.dump(), c.expected);
  }
}

TEST_F(ArgsTest, UnreadableArgumentsRejectWithTheShellErrorAndTheBodyDoesNotRun) {
  struct Case {
    const char* name;
    Json args;
    const char* expected;
  };
  // Json::parse is used where the written form of the number matters: 42.0 and 1e3 are whole in
  // value but parse as floating point and are refused, while 9223372036854775808 is one above the
  // largest signed 64-bit value and parses as unsigned. In the parameter-order case both `id` and
  // `ids` are unreadable, yet only `id` is named, because reading stops at the first failure.
  const Case kCases[] = {
      {"required key missing", without(full_args(), "id"),
       "command `probe` cannot read argument `id`: missing required key"},
      {"required key null", with(full_args(), "text", nullptr),
       "command `probe` cannot read argument `text`: expected a string, found null"},
      {"text for an integer", with(full_args(), "id", "42"),
       "command `probe` cannot read argument `id`: expected an integer, found string"},
      {"fraction for an integer", with(full_args(), "id", 4.5),
       "command `probe` cannot read argument `id`: expected an integer, found number with a "
       "fraction or exponent"},
      {"whole number written as a float", with(full_args(), "id", Json::parse("42.0")),
       "command `probe` cannot read argument `id`: expected an integer, found number with a "
       "fraction or exponent"},
      {"exponent for an integer", with(full_args(), "id", Json::parse("1e3")),
       "command `probe` cannot read argument `id`: expected an integer, found number with a "
       "fraction or exponent"},
      {"integer beyond 64 bits", with(full_args(), "id", Json::parse("9223372036854775808")),
       "command `probe` cannot read argument `id`: integer 9223372036854775808 out of range"},
      {"wrong type for an optional argument", with(full_args(), "maybe", "7"),
       "command `probe` cannot read argument `maybe`: expected an integer, found string"},
      {"number for a boolean", with(full_args(), "flag", 1),
       "command `probe` cannot read argument `flag`: expected a boolean, found integer"},
      {"object for a list", with(full_args(), "ids", Json::object()),
       "command `probe` cannot read argument `ids`: expected a list, found object"},
      {"bad list item", with(full_args(), "ids", {1, "2"}),
       "command `probe` cannot read argument `ids`: item 1: expected an integer, found string"},
      {"first unreadable key in parameter order is named",
       with(without(full_args(), "ids"), "id", true),
       "command `probe` cannot read argument `id`: expected an integer, found boolean"},
      {"arguments that are no object", Json(nullptr),
       "command `probe` cannot read argument `id`: missing required key"},
      {"key differing in case is not the key", with(without(full_args(), "id"), "ID", 42),
       "command `probe` cannot read argument `id`: missing required key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int runs_before = probe_runs;
    Reply reply = harness_.answer("probe", c.args);
    ASSERT_EQ(reply.kind, Reply::Kind::ShellError);
    EXPECT_EQ(reply.text, c.expected);
    // An unchanged counter proves that the call was refused while its arguments were being read,
    // not by the command itself.
    EXPECT_EQ(probe_runs, runs_before);
  }
}

TEST_F(ArgsTest, NarrowIntegersAreCheckedAgainstTheirOwnRange) {
  struct Case {
    const char* name;
    Json args;
    std::optional<std::int64_t> answer;
    const char* error;
  };
  // Each failing value lies just outside its parameter's type: 65536 and -1 for the unsigned
  // 16-bit port, -2147483649 for the signed 32-bit offset. All of them fit in 64 bits, so only a
  // check against the narrow type can catch them.
  const Case kCases[] = {
      {"in range", Json{{"port", 65535}, {"offset", -5}}, 65530, ""},
      {"port above 16 bits", Json{{"port", 65536}, {"offset", 0}}, std::nullopt,
       "command `small` cannot read argument `port`: integer 65536 out of range"},
      {"negative port", Json{{"port", -1}, {"offset", 0}}, std::nullopt,
       "command `small` cannot read argument `port`: integer -1 out of range"},
      {"offset below 32 bits", Json{{"port", 1}, {"offset", -2147483649LL}}, std::nullopt,
       "command `small` cannot read argument `offset`: integer -2147483649 out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply reply = harness_.answer("small", c.args);
    // An empty `answer` marks a case that must fail; only then is `error` compared.
    if (c.answer) {
      ASSERT_EQ(reply.kind, Reply::Kind::Value) << reply.text;
      EXPECT_EQ(reply.value, *c.answer);
    } else {
      ASSERT_EQ(reply.kind, Reply::Kind::ShellError);
      EXPECT_EQ(reply.text, c.error);
    }
  }
}

TEST_F(ArgsTest, ChannelArgumentsAreOpenedByTheCallsTransport) {
  auto transport = std::make_shared<RecordingChannelTransport>();
  ChannelOpener opener = [&](const Json& ref) -> ChannelPtr {
    // Each reference opens a new Channel, numbered from 0, over the one recording transport. Only
    // the presence of `channelId` decides; its value is not used.
    if (ref.is_object() && ref.contains("channelId")) return std::make_shared<Channel>(transport);
    return nullptr;
  };

  Reply sent = harness_.answer("streamed", Json{{"channel", {{"channelId", 3}}}}, opener);
  ASSERT_EQ(sent.kind, Reply::Kind::Value) << sent.text;
  EXPECT_EQ(sent.value, true);
  // Exactly one frame, because the command sends a single message and never sends the end marker.
  ASSERT_EQ(transport->frames().size(), 1u);

  Reply not_a_channel = harness_.answer("streamed", Json{{"channel", "3"}}, opener);
  ASSERT_EQ(not_a_channel.kind, Reply::Kind::ShellError);
  EXPECT_EQ(not_a_channel.text,
            "command `streamed` cannot read argument `channel`: expected a channel, found string");

  // The same reference that worked above is rejected when the call brings no opener. Only the kind
  // of reply is checked here, not the text.
  Reply no_transport = harness_.answer("streamed", Json{{"channel", {{"channelId", 3}}}});
  ASSERT_EQ(no_transport.kind, Reply::Kind::ShellError);
  // With an opener present but no key, the error is the ordinary one for a missing key.
  Reply missing = harness_.answer("streamed", Json::object(), opener);
  ASSERT_EQ(missing.kind, Reply::Kind::ShellError);
  EXPECT_EQ(missing.text, "command `streamed` cannot read argument `channel`: missing required key");
}

}  // namespace

// A record read the way a subsystem reads its own: through an ArgType specialisation over the
// field readers of core/json.h.
struct Turn {
  std::string role;
  std::string content;
};

// The specialisation has to stand in a namespace enclosing the primary template, so the unnamed
// namespace is closed before it and reopened after it. It must also come before the first use that
// reads a Turn.
template <>
struct ArgType<Turn> {
  static ArgResult<Turn> read(const nlohmann::json& value) {
    // Fields are read in turn and the first failure is returned, so a record lacking both is
    // reported for `role`. Other keys, such as `at` in the cases below, are never looked at.
    auto role = arg_result(core::required_string(value, "role"));
    if (!role) return std::unexpected(role.error());
    auto content = arg_result(core::required_string(value, "content"));
    if (!content) return std::unexpected(content.error());
    return Turn{*role, *content};
  }
};

namespace {

core::Result<std::string> last_turn(CommandContext&, std::vector<Turn> turns) {
  // back() on an empty vector is undefined, so an empty list answers an empty string.
  if (turns.empty()) return std::string();
  return turns.back().role + ": " + turns.back().content;
}

TEST(RecordArgs, SubsystemRecordsAreReadThroughTheirOwnReader) {
  CommandTable table;
  table.add("last_turn", Placement::InPlace, {"turns"}, &last_turn);
  testing::DispatchHarness harness(std::move(table));

  struct Case {
    const char* name;
    Json args;
    Reply::Kind kind;
    const char* answer;
  };
  // The reader sees one record and not its position; the `item 1:` in the expected text is put in
  // front of the reader's own message. Positions count from 0, so the second record is item 1.
  const Case kCases[] = {
      {"records with an extra key", Json::parse(R"({"turns":[{"role":"user","content":"hi",
         "at":1},{"role":"assistant","content":"hello"}]})"),
       Reply::Kind::Value, R"("assistant: hello")"},
      {"a record lacking a field", Json::parse(R"({"turns":[{"role":"user","content":"hi"},
         {"role":"assistant"}]})"),
       Reply::Kind::ShellError,
       R"("command `last_turn` cannot read argument `turns`: item 1: missing field `content`")"},
      {"a record of the wrong type", Json::parse(R"({"turns":["hi"]})"), Reply::Kind::ShellError,
       R"("command `last_turn` cannot read argument `turns`: item 0: invalid type: expected an object, found string")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply reply = harness.answer("last_turn", c.args);
    EXPECT_EQ(reply.kind, c.kind);
    // Values and errors are compared in one form, as JSON text, which is why the expected strings
    // carry their own quotes.
    EXPECT_EQ(reply.json_text(), c.answer);
  }
}

}  // namespace
}  // namespace tavrin::ipc
