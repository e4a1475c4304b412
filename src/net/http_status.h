// The standard reason phrases of HTTP status codes, for messages that show a status to the user.
// Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::net {

// The registered reason phrase of `status` ("Not Found" for 404); none for a code without one.
std::optional<std::string_view> status_reason(long status);

// "<status> <reason>", e.g. "404 Not Found"; "<status> <unknown status code>" when the code has no
// registered reason phrase.
std::string status_with_reason(long status);

}  // namespace tavrin::net
