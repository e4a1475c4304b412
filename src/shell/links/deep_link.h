// Links of the program's own scheme, "tavrin://": the two forms it understands and how a link is
// read. Pure functions; thread-safe.
//
//   tavrin://open?folder=F&thread=T&message=M   open message M of conversation T in folder F
//   tavrin://read?ids=1,2,3                      mark those messages read
//
// The path is compared after removing trailing "/" characters, case-sensitively; query values
// are taken as they are (no percent-decoding).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "state/open_location.h"

namespace tavrin::shell {

inline constexpr std::string_view kLinkScheme = "tavrin://";

// An optional "+" or "-" and one or more decimal digits within the signed 64-bit range; nothing
// else (no spaces, no empty text).
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The raw value of the first "key=value" piece of `query` (split at "&", each piece at its first
// "=") whose key is exactly `key`; pieces without "=" are skipped.
std::optional<std::string_view> query_param(std::string_view query, std::string_view key);

struct DeepLink {
  enum class Kind {
    Ignored,  // not our scheme, an unknown path, or a read link without usable ids
    Open,     // an open link; `location` is empty when its query is malformed
    Read,     // a read link with at least one valid id in `ids`
  };
  Kind kind = Kind::Ignored;
  std::optional<state::OpenLocation> location;
  std::vector<std::int64_t> ids;
};

DeepLink parse_deep_link(std::string_view link);

}  // namespace tavrin::shell
