/*
 * Table-driven checks of the folder role rules, the modified UTF-7 conversion of names and the
 * NAMESPACE prefix parser. Role cases start from attributes as a server spells them and go through
 * `listed_folder` and `folder_attribute_text`, so the word spelling and the role search are tested
 * together. Everything runs on literals, without a server or store, and each table row names
 * itself through SCOPED_TRACE when it fails.
 */
#include "sync/folder_roles.h"

#include <gtest/gtest.h>

namespace tavrin::sync {
namespace {

// Several rows set two rules against each other to pin their order: a folder named "Trash" with
// `\Sent` is sent, and `\Sent` together with `\All` is all. Rows with only `\HasNoChildren` or no
// attributes fall through to the name.
TEST(FolderRoles, FromAttributesAndNames) {
  struct Case {
    const char* name;
    const char* imap_name;
    std::vector<std::string> attributes;  // as the server lists them
    std::optional<std::string> role;
  } const kCases[] = {
      {"inbox by name", "INBOX", {}, "inbox"},
      {"inbox any case, attributes ignored", "Inbox", {"\\Sent"}, "inbox"},
      {"INBOX/Sent is not the inbox", "INBOX/Sent", {}, "sent"},
      {"INBOX.Sent with dot separator", "INBOX.Sent", {}, "sent"},
      {"special-use sent", "Gesendet", {"\\HasNoChildren", "\\Sent"}, "sent"},
      {"attribute beats the name", "Trash", {"\\Sent"}, "sent"},
      {"\\All before everything", "Everything", {"\\Sent", "\\All"}, "all"},
      {"extension starting with \\All", "Everything", {"\\AllMail"}, "all"},
      {"drafts", "Entw&APw-rfe", {"\\Drafts"}, "drafts"},
      {"junk attribute", "Bulk", {"\\Junk"}, "junk"},
      {"spam in an extension attribute", "Bulk", {"\\Spam"}, "junk"},
      {"archive attribute", "Old", {"\\Archive"}, "archive"},
      {"flagged attribute", "[Gmail]/Starred", {"\\Flagged"}, "starred"},
      {"gmail important by name", "[Gmail]/Important", {"\\HasNoChildren"}, "starred"},
      {"gmail all mail by name", "[Gmail]/All Mail", {}, "all"},
      {"deleted items by name", "Deleted Items", {}, "trash"},
      {"junk e-mail by name, dot separator", "INBOX.Junk E-mail", {}, "junk"},
      {"sent messages nested", "Work/Sent Messages", {}, "sent"},
      {"archives by name", "INBOX/Archives", {}, "archive"},
      {"name ending in a separator has no segment", "Sent/", {}, std::nullopt},
      {"name ending in a dot has no segment", "INBOX.Trash.", {}, std::nullopt},
      {"user folder", "Projects", {"\\HasChildren"}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The delimiter is '/' even for dotted names; it has no effect here, because `folder_role`
    // sees only the name and the attribute text.
    net::imap::ListEntry entry{c.attributes, '/', c.imap_name, false};
    ListedFolder folder = listed_folder(entry);
    EXPECT_EQ(folder_role(folder.name, folder_attribute_text(folder.attributes)), c.role);
  }
}

TEST(FolderRoles, AttributeWordsAndText) {
  EXPECT_EQ(attribute_word("\\Noselect"), "NoSelect");
  EXPECT_EQ(attribute_word("\\NOINFERIORS"), "NoInferiors");
  // In plain characters the expected word is `Extension("\\HasNoChildren")`: the one backslash of
  // the attribute is escaped to two, and the C++ literal doubles each again.
  EXPECT_EQ(attribute_word("\\HasNoChildren"), "Extension(\"\\\\HasNoChildren\")");
  EXPECT_EQ(folder_attribute_text({"NoSelect", "Extension(\"\\\\HasChildren\")"}),
            "noselect extension(\"\\\\haschildren\")");
  // An empty text is the normal case for a folder listed without attributes; its role then rests
  // on the name.
  EXPECT_EQ(folder_attribute_text({}), "");
}

// "[Gmail]/Bin" has both a matching attribute and a matching name, while the plain "Trash" entry
// has a matching name but cannot be selected, so only the former gets the trash role.
TEST(FolderRoles, NoselectEntriesGetNoRole) {
  std::vector<ListedFolder> folders = {
      listed_folder({{"\\Noselect", "\\HasChildren"}, '/', "[Gmail]", false}),
      listed_folder({{"\\Noselect"}, '/', "Trash", false}),
      listed_folder({{"\\HasNoChildren", "\\Trash"}, '/', "[Gmail]/Bin", false}),
      listed_folder({{}, '/', "INBOX", false}),
  };
  auto roles = listed_folder_roles(folders);
  // Fatal, because the indexing below would run past the end of a shorter result.
  ASSERT_EQ(roles.size(), 4u);
  EXPECT_EQ(roles[0], (std::pair<std::string, std::optional<std::string>>{"[Gmail]", std::nullopt}));
  EXPECT_EQ(roles[1].second, std::nullopt);
  EXPECT_EQ(roles[2].second, "trash");
  EXPECT_EQ(roles[3].second, "inbox");
  // `folder_selectable` is called directly here, so the texts are given lower-cased, as
  // `folder_attribute_text` would make them.
  EXPECT_FALSE(folder_selectable("noselect haschildren"));
  EXPECT_TRUE(folder_selectable("extension(\"\\\\haschildren\")"));
}

TEST(FolderRoles, SortOrder) {
  struct Case {
    std::optional<std::string> role;
    int order;
  } const kCases[] = {{"inbox", 0},  {"sent", 10}, {"drafts", 20},  {"archive", 30}, {"trash", 40},
                      {"junk", 50},  {"all", 60},  {"starred", 100}, {std::nullopt, 100}};
  // Covers the two ways to reach 100: the starred role, which has no place of its own, and no role
  // at all.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.role.value_or("none"));
    EXPECT_EQ(folder_sort_order(c.role), c.order);
  }
}

// Malformed runs must come back unchanged instead of failing. "&APw-" carries the bits of 0x00FC
// plus two zero bits, giving ü; "&APx-" leaves 01 in those two bits and is kept as text. "&AGEA-"
// yields the three bytes 00 61 00, half a UTF-16 unit too many, and "&2D0-" only the high
// surrogate D83D. A bad run does not stop the decoding of a later good one.
TEST(ModifiedUtf7, DecodesNames) {
  struct Case {
    const char* name;
    std::string imap_name;
    std::string display;
  } const kCases[] = {
      {"umlaut", "Entw&APw-rfe", "Entw\xC3\xBCrfe"},
      {"cjk with comma for slash", "~peter/mail/&U,BTFw-/&ZeVnLIqe-",
       "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"gmail prefix dropped", "[Gmail]/Sent Mail", "Sent Mail"},
      {"google mail prefix dropped", "[Google Mail]/Drafts", "Drafts"},
      {"prefix case-sensitive", "[GMAIL]/Sent", "[GMAIL]/Sent"},
      {"ampersand", "Tom &- Jerry", "Tom & Jerry"},
      {"ampersand without dash", "a&b", "a&b"},
      {"no ampersand", "Plain/Name.x", "Plain/Name.x"},
      {"emoji as surrogate pair", "&2D3eAA-", "\xF0\x9F\x98\x80"},
      {"odd byte count kept", "x&AGEA-y", "x&AGEA-y"},
      {"character outside base64 kept, decoding goes on", "&A*A-/&APw-", "&A*A-/\xC3\xBC"},
      {"unpaired surrogate kept", "&2D0-z", "&2D0-z"},
      {"padding accepted", "&APw=-", "\xC3\xBC"},
      {"non-zero leftover bits kept", "&APx-", "&APx-"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_imap_utf7(c.imap_name), c.display);
  }
}

// The DEL row writes its text as two adjacent literals because `\x7Fb` would be read as one longer
// hex escape. DEL is U+007F, outside the printable range that passes through, hence "&AH8-".
TEST(ModifiedUtf7, EncodesNames) {
  struct Case {
    const char* name;
    std::string text;
    std::string imap_name;
  } const kCases[] = {
      {"umlaut", "Entw\xC3\xBCrfe", "Entw&APw-rfe"},
      {"ampersand", "Tom & Jerry", "Tom &- Jerry"},
      {"cjk", "\xE5\x8F\xB0\xE5\x8C\x97", "&U,BTFw-"},
      {"delimiters pass through", "a/b.c", "a/b.c"},
      {"control and DEL are encoded", std::string("a\x7F" "b"), "a&AH8-b"},
      {"emoji", "\xF0\x9F\x98\x80", "&2D3eAA-"},
      {"plain", "Projects 2024", "Projects 2024"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_imap_utf7(c.text), c.imap_name);
    // The way back holds only because no row starts with a Gmail prefix, which decoding would
    // drop.
    EXPECT_EQ(decode_imap_utf7(c.imap_name), c.text);
  }
}

// The text after "* NAMESPACE" as servers send it (RFC 2342).
TEST(PersonalNamespace, PrefixOfTheFirstPersonalNamespace) {
  // `prefix` is optional so that an empty prefix, a namespace at the top, differs from nothing
  // readable. The "cut short" row ends inside the quoted string, and the literal row has a brace
  // where the opening quote must stand; both give nothing. The extension row passes because
  // reading stops at the prefix's closing quote.
  struct Case {
    const char* name;
    const char* data;
    std::optional<std::string> prefix;
  } const kCases[] = {
      {"below INBOX", R"((("INBOX." ".")) NIL NIL)", "INBOX."},
      {"at the top", R"((("" "/")) NIL NIL)", ""},
      {"with other and shared namespaces", R"((("INBOX." ".")) (("user." ".")) (("" ".")))", "INBOX."},
      {"first of several", R"((("" "/")("#mh/" "/")) NIL NIL)", ""},
      {"with an extension", R"((("Mail/" "/" "X-PARAM" ("a")))) NIL NIL)", "Mail/"},
      {"escaped quote", R"((("My \"Box\"." ".")) NIL NIL)", "My \"Box\"."},
      {"spaces between", R"(( ( "INBOX/" "/" ) ) NIL NIL)", "INBOX/"},
      {"no personal namespace", R"(NIL (("user." ".")) NIL)", std::nullopt},
      {"cut short", R"((("INBOX.)", std::nullopt},
      {"a literal", "(({6}\r\nINBOX. \".\")) NIL NIL", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(personal_namespace_prefix(c.data), c.prefix);
  }
}

}  // namespace
}  // namespace tavrin::sync
