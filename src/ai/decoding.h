// Readers shared by the decoders of the services' stream records: unknown members are ignored,
// an optional member that is absent or null reads as none, and a member of the wrong kind makes
// the whole record undecodable (the caller then skips the payload). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::ai {

// An optional text member into `out`; false when it is present with another kind of value.
bool read_optional_text(const nlohmann::json& object, std::string_view key, std::optional<std::string>& out);

// A required member holding a non-negative whole number; none when missing or of another kind.
std::optional<std::uint64_t> read_unsigned(const nlohmann::json& object, std::string_view key);

}  // namespace tavrin::ai
