// Base64 of RFC 4648 in its two forms: the standard alphabet with "=" padding (MIME parts, SASL,
// attachments sent to a model, signed update files) and the URL-safe alphabet without padding
// (OAuth, JSON web tokens, the archive policy's keys). Decoding is strict: anything but the
// canonical form is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::core {

// Appends the standard, padded form of `bytes` to `out`.
void append_base64(std::string& out, std::string_view bytes);
std::string base64_encode(std::string_view bytes);

// The bytes of standard, padded base64; none for a length that is not a multiple of 4, any other
// character (white space included), padding before the end, or bits set after the last byte.
std::optional<std::string> base64_decode(std::string_view text);

// The URL-safe form without padding.
std::string base64url_encode(std::string_view bytes);

// The bytes of unpadded URL-safe base64; none for "=", any other character, a length of 4n+1, or
// bits set after the last byte.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tavrin::core
