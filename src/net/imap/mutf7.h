// IMAP's modified UTF-7 for mailbox names (RFC 3501 section 5.1.3): "&" + base64 of UTF-16BE
// with "," for "/" + "-" for every run of characters outside printable ASCII, "&-" for "&".
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::net::imap {

// Decodes the encoded runs of a mailbox name to UTF-8. Never fails: a run that is not valid
// (bad base64, an odd number of bytes, an unpaired surrogate) is kept exactly as written, and an
// "&" without a closing "-" is kept with the rest of the name.
std::string decode_mutf7(std::string_view name);

// Encodes UTF-8 text as a mailbox name. Never fails (invalid UTF-8 is read as U+FFFD).
std::string encode_mutf7(std::string_view text);

}  // namespace tavrin::net::imap
