// Real, often malformed mail that nobody here wrote: the test messages shipped with Python's
// email package (Debian's libpython3.11-testsuite). Every one must parse into a sensible record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "content/body.h"
#include "content/body_text.h"
#include "content/headers.h"
#include "content/test_fixture.h"
#include "core/unicode.h"

namespace tavrin::content {
namespace {

constexpr const char* kPythonMailDir = "/usr/lib/python3.11/test/test_email/data";

// Opened in binary so that line endings reach the parser as stored. A file that cannot be opened
// comes out as an empty string, not as an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Absence is accepted for every optional field; only a field that is present has to be valid
// UTF-8.
void expect_text(const std::optional<std::string>& text, const char* what) {
  if (text) {
    EXPECT_TRUE(core::is_valid_utf8(*text)) << what;
  }
}

// Holds for any message, however broken, so it checks the form of the fields and not their values:
// valid UTF-8, recipients with an address, ids in angle brackets, a date not before 1970, and
// attachment sizes equal to their data.
void expect_sensible(const store::NewMessage& m, const ExtractedBody& body) {
  expect_text(m.subject, "subject");
  expect_text(m.from_name, "from_name");
  expect_text(m.from_addr, "from_addr");
  expect_text(m.list_unsubscribe, "list_unsubscribe");
  for (const auto& list : {m.to_addrs, m.cc_addrs}) {
    for (const store::Address& a : list) {
      EXPECT_FALSE(a.addr.empty());
      EXPECT_TRUE(core::is_valid_utf8(a.addr));
      expect_text(a.name, "recipient name");
    }
  }
  for (const auto& id : {m.message_id, m.in_reply_to}) {
    if (id) {
      EXPECT_TRUE(id->starts_with('<') && id->ends_with('>')) << *id;
    }
  }
  EXPECT_GE(m.date, 0);
  expect_text(body.text, "text");
  expect_text(body.html, "html");
  // The snippet must be derived from the extracted text and nothing else, and be empty when there
  // is no text.
  EXPECT_EQ(body.snippet, body.text ? snippet_of(*body.text) : "");
  // Counted in code points, so "ü" is one although it takes two bytes. The limit allows one code
  // point beyond kSnippetLength.
  EXPECT_LE(core::code_point_count(body.snippet), kSnippetLength + 1);
  for (const ExtractedAttachment& a : body.attachments) {
    EXPECT_EQ(a.size, static_cast<std::int64_t>(a.data.size()));
    expect_text(a.filename, "filename");
    expect_text(a.mime_type, "mime_type");
  }
}

TEST(RealMailTest, EveryPythonTestMessageParses) {
  // Without this check a missing directory would surface as an exception from directory_iterator
  // below instead of the hint on what to install.
  ASSERT_TRUE(std::filesystem::is_directory(kPythonMailDir))
      << "libpython3.11-testsuite missing (scripts/setup installs it)";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kPythonMailDir)) {
    if (entry.path().filename().string().starts_with("msg_")) files.push_back(entry.path());
  }
  // directory_iterator gives no fixed order; sorting makes runs and their failure output
  // comparable.
  std::sort(files.begin(), files.end());
  // An empty list would let the loop below pass without having checked a single message.
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const std::string raw = read_file(path);
    // The account, the 9 and the single true flag come back below as account_id, uid and
    // is_starred, whatever the headers of the message look like.
    const store::NewMessage m =
        parse_fetched_headers("acc", 3, 9, raw, std::nullopt, 100u, false, true, false);
    EXPECT_EQ(m.account_id, "acc");
    EXPECT_EQ(m.uid, 9u);
    EXPECT_TRUE(m.is_starred);
    expect_sensible(m, extract_body(raw));
  }
}

// A message whose structure is broken must still yield both a text and an HTML form. The second
// row expects the MIME notice and the boundary line themselves in the snippet: that body is shown
// as plain text instead of being split into parts.
TEST(RealMailTest, MalformedMultipartsStillShowTheirText) {
  struct Case {
    const char* fixture;
    const char* snippet_start;
  };
  const Case kCases[] = {
      {"psf-msg_17.eml", "Hi there, This is the dingus fish."},
      {"psf-msg_25.eml", "This is a MIME-encapsulated message --JAB03225.986577786/zinfandel"},
      {"psf-msg_41.eml", "Blah blah blah"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const ExtractedBody body = extract_body(testing::read_fixture(c.fixture));
    // These two stop the test, since the optionals are dereferenced right after.
    ASSERT_TRUE(body.text.has_value());
    ASSERT_TRUE(body.html.has_value());
    EXPECT_TRUE(body.html->starts_with("<html><body>"));
    EXPECT_TRUE(body.snippet.starts_with(c.snippet_start)) << body.snippet;
  }
}

// Checks exact values for one real delivery report. The optional fields are compared directly with
// strings, so an absent field fails as well as a wrong one.
TEST(RealMailTest, DeliveryReportHeaders) {
  const store::NewMessage m =
      parse_fetched_headers("acc", 1, 1, testing::read_fixture("psf-msg_25.eml"), std::nullopt,
                            std::nullopt, false, false, false);
  EXPECT_EQ(m.from_name, "Mail Delivery Subsystem");
  EXPECT_EQ(m.from_addr, "MAILER-DAEMON@zinfandel.lacita.com");
  EXPECT_EQ(m.message_id, "<200104061723.JAB03225@zinfandel.lacita.com>");
  // The later of the two To headers counts.
  ASSERT_EQ(m.to_addrs.size(), 1u);
  EXPECT_EQ(m.to_addrs[0].addr, "postmaster@zinfandel.lacita.com");
  // "Fri, 6 Apr 2001 09:23:06 -0800 (GMT-0800)"
  EXPECT_EQ(m.date, 986577786);
}

// A downloaded message is read with its header block split apart and only the fields that shape
// its body given to the parser: it must come out exactly as the whole message parsed does (the
// body as extract_body reads it, the fields as a fetched header block gives them).
TEST(RealMailTest, ExtractedMessageIsTheWholeMessageParsed) {
  // The written rows cover cases where splitting off the header block could go wrong: bare line
  // feeds, lower-case names, a folded boundary, a repeated Content-Type, a block without a body, a
  // body without fields, and a leading mbox line. In the quoted-printable row "=" at the line end
  // joins two lines, so the text reads "Grüße aus Köln und Bonn". The files from both directories
  // are added below.
  std::vector<std::pair<std::string, std::string>> messages = {
      {"line feeds alone, a base64 part below a long header block",
       "Received: from a.example (a.example [192.0.2.1])\n"
       "\tby b.example; Mon, 1 Jan 2024 10:00:00 +0000\n"
       "DKIM-Signature: v=1; a=rsa-sha256; d=example.com;\n b=abcdef\n"
       "From: Ann <ann@example.com>\nTo: bob@example.com\nSubject: Hello\nMIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=\"b1\"\n\n"
       "--b1\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n"
       "SGVsbG8gQm9iLCBzZWUgdGhlIGZpbGUu\n"
       "--b1\nContent-Type: application/pdf; name=\"a.pdf\"\n"
       "Content-Disposition: attachment; filename=\"a.pdf\"\n"
       "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--b1--\n"},
      {"lower-case field names and a quoted-printable body",
       "from: Ann <ann@example.com>\r\nsubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
       "content-type: text/plain; charset=iso-8859-1\r\n"
       "content-transfer-encoding: quoted-printable\r\n\r\n"
       "Gr=FC=DFe aus K=F6ln=\r\n und Bonn\r\n"},
      {"the boundary folded onto its own line, no text",
       "From: a@example.com\r\nContent-Type: multipart/alternative;\r\n boundary=\"x\"\r\n\r\n"
       "--x\r\nContent-Type: text/html\r\n\r\n<p>Hi <b>there</b></p>\r\n--x--\r\n"},
      {"two Content-Type fields",
       "From: a@example.com\r\nContent-Type: text/html\r\nContent-Type: text/plain\r\n\r\n"
       "<b>x</b>\r\n"},
      {"a header block without a body",
       "From: a@example.com\r\nSubject: only\r\nContent-Type: text/plain\r\n"},
      {"no header fields at all", "\r\nJust a body\r\n"},
      {"an mbox separator first",
       "From ann@example.com Mon Jan  1 10:00:00 2024\nFrom: a@example.com\n\nBody\n"},
  };

  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TAVRIN_TEST_DATA_DIR) + "/content")) {
    if (entry.path().extension() == ".eml")
      messages.emplace_back(entry.path().filename(), read_file(entry.path()));
  }
  ASSERT_TRUE(std::filesystem::is_directory(kPythonMailDir));
  for (const auto& entry : std::filesystem::directory_iterator(kPythonMailDir)) {
    if (entry.path().filename().string().starts_with("msg_")) {
      messages.emplace_back(entry.path().filename(), read_file(entry.path()));
    }
  }
  for (const auto& [name, raw] : messages) {
    SCOPED_TRACE(name);
    const ExtractedMessage got = extract_message("acc", raw);
    // The zeros, absent values and false flags stand in for what a mail server would supply, so
    // both sides hold only what the raw message itself gives.
    EXPECT_EQ(got.headers, parse_fetched_headers("acc", 0, 0, raw, std::nullopt, std::nullopt,
                                                 false, false, false));
    // Compared as one truth value, so a failure names the message through the trace but does not
    // print the two bodies.
    EXPECT_TRUE(got.body == extract_body(raw));
  }
}

}  // namespace
}  // namespace tavrin::content
