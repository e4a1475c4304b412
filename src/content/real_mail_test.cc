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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void expect_text(const std::optional<std::string>& text, const char* what) {
  if (text) {
    EXPECT_TRUE(core::is_valid_utf8(*text)) << what;
  }
}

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
  EXPECT_EQ(body.snippet, body.text ? snippet_of(*body.text) : "");
  EXPECT_LE(core::code_point_count(body.snippet), kSnippetLength + 1);
  for (const ExtractedAttachment& a : body.attachments) {
    EXPECT_EQ(a.size, static_cast<std::int64_t>(a.data.size()));
    expect_text(a.filename, "filename");
    expect_text(a.mime_type, "mime_type");
  }
}

TEST(RealMailTest, EveryPythonTestMessageParses) {
  ASSERT_TRUE(std::filesystem::is_directory(kPythonMailDir))
      << "libpython3.11-testsuite missing (scripts/setup installs it)";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kPythonMailDir)) {
    if (entry.path().filename().string().starts_with("msg_")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const std::string raw = read_file(path);
    const store::NewMessage m =
        parse_fetched_headers("acc", 3, 9, raw, std::nullopt, 100u, false, true, false);
    EXPECT_EQ(m.account_id, "acc");
    EXPECT_EQ(m.uid, 9u);
    EXPECT_TRUE(m.is_starred);
    expect_sensible(m, extract_body(raw));
  }
}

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
    ASSERT_TRUE(body.text.has_value());
    ASSERT_TRUE(body.html.has_value());
    EXPECT_TRUE(body.html->starts_with("<html><body>"));
    EXPECT_TRUE(body.snippet.starts_with(c.snippet_start)) << body.snippet;
  }
}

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

}  // namespace
}  // namespace tavrin::content
