// JSON helpers over nlohmann-json: a compact writer that never throws, a strict reader that
// refuses duplicate keys, and typed readers for the fields of records. Every error is
// AppError::other("json", …). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tavrin::core {

// Compact text of `value` (no spaces or line breaks). Invalid UTF-8 inside strings is replaced by
// U+FFFD instead of throwing, so text from outside can never make a write fail.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

// The deepest nesting of arrays and objects that the readers below accept. Copying, comparing
// and writing a JSON value recurse once per level, so a deeper value from outside could run the
// thread out of stack.
inline constexpr std::size_t kMaxJsonDepth = 256;
inline constexpr std::string_view kJsonTooDeep = "invalid JSON: nested deeper than 256 levels";

// Parses `text` as exactly one JSON value (surrounding white space allowed). Fails with "json":
//   "duplicate field `<key>`" when an object, at any depth, holds a key twice;
//   "invalid JSON: nested deeper than 256 levels" for arrays and objects nested deeper than
//   kMaxJsonDepth;
//   "invalid JSON: <reader's description with line and column>" for anything else malformed,
//   including invalid UTF-8 and trailing text.
Result<nlohmann::json> parse_json_strict(std::string_view text);

// Like parse_json_strict, but a repeated key is no error (the last one wins, as in nlohmann's own
// parser). For answers of services that are read leniently; the depth limit still holds.
Result<nlohmann::json> parse_json_lenient(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_json_lenient(std::string_view text);

// Like parse_json_strict, except for the list found under `byte_list_path` (object keys from the root, e.g.
// {"args", "data"}): while its items are whole numbers 0–255 it is read as a binary value holding
// those bytes, without a JSON value per item, so a file sent as a list of bytes costs one byte
// per item. A list there holding anything else stays an ordinary list.
Result<nlohmann::json> parse_json_strict(std::string_view text, std::span<const std::string_view> byte_list_path);

// Typed readers of one field of a JSON object. They fail with "json":
//   "missing field `<key>`" for a required field that is absent;
//   "invalid type for field `<key>`: expected <what>, found <JSON type>" for a value of another
//   type, null included for a required field (an integer field takes only whole numbers that
//   fit in 64 bits, signed);
//   "invalid type: expected an object, found <JSON type>" when `object` is no object.
// The optional readers give nothing for an absent or null field.
Result<std::string> required_string(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::string>> optional_string(const nlohmann::json& object, std::string_view key);
Result<std::int64_t> required_int(const nlohmann::json& object, std::string_view key);
Result<std::optional<std::int64_t>> optional_int(const nlohmann::json& object, std::string_view key);
Result<bool> required_bool(const nlohmann::json& object, std::string_view key);
Result<std::optional<bool>> optional_bool(const nlohmann::json& object, std::string_view key);

}  // namespace tavrin::core
