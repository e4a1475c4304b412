// "Add to calendar" links: the web calendar of the mailbox's own provider, pre-filled with an
// invitation's title, times and place.
//
// Thread contract: pure; any thread. Nothing blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "content/ics.h"

namespace tavrin::content {

// For provider "gmail" the Google Calendar event-template link, for "microsoft" the Outlook on the
// web compose link (labels compared exactly); none for any other provider.
std::optional<std::string> calendar_add_link(std::string_view provider, const ParsedInvite& invite);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" kept, space as "+", every
// other byte as %XX (upper-case hexadecimal).
std::string form_urlencode(std::string_view text);

}  // namespace tavrin::content
