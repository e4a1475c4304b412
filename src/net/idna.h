// Host names written in Unicode, turned into the ASCII form that DNS, URLs and SMTP envelopes
// carry. Pure functions; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavrin::net {

// The ASCII form of a host name: an ASCII name without an "xn--" label unchanged; otherwise each
// label in its IDNA2008 form ("münchen.de" → "xn--mnchen-3ya.de"), after the non-transitional
// mapping of UTS #46 (lower-casing among it) on the NFC-normalised name. An "xn--" label must be
// one that IDNA2008 could have made: a mail parser or a browser decodes it, and what it decodes
// to must have this same ASCII form again. A converted name must follow the STD3 rules (letters,
// digits and hyphens in each label), so that no character maps to a delimiter or a blank inside
// it. Error, as text: a control character anywhere in the name, a converted name outside the STD3
// rules or empty, or libidn2's reason.
std::expected<std::string, std::string> host_to_ascii(std::string_view host);

}  // namespace tavrin::net
