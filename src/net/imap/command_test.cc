#include "net/imap/command.h"

#include <gtest/gtest.h>

namespace tavrin::net::imap {
namespace {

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
    EXPECT_EQ(cmd.error()->find("pass"), std::string::npos);
  }
  Command nul("LOGIN");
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

TEST(CommandWriter, AppendLiteralKeepsBytes) {
  Command cmd("APPEND");
  cmd.string("Sent").raw("(\\Seen)").literal("From: a\r\n\r\nbody\r\n");
  EXPECT_EQ(cmd.segments(),
            (std::vector<std::string>{"APPEND \"Sent\" (\\Seen) {17}\r\n", "From: a\r\n\r\nbody\r\n"}));
}

TEST(QuoteImapString, EscapesOnlyQuoteAndBackslash) {
  EXPECT_EQ(quote_imap_string("a\"b\\c d\xC3\xA9"), "\"a\\\"b\\\\c d\xC3\xA9\"");
}

}  // namespace
}  // namespace tavrin::net::imap
