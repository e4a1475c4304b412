/*
 * Reads single members of a JSON record and reports a wrong kind through the return value.
 */
#include "ai/decoding.h"

#include <utility>

#include "core/json.h"

namespace tavrin::ai {

bool read_optional_text(const nlohmann::json& object, std::string_view key, std::optional<std::string>& out) {
  auto read = core::optional_string(object, key);
  if (!read) return false;
  // Reached after a good read only; otherwise `out` keeps its value.
  out = std::move(*read);
  return true;
}

std::optional<std::uint64_t> read_unsigned(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  // Parsed text gives an unsigned number for 3, but not for -1 or 3.0.
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace tavrin::ai
