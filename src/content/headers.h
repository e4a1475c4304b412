// Turning a fetched header block into the `NewMessage` that message storage writes. Pure and
// thread-safe; never fails (unreadable input gives a record with only the IMAP fields).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/records.h"

namespace tavrin::content {

// Builds a NewMessage from the header block of one message (a whole raw message works too: only
// its header block is read). The IMAP values are copied as given. `date` is `internal_date` when
// given, else the Date header (its zone applied, comments ignored, military zones as -0000,
// "EST5EDT" by its zone's rules) when that is after 1970, else 0. Single-valued
// headers take their last occurrence; From and Reply-To take the first address (of the first
// group, in group syntax), and a word without "@" is a name without an address; Message-ID
// keeps its first identifier; In-Reply-To the first identifier of the last header that has one;
// References the identifiers of its last occurrence; Authentication-Results only its first
// occurrence; List-Unsubscribe is kept raw and trimmed; List-Unsubscribe-Post sets the one-click
// flag when it mentions "one-click" in any case.
store::NewMessage parse_fetched_headers(std::string_view account_id, std::int64_t folder_id,
                                        std::uint32_t uid, std::string_view header_block,
                                        std::optional<std::int64_t> internal_date,
                                        std::optional<std::uint32_t> size, bool is_read,
                                        bool is_starred, bool has_attachments);

}  // namespace tavrin::content
