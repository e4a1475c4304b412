// Reading a List-Unsubscribe header value (RFC 2369) into the entries a mailing list offers for
// leaving it. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::content {

// A web address to request or open, exactly as the header entry wrote it (without brackets).
struct UnsubscribeUrl {
  std::string url;
  bool operator==(const UnsubscribeUrl&) const = default;
};

// A mail address to write to and the subject to use (never empty; "unsubscribe" by default).
struct UnsubscribeMailto {
  std::string to;
  std::string subject;
  bool operator==(const UnsubscribeMailto&) const = default;
};

using UnsubscribeTarget = std::variant<UnsubscribeUrl, UnsubscribeMailto>;

// The usable entries of the header in header order: lower-case "mailto:" entries with a
// non-empty address and lower-case "http://" / "https://" entries. Everything else is left out,
// so the list may be empty. The value is unfolded first and line breaks encoded in a subject
// become spaces, so no target holds CR or LF. Never fails.
std::vector<UnsubscribeTarget> parse_list_unsubscribe(std::string_view value);

}  // namespace tavrin::content
