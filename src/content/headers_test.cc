/*
 * Checks parse_fetched_headers by comparing the records it returns with expected ones. Header
 * blocks come from fixture files or from literals; parse() hands them over with one fixed set of
 * IMAP values, and imap_fields() writes the same values into the expected record, so a case states
 * only what the headers contribute. Date zones and comments are checked through the date field
 * alone. The last two tests cover a call with blank IMAP values on a whole message, and several
 * threads parsing at once.
 */
#include "content/headers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "content/test_fixture.h"

// Expected records name only the fields a case is about; the rest stay at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavrin::content {
namespace {

using store::Address;
using store::NewMessage;
using testing::read_fixture;

// The values here and those in imap_fields() must change together, or the table tests fail in
// every case. Of the three flags only the first is true, so a parser that stored it in the place
// of another flag would be noticed.
NewMessage parse(const std::string& raw, std::optional<std::int64_t> internal_date = std::nullopt) {
  return parse_fetched_headers("acc-1", 7, 42, raw, internal_date, 1234u, true, false, false);
}

// What every parse of the fixtures below keeps from the IMAP side.
NewMessage imap_fields(NewMessage m) {
  // The record is taken by value, so the const case tables stay as they are and the filled-in copy
  // is returned.
  m.account_id = "acc-1";
  m.folder_id = 7;
  m.uid = 42;
  m.size = 1234;
  m.is_read = true;
  return m;
}

// The same dates.eml runs twice to show which date wins: with an internal date of 1700000000 that
// value is stored, and without one the Date header gives 1646121600, which is 08:00 UTC on 1 March
// 2022.
TEST(HeaderParsingTest, Fixtures) {
  struct Case {
    const char* fixture;
    // nullopt makes the parser fall back on the Date header; a value here hides that header.
    std::optional<std::int64_t> internal_date;
    NewMessage want;
  };
  // Expected text is UTF-8 written as byte escapes. The unsubscribe value keeps the CR LF and
  // blank of its fold, because that header is stored raw, while the blank one leaves its field
  // unset.
  const Case kCases[] = {
      {"dates.eml",
       1700000000,
       {.message_id = "<dated@a.example>",
        .subject = "dated",
        .from_name = "Ann Example",
        .from_addr = "ann@a.example",
        .date = 1700000000}},
      {"dates.eml",
       std::nullopt,
       {.message_id = "<dated@a.example>",
        .subject = "dated",
        .from_name = "Ann Example",
        .from_addr = "ann@a.example",
        .date = 1646121600}},
      {"date-before-1970.eml",
       std::nullopt,
       {.subject = "old", .from_addr = "ann@a.example", .date = 0}},
      {"date-unreadable.eml", std::nullopt, {.from_addr = "ann@a.example", .date = 0}},
      {"groups.eml",
       std::nullopt,
       {.subject = "groups",
        .from_name = "Ann",
        .from_addr = "ann@a.example",
        .to_addrs = {Address{std::nullopt, "c@c.example"}, Address{"Dee D.", "d@d.example"},
                     Address{std::nullopt, "e@e.example"}},
        .reply_to_addr = "help@desk.example"}},
      {"repeated.eml",
       std::nullopt,
       {.message_id = "<old@x.example>",  // the first of its two ids
        .in_reply_to = "<parent@x.example>",
        .references_ids = {"<r3@x.example>", "<r4@x.example>"},
        .subject = "second subject",
        .from_name = "Last Sender",
        .from_addr = "last@x.example"}},
      {"auth-results.eml", std::nullopt, {.subject = "auth", .from_addr = "a@x.example"}},
      {"auth-results-verdicts.eml",
       std::nullopt,
       {.from_name = "Bank",
        .from_addr = "alerts@bank.example",
        .auth_spf = "pass",
        .auth_dkim = "pass",
        .auth_dmarc = "fail"}},
      {"list-unsubscribe.eml",
       std::nullopt,
       {.subject = "news",
        .from_name = "News",
        .from_addr = "news@list.example",
        .list_unsubscribe = "<mailto:leave@list.example?subject=unsubscribe%20me>,\r\n "
                            "<https://list.example/u/123>",
        .list_unsubscribe_one_click = true}},
      {"list-unsubscribe-blank.eml",
       std::nullopt,
       {.subject = "news", .from_name = "News", .from_addr = "news@list.example"}},
      {"encoded-words.eml",
       std::nullopt,
       {.subject = "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\xAD\xE6\x96\x87\xE6\x97\xA5\xE6\x9C\xAC"
                   "\xE8\xAA\x9E\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
        .from_name = "J\xC3\xBCrgen M\xC3\xBCller",
        .from_addr = "juergen@m.example",
        .to_addrs = {Address{"Zo\xC3\xAB", "zoe@z.example"}},
        .cc_addrs = {Address{"Raw Caf\xC3\xA9", "cafe@c.example"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    // Records are compared as a whole, so a field that a case leaves out is checked too:
    // auth-results.eml names no verdicts and thereby expects none to be stored.
    EXPECT_EQ(parse(read_fixture(c.fixture), c.internal_date), imap_fields(c.want));
  }
}

// These cases sit in literals so that odd line ends, control bytes and malformed lines can be seen
// next to the record they should give.
TEST(HeaderParsingTest, InlineHeaderBlocks) {
  struct Case {
    const char* name;
    std::string raw;
    NewMessage want;
  };
  // "\x87" and "b=abc" are separate literals on purpose: a hex escape takes every hex digit that
  // follows, so joined together the "b" would become part of the escape. In the same case the lone
  // byte E9 is expected back as the UTF-8 pair C3 A9, and the control byte 1D is kept.
  const Case kCases[] = {
      {"not a message at all keeps the IMAP fields", "\x01\x02 this is no header\n", {}},
      {"empty block", "", {}},
      {"From that is one empty group gives no sender", "From: Nobody:;\r\nTo: Empty:;\r\n\r\n", {}},
      {"bare message id without brackets",
       "Message-ID: abc@host.example\r\n\r\n",
       {.message_id = "<abc@host.example>"}},
      {"References emptied by a later empty header",
       "References: <a@x>\r\nReferences: nothing here\r\n\r\n",
       {}},
      {"header names in any case",
       "SUBJECT: loud\r\nlist-unsubscribe-post: LIST-UNSUBSCRIBE=ONE-CLICK\r\n\r\n",
       {.subject = "loud", .list_unsubscribe_one_click = true}},
      {"body of a whole message is not read",
       "Subject: s\r\n\r\nSubject: not a header\r\nFrom: x@y.example\r\n",
       {.subject = "s"}},
      {"recipient without address skipped",
       "To: Foo Bar <>, ok@x.example\r\n\r\n",
       {.to_addrs = {Address{std::nullopt, "ok@x.example"}}}},
      // Addresses and identifiers as real mailers write them, read as mail clients read them.
      {"comments with a quoted pair, split by folds",
       "From: Ann(a kind \\)\r\n one) <ann(her\r\n account)@example.test(her host)>\r\n\r\n",
       {.from_name = "Ann", .from_addr = "ann@example.test"}},
      {"encoded word after an angle address is no second recipient",
       "To: <a@b.com> =?utf-8?q?Doe?=\r\nCc: x@y.example, <c@d.example> Trailing\r\n\r\n",
       {.to_addrs = {Address{std::nullopt, "a@b.com"}},
        .cc_addrs = {Address{std::nullopt, "x@y.example"}, Address{std::nullopt, "c@d.example"}}}},
      {"a bare word is a name without an address",
       "From: Whomever\r\nTo: Whomever, ok@x.example\r\nReply-To: Nobody\r\n\r\n",
       {.from_name = "Whomever", .to_addrs = {Address{std::nullopt, "ok@x.example"}}}},
      {"a local address in angle brackets is kept as written",
       "From: Desk <desk>\r\nTo: <root>, Mail Delivery System < MAILER-DAEMON >\r\nReply-To: <postmaster>\r\n\r\n",
       {.from_name = "Desk",
        .from_addr = "desk",
        .to_addrs = {Address{std::nullopt, "root"}, Address{"Mail Delivery System", "MAILER-DAEMON"}},
        .reply_to_addr = "postmaster"}},
      {"a bare word is no address even when a bracketed address starts with it",
       "From: desk\r\nTo: <desk@x.example>, desk\r\n\r\n",
       {.from_name = "desk", .to_addrs = {Address{std::nullopt, "desk@x.example"}}}},
      {"Message-ID with two ids keeps the first",
       "Message-ID: <first@x.example> <second@x.example>\r\n\r\n",
       {.message_id = "<first@x.example>"}},
      // A folded line belongs to the field above it, whether that field is read or not.
      {"a folded line of an unread field is not a field of its own",
       "Received: from a\r\n\tby b\r\nSubject: kept\r\nDKIM-Signature: v=1;\r\n\tb=Subject: not this\r\n"
       "X-Note: one\r\n From: nor this\r\nFrom: ann@x.example\r\n\r\n",
       {.subject = "kept", .from_addr = "ann@x.example"}},
      // Found by fuzzing an earlier reader that left unread fields out before parsing: the parser
      // reads a malformed line by the lines around it, and the Subject and Cc after it were lost.
      {"a malformed line after an unread field reads as in the whole block",
       "DKIM-Signature: v=1; a=rsa;\r\n\x87" "b=abc\r\nARC-Seal: i=1\r\nCc: \xC3\xA9 <e@f.example>\r\n folded\r\n"
       "Subject: caf\xE9 8bit\x1D\n\r\n",
       {.subject = "caf\xC3\xA9 8bit\x1D", .cc_addrs = {Address{"\xC3\xA9", "e@f.example"}}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // No internal date is passed and none of these blocks has a Date header, so the expected date
    // stays at its default throughout.
    EXPECT_EQ(parse(c.raw), imap_fields(c.want));
  }
}

TEST(HeaderParsingTest, DateZonesAndComments) {
  // One instant lies before the United States change to summer time and one after it, so EST5EDT
  // must give 5 hours for the first and 4 for the second.
  constexpr std::int64_t kMarchUtc = 1646128800;  // Tue, 01 Mar 2022 10:00:00 +0000
  constexpr std::int64_t kJulyUtc = 1656669600;   // Fri, 01 Jul 2022 10:00:00 +0000
  constexpr std::int64_t kHour = 3600;
  // The block holds nothing but the Date header and no internal date is given, so the result comes
  // from the header alone; 0 means that it was refused.
  auto date_of = [](const std::string& value) { return parse("Date: " + value + "\r\n\r\n").date; };
  // Obsolete zone names with their hours west of UTC; military letters count as -0000.
  const std::pair<const char*, int> kZones[] = {
      {"UT", 0},  {"GMT", 0}, {"EST", 5}, {"EDT", 4}, {"CST", 6},
      {"CDT", 5}, {"MST", 7}, {"MDT", 6}, {"PST", 8}, {"PDT", 7},
      {"A", 0},   {"M", 0},   {"N", 0},   {"Y", 0},   {"z", 0},
  };
  for (const auto& [zone, hours] : kZones) {
    SCOPED_TRACE(zone);
    // A zone west of UTC is behind it, so its hours are added: 10:00 EST is 15:00 UTC, or
    // 1646128800 + 5 * 3600 = 1646146800.
    EXPECT_EQ(date_of(std::string("Tue, 01 Mar 2022 10:00:00 ") + zone), kMarchUtc + hours * kHour);
  }
  struct Case {
    const char* date;
    std::int64_t want;
  };
  // An offset east of UTC is subtracted instead: 10:00 +0200 is 08:00 UTC. XST3 has no summer
  // name, so it stays 3 hours west in July. The unclosed comment swallows the rest of the time,
  // and the expected result is 0.
  const Case kCases[] = {
      // POSIX-style names follow their zone's daylight-saving rules, else their fixed hours.
      {"Tue, 01 Mar 2022 10:00:00 EST5EDT", kMarchUtc + 5 * kHour},
      {"Fri, 01 Jul 2022 10:00:00 EST5EDT", kJulyUtc + 4 * kHour},
      {"Fri, 01 Jul 2022 10:00:00 PST8PDT", kJulyUtc + 7 * kHour},
      {"Fri, 01 Jul 2022 10:00:00 XST3", kJulyUtc + 3 * kHour},
      // Comments anywhere, also inside the time.
      {"Tue, 01 Mar 2022 10:(an (inner) hour \\) note)00:00 +0000", kMarchUtc},
      {"Tue, 01 Mar 2022 10(c):00:00 +0200", kMarchUtc - 2 * kHour},
      {"Tue,(day) 01 Mar 2022 10 : 00 : 00 -0500 (EST)", kMarchUtc + 5 * kHour},
      {"Tue, 01 Mar 2022 10:00:00 +0000 (folded\r\n comment)", kMarchUtc},
      // Unreadable: refused, never read as midnight.
      {"Tue, 01 Mar 2022 10:(unclosed 00:00 +0000", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(date_of(c.date), c.want);
  }
}

TEST(HeaderParsingTest, BodyFetchCallerReadsReplyToAndVerdicts) {
  const std::string raw =
      "Authentication-Results: mx; dmarc=pass\r\nReply-To: Desk <desk@x.example>\r\n"
      "Subject: s\r\n\r\nbody text\r\n";
  // Account, folder and uid are blank and size is absent, as the header fields must not depend on
  // them. With neither an internal date nor a Date header the date is 0.
  const NewMessage m =
      parse_fetched_headers("", 0, 0, raw, std::nullopt, std::nullopt, false, false, false);
  EXPECT_EQ(m.reply_to_addr, "desk@x.example");
  EXPECT_EQ(m.auth_dmarc, "pass");
  EXPECT_FALSE(m.size.has_value());
  EXPECT_EQ(m.date, 0);
}

// Each test runs in a process of its own, so this is the parser's first use: the one-time
// library set-up must hold when several threads reach it at once.
TEST(HeaderParsingTest, ParsesOnSeveralThreadsFromFirstUse) {
  const std::string raw = read_fixture("repeated.eml");
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates, so the references stay valid and no lock is needed.
  std::vector<NewMessage> results(8);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all eight parses
    // before the results are read.
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      threads.emplace_back([&raw, &result] { result = parse(raw); });
    }
  }
  for (const NewMessage& m : results) {
    EXPECT_EQ(m.subject, "second subject");
    EXPECT_EQ(m.references_ids, (std::vector<std::string>{"<r3@x.example>", "<r4@x.example>"}));
  }
}

}  // namespace
}  // namespace tavrin::content
