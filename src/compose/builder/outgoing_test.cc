/*
 * Exercises the building of outgoing mail from an account, a draft, reply headers and attachments,
 * along with the smaller rules that feed it: signature, sender mailbox, transfer encoding and
 * media type. Small factories make the inputs, a build returns either raw message text or an
 * error, and the tests then look at the raw bytes, read the text back through GMime, or do both.
 * Reading back shows what a recipient's parser would see, while raw checks catch line lengths,
 * quoting and line breaks that a parser hides. Tests that depend on generated ids or dates pass a
 * context with a fixed clock and a counter for ids, which the golden file comparisons need in
 * order to be repeatable.
 */
#include "compose/builder/outgoing.h"

#include <filesystem>

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include "compose/builder/mime_text.h"
#include "support/temp_dir.h"

namespace tavrin::compose {
namespace {

using core::AppError;

// Passing std::nullopt gives an account without a display name, whereas leaving the argument out
// gives "Ann Lee". The id matches the account_id that draft() sets.
store::Account account(std::optional<std::string> display_name = "Ann Lee", std::string email = "ann@example.test") {
  store::Account a;
  a.id = "acc-1";
  a.email = std::move(email);
  a.display_name = std::move(display_name);
  a.smtp_host = "smtp.example.test";
  return a;
}

// The three recipient arguments are header text as a user would type it, not parsed lists, so one
// string can hold several mailboxes, groups or malformed pieces.
store::Draft draft(std::string to, std::string cc = "", std::string bcc = "", std::string subject = "Hello",
                   std::string body = "Hi.\n") {
  store::Draft d;
  d.id = 7;
  d.account_id = "acc-1";
  d.to = std::move(to);
  d.cc = std::move(cc);
  d.bcc = std::move(bcc);
  d.subject = std::move(subject);
  d.body = std::move(body);
  return d;
}

// Fixed time and ids, so that builds are byte-for-byte repeatable.
struct FixedContext {
  core::FakeClock clock{1772529300};  // Tue, 03 Mar 2026 09:15:00 +0000
  // Runs on across all builds that share one FixedContext, so the ids a test expects depend on how
  // many builds before it asked for one.
  int counter = 0;
  // The returned context points back into this object, through the clock's address and the
  // captured this. The FixedContext must therefore outlive the context and stay where it is.
  BuildContext context() {
    BuildContext c;
    c.clock = &clock;
    // The counter is incremented before use, so the first id ends in 000000000001. Eleven zeros
    // and one digit make the usual twelve-digit last group, which holds up to the ninth id; a
    // tenth would be one digit too long.
    c.new_uuid = [this] { return "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(++counter); };
    return c;
  }
};

// ---- GMime view of a built message ------------------------------------------------------------

struct Unref {
  // Drops one reference, which frees a GObject only when no one else holds it. A unique_ptr does
  // not call its deleter on null, so a failed parse needs no special case here.
  void operator()(void* p) const { g_object_unref(p); }
};

// Owns the message parsed from raw text. The pointers that get() and GMime's getters hand out are
// borrowed from it, so they must not be unreferenced by the caller or used after the Parsed is
// gone.
class Parsed {
 public:
  explicit Parsed(const std::string& raw) {
    // GMime must be initialised before its first use. The static local runs g_mime_init once per
    // process however many messages are parsed, and the comma expression only supplies a value to
    // store.
    static bool init = (g_mime_init(), true);
    (void)init;
    // The length is passed explicitly, so a message with NUL bytes is read whole. GMime copies the
    // buffer, so raw need not live longer than this call.
    std::unique_ptr<GMimeStream, Unref> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    std::unique_ptr<GMimeParser, Unref> parser(g_mime_parser_new_with_stream(stream.get()));
    // The result is null when GMime cannot make a message out of the text; tests that check get()
    // do so before calling the other methods.
    message_.reset(g_mime_parser_construct_message(parser.get(), nullptr));
  }
  GMimeMessage* get() const { return message_.get(); }
  // Gives an empty string both for a missing header and for an empty one. Use has_header() where
  // that difference matters.
  std::string header(const char* name) const {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(message_.get()), name);
    return v ? v : "";
  }
  bool has_header(const char* name) const {
    return g_mime_object_get_header(GMIME_OBJECT(message_.get()), name) != nullptr;
  }
  std::string subject() const {
    const char* s = g_mime_message_get_subject(message_.get());
    return s ? s : "";
  }
  // "Name <addr>" / "addr" of each mailbox of a header, names decoded; a group as "Name: " and
  // its members so written, joined by ", ", and ";".
  std::vector<std::string> addresses(GMimeAddressType type) const {
    // The list belongs to the message and is only read here.
    return entries(g_mime_message_get_addresses(message_.get(), type));
  }

 private:
  // Turns a GMime list into comparable strings, calling itself for the members of a group. A null
  // list gives an empty vector, so a header that is absent compares equal to one without
  // addresses.
  static std::vector<std::string> entries(InternetAddressList* list) {
    std::vector<std::string> out;
    for (int i = 0; list && i < internet_address_list_length(list); ++i) {
      InternetAddress* ia = internet_address_list_get_address(list, i);
      const char* name = internet_address_get_name(ia);
      // A null name and an empty name are treated alike, so both print as the bare address.
      const std::string named = name && *name ? std::string(name) : "";
      // Groups have to be handled before the mailbox cast below, because a group has a name and
      // members but no address of its own.
      if (INTERNET_ADDRESS_IS_GROUP(ia)) {
        std::string members;
        InternetAddressList* group = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia));
        for (const auto& m : entries(group)) {
          members += (members.empty() ? "" : ", ") + m;
        }
        // A group without members still yields an entry, such as "Nobody: ;".
        out.push_back(named + ": " + members + ";");
        continue;
      }
      std::string addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
      out.push_back(named.empty() ? addr : named + " <" + addr + ">");
    }
    return out;
  }

  std::unique_ptr<GMimeMessage, Unref> message_;
};

// Returns the octets of a leaf part with the transfer encoding undone and the charset left as it
// is. The object must be a GMimePart; a multipart has no content of its own.
std::string decoded_content(GMimeObject* object) {
  GMimePart* part = GMIME_PART(object);
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  std::unique_ptr<GMimeStream, Unref> out(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(wrapper, out.get());
  // The byte array belongs to the stream, so its contents are copied into the result before the
  // stream is released on return.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Gives type and subtype without parameters, so a part declared as text/plain with a charset
// compares equal to "text/plain".
std::string mime_type_of(GMimeObject* object) {
  // GMime allocates this string for the caller, hence the copy and the g_free.
  char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object));
  std::string out = type;
  g_free(type);
  return out;
}

std::string encoding_of(GMimeObject* object) {
  return g_mime_content_encoding_to_string(g_mime_part_get_content_encoding(GMIME_PART(object)));
}

// ---- The shared rules -------------------------------------------------------------------------

TEST(SignatureBlock, Cases) {
  // The separator appears only if something is left after trimming. Trimming touches the outer
  // ends alone, so the line feed between name and company stays, the block ends without a line
  // feed, and white space such as U+00A0 and U+3000 counts too.
  struct Case {
    const char* name;
    std::optional<std::string> signature;
    const char* block;
  } kCases[] = {
      {"none", std::nullopt, ""},
      {"empty", std::string(""), ""},
      {"only white space", std::string("  \n \t\n "), ""},
      {"two lines with outer spaces", std::string("  Ann Lee\nExample Ltd  \n"), "\n\n-- \nAnn Lee\nExample Ltd"},
      {"unicode white space trimmed", std::string("\u00a0Ann\u3000"), "\n\n-- \nAnn"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signature_block(c.signature), c.block);
  }
}

TEST(SenderMailbox, Cases) {
  // The display name is taken as plain text and not parsed as an address: a comma does not split
  // it, and an address or angle brackets inside it stay part of the name. Quotes around the whole
  // name are removed, and an empty name becomes no name. A bad address fails whatever the name is.
  struct Case {
    const char* name;
    std::optional<std::string> display_name;
    const char* email;
    std::optional<std::string> expect_name;
    const char* error;  // nullptr: builds
  } kCases[] = {
      {"with a name", std::string("Ann Lee"), "ann@example.test", std::string("Ann Lee"), nullptr},
      {"null name", std::nullopt, "ann@example.test", std::nullopt, nullptr},
      {"empty name", std::string(""), "ann@example.test", std::nullopt, nullptr},
      {"name with a comma, not quoted", std::string("Lee, Ann"), "ann@example.test", std::string("Lee, Ann"), nullptr},
      {"name holding an address", std::string("ann@home.test"), "ann@example.test", std::string("ann@home.test"),
       nullptr},
      {"name holding angle brackets", std::string("Ann <Work>"), "ann@example.test", std::string("Ann <Work>"), nullptr},
      {"quoted name", std::string("\"Ann Lee\""), "ann@example.test", std::string("Ann Lee"), nullptr},
      {"bad address", std::string("Ann"), "ann@", std::nullopt, "invalid sender: Missing domain or user"},
      {"bad domain, no name", std::nullopt, "ann@exa mple.test", std::nullopt, "invalid sender: Invalid email domain"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto box = sender_mailbox(account(c.display_name, c.email));
    if (c.error) {
      ASSERT_FALSE(box.has_value());
      EXPECT_EQ(box.error(), AppError::other("send", c.error));
    } else {
      // Must be an ASSERT, because the lines below read through box. It ends the whole test, so
      // the cases after a failing one are not run.
      ASSERT_TRUE(box.has_value()) << box.error().debug();
      EXPECT_EQ(box->address, c.email);
      EXPECT_EQ(box->name, c.expect_name);
    }
  }
}

// ---- Building -----------------------------------------------------------------------------------

TEST(BuildOutgoingMessage, Errors) {
  // A piece without an at sign, like "word", does not count as a recipient and leads to the
  // general error, while "bob@" is reported by name. Fields are checked in the order To, Cc, Bcc:
  // in the third case the broken Cc piece is reported and the equally broken Bcc is not reached.
  struct Case {
    const char* name;
    store::Draft draft;
    bool allow_no_recipients;
    const char* message;
  } kCases[] = {
      {"no recipients", draft("word", "", ""), false, "no valid recipients"},
      {"domain missing", draft("bob@"), false, "invalid recipient bob@: Missing domain or user"},
      {"first bad piece reported", draft("ok@x.test", "Carl <carl@x.test", "bad@@x"), false,
       "invalid recipient Carl <carl@x.test: Unbalanced angle bracket"},
      {"bad bcc", draft("", "", "a b@x.test"), false, "invalid recipient a b@x.test: Invalid email user"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto built = build_outgoing_message(account(), c.draft, {}, {}, std::nullopt, c.allow_no_recipients);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), AppError::other("send", c.message));
  }
  // The draft is empty and missing recipients are allowed, which leaves the sender as the only
  // possible cause of the error.
  auto no_sender = build_outgoing_message(account(std::nullopt, "me"), draft(""), {}, {}, std::nullopt, true);
  ASSERT_FALSE(no_sender.has_value());
  EXPECT_EQ(no_sender.error(), AppError::other("send", "invalid sender: Missing domain or user"));
}

TEST(BuildOutgoingMessage, RecipientsHeadersAndIds) {
  // Shared by all the cases, so their order matters. The first build takes id 1, the next three
  // bring their own Message-ID and take none, and "reply headers" then gets id 2. A new case
  // without a message_id placed before it would shift that number.
  FixedContext fixed;
  struct Case {
    const char* name;
    store::Draft draft;
    ReplyHeaders reply;
    std::optional<std::string> message_id;
    bool allow_no_recipients;
    std::vector<std::string> to, cc, bcc;
    // A generated id is "vund-", the uuid, and the domain of the sender's address. A given id ends
    // up in exactly one pair of angle brackets, whether it came with none, one or two.
    const char* message_id_header;
    const char* in_reply_to;  // nullptr: absent
    const char* references;   // nullptr: absent
  } kCases[] = {
      {"only cc and bcc", draft("", "c@x.test", "d@x.test"), {}, std::nullopt, false, {}, {"c@x.test"}, {"d@x.test"},
       "<vund-00000000-0000-4000-8000-000000000001@example.test>", nullptr, nullptr},
      {"draft copy without recipients", draft(""), {}, std::string("srv-1@example.test"), true, {}, {}, {},
       "<srv-1@example.test>", nullptr, nullptr},
      {"message id in brackets", draft("a@x.test"), {}, std::string("<srv-1@example.test>"), false, {"a@x.test"}, {}, {},
       "<srv-1@example.test>", nullptr, nullptr},
      {"doubled brackets", draft("a@x.test"), {}, std::string("<<srv-1@example.test>>"), false, {"a@x.test"}, {}, {},
       "<srv-1@example.test>", nullptr, nullptr},
      {"reply headers", draft("a@x.test"), {{"<r1@x.test>", "<r2@x.test>"}, std::string("<r2@x.test>")}, std::nullopt,
       false, {"a@x.test"}, {}, {}, "<vund-00000000-0000-4000-8000-000000000002@example.test>", "<r2@x.test>",
       "<r1@x.test> <r2@x.test>"},
      {"names kept", draft("Bob Stone <bob@x.test>, \"Lee, Ann\" <ann@x.test>"), {}, std::string("m@x"), false,
       {"Bob Stone <bob@x.test>", "Lee, Ann <ann@x.test>"}, {}, {}, "<m@x>", nullptr, nullptr},
      {"groups and comments",
       draft("Team: a@x.test, \"Doe; J\" <j@x.test>; c@x.test (Carl C)", "Nobody:;"), {},
       std::string("m@x"), false, {"Team: a@x.test, Doe; J <j@x.test>;", "Carl C <c@x.test>"},
       {"Nobody: ;"}, {}, "<m@x>", nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto built = build_outgoing_message(account(), c.draft, c.reply, {}, c.message_id, c.allow_no_recipients,
                                        fixed.context());
    ASSERT_TRUE(built.has_value()) << built.error().debug();
    Parsed p(*built);
    ASSERT_NE(p.get(), nullptr);
    EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_TO), c.to);
    EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_CC), c.cc);
    EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_BCC), c.bcc);
    // Presence is checked separately because addresses() returns the same empty vector for an
    // absent header and an empty one. Without recipients the header must be left out altogether.
    EXPECT_EQ(p.has_header("To"), !c.to.empty());
    EXPECT_EQ(p.has_header("Bcc"), !c.bcc.empty());
    EXPECT_EQ(p.header("Message-ID"), c.message_id_header);
    EXPECT_EQ(p.has_header("In-Reply-To"), c.in_reply_to != nullptr);
    if (c.in_reply_to) {
      EXPECT_EQ(p.header("In-Reply-To"), c.in_reply_to);
    }
    EXPECT_EQ(p.has_header("References"), c.references != nullptr);
    if (c.references) {
      EXPECT_EQ(p.header("References"), c.references);
    }
    // This value comes from the fake clock in the context, so it is the same in all cases.
    EXPECT_EQ(p.header("Date"), "Tue, 03 Mar 2026 09:15:00 +0000");
    EXPECT_TRUE(built->ends_with("\r\n"));
  }
}

// The reply headers come from the source message's stored list: its References followed by its
// In-Reply-To, which usually repeats an id already listed.
TEST(BuildOutgoingMessage, ReferencesNameEachIdOnce) {
  FixedContext fixed;
  struct Case {
    const char* name;
    std::vector<std::string> references;
    const char* header;
  } kCases[] = {
      {"in-reply-to repeats the last reference", {"<a@x.test>", "<b@x.test>", "<b@x.test>"},
       "<a@x.test> <b@x.test>"},
      {"repeat of an earlier id keeps the first place", {"<a@x.test>", "<b@x.test>", "<a@x.test>"},
       "<a@x.test> <b@x.test>"},
      {"several repeats", {"<a@x.test>", "<a@x.test>", "<c@x.test>", "<b@x.test>", "<c@x.test>", "<a@x.test>"},
       "<a@x.test> <c@x.test> <b@x.test>"},
      {"one id only", {"<a@x.test>", "<a@x.test>"}, "<a@x.test>"},
      {"ids differing in case are distinct", {"<A@x.test>", "<a@x.test>"}, "<A@x.test> <a@x.test>"},
      {"no repeats", {"<a@x.test>", "<b@x.test>"}, "<a@x.test> <b@x.test>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReplyHeaders reply{c.references, std::string("<b@x.test>")};
    auto built = build_outgoing_message(account(), draft("a@x.test"), reply, {}, std::nullopt, false,
                                        fixed.context());
    ASSERT_TRUE(built.has_value()) << built.error().debug();
    Parsed p(*built);
    ASSERT_NE(p.get(), nullptr);
    EXPECT_EQ(p.header("References"), c.header);
    EXPECT_EQ(p.header("In-Reply-To"), "<b@x.test>");
  }
}

TEST(BuildOutgoingMessage, FromHeader) {
  // These are raw lines, because a parser would give the same name whether it was quoted, encoded
  // or left bare. Zoë is four bytes in UTF-8, which makes eight base64 characters, two of them
  // padding.
  struct Case {
    const char* name;
    std::optional<std::string> display_name;
    const char* from_line;
  } kCases[] = {
      {"plain name", std::string("Ann Lee"), "From: Ann Lee <ann@example.test>\r\n"},
      {"no name", std::nullopt, "From: ann@example.test\r\n"},
      {"empty name", std::string(""), "From: ann@example.test\r\n"},
      {"specials quoted", std::string("Lee, Ann (Sales)"), "From: \"Lee, Ann (Sales)\" <ann@example.test>\r\n"},
      {"non-ascii encoded", std::string("Zoë"), "From: =?utf-8?b?Wm/Dqw==?= <ann@example.test>\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto built = build_outgoing_message(account(c.display_name), draft("a@x.test"), {}, {}, std::string("m@x"), false);
    ASSERT_TRUE(built.has_value());
    // The expected text runs from the header name to the line end, so it also shows that such a
    // short header is not folded.
    EXPECT_NE(built->find(c.from_line), std::string::npos) << *built;
  }
}

// Returns an empty string when times is zero or negative.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Subjects and display names come back from a MIME parser exactly as given, and no header line
// grows beyond 78 columns unless a single word is longer.
TEST(BuildOutgoingMessage, SubjectsAndNamesRoundTrip) {
  const std::string long_ascii = "Minutes of the meeting about the budget for the next quarter and the plans "
                                 "for hiring in the autumn, with notes";
  const std::string long_arabic = "ملخص اجتماع الميزانية للربع القادم وخطط التوظيف في الخريف مع الملاحظات";
  // In the case with a long run of Chinese text, "Re: " is 4 bytes and each following character 3,
  // so the boundaries fall at 4, 7, 10 and so on, none a multiple of 3. The leading "A" of the
  // display name shifts them in the same way, to 1, 4, 7.
  struct Case {
    const char* name;
    std::string subject;
    std::string display_name;
  } kCases[] = {
      {"plain", "Lunch?", "Ann Lee"},
      {"long ascii folds", long_ascii, "Ann Lee"},
      {"long arabic", long_arabic, long_arabic},
      {"literal encoded-word text", "about =?utf-8?q?x?= syntax", "=?utf-8?q?Eve?="},
      {"quotes and backslashes", "say \"hi\"", "Ann \"The Boss\" O\\Lee"},
      {"emoji", "Party 🎉🎂", "Zoë 🎈"},
      // Every character boundary one byte past a multiple of three: base64 words would need
      // padding in the middle, which a decoder that joins them stops at.
      {"ascii before a long run of three-byte characters", "Re: " + repeated("中文", 20), "A" + repeated("股市", 20)},
      {"empty subject", "", "Ann"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto built = build_outgoing_message(account(c.display_name), draft("a@x.test", "", "", c.subject), {}, {},
                                        std::nullopt, false);
    ASSERT_TRUE(built.has_value());
    Parsed p(*built);
    // For the literal encoded-word text this means the builder has to encode it once more; written
    // as it stands, a parser would decode it and return different words.
    EXPECT_EQ(p.subject(), c.subject);
    // subject() cannot tell a missing header from an empty one, so this is what shows that an
    // empty subject still gets its header.
    EXPECT_TRUE(p.has_header("Subject"));
    EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_FROM),
              std::vector<std::string>{c.display_name + " <ann@example.test>"});
    // Cuts the text at the first blank line, so only the headers are measured; the body follows
    // its own rules.
    std::string_view head = std::string_view(*built).substr(0, built->find("\r\n\r\n"));
    std::size_t start = 0;
    while (start < head.size()) {
      std::size_t end = head.find("\r\n", start);
      // The cut removed the line end of the last header, so that line runs to the end of head. The
      // step of two below then goes past the end and stops the loop.
      if (end == std::string_view::npos) end = head.size();
      EXPECT_LE(end - start, 78u) << head.substr(start, end - start);
      start = end + 2;
    }
  }
}

// No line of a message is longer than 998 octets, whatever its names and ids, and every name reads
// back as written: a name that cannot be folded is encoded, a file name that looks like an
// encoded word too, and an id too long for a line is left out.
TEST(BuildOutgoingMessage, LinesStayWithinTheLimitAndNamesReadBackAsWritten) {
  // The comma forces this name to be quoted if it is not encoded. It starts at 8 characters and
  // grows by 15 a turn, reaching 1013 after 67 turns, which is more than one line may hold.
  std::string long_quoted = "Lee, Ann";
  while (long_quoted.size() < 1000) long_quoted += " and colleagues";
  // Parentheses start a comment outside quotes, which is why the recipient case below puts this
  // name in quotes. It ends at 11 + 66 * 15 = 1001 characters.
  std::string long_special = "Ann (Sales)";
  while (long_special.size() < 1000) long_special += " and colleagues";
  // There is no space at which this could be folded, and at 1000 characters it is over the limit
  // of 998 by itself.
  const std::string long_word(1000, 'w');
  // 1209 characters with the brackets. An id cannot be encoded or split like a name, so leaving it
  // out is the only way to keep the limit.
  const std::string long_id = "<" + std::string(1200, 'i') + "@x.test>";
  struct Case {
    const char* name;
    std::string display_name;
    std::string to;
    std::string filename;
    std::string mime_type;
    ReplyHeaders reply;
  };
  const Case kCases[] = {
      {"quoted name of about 1000 characters", long_quoted, "a@x.test", "a.txt", "text/plain", {}},
      {"name of one long word", long_word, "a@x.test", "a.txt", "text/plain", {}},
      {"recipient with a long quoted name", "Ann", "\"" + long_special + "\" <b@x.test>", "a.txt",
       "text/plain", {}},
      {"file name like an encoded word", "Ann", "a@x.test", "=?utf-8?q?x?=", "text/plain", {}},
      {"file name like an encoded word with spaces", "Ann", "a@x.test", "report =?utf-8?b?eA==?= final.pdf", "text/plain", {}},
      {"long ascii file name", "Ann", "a@x.test", long_word + ".txt", "text/plain", {}},
      {"long file name with spaces", "Ann", "a@x.test", long_quoted + ".txt", "text/plain", {}},
      {"long non-ascii file name", "Ann", "a@x.test", "تقرير " + std::string(300, 'x') + " نهائي.pdf", "text/plain", {}},
      {"long media type", "Ann", "a@x.test", "a.bin", "application/" + long_word, {}},
      {"long ids", "Ann", "a@x.test", "a.txt", "text/plain", ReplyHeaders{{"<r1@x.test>", long_id}, long_id}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto built = build_outgoing_message(account(c.display_name), draft(c.to), c.reply,
                                        {{c.filename, c.mime_type, "abc"}}, std::nullopt, false);
    ASSERT_TRUE(built.has_value()) << built.error().debug();
    // Walks the whole message, body and attachment included. The ASSERT requires a CR LF after the
    // last line as well, and keeps a failed search from wrapping the next start position round to
    // the beginning.
    for (std::size_t start = 0; start < built->size();) {
      std::size_t end = built->find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end - start, 998u) << built->substr(start, 80);
      start = end + 2;
    }
    Parsed p(*built);
    EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_FROM), std::vector<std::string>{c.display_name + " <ann@example.test>"});
    // The recipient is written with quotes in the table, while addresses() gives names without
    // them, so the expected string is put together from the parsed name and address.
    auto to = net::parse_mailbox(c.to);
    ASSERT_TRUE(to);
    EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_TO),
              std::vector<std::string>{to->name ? *to->name + " <" + to->address + ">" : to->address});
    auto* multipart = GMIME_MULTIPART(g_mime_message_get_mime_part(p.get()));
    ASSERT_EQ(g_mime_multipart_get_count(multipart), 2);
    // The body is part 0, so the single attachment is part 1.
    GMimePart* part = GMIME_PART(g_mime_multipart_get_part(multipart, 1));
    const char* filename = g_mime_part_get_filename(part);
    // A missing file name is turned into an empty string, so it shows up as a mismatch instead of
    // a null pointer.
    EXPECT_EQ(filename ? std::string(filename) : "", c.filename);
    // Only the case with long ids has references. The short id survives there, and In-Reply-To
    // disappears completely because its only id was the long one.
    if (!c.reply.references.empty()) {
      EXPECT_EQ(p.header("References"), "<r1@x.test>");
      EXPECT_FALSE(p.has_header("In-Reply-To"));
    }
  }
}

// A CR or LF in any header value must never start a header line of its own: a smuggled Bcc would
// be obeyed by the envelope.
TEST(BuildOutgoingMessage, LineBreaksInValuesNeverMakeHeaders) {
  // Carries two complete header lines, so that both a header with a meaning for delivery and an
  // unknown one can be looked for afterwards.
  const std::string evil = "x\r\nBcc: evil@attacker.test\r\nX-Injected: 1";
  struct Case {
    const char* name;
    store::Account account;
    store::Draft draft;
    std::vector<OutgoingAttachment> attachments;
  } kCases[] = {
      {"subject", account(), draft("a@x.test", "", "", evil), {}},
      {"display name", account("Ann" + evil), draft("a@x.test"), {}},
      {"recipient name", account(), draft("Bob\r\nBcc: evil <bob@x.test>"), {}},
      {"file name", account(), draft("a@x.test"), {{"a" + evil + ".txt", "text/plain", "hi"}}},
      {"media type", account(), draft("a@x.test"), {{"a.txt", "text/plain\r\nBcc: evil@attacker.test", "hi"}}},
      {"media type parameter", account(), draft("a@x.test"),
       {{"a.txt", "text/plain; name=\"a\r\nBcc: evil@attacker.test\"", "hi"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto built = build_outgoing_message(c.account, c.draft, {}, c.attachments, std::nullopt, false);
    // A line break in a value is no reason to refuse the message; the build has to succeed and
    // deal with the break itself.
    ASSERT_TRUE(built.has_value()) << built.error().debug();
    // None of the drafts has a Bcc recipient, so a line starting with Bcc could only come from a
    // value. The same words in the middle of a line, or after the space of a folded line, are
    // acceptable and do not match.
    EXPECT_EQ(built->find("\r\nBcc:"), std::string::npos) << *built;
    EXPECT_EQ(built->find("\r\nX-Injected"), std::string::npos) << *built;
    // Reads the recipients back from the raw text with the envelope code, so the result does not
    // rest on the two text searches alone.
    auto envelope = net::envelope_from_raw(smtp_account(c.account), *built);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->to, (std::vector<std::string>{c.draft.to.find("bob@") != std::string::npos ? "bob@x.test" : "a@x.test"}));
  }
}

// Attachments come back byte for byte, whatever their content, and the encodings follow the rule.
TEST(BuildOutgoingMessage, AttachmentsRoundTrip) {
  // The length of 16 is needed because the data holds NUL bytes; without it the string would end
  // after the first 8.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The line is far too long for 7bit, but its line ends are proper CR LF, so quoted-printable can
  // still carry it.
  std::string long_crlf_text(200, 'a');
  long_crlf_text += "\r\nshort\r\n";
  // Line ends decide whether a text encoding may be used. CR LF text can go as 7bit or
  // quoted-printable, but a lone LF means base64, since text travels with CR LF and the file would
  // otherwise come back changed. A type that is not a media type is replaced by
  // application/octet-stream.
  struct Case {
    const char* name;
    OutgoingAttachment attachment;
    const char* encoding;
    const char* content_type;
  } kCases[] = {
      {"small crlf ascii text", {"notes.txt", "text/plain", "line one\r\nline two\r\n"}, "7bit", "text/plain"},
      {"lf-only text goes base64", {"notes.txt", "text/plain", "line one\nline two\n"}, "base64", "text/plain"},
      {"nul byte goes base64", {"data.bin", "application/octet-stream", std::string("ab\0cd", 5)}, "base64",
       "application/octet-stream"},
      {"png", {"pic.png", "image/png", png}, "base64", "image/png"},
      {"long crlf lines quoted-printable", {"wide.csv", "text/csv", long_crlf_text}, "quoted-printable", "text/csv"},
      {"trailing spaces kept", {"t.txt", "text/plain", std::string(80, 'b') + "  \r\nend  "}, "quoted-printable",
       "text/plain"},
      {"not a media type", {"x.dat", "wordonly", "abc"}, "7bit", "application/octet-stream"},
      {"parameters kept", {"x.txt", "text/plain; charset=\"us-ascii\"", "abc"}, "7bit", "text/plain"},
      {"empty file", {"empty.txt", "text/plain", ""}, "7bit", "text/plain"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto built = build_outgoing_message(account(), draft("a@x.test"), {}, {c.attachment}, std::nullopt, false);
    ASSERT_TRUE(built.has_value());
    Parsed p(*built);
    auto* multipart = GMIME_MULTIPART(g_mime_message_get_mime_part(p.get()));
    ASSERT_EQ(g_mime_multipart_get_count(multipart), 2);
    GMimeObject* part = g_mime_multipart_get_part(multipart, 1);
    EXPECT_EQ(decoded_content(part), c.attachment.data);
    EXPECT_EQ(encoding_of(part), c.encoding);
    EXPECT_EQ(mime_type_of(part), c.content_type);
    EXPECT_EQ(std::string(g_mime_part_get_filename(GMIME_PART(part))), c.attachment.filename);
  }
}

TEST(BuildOutgoingMessage, BodyEncodings) {
  // Text that is mostly non-ASCII goes as base64, and text with a few accents as quoted-printable,
  // which leaves its ASCII letters readable. Pure ASCII leaves 7bit only when a line is too long:
  // 70 characters fit and 120 do not.
  struct Case {
    const char* name;
    std::string body;
    const char* encoding;
  } kCases[] = {
      {"short ascii lines", std::string(70, 'x') + "\n" + std::string(70, 'y') + "\n", "7bit"},
      {"arabic", "مرحبا بالعالم\nكيف حالك؟\n", "base64"},
      {"a few accents", "Café au lait, s'il vous plaît, and a crème brûlée.\n", "quoted-printable"},
      {"one long ascii line", std::string(120, 'z') + "\n", "quoted-printable"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto built = build_outgoing_message(account(), draft("a@x.test", "", "", "s", c.body), {}, {}, std::nullopt, false);
    ASSERT_TRUE(built.has_value());
    Parsed p(*built);
    // Without attachments the body is the root part itself and not a member of a multipart.
    GMimeObject* body = g_mime_message_get_mime_part(p.get());
    EXPECT_EQ(encoding_of(body), c.encoding);
    // Text parts travel with CR LF line ends.
    std::string expected;
    // Puts a CR before each LF, so "a\nb" becomes "a\r\nb". This suits the bodies above because
    // they hold no CR; an existing CR LF would get a second CR.
    for (char ch : c.body) {
      if (ch == '\n') expected += '\r';
      expected += ch;
    }
    EXPECT_EQ(decoded_content(body), expected);
  }
}

TEST(TransferEncoding, LineLengthLimit) {
  // 74 bytes and the line feed: a distance of 75 from one line feed to the next.
  EXPECT_EQ(choose_text_encoding(std::string(74, 'a') + "\n"), TransferEncoding::SevenBit);
  // One byte more makes a distance of 76, the first that is too long for 7bit.
  EXPECT_EQ(choose_text_encoding(std::string(75, 'a') + "\n"), TransferEncoding::QuotedPrintable);
  // A NUL byte rules out 7bit for a body but does not lead to base64, as it does for an
  // attachment. The explicit length keeps the byte in the string.
  EXPECT_EQ(choose_text_encoding(std::string("a\0b", 3)), TransferEncoding::QuotedPrintable);
  // The carriage return counts towards the line.
  EXPECT_EQ(choose_attachment_encoding(std::string(73, 'a') + "\r\n"), TransferEncoding::SevenBit);
  // 74 characters, CR and LF make 76, against 75 in the line above.
  EXPECT_EQ(choose_attachment_encoding(std::string(74, 'a') + "\r\n"), TransferEncoding::QuotedPrintable);
  // A CR without its LF is treated like a lone LF: only base64 brings it back unchanged.
  EXPECT_EQ(choose_attachment_encoding("a\rb"), TransferEncoding::Base64);
}

TEST(IsMediaType, Cases) {
  // Both type and subtype must be present, and a parameter needs a value with its closing quote.
  // Spaces are accepted around the whole text and inside a quoted value but not within the
  // subtype. A line break is rejected even inside quotes, since the text is meant for a header
  // line.
  struct Case {
    const char* text;
    bool ok;
  } kCases[] = {
      {"image/png", true},
      {" text/plain; charset=utf-8 ", true},
      {"text/plain; name=\"a b.txt\"", true},
      {"application/vnd.ms-excel", true},
      {"text", false},
      {"text/", false},
      {"/plain", false},
      {"text/pl ain", false},
      {"text/plain; charset", false},
      {"text/plain; name=\"open", false},
      {"text/plain\r\nBcc: x@y", false},
      {"text/plain; a=\"x\r\ny\"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_media_type(c.text), c.ok);
  }
}

// ---- Golden messages ----------------------------------------------------------------------------

// Compares with tests/data/compose/<name>.eml; a missing file is written (and the test fails) so
// that a new golden can be reviewed before it is committed.
void expect_golden(const std::string& name, const std::string& built) {
  // Built from the data directory set at compile time, so the result does not depend on where the
  // test is started.
  auto path = std::filesystem::path(TAVRIN_TEST_DATA_DIR) / "compose" / (name + ".eml");
  if (!std::filesystem::exists(path)) {
    std::filesystem::create_directories(path.parent_path());
    testing::write_file(path, built);
    // FAIL returns from this function only, so the calling test goes on to its remaining checks.
    // The next run finds the file just written and compares against it.
    FAIL() << "wrote new golden " << path;
  }
  EXPECT_EQ(built, testing::read_file(path));
}

TEST(Golden, DraftWithSignatureReplyAndAttachments) {
  // The comparison covers the entire message, so whatever varies between builds has to come from
  // this context. A context per test also keeps the ids independent of the order in which tests
  // run.
  FixedContext fixed;
  store::Account a = account("Zoë Öberg");
  a.email = "zoe@example.test";
  // The signature is part of the body by the time the message is built. Its outer white space is
  // trimmed here, so the body ends in "Example Ltd" without a line feed.
  std::string body = "Hello Jörg,\n\nthe figures are attached; see the plan below.\n" +
                     signature_block(std::string("  Zoë Öberg\nExample Ltd\n"));
  // Covers a semicolon between two recipients outside a group, a name that needs encoding, a name
  // that needs quoting, and a subject with characters outside Latin-1.
  store::Draft d = draft("Jörg Müller <joerg@example.test>; \"Ann (Sales) Lee\" <ann@example.test>", "carl@example.test",
                         "Hidden Person <hidden@example.test>", "Re: Quarterly figures — ready ✓", body);
  ReplyHeaders reply{{"<a1@example.test>", "<a2@example.test>"}, std::string("<a2@example.test>")};
  std::vector<OutgoingAttachment> attachments = {
      {"plan.txt", "text/plain", "Step 1\r\nStep 2\r\n"},
      {"Übersicht März.bin", "application/octet-stream", std::string("\x00\x01\x02\xff\xfe", 5)},
  };
  auto built = build_outgoing_message(a, d, reply, attachments, std::nullopt, false, fixed.context());
  ASSERT_TRUE(built.has_value());
  expect_golden("draft", *built);

  // The golden file only shows that the bytes have not changed. These checks state what they must
  // mean, so a wrong golden does not pass unnoticed.
  Parsed p(*built);
  EXPECT_EQ(p.subject(), "Re: Quarterly figures — ready ✓");
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_FROM), std::vector<std::string>{"Zoë Öberg <zoe@example.test>"});
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_TO),
            (std::vector<std::string>{"Jörg Müller <joerg@example.test>", "Ann (Sales) Lee <ann@example.test>"}));
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_CC), std::vector<std::string>{"carl@example.test"});
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_BCC), std::vector<std::string>{"Hidden Person <hidden@example.test>"});
  EXPECT_EQ(p.header("References"), "<a1@example.test> <a2@example.test>");
  EXPECT_EQ(p.header("In-Reply-To"), "<a2@example.test>");
  auto* multipart = GMIME_MULTIPART(g_mime_message_get_mime_part(p.get()));
  // The body comes first, followed by the two attachments in the order given.
  ASSERT_EQ(g_mime_multipart_get_count(multipart), 3);
  std::string expected_body;
  for (char ch : body) {
    if (ch == '\n') expected_body += '\r';
    expected_body += ch;
  }
  EXPECT_EQ(decoded_content(g_mime_multipart_get_part(multipart, 0)), expected_body);
  EXPECT_EQ(decoded_content(g_mime_multipart_get_part(multipart, 1)), attachments[0].data);
  EXPECT_EQ(std::string(g_mime_part_get_filename(GMIME_PART(g_mime_multipart_get_part(multipart, 2)))),
            "Übersicht März.bin");
  EXPECT_EQ(decoded_content(g_mime_multipart_get_part(multipart, 2)), attachments[1].data);
}

TEST(Golden, RsvpReply) {
  FixedContext fixed;
  // Written with bare line feeds on purpose: the check on the ATTENDEE line further down expects
  // CR LF.
  std::string ics =
      "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Tavrin//EN\nMETHOD:REPLY\nBEGIN:VEVENT\nUID:evt-1@example.test\n"
      "DTSTAMP:20260303T091500Z\nDTSTART:20260310T140000Z\nORGANIZER:mailto:org@example.test\n"
      "ATTENDEE;PARTSTAT=ACCEPTED:mailto:ann@example.test\nEND:VEVENT\nEND:VCALENDAR\n";
  auto built = build_rsvp_reply_message(account(), "Olga Organiser <org@example.test>", "Accepted: Planning",
                                        "Ann Lee has accepted.\n", ics, fixed.context());
  ASSERT_TRUE(built.has_value());
  expect_golden("rsvp", *built);

  Parsed p(*built);
  EXPECT_EQ(p.subject(), "Accepted: Planning");
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_TO), std::vector<std::string>{"Olga Organiser <org@example.test>"});
  GMimeObject* root = g_mime_message_get_mime_part(p.get());
  // Plain text and calendar are two forms of the same answer. In multipart/alternative the
  // preferred form comes last, so the calendar is part 1.
  EXPECT_EQ(mime_type_of(root), "multipart/alternative");
  auto* multipart = GMIME_MULTIPART(root);
  ASSERT_EQ(g_mime_multipart_get_count(multipart), 2);
  GMimeObject* calendar = g_mime_multipart_get_part(multipart, 1);
  GMimeContentType* type = g_mime_object_get_content_type(calendar);
  EXPECT_EQ(mime_type_of(calendar), "text/calendar");
  // Has to agree with the METHOD line inside the calendar text, since calendar clients read the
  // method from this parameter too.
  EXPECT_EQ(std::string(g_mime_content_type_get_parameter(type, "method")), "REPLY");
  EXPECT_EQ(std::string(g_mime_content_type_get_parameter(type, "charset")), "utf-8");
  EXPECT_NE(decoded_content(calendar).find("ATTENDEE;PARTSTAT=ACCEPTED:mailto:ann@example.test\r\n"),
            std::string::npos);

  // A failed build produces no bytes to compare, so the default context is enough here.
  auto bad = build_rsvp_reply_message(account(), "org@", "s", "t", ics);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), AppError::other("send", "invalid recipient org@: Missing domain or user"));
}

TEST(Golden, UnsubscribeRequest) {
  FixedContext fixed;
  auto built = build_unsubscribe_message(account(), "unsubscribe@lists.example.test", "unsubscribe", fixed.context());
  ASSERT_TRUE(built.has_value());
  expect_golden("unsubscribe", *built);

  Parsed p(*built);
  EXPECT_EQ(p.subject(), "unsubscribe");
  EXPECT_EQ(p.addresses(GMIME_ADDRESS_TYPE_TO), std::vector<std::string>{"unsubscribe@lists.example.test"});
  // The search covers the whole raw text, so the message must do without a Content-Type even
  // though a parser would assume text/plain.
  EXPECT_EQ(built->find("Content-Type"), std::string::npos);
  EXPECT_EQ(encoding_of(g_mime_message_get_mime_part(p.get())), "7bit");
  // The request is carried by the address and the subject; the body stays empty.
  EXPECT_EQ(decoded_content(g_mime_message_get_mime_part(p.get())), "");

  // Here a recipient without an at sign is an error that quotes the text, whereas a draft passes
  // over such a word and reports that there are no valid recipients.
  auto bad = build_unsubscribe_message(account(), "not an address", "unsubscribe");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), AppError::other("send", "invalid recipient not an address: Missing domain or user"));
}

}  // namespace
}  // namespace tavrin::compose
