/*
 * Checks the parser from several sides: complete lines against the value they must yield,
 * malformed ones against the byte offset of the fault, and cut-off ones against running past the
 * input. Tables hold raw bytes beside the expected result, and a loop feeds them to
 * `parse_response`. The framer tests depend on call order, since `ResponseFramer` carries its scan
 * position from one `next` to the following one: the buffer may grow in between but must keep its
 * start, and `reset` comes before a different buffer. Dates and flag names are checked by direct
 * calls.
 */
#include "net/imap/parser.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::net::imap {
namespace {

Untagged untagged(UntaggedData data) { return Untagged{std::move(data)}; }

// Builds the expected result of a FETCH whose body is a header section, requested without a
// partial origin (the `nullopt`). What is not set here, such as `modseq`, keeps its default, as it
// must when the line does not carry that item.
FetchData fetch_header(std::uint32_t seq, std::uint32_t uid, std::vector<std::string> flags, std::string date,
                       std::uint64_t size, std::string header) {
  FetchData f;
  f.seq = seq;
  f.uid = uid;
  f.flags = std::move(flags);
  f.internal_date = std::move(date);
  f.rfc822_size = size;
  f.bodies.push_back(BodySection{"HEADER", std::nullopt, std::move(header)});
  return f;
}

struct ParseCase {
  const char* name;
  std::string raw;
  Response expected;
};

TEST(ResponseParser, ParsesServerLines) {
  FetchData flags_only;
  flags_only.seq = 12;
  flags_only.uid = 4827;
  flags_only.flags = std::vector<std::string>{"\\Seen", "$Forwarded", "\\*"};

  // The arguments follow the helper's order, not that of the line, where the body comes first. The
  // header counts 10 + 2 + 2 = 14 bytes, matching `{14}`, so its blank line belongs to the literal
  // and the spaces after it do not.
  FetchData reordered = fetch_header(3, 77, {}, "01-Feb-2024 10:00:00 +0000", 1234, "Subject: x\r\n\r\n");
  FetchData partial;
  partial.seq = 1;
  partial.uid = 9;
  // 4194304 is where the returned piece starts, taken from `<4194304>`; its length, 4, comes from
  // the literal.
  partial.bodies.push_back(BodySection{"", 4194304, std::string("abcd")});
  FetchData nil_body;
  nil_body.seq = 2;
  nil_body.uid = 10;
  // NIL gives a section that is present but has no content, which is not the same as an empty
  // string.
  nil_body.bodies.push_back(BodySection{"", std::nullopt, std::nullopt});
  // Skipping has to follow nested parentheses and count the two bytes of `{2}`, otherwise UID and
  // MODSEQ, which stand after skipped values, would be missed. MODSEQ arrives in parentheses and
  // is stored as a plain number.
  FetchData skipped;
  skipped.seq = 5;
  skipped.uid = 6;
  skipped.modseq = 9001;
  FetchData gmail;
  gmail.seq = 1;
  gmail.gm_msgid = 1278455344230334865ull;
  gmail.gm_labels = std::vector<std::string>{"\\Inbox", "Work stuff", "\\Important"};

  // `IMAP4rev1` keeps its case as an argument of a response code but becomes `IMAP4REV1` in an
  // untagged CAPABILITY. The list in PERMANENTFLAGS is flattened into separate arguments, while
  // the sets of COPYUID stay unsplit text. Literal counts are in bytes, so the STATUS name with a
  // two-byte letter is 8 long, not 7; whoever edits a literal must edit its count too.
  const ParseCase kCases[] = {
      {"greeting with capability code",
       "* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] Dovecot ready.\r\n",
       untagged(StatusResponse{Status::Ok, ResponseCode{"CAPABILITY", {"IMAP4rev1", "STARTTLS", "AUTH=PLAIN"}},
                               "Dovecot ready."})},
      {"tagged ok with text", "A1 OK LOGIN completed\r\n", Tagged{"A1", {Status::Ok, std::nullopt, "LOGIN completed"}}},
      {"tagged no with code", "A7 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
       Tagged{"A7", {Status::No, ResponseCode{"AUTHENTICATIONFAILED", {}}, "Authentication failed."}}},
      {"tagged ok without text", "A2 OK\r\n", Tagged{"A2", {Status::Ok, std::nullopt, ""}}},
      {"lower-case status", "a3 ok done\r\n", Tagged{"a3", {Status::Ok, std::nullopt, "done"}}},
      {"bye", "* BYE Logging out\r\n", untagged(StatusResponse{Status::Bye, std::nullopt, "Logging out"})},
      {"preauth", "* PREAUTH ready\r\n", untagged(StatusResponse{Status::PreAuth, std::nullopt, "ready"})},
      {"uidvalidity", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
       untagged(StatusResponse{Status::Ok, ResponseCode{"UIDVALIDITY", {"3857529045"}}, "UIDs valid"})},
      {"uidnext", "* OK [UIDNEXT 4392] Predicted next UID\r\n",
       untagged(StatusResponse{Status::Ok, ResponseCode{"UIDNEXT", {"4392"}}, "Predicted next UID"})},
      {"highestmodseq", "* OK [HIGHESTMODSEQ 715194045007] Highest\r\n",
       untagged(StatusResponse{Status::Ok, ResponseCode{"HIGHESTMODSEQ", {"715194045007"}}, "Highest"})},
      {"permanentflags list", "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
       untagged(StatusResponse{Status::Ok, ResponseCode{"PERMANENTFLAGS", {"\\Deleted", "\\Seen", "\\*"}}, "Limited"})},
      {"closed code without text", "* OK [CLOSED]\r\n",
       untagged(StatusResponse{Status::Ok, ResponseCode{"CLOSED", {}}, ""})},
      {"alert", "* OK [ALERT] System shutdown in 10 minutes\r\n",
       untagged(StatusResponse{Status::Ok, ResponseCode{"ALERT", {}}, "System shutdown in 10 minutes"})},
      {"appenduid", "A3 OK [APPENDUID 38505 3955] APPEND completed\r\n",
       Tagged{"A3", {Status::Ok, ResponseCode{"APPENDUID", {"38505", "3955"}}, "APPEND completed"}}},
      {"copyuid", "A4 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n",
       Tagged{"A4", {Status::Ok, ResponseCode{"COPYUID", {"38505", "304,319:320", "3956:3958"}}, "Done"}}},
      {"trycreate", "A5 NO [TRYCREATE] No such mailbox\r\n",
       Tagged{"A5", {Status::No, ResponseCode{"TRYCREATE", {}}, "No such mailbox"}}},
      {"exists", "* 172 EXISTS\r\n", untagged(Exists{172})},
      {"recent", "* 1 RECENT\r\n", untagged(Recent{1})},
      {"expunge", "* 44 EXPUNGE\r\n", untagged(Expunge{44})},
      {"flags", "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n",
       untagged(Flags{{"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"}})},
      {"capability", "* CAPABILITY IMAP4rev1 IDLE MOVE UIDPLUS\r\n",
       untagged(Capabilities{{"IMAP4REV1", "IDLE", "MOVE", "UIDPLUS"}})},
      {"list with special use", "* LIST (\\HasNoChildren \\Sent) \"/\" Sent\r\n",
       untagged(ListEntry{{"\\HasNoChildren", "\\Sent"}, '/', "Sent", false})},
      {"list quoted name with escapes", "* LIST () \"/\" \"a \\\"quoted\\\" \\\\ name\"\r\n",
       untagged(ListEntry{{}, '/', "a \"quoted\" \\ name", false})},
      {"list literal name", "* LIST (\\HasNoChildren) \".\" {11}\r\nINBOX.Tom &\r\n",
       untagged(ListEntry{{"\\HasNoChildren"}, '.', "INBOX.Tom &", false})},
      {"list nil delimiter", "* LIST (\\Noselect) NIL \"\"\r\n", untagged(ListEntry{{"\\Noselect"}, std::nullopt, "", false})},
      {"list extension attribute", "* LIST (\\Archive \\X-Custom) \"/\" Archive\r\n",
       untagged(ListEntry{{"\\Archive", "\\X-Custom"}, '/', "Archive", false})},
      {"lsub", "* LSUB () \"/\" News\r\n", untagged(ListEntry{{}, '/', "News", true})},
      {"status", "* STATUS INBOX (MESSAGES 231 UIDNEXT 44292 UIDVALIDITY 1 UNSEEN 0)\r\n",
       untagged(StatusData{"INBOX", {{"MESSAGES", 231}, {"UIDNEXT", 44292}, {"UIDVALIDITY", 1}, {"UNSEEN", 0}}})},
      {"status literal name", "* STATUS {8}\r\nEntw\xC3\xBCrf (MESSAGES 2)\r\n",
       untagged(StatusData{"Entw\xC3\xBCrf", {{"MESSAGES", 2}}})},
      {"status quoted name", "* STATUS \"Sent Items\" (UIDNEXT 7)\r\n", untagged(StatusData{"Sent Items", {{"UIDNEXT", 7}}})},
      {"search", "* SEARCH 2 84 882\r\n", untagged(SearchData{{2, 84, 882}, std::nullopt})},
      {"search empty", "* SEARCH\r\n", untagged(SearchData{})},
      {"search with modseq", "* SEARCH 2 5 (MODSEQ 917162500)\r\n", untagged(SearchData{{2, 5}, 917162500})},
      {"fetch flags", "* 12 FETCH (UID 4827 FLAGS (\\Seen $Forwarded \\*))\r\n", untagged(flags_only)},
      {"fetch header literal",
       "* 1 FETCH (UID 5 FLAGS (\\Seen) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" RFC822.SIZE 4286 "
       "BODY[HEADER] {20}\r\nSubject: hi\r\nTo: a\r\n)\r\n",
       untagged(fetch_header(1, 5, {"\\Seen"}, "17-Jul-1996 02:44:25 -0700", 4286, "Subject: hi\r\nTo: a\r\n"))},
      {"fetch items in another order with odd spacing",
       "* 3 FETCH ( BODY[HEADER] {14}\r\nSubject: x\r\n\r\n  RFC822.SIZE 1234 FLAGS ()  UID 77 INTERNALDATE "
       "\"01-Feb-2024 10:00:00 +0000\" )\r\n",
       untagged(reordered)},
      {"fetch partial body", "* 1 FETCH (UID 9 BODY[]<4194304> {4}\r\nabcd)\r\n", untagged(partial)},
      {"fetch nil body", "* 2 FETCH (UID 10 BODY[] NIL)\r\n", untagged(nil_body)},
      {"fetch unknown items skipped",
       "* 5 FETCH (X-UNKNOWN (a \"b\" {2}\r\nxy (nested NIL)) UID 6 ENVELOPE (\"d\" NIL ((NIL NIL \"a\" \"b\"))) "
       "MODSEQ (9001) BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1))\r\n",
       untagged(skipped)},
      {"fetch gmail labels",
       "* 1 FETCH (X-GM-MSGID 1278455344230334865 X-GM-LABELS (\\Inbox \"Work stuff\" \\Important))\r\n",
       untagged(gmail)},
      {"continuation", "+ idling\r\n", Continuation{"idling"}},
      {"empty continuation", "+\r\n", Continuation{""}},
      {"bare line feed", "A9 OK fine\n", Tagged{"A9", {Status::Ok, std::nullopt, "fine"}}},
      {"enabled", "* ENABLED CONDSTORE\r\n", untagged(Enabled{{"CONDSTORE"}})},
      {"vanished earlier", "* VANISHED (EARLIER) 300:310,405\r\n", untagged(Vanished{true, "300:310,405"})},
      {"unknown untagged kept raw", "* ID (\"name\" \"Dovecot\")\r\n", untagged(OtherData{"ID", "(\"name\" \"Dovecot\")"})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_response(c.raw);
    // Must be an ASSERT, because `*parsed` is undefined without a value; the rows after a failing
    // one do not run.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message << " at " << parsed.error().offset;
    EXPECT_EQ(*parsed, c.expected);
  }
}

struct BadCase {
  const char* name;
  std::string raw;
  // Counted from 0 over the raw bytes, an escape such as `\r` being one. In `* 1 FETCH UID 5`,
  // FETCH fills 4 to 8 and the parenthesis was due at 10.
  std::size_t offset;
};

TEST(ResponseParser, RejectsMalformedLinesWithTheOffset) {
  // Faults are mostly placed where parsing could not go on, not where the construct began: the
  // unterminated `"abc` opens at 14 but is reported at 18, its CR. A number out of range is
  // reported at its first digit, 2, and a literal longer than the data at its first content byte,
  // 15.
  const BadCase kCases[] = {
      {"no tag", " OK\r\n", 0},
      {"tagged status word unknown", "A1 MAYBE fine\r\n", 3},
      {"unterminated quoted string", "* LIST () \"/\" \"abc\r\n", 18},
      {"unterminated list", "* FLAGS (\\Seen\r\n", 14},
      {"literal longer than data", "* STATUS {50}\r\nabc (MESSAGES 1)\r\n", 15},
      {"number too large", "* 99999999999 EXISTS\r\n", 2},
      {"fetch without list", "* 1 FETCH UID 5\r\n", 10},
      {"status item without number", "* STATUS INBOX (MESSAGES x)\r\n", 25},
      {"garbage after response", "* 3 EXISTS junk\r\n", 11},
      {"line break in quoted string", "* LIST () \"/\" \"a\rb\"\r\n", 16},
      // A lone CR is neither a line end nor part of an argument: the scan must stop, not spin.
      {"lone CR in a list of a response code", "* OK [A (\rx)] t\r\n", 9},
      {"lone CR after an argument in a list of a response code", "* OK [A (b \r)] t\r\n", 11},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_response(c.raw);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().offset, c.offset) << parsed.error().message;
  }
}

TEST(ResponseParser, TruncatedResponsesFailCleanly) {
  // Every prefix of these responses is an error with an offset inside the input, never a read
  // past its end (the sanitizers watch) nor a success.
  const std::string kResponses[] = {
      "* 1 FETCH (UID 5 FLAGS (\\Seen) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" BODY[HEADER] {20}\r\n"
      "Subject: hi\r\nTo: a\r\n)\r\n",
      "* LIST (\\HasNoChildren) \".\" {11}\r\nINBOX.Tom &\r\n",
      "* STATUS \"Sent\" (MESSAGES 231 UIDNEXT 44292)\r\n",
      "A4 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n",
  };
  for (const auto& full : kResponses) {
    // Cuts run from the empty string to the response without its closing CR LF: for a size of N
    // the last `n` is N - 2. Some fall inside literals, quoted strings and literal announcements.
    for (std::size_t n = 0; n + 1 < full.size(); ++n) {
      // A copy, not a view into `full`, so that a read past the cut leaves the string instead of
      // quietly finding the rest of the response.
      std::string cut = full.substr(0, n);
      SCOPED_TRACE(cut);
      auto parsed = parse_response(cut);
      if (parsed) continue;  // a few prefixes are complete responses of their own ("A4 OK")
      // Equality is allowed: a fault found at the end of the input lies one past its last byte.
      EXPECT_LE(parsed.error().offset, cut.size());
    }
  }
}

TEST(ResponseFramer, FindsWholeResponsesAcrossLiterals) {
  // One framer sees three views of a growing string. Its positions are byte counts, not pointers,
  // so the string may move in memory as it grows.
  ResponseFramer framer;
  std::string buffer = "* 1 FETCH (BODY[] {5}\r\nab";
  auto first = framer.next(buffer);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());  // literal incomplete
  // Completes the five bytes `abc\r\n` and starts the following text with `)`. This CR LF is
  // content and must not end the response.
  buffer += "c\r\n)";
  EXPECT_FALSE(framer.next(buffer)->has_value());  // literal done, line not ended
  buffer += "\r\nA1 OK done\r\n";
  auto whole = framer.next(buffer);
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ(buffer.substr(0, **whole), "* 1 FETCH (BODY[] {5}\r\nabc\r\n)\r\n");
  // Positions in the old buffer mean nothing in the next one, so they are cleared before `tricky`
  // is scanned.
  framer.reset();
  // A literal whose bytes contain a line that itself ends like a literal announcement.
  std::string tricky = "* 2 FETCH (BODY[] {6}\r\n{99}\r\n)\r\n";
  // The six content bytes are `{99}` and its CR LF. Scanned as text they would announce 99 more
  // bytes, and the framer would wait instead of returning the full length.
  auto t = framer.next(tricky);
  ASSERT_TRUE(t.has_value() && t->has_value());
  EXPECT_EQ(**t, tricky.size());
}

TEST(ResponseFramer, RefusesHugeLiterals) {
  ResponseFramer framer;
  // No content follows, so the refusal has to come from the announced size alone: 99999999999 is
  // above the limit of 536870912.
  auto r = framer.next("* 1 FETCH (BODY[] {99999999999}\r\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "literal too large");
}

// The text of a response outside its literals is bounded, in one line or spread over the lines
// between literals; the literals themselves are not counted.
TEST(ResponseFramer, NothingLostToAnEndlessLineTheTextOfAResponseIsBounded) {
  // The prefix takes 9 bytes and the CR LF 2, hence the 11: the total is exactly 16777216, line
  // end included. The second row swaps the CR LF for three digits and so is one byte over.
  const std::string at_bound = "* SEARCH " + std::string(kMaxLineLength - 11, '1') + "\r\n";
  const std::string literal(kMaxLineLength, 'x');
  // Two halves already make 16777216 bytes, so the few bytes around them pass the bound, though
  // neither side of the literal does alone.
  const std::string half(kMaxLineLength / 2, 'a');
  struct Case {
    const char* name;
    std::string buffer;
    bool whole;         // the buffer is one whole response (else more bytes are needed)
    std::string error;  // the error, when the text is refused
  } const kCases[] = {
      {"a line of exactly the bound", at_bound, true, ""},
      {"one byte more, not yet ended", at_bound.substr(0, kMaxLineLength - 2) + "111", false,
       "line longer than 16 MiB"},
      {"a line not yet ended, below the bound", "* OK " + half, false, ""},
      {"text on both sides of a literal", "* 1 FETCH (X " + half + " BODY[] {1}\r\nx " + half, false,
       "line longer than 16 MiB"},
      {"a literal as long as the bound", "* 1 FETCH (BODY[] {16777216}\r\n" + literal + ")\r\n", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ResponseFramer framer;
    auto r = framer.next(c.buffer);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // An unfinished row must give a successful result holding `nullopt`, which asks for more bytes
    // and is not an error.
    EXPECT_EQ(*r, c.whole ? std::optional<std::size_t>(c.buffer.size()) : std::nullopt);
  }
}

// The zone offset is subtracted: 02:44:25 -0700 is 09:44:25 UTC, and 01:30 at +0130 is midnight
// UTC, hence the same 1704067200 twice. A one-digit day may have a leading space or not; an
// unknown month or a missing zone gives no value.
TEST(InternalDate, ConvertsToUnixSeconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  } const kCases[] = {
      {"17-Jul-1996 02:44:25 -0700", 837596665},
      {" 1-Jan-2024 00:00:00 +0000", 1704067200},
      {"1-Jan-2024 01:30:00 +0130", 1704067200},
      {"31-Foo-2024 00:00:00 +0000", std::nullopt},
      {"1-Jan-2024 00:00:00", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_internal_date(c.text), c.expected);
  }
}

TEST(FlagNames, NormaliseSystemFlagsAndKeepKeywords) {
  // System flags are matched without regard to case and come back in one spelling. A leading
  // backslash alone does not make a name subject to this: `\*` passes through unchanged, as
  // keywords do.
  EXPECT_EQ(imap_flag_name("\\SEEN"), "\\Seen");
  EXPECT_EQ(imap_flag_name("\\answered"), "\\Answered");
  EXPECT_EQ(imap_flag_name("\\*"), "\\*");
  EXPECT_EQ(imap_flag_name("$Forwarded"), "$Forwarded");
}

}  // namespace
}  // namespace tavrin::net::imap
