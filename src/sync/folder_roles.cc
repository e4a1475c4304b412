/*
 * Turns the entries of an IMAP LIST answer into folder roles, a sort order and selectability, and
 * converts folder names to and from modified UTF-7. Attributes travel in two steps:
 * `attribute_word` gives each one a fixed spelling, then `folder_attribute_text` joins and
 * lower-cases the words. `folder_role` and `folder_selectable` search that text case-sensitively,
 * so they need it already lower-cased. `listed_folder_roles` runs this chain for a whole listing.
 * Reading the NAMESPACE prefix is a small separate parser.
 */
#include "sync/folder_roles.h"

#include "core/unicode.h"
#include "net/imap/mutf7.h"

namespace tavrin::sync {

namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

std::string attribute_word(std::string_view attribute) {
  static constexpr std::pair<std::string_view, std::string_view> kStandard[] = {
      {"\\noinferiors", "NoInferiors"}, {"\\noselect", "NoSelect"}, {"\\marked", "Marked"},
      {"\\unmarked", "Unmarked"},       {"\\all", "All"},           {"\\archive", "Archive"},
      {"\\drafts", "Drafts"},           {"\\flagged", "Flagged"},   {"\\junk", "Junk"},
      {"\\sent", "Sent"},               {"\\trash", "Trash"}};
  for (auto [attr, word] : kStandard)
    if (core::ascii_iequals(attribute, attr)) return std::string(word);
  // The backslash of an unknown attribute is doubled, so `\AllMail` becomes
  // `Extension("\\AllMail")`. A search for `\all` in the lower-cased text still finds it, because
  // the second backslash stands right before the name.
  std::string out = "Extension(\"";
  for (char c : attribute) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\")";
}

ListedFolder listed_folder(const net::imap::ListEntry& entry) {
  ListedFolder out;
  out.name = entry.name;
  for (const auto& a : entry.attributes) out.attributes.push_back(attribute_word(a));
  return out;
}

std::string folder_attribute_text(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return core::to_lower(joined);
}

std::optional<std::string> folder_role(std::string_view name, std::string_view text) {
  if (core::ascii_iequals(name, "INBOX")) return std::string(kRoleInbox);
  // The standard `\All` has lost its backslash by now and is the bare word "all". It is compared
  // as a whole word, since a substring search would also hit words that merely contain those
  // letters.
  bool all_word = false;
  for (auto word : core::split_white_space(text))
    if (word == "all") all_word = true;
  if (contains(text, "\\all") || all_word) return std::string(kRoleAll);
  // From here on substrings are enough, so an extension counts too: `\Spam` arrives as
  // `extension("\\spam")` and gives junk. With several attributes the order of these lines
  // decides, not the order the server sent.
  if (contains(text, "sent")) return std::string(kRoleSent);
  if (contains(text, "drafts")) return std::string(kRoleDrafts);
  if (contains(text, "trash")) return std::string(kRoleTrash);
  if (contains(text, "junk") || contains(text, "spam")) return std::string(kRoleJunk);
  if (contains(text, "archive")) return std::string(kRoleArchive);
  if (contains(text, "flagged")) return std::string(kRoleStarred);

  // Both separators are tried whatever delimiter the server uses: "INBOX.Junk E-mail" gives "junk
  // e-mail". A name ending in a separator leaves an empty segment, which matches nothing. The name
  // is compared as listed, without decoding modified UTF-7.
  auto cut = name.find_last_of("/.");
  std::string last = core::to_lower(cut == std::string_view::npos ? name : name.substr(cut + 1));
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"bin", kRoleTrash},         {"trash", kRoleTrash},       {"deleted", kRoleTrash},
      {"deleted items", kRoleTrash}, {"deleted messages", kRoleTrash}, {"sent", kRoleSent},
      {"sent mail", kRoleSent},    {"sent items", kRoleSent},   {"sent messages", kRoleSent},
      {"junk", kRoleJunk},         {"spam", kRoleJunk},         {"junk e-mail", kRoleJunk},
      {"draft", kRoleDrafts},      {"drafts", kRoleDrafts},     {"archive", kRoleArchive},
      {"archives", kRoleArchive},  {"starred", kRoleStarred},   {"important", kRoleStarred},
      {"all mail", kRoleAll}};
  for (auto [segment, role] : kNames)
    if (last == segment) return std::string(role);
  return std::nullopt;
}

int folder_sort_order(const std::optional<std::string>& role) {
  if (!role) return 100;
  // Starred is left out on purpose of the lookup's result: it falls through to 100, as does a role
  // text that is not in the table.
  static constexpr std::pair<std::string_view, int> kOrder[] = {
      {kRoleInbox, 0}, {kRoleSent, 10}, {kRoleDrafts, 20}, {kRoleArchive, 30},
      {kRoleTrash, 40}, {kRoleJunk, 50}, {kRoleAll, 60}};
  for (auto [r, order] : kOrder)
    if (*role == r) return order;
  return 100;
}

bool folder_selectable(std::string_view attribute_text) { return !contains(attribute_text, "noselect"); }

std::vector<std::pair<std::string, std::optional<std::string>>> listed_folder_roles(
    const std::vector<ListedFolder>& folders) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& f : folders) {
    std::string text = folder_attribute_text(f.attributes);
    // The check comes before `folder_role`, which would otherwise give a container named "Trash"
    // the trash role by its name alone.
    if (!folder_selectable(text)) out.emplace_back(f.name, std::nullopt);
    else out.emplace_back(f.name, folder_role(f.name, text));
  }
  return out;
}

std::string decode_imap_utf7(std::string_view name) {
  // The match is case-sensitive and at most one prefix is dropped; "[Gmail]" without the slash
  // stays whole. `encode_imap_utf7` does not put the prefix back, so a shortened display name does
  // not encode to the listed name again.
  for (std::string_view prefix : {"[Gmail]/", "[Google Mail]/"}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  return net::imap::decode_mutf7(name);
}

std::string encode_imap_utf7(std::string_view text) { return net::imap::encode_mutf7(text); }

std::optional<std::string> personal_namespace_prefix(std::string_view data) {
  auto skip_spaces = [&] {
    while (!data.empty() && data.front() == ' ') data.remove_prefix(1);
  };
  // Consumes `c` after optional spaces. On a mismatch the other character stays in `data`, so NIL
  // fails at the first parenthesis.
  auto take = [&](char c) {
    skip_spaces();
    if (data.empty() || data.front() != c) return false;
    data.remove_prefix(1);
    return true;
  };
  // The personal namespaces, then their first: a list that opens with the prefix as a quoted
  // string (a literal, which no server sends for a prefix, is not read).
  if (!take('(') || !take('(') || !take('"')) return std::nullopt;
  std::string prefix;
  while (!data.empty() && data.front() != '"') {
    // A backslash is dropped and the character after it taken as it is, so an escaped quote does
    // not end the prefix.
    if (data.front() == '\\') {
      data.remove_prefix(1);
      if (data.empty()) return std::nullopt;
    }
    prefix.push_back(data.front());
    data.remove_prefix(1);
  }
  // Running out of text means the closing quote never came. That must stay distinct from `""`,
  // which is a valid empty prefix. What follows the closing quote is not checked.
  if (data.empty()) return std::nullopt;
  return prefix;
}

}  // namespace tavrin::sync
