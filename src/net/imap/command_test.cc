/*
 * Checks the command writer's segments and refusals, and the two helpers that read sequence sets.
 * The writer tests append arguments to a Command and look at segments() or error(); the set tests
 * run tables through set_names and messages_named. Table rows are traced, so a failure names its
 * row.
 */
#include "net/imap/command.h"

#include <gtest/gtest.h>

#include "net/imap/session.h"

namespace tavrin::net::imap {
namespace {

// The literal's size is in bytes: the u-umlaut takes two, so the name counts 4 + 2 + 3 = 9. The
// run of 1001 is one byte over kQuoteLimit.
TEST(CommandWriter, WritesValuesSafely) {
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> segments;
  } const kCases[] = {
      {"plain", "INBOX", {"SELECT \"INBOX\""}},
      {"quote and backslash escaped", "a\"b\\c", {"SELECT \"a\\\"b\\\\c\""}},
      {"8-bit goes as literal", "Entw\xC3\xBCrfe", {"SELECT {9}\r\n", "Entw\xC3\xBCrfe"}},
      {"empty string", "", {"SELECT \"\""}},
      {"long value goes as literal", std::string(1001, 'x'), {"SELECT {1001}\r\n", std::string(1001, 'x')}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Command cmd("SELECT");
    cmd.string(c.value);
    EXPECT_FALSE(cmd.error().has_value());
    EXPECT_EQ(cmd.segments(), c.segments);
  }
}

TEST(CommandWriter, RefusesLineBreaksAndNulWithoutEchoingTheValue) {
  for (const char* value : {"pass\rword", "pass\nword", "pass\r\nA2 LOGOUT"}) {
    SCOPED_TRACE(value);
    Command cmd("LOGIN");
    cmd.string("user").string(value);
    ASSERT_TRUE(cmd.error().has_value());
    // "pass" begins all three values, so finding it would mean the error text quotes what was
    // refused.
    EXPECT_EQ(cmd.error()->find("pass"), std::string::npos);
  }
  Command nul("LOGIN");
  // The explicit length keeps the NUL; built from the bare pointer, the string would end at "a"
  // and be accepted.
  nul.string(std::string("a\0b", 3));
  EXPECT_TRUE(nul.error().has_value());
  EXPECT_TRUE(nul.sensitive());
}

TEST(CommandWriter, SequenceSetsAreChecked) {
  Command ok("UID FETCH");
  ok.sequence_set("1:5,7,9:*").raw("(UID)");
  EXPECT_FALSE(ok.error().has_value());
  EXPECT_EQ(ok.segments().front(), "UID FETCH 1:5,7,9:* (UID)");
  Command bad("UID FETCH");
  bad.sequence_set("1 (BODY[])");
  EXPECT_TRUE(bad.error().has_value());
}

// What a FETCH of a set asked for: which message's answer restarts its inactivity limit, and how
// many messages its bound is sized for.
TEST(SequenceSet, NamesItsMessagesAndCountsThemInTheMailbox) {
  // Ranges hold in either order: with 9 as the last message, "*:7" covers 7 to 9. A plain number
  // names itself even beyond the last message.
  struct Names {
    const char* set;
    std::uint32_t n;
    std::uint32_t last;  // what "*" stands for
    bool named;
  } const kNames[] = {
      {"5", 5, 9, true},     {"5", 1, 9, false},     {"1:4,9", 3, 9, true},
      {"1:4,9", 9, 9, true}, {"1:4,9", 6, 9, false}, {"7:*", 8, 9, true},
      {"7:*", 6, 9, false},  {"*:7", 9, 9, true},    {"9:3", 4, 9, true},
      {"*", 9, 9, true},     {"*", 8, 9, false},     {"4294967295", 4294967295u, 9, true},
      {"x", 1, 9, false},
  };
  for (const auto& c : kNames) {
    SCOPED_TRACE(::testing::Message() << c.set << " " << c.n);
    EXPECT_EQ(set_names(c.set, c.n, c.last), c.named);
  }
  // Counts are capped by the mailbox: "500:1" in 100 messages gives 100. An open "7:*" is expected
  // to count the whole mailbox, 100 and not 94, and "1:*" in an empty one gives 1.
  struct Count {
    const char* set;
    std::uint32_t exists;
    std::uint64_t messages;
  } const kCounts[] = {
      {"5", 100, 1},     {"1:4,9", 100, 5}, {"4:1", 100, 4},        {"500:1", 100, 100},
      {"7:*", 100, 100}, {"1:*", 0, 1},     {"1:4294967295", 3, 3}, {"1:200,300:500", 1000, 401},
  };
  for (const auto& c : kCounts) {
    SCOPED_TRACE(::testing::Message() << c.set << " in " << c.exists);
    EXPECT_EQ(messages_named(c.set, c.exists), c.messages);
  }
}

TEST(CommandWriter, AppendLiteralKeepsBytes) {
  Command cmd("APPEND");
  cmd.string("Sent").raw("(\\Seen)").literal("From: a\r\n\r\nbody\r\n");
  // The 17 bytes are 9 for the header line, 2 for the empty line and 6 for the body line.
  EXPECT_EQ(cmd.segments(),
            (std::vector<std::string>{"APPEND \"Sent\" (\\Seen) {17}\r\n", "From: a\r\n\r\nbody\r\n"}));
}

TEST(QuoteImapString, EscapesOnlyQuoteAndBackslash) {
  EXPECT_EQ(quote_imap_string("a\"b\\c d\xC3\xA9"), "\"a\\\"b\\\\c d\xC3\xA9\"");
}

}  // namespace
}  // namespace tavrin::net::imap
