/*
 * Checks the parts of SMTP sending that need no server: parsing addresses, deriving the envelope,
 * removing Bcc, wording errors and accepting host names. Most tests loop over a table whose case
 * name is put in the trace, so a failure tells which row it came from. The parts depend on each
 * other in a real send: envelope_from_raw reads the Bcc recipients that without_bcc drops, so it
 * needs the message with that field still in it. Tests that vary the account change a copy of
 * kAccount.
 */
#include "net/smtp.h"

#include <gtest/gtest.h>

namespace tavrin::net {
namespace {

TEST(ParseMailbox, AcceptsAndRejectsWithTheReason) {
  struct Case {
    const char* name;
    // Spaces around the text are dropped, but a line break is refused as "Invalid input" even when
    // the part before it would parse by itself.
    const char* text;
    const char* reason;  // nullptr: parses
    const char* display;
    // The domain is expected in its ASCII form, whichever way it was typed: München.de and
    // XN--MNCHEN-3YA.de both become xn--mnchen-3ya.de. The user part has no such form, so "zoë@"
    // is refused.
    const char* address;
  } kCases[] = {
      {"bare", "ann@example.com", nullptr, nullptr, "ann@example.com"},
      {"outer spaces", "  ann@example.com ", nullptr, nullptr, "ann@example.com"},
      {"name-addr", "Ann Lee <ann@example.com>", nullptr, "Ann Lee", "ann@example.com"},
      {"quoted name with comma", "\"Lee, Ann\" <ann@example.com>", nullptr, "Lee, Ann", "ann@example.com"},
      {"unicode name", "Zoë Öberg <zoe@example.com>", nullptr, "Zoë Öberg", "zoe@example.com"},
      {"empty name", "<ann@example.com>", nullptr, nullptr, "ann@example.com"},
      {"plus and dots", "a.b+tag@mail.example.co.uk", nullptr, nullptr, "a.b+tag@mail.example.co.uk"},
      {"quoted local", "\"a b\"@example.com", nullptr, nullptr, "\"a b\"@example.com"},
      {"ip literal", "x@[127.0.0.1]", nullptr, nullptr, "x@[127.0.0.1]"},
      {"international domain", "ann@xn--mnchen-3ya.de", nullptr, nullptr, "ann@xn--mnchen-3ya.de"},
      {"domain typed in unicode", "Ann <ann@München.de>", nullptr, "Ann", "ann@xn--mnchen-3ya.de"},
      {"no domain", "ann@", "Missing domain or user", nullptr, nullptr},
      {"no user", "@example.com", "Missing domain or user", nullptr, nullptr},
      {"no at", "ann", "Missing domain or user", nullptr, nullptr},
      {"open bracket", "Ann <ann@example.com", "Unbalanced angle bracket", nullptr, nullptr},
      {"close bracket", "Ann ann@example.com>", "Unbalanced angle bracket", nullptr, nullptr},
      // Two mailboxes without the comma between them: the first is no name of the second.
      {"two name-addrs", "Ann <a@x.example> Bob <b@x.example>", "missing comma between two addresses?",
       nullptr, nullptr},
      {"two name-addrs on two lines", "Ann <a@x.example>\nBob <b@x.example>",
       "missing comma between two addresses?", nullptr, nullptr},
      {"an address posing as the name", "Boss <boss@bank.example> <evil@x.example>",
       "missing comma between two addresses?", nullptr, nullptr},
      {"a bare address before a name-addr", "boss@bank.example <evil@x.example>",
       "missing comma between two addresses?", nullptr, nullptr},
      {"quoted name may hold them", "\"Ann <a@x.example>\" <b@x.example>", nullptr, "Ann <a@x.example>",
       "b@x.example"},
      {"double dot user", "a..b@example.com", "Invalid email user", nullptr, nullptr},
      {"space in user", "a b@example.com", "Invalid email user", nullptr, nullptr},
      {"non-ascii user", "zoë@example.com", "Invalid email user", nullptr, nullptr},
      {"bad domain", "ann@exa_mple.com", "Invalid email domain", nullptr, nullptr},
      {"hyphen label", "ann@-example.com", "Invalid email domain", nullptr, nullptr},
      {"empty label", "ann@example..com", "Invalid email domain", nullptr, nullptr},
      {"unicode domain without an ascii form", "ann@a⒈.com", "Invalid email domain", nullptr, nullptr},
      // A mail parser decodes the label to text that has no ASCII form: the envelope could not
      // be made.
      {"xn-- label that is no IDNA label", "ann@x.xn--eaample", "Invalid email domain", nullptr, nullptr},
      {"xn-- label in capitals", "ann@XN--MNCHEN-3YA.de", nullptr, nullptr, "ann@xn--mnchen-3ya.de"},
      {"line break", "ann@example.com\r\nBcc: x@evil.test", "Invalid input", nullptr, nullptr},
      {"empty", "", "Invalid input", nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto box = parse_mailbox(c.text);
    if (c.reason == nullptr) {
      ASSERT_TRUE(box.has_value()) << box.error();
      EXPECT_EQ(box->address, c.address);
      // The test for nullptr has to come first, since a std::string must not be built from a null
      // pointer.
      EXPECT_EQ(box->name, c.display ? std::optional<std::string>(c.display) : std::nullopt);
    } else {
      ASSERT_FALSE(box.has_value());
      // The exact text matters beyond this test: envelope_from_raw passes the same reasons on as
      // its error message.
      EXPECT_EQ(box.error(), c.reason);
    }
  }
}

// A valid account that is shared and const. Tests replace the one field they are about, so a
// failure can be put down to that field.
const SmtpAccount kAccount{"me@example.test", std::nullopt, "localhost", 587, "starttls"};

// Recipients are ordered by field, To then Cc then Bcc, not by position in the bytes: with "Bcc:
// d" written above "To: a" the result is still a, d. Repeated addresses are kept, and the members
// of a group are listed one by one in place of its name.
TEST(EnvelopeFromRaw, TakesToCcBccInOrder) {
  struct Case {
    const char* name;
    const char* headers;
    std::vector<std::string> recipients;
  } kCases[] = {
      {"three fields", "To: a@x.test, B <b@x.test>\r\nCc: c@x.test\r\nBcc: d@x.test\r\n",
       {"a@x.test", "b@x.test", "c@x.test", "d@x.test"}},
      {"bcc before to in the bytes", "Bcc: d@x.test\r\nTo: a@x.test\r\n", {"a@x.test", "d@x.test"}},
      {"duplicates stay", "To: a@x.test, a@x.test\r\nCc: a@x.test\r\n", {"a@x.test", "a@x.test", "a@x.test"}},
      {"group members", "To: Team: a@x.test, b@x.test;, c@x.test\r\n", {"a@x.test", "b@x.test", "c@x.test"}},
      {"folded list", "To: a@x.test,\r\n b@x.test\r\n", {"a@x.test", "b@x.test"}},
      {"encoded names", "To: =?utf-8?b?w5bDtg==?= <a@x.test>\r\n", {"a@x.test"}},
      {"international domains in their ascii form", "To: a@xn--mnchen-3ya.de\r\nCc: b@xn--fa-hia.de\r\n",
       {"a@xn--mnchen-3ya.de", "b@xn--fa-hia.de"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each headers text has to end with CRLF, or the Subject line would run into the last address
    // field.
    std::string raw = std::string("From: me@example.test\r\n") + c.headers + "Subject: s\r\n\r\nbody\r\n";
    auto envelope = envelope_from_raw(kAccount, raw);
    ASSERT_TRUE(envelope.has_value()) << envelope.error().debug();
    EXPECT_EQ(envelope->from, "me@example.test");
    EXPECT_EQ(envelope->to, c.recipients);
  }
}

// An envelope needs a sender and at least one recipient, and one bad address fails the whole
// message instead of being skipped.
TEST(EnvelopeFromRaw, Errors) {
  struct Case {
    const char* name;
    const char* account_email;
    // The second case carries its own blank line, which ends the header early. Its To line is then
    // body text and must not count as a recipient.
    const char* headers;
    const char* message;
  } kCases[] = {
      {"no recipient", "me@example.test", "Subject: s\r\n", "missing destination address, invalid envelope"},
      {"recipients only in the body", "me@example.test", "Subject: s\r\n\r\nTo: a@x.test\r\n",
       "missing destination address, invalid envelope"},
      {"bad sender", "me@", "To: a@x.test\r\n", "Missing domain or user"},
      {"bad recipient domain", "me@example.test", "To: a@x_y.test\r\n", "Invalid email domain"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SmtpAccount account = kAccount;
    // The sender is taken from the account, not from the message: the From field below is valid in
    // each case, yet the account address "me@" makes the envelope fail.
    account.email = c.account_email;
    auto envelope = envelope_from_raw(account, std::string("From: me@example.test\r\n") + c.headers + "\r\nbody\r\n");
    ASSERT_FALSE(envelope.has_value());
    // A reason from the address parser comes through unchanged, wrapped under the code "send".
    EXPECT_EQ(envelope.error(), core::AppError::other("send", c.message));
  }
}

// The field name has to match in full up to the colon, in any case and with a space allowed before
// it, so "BCC :" goes and "Bcc-Note:" stays. The search ends at the first blank line, which leaves
// a Bcc line in the body alone.
TEST(WithoutBcc, DropsOnlyTheBccFieldOfTheHeader) {
  struct Case {
    const char* name;
    const char* raw;
    // In the continuation case three lines go: the Bcc line and the two after it, which begin with
    // a space and a tab and so still belong to the field. Subject starts in the first column and
    // ends the removal.
    const char* sent;
  } kCases[] = {
      {"single line", "To: a@x\r\nBcc: b@x\r\nSubject: s\r\n\r\nbody\r\n", "To: a@x\r\nSubject: s\r\n\r\nbody\r\n"},
      {"continuation lines", "To: a@x\r\nBcc: b@x,\r\n c@x,\r\n\td@x\r\nSubject: s\r\n\r\nb\r\n",
       "To: a@x\r\nSubject: s\r\n\r\nb\r\n"},
      {"any case and space before colon", "BCC : b@x\r\nTo: a@x\r\n\r\nb\r\n", "To: a@x\r\n\r\nb\r\n"},
      {"last header", "To: a@x\r\nBcc: b@x\r\n\r\nb\r\n", "To: a@x\r\n\r\nb\r\n"},
      {"other field starting with bcc", "Bcc-Note: keep\r\nTo: a@x\r\n\r\nb\r\n", "Bcc-Note: keep\r\nTo: a@x\r\n\r\nb\r\n"},
      {"bcc in the body stays", "To: a@x\r\n\r\nBcc: b@x\r\n", "To: a@x\r\n\r\nBcc: b@x\r\n"},
      {"none", "To: a@x\r\n\r\nb\r\n", "To: a@x\r\n\r\nb\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string joined;
    // The result comes as pieces around the removed part. Joined in order, with nothing put
    // between them, they must equal the bytes to send.
    for (auto piece : without_bcc(c.raw)) joined += piece;
    EXPECT_EQ(joined, c.sent);
  }
}

// Fixes the code and the wording for each kind of failure. For a permanent one the stage decides
// as well: 535 during the sign-in gives "send", while 550 to the message gives "send_refused".
TEST(MapSmtpError, CodesAndTexts) {
  using K = SmtpFailure::Kind;
  struct Case {
    const char* name;
    // Of the two trailing flags, the first marks a reply to the message and the second a reply to
    // the sign-in; with neither, a 5xx counts as a refused connection. A 4xx is deferred whether
    // or not the sign-in flag is set.
    SmtpFailure failure;
    const char* code;
    // The reply code is put before the server's text. When there is no text the code stands alone,
    // "554", with no space left after it.
    const char* message;
  } kCases[] = {
      {"5xx to the sign-in", {K::Permanent, 535, "5.7.8 bad credentials", false, true}, "send",
       "the mail server refused the sign-in: 535 5.7.8 bad credentials"},
      {"5xx to the greeting", {K::Permanent, 554, "no service"}, "send",
       "the mail server refused the connection: 554 no service"},
      {"5xx to the message", {K::Permanent, 550, "5.1.1 no such user", true}, "send_refused",
       "550 5.1.1 no such user"},
      {"5xx to the message without text", {K::Permanent, 554, "", true}, "send_refused", "554"},
      {"4xx", {K::Transient, 451, "4.3.0 busy"}, "send_deferred", "transient error (451): 4.3.0 busy"},
      {"4xx to the sign-in", {K::Transient, 454, "4.7.0 try later", false, true}, "send_deferred",
       "transient error (454): 4.7.0 try later"},
      {"unreadable", {K::Response, 0, ""}, "send", "response error"},
      {"client", {K::Client, 0, "no mechanism"}, "send", "internal client error: no mechanism"},
      {"connection", {K::Connection, 0, "refused"}, "send_deferred", "Connection error: refused"},
      {"network", {K::Network, 0, "reset"}, "send_deferred", "network error: reset"},
      {"tls", {K::Tls, 0, "bad certificate"}, "send_deferred", "tls error: bad certificate"},
      {"shut down", {K::Shutdown, 0, ""}, "network", "transport has been shut down"},
      {"timed out", {K::TimedOut, 0, ""}, "send_deferred", "SMTP send timed out"},
      {"no reply to the end", {K::Unconfirmed, 0, "network error: reset"}, "send_interrupted",
       "no reply to the end of the message: network error: reset"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Code and text are compared together in one AppError, so a right code with changed wording
    // fails too.
    EXPECT_EQ(map_smtp_error(c.failure), core::AppError::other(c.code, c.message));
  }
}

// The host is checked when the transport is made, so a bad one is reported as a setup error and
// not as a failed connection later.
TEST(SmtpTransport, RefusesHostsThatCannotBeServerNames) {
  // A space, a path, a user part and a trailing line break each make the name invalid; none of
  // them is trimmed off to rescue the rest.
  for (const char* host : {"", "smtp example.com", "smtp.example.com/x", "a@b", "smtp.example.com\r\n"}) {
    SCOPED_TRACE(host);
    SmtpAccount account = kAccount;
    account.smtp_host = host;
    auto transport = smtp_transport(account, LoginCredential::password("pw"));
    ASSERT_FALSE(transport.has_value());
    EXPECT_EQ(transport.error(), core::AppError::other("send", "SMTP setup failed: invalid server name"));
  }
  // Plain names and IP addresses are accepted, and IPv6 both with and without brackets. Just the
  // making of the transport is checked: verify() is not called, so no sign-in is attempted.
  for (const char* host : {"smtp.example.com", "127.0.0.1", "::1", "[::1]", "localhost"}) {
    SCOPED_TRACE(host);
    SmtpAccount account = kAccount;
    account.smtp_host = host;
    EXPECT_TRUE(smtp_transport(account, LoginCredential::password("pw")).has_value());
  }
}

}  // namespace
}  // namespace tavrin::net
