#include "ipc/args.h"

namespace tavrin::ipc {

const nlohmann::json ArgReader::null_ = nullptr;

std::string argument_error_text(std::string_view command, std::string_view key,
                                std::string_view reason) {
  return fmt::format("command `{}` cannot read argument `{}`: {}", command, key, reason);
}

std::string_view json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "list";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "number with a fraction or exponent";
    case nlohmann::json::value_t::binary:
      return "binary";
    case nlohmann::json::value_t::discarded:
      return "nothing";
  }
  return "value";
}

std::string type_reason(std::string_view expected, const nlohmann::json& found) {
  return fmt::format("expected {}, found {}", expected, json_type_name(found));
}

const nlohmann::json& ArgReader::lookup(std::string_view key) const {
  if (!args_.is_object()) return null_;
  auto found = args_.find(key);
  if (found == args_.end()) return null_;
  return *found;
}

ArgResult<ChannelPtr> ArgReader::read_channel(const nlohmann::json& value) const {
  ChannelPtr channel = open_channel_ ? open_channel_(value) : nullptr;
  if (!channel) return std::unexpected(type_reason("a channel", value));
  return channel;
}

}  // namespace tavrin::ipc
