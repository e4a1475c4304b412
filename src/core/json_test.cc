/*
 * Exercises the JSON writer, the parsers and the typed field readers through tables of named
 * cases. Accepted documents are mostly compared by their compact dump, refused ones by error code
 * and message. The byte-list parser is instead held against the plain strict parser on the same
 * text, so that only the listed field may differ. SCOPED_TRACE names the failing row, and an
 * ASSERT that fails inside a loop ends that whole test, leaving its later rows unchecked.
 */
#include "core/json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tavrin::core {
namespace {

using nlohmann::json;

// The plain json value comes out with sorted keys, the ordered one in insertion order. Both bad
// inputs, a stray 0xFF and a two-byte sequence cut after 0xC3, become EF BF BD, which is U+FFFD in
// UTF-8.
TEST(JsonTest, DumpIsCompactAndReplacesInvalidUtf8) {
  json value = {{"b", {1, 2}}, {"a", "x\xff y"}};
  EXPECT_EQ(dump_json(value), "{\"a\":\"x\xEF\xBF\xBD y\",\"b\":[1,2]}");
  nlohmann::ordered_json ordered = {{"code", "json"}, {"message", "m\xc3"}};
  EXPECT_EQ(dump_json(ordered), "{\"code\":\"json\",\"message\":\"m\xEF\xBF\xBD\"}");
}

TEST(JsonTest, StrictParseAcceptsValidDocuments) {
  struct Case {
    const char* name;
    const char* text;
    const char* compact;
  };
  // The sibling and two-depth rows guard against a duplicate check that is too broad: a key counts
  // as repeated only within the same object. The big unsigned row is 2^64 - 1, the largest value
  // that still fits an unsigned 64-bit integer and so survives the round trip without becoming a
  // float.
  const Case kCases[] = {
      {"object", R"( {"a": 1, "b": [true, null, "x"]} )", R"({"a":1,"b":[true,null,"x"]})"},
      {"same key in sibling objects", R"([{"id": 1}, {"id": 2}])", R"([{"id":1},{"id":2}])"},
      {"same key at two depths", R"({"id": {"id": 3}})", R"({"id":{"id":3}})"},
      {"nested arrays of objects", R"({"a":[[{"k":1}],[{"k":2},{}]]})", R"({"a":[[{"k":1}],[{"k":2},{}]]})"},
      {"scalar", "  -12.5 ", "-12.5"},
      {"big unsigned", "18446744073709551615", "18446744073709551615"},
      {"escaped text", R"("caf\u00e9 \ud83d\ude00")", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_strict(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
    EXPECT_EQ(dump_json(*parsed), c.compact);
  }
}

TEST(JsonTest, StrictParseRejectsDuplicatesAndMalformedText) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // exact, or the start of it when `prefix_only`
    bool prefix_only;
  };
  const Case kCases[] = {
      {"duplicate key", R"({"to": [], "subject": "a", "to": []})", "duplicate field `to`", false},
      {"duplicate key deep inside", R"({"a": [1, {"x": 1, "y": 2, "x": 3}]})", "duplicate field `x`",
       false},
      {"duplicate key that differs only by escaping", R"({"k": 1, "\u006b": 2})",
       "duplicate field `k`", false},
      {"unclosed object", R"({"a": 1)", "invalid JSON: parse error at line 1, column 8", true},
      {"trailing text", R"({} {})", "invalid JSON: parse error at line 1, column 4", true},
      {"empty text", "", "invalid JSON: parse error at line 1, column 1", true},
      {"invalid UTF-8 inside a string", "[\"a\xff\"]", "invalid JSON: parse error", true},
      {"single quotes", "{'a': 1}", "invalid JSON: parse error", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_strict(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().is_other("json")) << parsed.error().debug();
    // Past the position, the wording belongs to nlohmann's parser, so only the start is pinned for
    // its errors.
    if (c.prefix_only) {
      EXPECT_TRUE(parsed.error().message().starts_with(c.message)) << parsed.error().message();
    } else {
      EXPECT_EQ(parsed.error().message(), c.message);
    }
  }
}

// Repeats open and close the same number of times around inner: depth 2 with "[", "1" and "]"
// gives "[[1]]". An inner text is needed where open ends in a colon, as an object key must have a
// value.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Text from outside may nest deeply: every reader takes kMaxJsonDepth levels and refuses one
// more with a clear error, however deep the text goes (a copy or dump of a value a million levels
// deep would run out of stack).
TEST(JsonTest, ReadersRefuseNestingDeeperThanTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // At the limit, 256 containers are open and the innermost 1 adds no level. The mixed row repeats
  // an object-and-array pair (257 / 2 + 1) = 129 times, which makes 258 levels. The never-closed
  // row shows that the depth error is raised while reading, before the parser could reach the end
  // of the text and complain about that.
  const Case kCases[] = {
      {"arrays at the limit", nested(kMaxJsonDepth, "[", "1", "]"), true},
      {"objects at the limit", nested(kMaxJsonDepth, R"({"a":)", "1", "}"), true},
      {"arrays one level deeper", nested(kMaxJsonDepth + 1, "[", "", "]"), false},
      {"objects and arrays one level deeper", nested((kMaxJsonDepth + 1) / 2 + 1, R"({"a":[)", "", "]}"), false},
      {"a million levels", nested(1'000'000, "[", "", "]"), false},
      {"a million levels never closed", std::string(1'000'000, '['), false},
      {"brackets inside strings do not count", nested(10, "[", "\"" + std::string(1000, '[') + "\"", "]"),
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto strict = parse_json_strict(c.text);
    auto lenient = parse_json_lenient(c.text);
    auto ordered = parse_ordered_json_lenient(c.text);
    if (c.accepted) {
      ASSERT_TRUE(strict.has_value()) << strict.error().debug();
      ASSERT_TRUE(lenient.has_value()) << lenient.error().debug();
      ASSERT_TRUE(ordered.has_value()) << ordered.error().debug();
      // The dumps are compared because ordered and plain values have different types. No accepted
      // case has more than one key per object, so key order cannot make them differ.
      EXPECT_EQ(dump_json(*strict), dump_json(*lenient));
      EXPECT_EQ(dump_json(*ordered), dump_json(*lenient));
      continue;
    }
    // The pointers refer into the three results above, which live until the end of this loop pass.
    for (const AppError* error : {&strict.error(), &lenient.error(), &ordered.error()}) {
      EXPECT_TRUE(error->is_other("json")) << error->debug();
      EXPECT_EQ(error->message(), "invalid JSON: nested deeper than 256 levels");
    }
  }
}

TEST(JsonTest, LenientParseLetsTheLastRepeatedKeyWin) {
  auto parsed = parse_json_lenient(R"({"a": 1, "b": [2], "a": 3})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
  EXPECT_EQ(dump_json(*parsed), R"({"a":3,"b":[2]})");
  // A repeated key is assigned to its existing slot, so z keeps its first place and takes the
  // later value 3.
  auto ordered = parse_ordered_json_lenient(R"({"z": 1, "a": 2, "z": 3})");
  ASSERT_TRUE(ordered.has_value()) << ordered.error().debug();
  EXPECT_EQ(dump_json(*ordered), R"({"z":3,"a":2})");
  auto broken = parse_json_lenient(R"({"a": )");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("invalid JSON: parse error")) << broken.error().message();
}

// A list of bytes under the byte-list path becomes a binary value; any list that is not one stays
// exactly what the plain parse gives, so its readers answer as before.
TEST(JsonTest, StrictParseReadsTheByteListAsBytes) {
  // Object keys from the root down: the list must be the value of data inside the object args.
  static constexpr std::string_view kPath[] = {"args", "data"};
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::vector<std::uint8_t>> bytes;  // nothing: same document as the plain parse
  };
  // The rows with a foreign item cover the way back to an ordinary list. For [1,2,256,3], 1 and 2
  // are gathered as bytes, 256 turns them into a list again, and 3 is then appended as a normal
  // number. 1.0 ends the gathering too, because it is read as a float. The last rows miss the path
  // by key, by depth, or by having an array among the open containers.
  const Case kCases[] = {
      {"bytes", R"({"cmd":"x","args":{"draftId":1,"data":[104,105,0,255],"name":"a"}})",
       std::vector<std::uint8_t>{104, 105, 0, 255}},
      {"empty list", R"({"args":{"data":[]}})", std::vector<std::uint8_t>{}},
      {"args before cmd", R"({"args":{"data":[ 7 , 8 ]},"cmd":"x"})", std::vector<std::uint8_t>{7, 8}},
      {"number above 255", R"({"args":{"data":[1,2,256,3]}})", std::nullopt},
      {"negative number", R"({"args":{"data":[1,-1]}})", std::nullopt},
      {"fraction", R"({"args":{"data":[1,1.0]}})", std::nullopt},
      {"text item", R"({"args":{"data":[1,"2"]}})", std::nullopt},
      {"null item", R"({"args":{"data":[null,1]}})", std::nullopt},
      {"nested list", R"({"args":{"data":[1,[2],3]}})", std::nullopt},
      {"object item", R"({"args":{"data":[1,{"a":2}]}})", std::nullopt},
      {"not a list", R"({"args":{"data":"AQI="}})", std::nullopt},
      {"other key", R"({"args":{"bytes":[1,2]}})", std::nullopt},
      {"data at the top", R"({"data":[1,2]})", std::nullopt},
      {"data one level deeper", R"({"args":{"x":{"data":[1,2]}}})", std::nullopt},
      {"data inside a list", R"({"args":[{"data":[1,2]}]})", std::nullopt},
      {"args as a list", R"([{"args":{"data":[1]}}])", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Serves as the reference: both parsers read the same text, and only the path differs.
    auto plain = parse_json_strict(c.text);
    ASSERT_TRUE(plain.has_value()) << plain.error().debug();
    auto parsed = parse_json_strict(c.text, kPath);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().debug();
    if (!c.bytes) {
      EXPECT_EQ(*parsed, *plain) << dump_json(*parsed);
      continue;
    }
    const json& data = parsed->at("args").at("data");
    ASSERT_TRUE(data.is_binary()) << dump_json(*parsed);
    // The cast to the underlying vector compares the bytes alone, without the binary value's
    // subtype.
    EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(data.get_binary()), *c.bytes);
    // Everything around the list is read as usual.
    json rest = *parsed;
    // The field is binary on one side and an array on the other, so it is removed from copies of
    // both before comparing. Working on copies also keeps the reference data valid.
    rest["args"].erase("data");
    json plain_rest = *plain;
    plain_rest["args"].erase("data");
    EXPECT_EQ(rest, plain_rest);
  }

  // The first list is already stored under data when the second key arrives, so the duplicate
  // check also sees fields that were read as bytes.
  auto duplicate = parse_json_strict(R"({"args":{"data":[1],"data":[2]}})", kPath);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().message(), "duplicate field `data`");
  // The input ends while bytes are still being gathered; the error is returned and no partial list
  // gets out.
  auto cut = parse_json_strict(R"({"args":{"data":[1,2)", kPath);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().message().starts_with("invalid JSON: parse error")) << cut.error().message();
}

TEST(JsonTest, TypedReadersReadFieldsOrSayWhatIsWrong) {
  // One record serves all rows but the last. The value of big is above the signed 64-bit maximum,
  // and count holds digits as text, which the integer readers must not convert.
  const json record = {{"subject", "Hi"}, {"id", 42},         {"big", 18446744073709551615ULL},
                       {"neg", -7},       {"ratio", 1.5},     {"read", true},
                       {"none", nullptr}, {"count", "12"}};
  struct Case {
    const char* name;
    std::function<Result<std::string>()> read;  // the value as text, to share one table
    std::optional<std::string> value;
    std::string error;
  };
  auto text = [](auto result) -> Result<std::string> {
    if (!result) return result.error();
    if constexpr (requires { result->has_value(); }) {
      if (!result->has_value()) return std::string("<none>");
      return fmt::format("{}", **result);
    } else {
      return fmt::format("{}", *result);
    }
  };
  // A row with {} as its value expects a failure with the given message. The null rows show the
  // difference between the readers: the required one reports null as a wrong type, the optional
  // one treats it like an absent field. An integer that is too big gets its own wording, "a 64-bit
  // integer", while a fraction or text gets "an integer".
  const Case kCases[] = {
      {"required string", [&] { return text(required_string(record, "subject")); }, "Hi", ""},
      {"required string missing", [&] { return text(required_string(record, "body")); }, {},
       "missing field `body`"},
      {"required string null", [&] { return text(required_string(record, "none")); }, {},
       "invalid type for field `none`: expected a string, found null"},
      {"required string of a number", [&] { return text(required_string(record, "id")); }, {},
       "invalid type for field `id`: expected a string, found number"},
      {"optional string absent", [&] { return text(optional_string(record, "body")); }, "<none>", ""},
      {"optional string null", [&] { return text(optional_string(record, "none")); }, "<none>", ""},
      {"optional string of a bool", [&] { return text(optional_string(record, "read")); }, {},
       "invalid type for field `read`: expected a string, found boolean"},
      {"required int", [&] { return text(required_int(record, "id")); }, "42", ""},
      {"required negative int", [&] { return text(required_int(record, "neg")); }, "-7", ""},
      {"int too big", [&] { return text(required_int(record, "big")); }, {},
       "invalid type for field `big`: expected a 64-bit integer, found number"},
      {"int with a fraction", [&] { return text(optional_int(record, "ratio")); }, {},
       "invalid type for field `ratio`: expected an integer, found number"},
      {"int written as text", [&] { return text(required_int(record, "count")); }, {},
       "invalid type for field `count`: expected an integer, found string"},
      {"optional int absent", [&] { return text(optional_int(record, "x")); }, "<none>", ""},
      {"required bool", [&] { return text(required_bool(record, "read")); }, "true", ""},
      {"required bool missing", [&] { return text(required_bool(record, "flagged")); }, {},
       "missing field `flagged`"},
      {"optional bool null", [&] { return text(optional_bool(record, "none")); }, "<none>", ""},
      {"not an object", [&] { return text(required_string(json::array(), "subject")); }, {},
       "invalid type: expected an object, found array"},
  };
  // The lambdas capture record and text by reference and run only here, while both are still in
  // scope.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = c.read();
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(got.error().is_other("json"));
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavrin::core
