// Reading a recipient field as the user typed or pasted it: an RFC 5322 address list (display
// names as words or quoted strings with escapes, comments, angle brackets, groups written
// "Team: a@x.example, b@y.example;"), where ";" also separates two addresses outside a group, as
// users type it. This is the one reader of recipient text: the send check, the builder's address
// headers (and so the SMTP envelope, which is taken from them) read fields through it.
//
// Pure functions; thread-safe.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/smtp.h"

namespace tavrin::compose {

// One mailbox of a field as typed.
struct TypedMailbox {
  // Its whole text, comments included, without the white space around it: what an error names.
  std::string text;
  // The mailbox: the address as net::parse_mailbox reads it, the display name from the words
  // before the angle brackets (quoted strings unquoted), or, when there are none, from a comment
  // ("ann@x.example (Ann Lee)"). Otherwise why the text is no mailbox: one of net's reason texts.
  std::expected<net::Mailbox, std::string_view> mailbox;
};

// An entry of a field: a lone mailbox, or a group of any number of mailboxes.
struct TypedEntry {
  std::optional<std::string> group;   // the group's display name; none for a lone mailbox
  std::vector<TypedMailbox> members;  // a lone mailbox: exactly one
};

// The entries of a field in their order. "," and ";" separate only outside quoted strings,
// comments and angle brackets; a ":" after words without "@" or "<" opens a group, which the next
// ";" (or the end of the text) closes. Empty pieces are skipped. Never fails: a piece that is no
// mailbox is kept with its reason, and a quoted string or comment left open makes the rest of
// the text one piece, with net::kInvalidInput.
std::vector<TypedEntry> split_address_list(std::string_view text);

// The text of one mailbox inside a field, which split_address_list reads back as the same name
// and address: "name <address>", the name as a quoted string when it holds anything but letters,
// digits, spaces and the characters of atoms; the bare address without a name (or an empty one).
std::string format_mailbox(const std::optional<std::string>& name, std::string_view address);

}  // namespace tavrin::compose
