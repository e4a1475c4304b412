// What a listed IMAP folder is to the program: its role (inbox, sent, drafts …, or none for a
// user folder), its sort order, and its display name; plus the encoding of names that users type.
// Pure functions of their arguments; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/imap/response.h"

namespace tavrin::sync {

// Role texts as stored in folders.role.
inline constexpr std::string_view kRoleInbox = "inbox";
inline constexpr std::string_view kRoleSent = "sent";
inline constexpr std::string_view kRoleDrafts = "drafts";
inline constexpr std::string_view kRoleTrash = "trash";
inline constexpr std::string_view kRoleJunk = "junk";
inline constexpr std::string_view kRoleArchive = "archive";
inline constexpr std::string_view kRoleAll = "all";
inline constexpr std::string_view kRoleStarred = "starred";

// One entry of a LIST answer: the name as listed (modified UTF-7) and the attribute words.
struct ListedFolder {
  std::string name;
  std::vector<std::string> attributes;  // words as made by `attribute_word`
};

// The word of one name attribute: the eleven standard ones by name without the backslash
// ("NoSelect", "Sent" …), any other as Extension("<attribute text, \ and " escaped>").
std::string attribute_word(std::string_view attribute);
// A LIST entry of the IMAP client as a ListedFolder.
ListedFolder listed_folder(const net::imap::ListEntry& entry);

// The attribute words joined with single spaces, lower-cased (full Unicode).
std::string folder_attribute_text(const std::vector<std::string>& words);

// The role of a folder from its name and attribute text, first match wins: INBOX by name; \All;
// sent, drafts, trash, junk/spam, archive, flagged in the attributes; then the last name segment
// (after the last "/" or ".") against the usual names.
std::optional<std::string> folder_role(std::string_view imap_name, std::string_view attribute_text);

// inbox 0, sent 10, drafts 20, archive 30, trash 40, junk 50, all 60, starred and none 100.
int folder_sort_order(const std::optional<std::string>& role);

// True unless the attribute text contains "noselect".
bool folder_selectable(std::string_view attribute_text);

// (name, role) per entry in order; no role for entries that cannot be selected.
std::vector<std::pair<std::string, std::optional<std::string>>> listed_folder_roles(
    const std::vector<ListedFolder>& folders);

// Display name of an IMAP name: "[Gmail]/" or "[Google Mail]/" dropped, then modified UTF-7
// decoded. Never fails.
std::string decode_imap_utf7(std::string_view imap_name);
// A name the user typed as an IMAP name (modified UTF-7). Never fails.
std::string encode_imap_utf7(std::string_view text);

// The prefix of the first personal namespace of a NAMESPACE answer (RFC 2342), given the text
// after the word NAMESPACE: "INBOX." for `(("INBOX." ".")) NIL NIL`, "" for `(("" "/")) NIL NIL`.
// Nothing when the server has no personal namespace (NIL) or the text cannot be read.
std::optional<std::string> personal_namespace_prefix(std::string_view namespace_data);

}  // namespace tavrin::sync
