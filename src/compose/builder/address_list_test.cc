/*
 * Pins down the recipient field reader in both directions: how typed text splits into mailboxes
 * and groups, and how a formatted mailbox reads back. The splitting table flattens each parsed
 * entry into plain strings, so that one equality check covers grouping, order, display name,
 * address and error reason together. The formatting table compares the exact text first, then
 * parses that text again and compares name and address. Both tests are tables of independent rows
 * with no shared state, so a new case is one more row.
 */
#include "compose/builder/address_list.h"

#include <gtest/gtest.h>

namespace tavrin::compose {
namespace {

// A mailbox as "Name <address>" or "address"; one that is none as "<text> => <reason>".
std::string shown(const TypedMailbox& m) {
  // The error case has to return first: the next line reaches through the mailbox, which is
  // undefined when it holds a reason instead.
  if (!m.mailbox) return m.text + " => " + std::string(m.mailbox.error());
  return m.mailbox->name ? *m.mailbox->name + " <" + m.mailbox->address + ">" : m.mailbox->address;
}

// A comparable copy of a parsed entry, with each member reduced to the text that shown gives it.
// An absent group differs from a group with an empty name.
struct Entry {
  std::optional<std::string> group;
  std::vector<std::string> members;
  bool operator==(const Entry&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Entry.
// Without it a failed comparison would show raw bytes instead of the group and its members.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << (e.group ? "group " + *e.group : "mailbox") << ::testing::PrintToString(e.members);
}

// Runs the splitter and flattens its result, keeping the order of entries and members. A field of
// blanks and separators gives an empty list.
std::vector<Entry> read(std::string_view text) {
  std::vector<Entry> out;
  for (const auto& entry : split_address_list(text)) {
    // The group is copied before the members, so a group without any, such as
    // "undisclosed-recipients:;", still yields an entry.
    Entry e{entry.group, {}};
    for (const auto& m : entry.members) e.members.push_back(shown(m));
    out.push_back(std::move(e));
  }
  return out;
}

// The expected form of a mailbox outside any group: no group name and exactly one member.
Entry one(std::string member) { return Entry{std::nullopt, {std::move(member)}}; }

TEST(SplitAddressList, ReadsFieldsAsRfc5322AddressLists) {
  struct Case {
    const char* name;
    const char* text;
    // Compared in order and with duplicates, so a row must list each entry as often as it is
    // typed.
    std::vector<Entry> entries;
  } const kCases[] = {
      {"empty", "", {}},
      {"blank pieces and doubled separators",
       " a@x.example ;; , b@y.example; ",
       {one("a@x.example"), one("b@y.example")}},
      {"duplicates stay", "a@x.example,a@x.example", {one("a@x.example"), one("a@x.example")}},
      {"unicode white space around", "\u00a0a@x.example\u2003", {one("a@x.example")}},
      {"quoted name with a comma",
       "\"Doe, John\" <john@example.com>, b@example.com",
       {one("Doe, John <john@example.com>"), one("b@example.com")}},
      {"quoted name with a semicolon, then ; typed as a separator",
       "\"Doe; John\" <j@x.example>; k@y.example",
       {one("Doe; John <j@x.example>"), one("k@y.example")}},
      {"escaped quote and backslash in a quoted name",
       R"("Ann \"AJ\" Lee, \\ Sales" <ann@x.example>)",
       {one(R"(Ann "AJ" Lee, \ Sales <ann@x.example>)")}},
      {"name of words and a quoted string",
       R"(Ann "Lee, Sales" Team <ann@x.example>)",
       {one("Ann Lee, Sales Team <ann@x.example>")}},
      {"name without quotes", "Bob  Stone <bob@x.example>", {one("Bob Stone <bob@x.example>")}},
      {"names not in ASCII",
       "Zoë Öberg <zoe@x.example>, \"Łukasz, Żak\" <l@x.example>",
       {one("Zoë Öberg <zoe@x.example>"), one("Łukasz, Żak <l@x.example>")}},
      {"a comment names a bare address",
       "ann@x.example (Ann Lee, Sales), b@y.example",
       {one("Ann Lee, Sales <ann@x.example>"), one("b@y.example")}},
      {"a comment beside a name is no part of it",
       "Ann (work, EU) Lee <ann@x.example> (old)",
       {one("Ann Lee <ann@x.example>")}},
      {"nested comment with an escaped parenthesis",
       R"(ann@x.example (a (b, c) \) d))",
       {one("a (b, c) ) d <ann@x.example>")}},
      {"a comma inside angle brackets is no separator",
       "Ann <ann,b@x.example>",
       {one("Ann <ann,b@x.example> => Invalid email user")}},
      {"group",
       "Team: a@x.example, Bob <b@y.example>; c@z.example",
       {Entry{"Team", {"a@x.example", "Bob <b@y.example>"}}, one("c@z.example")}},
      {"group with a quoted name",
       "\"Sales, EU\": a@x.example;",
       {Entry{"Sales, EU", {"a@x.example"}}}},
      {"empty group", "undisclosed-recipients:;", {Entry{"undisclosed-recipients", {}}}},
      {"group left open at the end",
       "Team: a@x.example, b@y.example",
       {Entry{"Team", {"a@x.example", "b@y.example"}}}},
      {"colon of an IPv6 literal opens no group",
       "x@[IPv6:2001:db8::1]",
       {one("x@[IPv6:2001:db8::1]")}},
      {"domain typed in Unicode", "Ann <ann@München.de>", {one("Ann <ann@xn--mnchen-3ya.de>")}},
      // What cannot be mailed keeps its whole text, for the error.
      {"words without an address",
       "bob@example.test, Cyrus send test 4711",
       {one("bob@example.test"), one("Cyrus send test 4711 => Missing domain or user")}},
      {"a comma without quotes splits the name",
       "Doe, John <john@example.com>",
       {one("Doe => Missing domain or user"), one("John <john@example.com>")}},
      // Two mailboxes without the comma between them are refused, not read as one: the
      // first would otherwise become the name of the second and never be sent to.
      {"missing comma between two name-addrs",
       "Ann <a@x.example> Bob <b@x.example>",
       {one("Ann <a@x.example> Bob <b@x.example> => missing comma between two addresses?")}},
      {"one name-addr per line, pasted",
       "Ann <a@x.example>\nBob <b@x.example>",
       {one("Ann <a@x.example>\nBob <b@x.example> => missing comma between two addresses?")}},
      {"an address shown as the name",
       "Boss <boss@bank.example> <evil@x.example>",
       {one("Boss <boss@bank.example> <evil@x.example> => missing comma between two addresses?")}},
      {"in a comment it is only a name",
       "(Ann <a@x.example>) <b@x.example>",
       {one("Ann <a@x.example> <b@x.example>")}},
      {"angle bracket left open",
       "Ann <ann@x.example, b@y.example",
       {one("Ann <ann@x.example, b@y.example => Unbalanced angle bracket")}},
      {"stray closing bracket",
       "ann@x.example>, b@y.example",
       {one("ann@x.example> => Unbalanced angle bracket"), one("b@y.example")}},
      {"quote left open",
       "\"Doe, John <john@example.com>, b@example.com",
       {one("\"Doe, John <john@example.com>, b@example.com => Invalid input")}},
      {"comment left open",
       "a@x.example (note, b@y.example",
       {one("a@x.example (note, b@y.example => Invalid input")}},
      {"no domain",
       "\"Doe, John\" <john@>",
       {one("\"Doe, John\" <john@> => Missing domain or user")}},
      {"line break to smuggle a header",
       "a@x.example\r\nBcc: e@evil.example",
       {one("a@x.example\r\nBcc: e@evil.example => Invalid input")}},
  };
  for (const auto& c : kCases) {
    // All rows share one expectation, so this label is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.text), c.entries);
  }
}

// The last row holds a quote, parentheses, a semicolon and a backslash. None of these fits an
// unquoted name, so the whole name is quoted, with a backslash before each quote and backslash.
// Inside the quotes the reader takes ";" and "(" as plain characters, and it drops the escapes
// again.
TEST(FormatMailbox, IsReadBackAsTheSameMailbox) {
  struct Case {
    std::optional<std::string> name;
    const char* address;
    const char* text;
  } const kCases[] = {
      {std::nullopt, "a@x.example", "a@x.example"},
      {std::string("  "), "a@x.example", "a@x.example"},
      {std::string("Bob Stone"), "bob@x.example", "Bob Stone <bob@x.example>"},
      {std::string("Zoë Öberg"), "zoe@x.example", "Zoë Öberg <zoe@x.example>"},
      {std::string("Doe, John"), "john@x.example", "\"Doe, John\" <john@x.example>"},
      {std::string("Team: Sales"), "t@x.example", "\"Team: Sales\" <t@x.example>"},
      {std::string(R"(Ann "AJ" (Lee); \)"), "ann@x.example",
       R"("Ann \"AJ\" (Lee); \\" <ann@x.example>)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string text = format_mailbox(c.name, c.address);
    EXPECT_EQ(text, c.text);
    auto entries = split_address_list(text);
    // The size checks are assertions because the lines after them index the first entry and
    // member. A failure here ends the whole test, so later rows do not run.
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].members.size(), 1u);
    // Must hold before the dereference below, which is undefined for a mailbox that carries an
    // error.
    ASSERT_TRUE(entries[0].members[0].mailbox.has_value());
    const auto& box = *entries[0].members[0].mailbox;
    EXPECT_EQ(box.address, c.address);
    // A name of spaces alone is trimmed to nothing and written as a bare address, so it comes back
    // as no name at all.
    const bool blank = !c.name || c.name->find_first_not_of(' ') == std::string::npos;
    // Without its quotes, "Team: Sales" would still parse as one entry with one member, but with
    // the name "Sales" inside a group "Team"; this comparison tells the two apart. Names in the
    // table need single inner spaces, since the reader joins runs of blanks outside quotes: "Bob
    // Stone" would return as "Bob Stone".
    EXPECT_EQ(box.name, blank ? std::nullopt : c.name);
  }
}

}  // namespace
}  // namespace tavrin::compose
