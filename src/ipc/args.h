// Reading a command's arguments from the call's JSON object, before the command's body runs.
//
// Each argument is taken under its camelCase key and converted to the parameter's C++ type. An
// absent key counts as null, and only std::optional<T> (and a raw nlohmann::json) accepts null.
// Keys the command does not declare are ignored. A missing required key or a value of the wrong
// type makes the whole call fail with the shell's plain-text argument error, which names the key
// and the command; the body is not run.
//
// Types read here: bool, every integer type (a JSON integer within the type's range; a number
// written with a fraction or an exponent is refused), std::string, nlohmann::json (any value),
// std::vector<T>, std::optional<T>, and ChannelPtr (a channel reference). A subsystem reads its
// own records by specialising ArgType<Record> next to the record:
//
//   template <> struct ipc::ArgType<compose::Draft> {
//     static ipc::ArgResult<compose::Draft> read(const nlohmann::json& value);
//   };
//
// returning the record or a short reason such as "missing field `subject`" (arg_result turns
// the AppError of core/json.h's field readers into that reason).
//
// Thread contract: pure functions over their inputs.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/channel.h"

namespace tavrin::ipc {

// A converted argument, or the reason it could not be read.
template <class T>
using ArgResult = std::expected<T, std::string>;

// The shell's argument error: "command `<command>` cannot read argument `<key>`: <reason>".
std::string argument_error_text(std::string_view command, std::string_view key,
                                std::string_view reason);

// The JSON type name used in reasons ("string", "integer", "null" …).
std::string_view json_type_name(const nlohmann::json& value);

// "expected <what>, found <json type>".
std::string type_reason(std::string_view expected, const nlohmann::json& found);

// A Result of a field reader as an argument: its error's display text becomes the reason.
template <class T>
ArgResult<T> arg_result(core::Result<T> result) {
  if (!result) return std::unexpected(result.error().display());
  return std::move(*result);
}

template <class T>
struct ArgType;

template <>
struct ArgType<bool> {
  static ArgResult<bool> read(const nlohmann::json& value) {
    if (!value.is_boolean()) return std::unexpected(type_reason("a boolean", value));
    return value.get<bool>();
  }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct ArgType<T> {
  static ArgResult<T> read(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
      auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(fmt::format("integer {} out of range", n));
      }
      return static_cast<T>(n);
    }
    if (value.is_number_integer()) {
      auto n = value.get<std::int64_t>();
      if (std::cmp_less(n, std::numeric_limits<T>::min()) ||
          std::cmp_greater(n, std::numeric_limits<T>::max())) {
        return std::unexpected(fmt::format("integer {} out of range", n));
      }
      return static_cast<T>(n);
    }
    return std::unexpected(type_reason("an integer", value));
  }
};

template <>
struct ArgType<std::string> {
  static ArgResult<std::string> read(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(type_reason("a string", value));
    return value.get<std::string>();
  }
};

template <>
struct ArgType<nlohmann::json> {
  static ArgResult<nlohmann::json> read(const nlohmann::json& value) { return value; }
};

template <class T>
struct ArgType<std::optional<T>> {
  static ArgResult<std::optional<T>> read(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<T>();
    auto inner = ArgType<T>::read(value);
    if (!inner) return std::unexpected(std::move(inner).error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
ArgResult<std::vector<T>> read_list(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(type_reason("a list", value));
  std::vector<T> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = ArgType<T>::read(value[i]);
    if (!item) return std::unexpected(fmt::format("item {}: {}", i, item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T>
struct ArgType<std::vector<T>> {
  static ArgResult<std::vector<T>> read(const nlohmann::json& value) { return read_list<T>(value); }
};

// A list of bytes also arrives as a binary value: the bridge reads a file's byte list that way
// (core::parse_json_strict with a byte-list path) instead of as one JSON number per byte.
template <>
struct ArgType<std::vector<std::uint8_t>> {
  static ArgResult<std::vector<std::uint8_t>> read(const nlohmann::json& value) {
    if (value.is_binary()) return std::vector<std::uint8_t>(value.get_binary());
    return read_list<std::uint8_t>(value);
  }
};

// The arguments of one call.
class ArgReader {
 public:
  // `args` is the call's argument object (anything else reads as an object without keys);
  // `open_channel` may be empty when the call carries no channels.
  ArgReader(std::string_view command, const nlohmann::json& args, const ChannelOpener& open_channel)
      : command_(command), args_(args), open_channel_(open_channel) {}

  // The argument under `key` as T, or the full argument error text.
  template <class T>
  ArgResult<T> read(std::string_view key) const {
    const nlohmann::json& value = lookup(key);
    bool absent = &value == &null_;
    ArgResult<T> result = read_value<T>(value);
    if (result) return result;
    if (absent) return std::unexpected(argument_error_text(command_, key, "missing required key"));
    return std::unexpected(argument_error_text(command_, key, result.error()));
  }

 private:
  const nlohmann::json& lookup(std::string_view key) const;

  template <class T>
  ArgResult<T> read_value(const nlohmann::json& value) const {
    if constexpr (std::is_same_v<T, ChannelPtr>) {
      return read_channel(value);
    } else if constexpr (std::is_same_v<T, std::optional<ChannelPtr>>) {
      if (value.is_null()) return std::optional<ChannelPtr>();
      auto channel = read_channel(value);
      if (!channel) return std::unexpected(std::move(channel).error());
      return std::optional<ChannelPtr>(std::move(*channel));
    } else {
      return ArgType<T>::read(value);
    }
  }

  ArgResult<ChannelPtr> read_channel(const nlohmann::json& value) const;

  std::string_view command_;
  const nlohmann::json& args_;
  const ChannelOpener& open_channel_;
  static const nlohmann::json null_;
};

}  // namespace tavrin::ipc
