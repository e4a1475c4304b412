#include "content/body.h"

#include <gtest/gtest.h>

#include "content/test_fixture.h"
#include "store/test_support.h"

namespace tavrin::content {
namespace {

using testing::read_fixture;
using testing::repeat;
using Opt = std::optional<std::string>;

TEST(ExtractBodyTest, TextAndSnippet) {
  struct Case {
    const char* fixture;
    Opt text;
    std::string snippet;
  };
  const std::string words = "word" + repeat(" word", 59);
  const Case kCases[] = {
      // Cut off inside the HTML part, without any closing delimiter.
      {"truncated-alternative.eml", "Plain version of the letter.\r\n",
       "Plain version of the letter."},
      // Quoted-printable Latin-1.
      {"plain-only.eml", "Caf\xC3\xA9 at 5 <tonight>\r\nsecond line\r\n",
       "Caf\xC3\xA9 at 5 <tonight> second line"},
      // Windows-1251 HTML only: the rendering drops head, style, script, template and comments,
      // decodes references, breaks lines at br and the end of p, and keeps its CSS-like text.
      {"html-only.eml",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 & \xC3\xA9t\xC3\xA9\nline\nnext ok\n"
       "td { padding: 0 }",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 & \xC3\xA9t\xC3\xA9 line next ok td { "
       "padding: 0 }"},
      // CSS rules that leaked into the plain-text alternative are stripped.
      {"css-leak.eml", "Your weekly summary is ready.", "Your weekly summary is ready."},
      {"long-text.eml", repeat("word\t  ", 60) + "\r\n", words.substr(0, 140) + "\xE2\x80\xA6"},
      {"only-attachment.eml", std::nullopt, ""},
      {"attachments.eml", "See the plan.", "See the plan."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const ExtractedBody body = extract_body(read_fixture(c.fixture));
    EXPECT_EQ(body.text, c.text);
    EXPECT_EQ(body.snippet, c.snippet);
  }
}

TEST(ExtractBodyTest, Html) {
  struct Case {
    const char* fixture;
    Opt html;
  };
  const Case kCases[] = {
      {"truncated-alternative.eml", "<html><body><p>HTML version of the letter.</p>"},
      {"plain-only.eml",
       "<html><body>Caf\xC3\xA9 at 5 &lt;tonight><br/>second line<br/></body></html>"},
      {"css-leak.eml", "<p>Your weekly summary is ready.</p>"},
      {"attachments.eml", "<p>See the <img src=\"cid:logo@a.example\"> plan.</p>"},
      {"only-attachment.eml", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(extract_body(read_fixture(c.fixture)).html, c.html);
  }
  const Opt converted = extract_body(read_fixture("html-only.eml")).html;
  ASSERT_TRUE(converted.has_value());
  EXPECT_NE(converted->find("<p>\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82   &amp;"),
            std::string::npos);
}

TEST(ExtractBodyTest, AttachmentList) {
  const ExtractedBody body = extract_body(read_fixture("attachments.eml"));
  ASSERT_EQ(body.attachments.size(), 4u);
  const ExtractedAttachment& logo = body.attachments[0];
  EXPECT_EQ(logo.filename, "logo.png");
  EXPECT_EQ(logo.mime_type, "image/png");
  EXPECT_EQ(logo.content_id, "logo@a.example");
  EXPECT_EQ(logo.data, "\x89PNG\r\n\x1a\nfake");
  EXPECT_EQ(logo.size, 12);
  EXPECT_TRUE(logo.is_inline);

  const ExtractedAttachment& pdf = body.attachments[1];
  EXPECT_EQ(pdf.filename, "Pl\xC3\xA4ne.pdf");  // disposition filename wins over the type's name
  EXPECT_EQ(pdf.mime_type, "application/pdf");
  EXPECT_EQ(pdf.data, "%PDF-1.4 tiny");
  EXPECT_FALSE(pdf.is_inline);  // "ATTACHMENT" in capitals

  const ExtractedAttachment& bin = body.attachments[2];
  EXPECT_EQ(bin.filename, "only-name.bin");
  EXPECT_EQ(bin.data, std::string("\x00\x01\x02", 3));
  EXPECT_FALSE(bin.is_inline);  // no Content-Disposition, but a named file the body does not show
  EXPECT_EQ(bin.content_id, std::nullopt);

  const ExtractedAttachment& inner = body.attachments[3];
  EXPECT_EQ(inner.mime_type, "message/rfc822");
  EXPECT_EQ(inner.filename, std::nullopt);
  EXPECT_NE(inner.data.find("Subject: inner"), std::string::npos);
  EXPECT_NE(inner.data.find("inner body"), std::string::npos);
  EXPECT_EQ(inner.size, static_cast<std::int64_t>(inner.data.size()));

  const ExtractedBody scan = extract_body(read_fixture("only-attachment.eml"));
  ASSERT_EQ(scan.attachments.size(), 1u);
  EXPECT_EQ(scan.attachments[0].filename, "scan.pdf");
  EXPECT_FALSE(scan.attachments[0].is_inline);
}

// A part without Content-Disposition "attachment" is still a file the user must be able to see
// and open (scanners and older programs send PDFs so), unless the HTML body shows it by its
// Content-ID and it is a picture or has no name.
TEST(ExtractBodyTest, PartsTheBodyDoesNotShowAreListedAsFiles) {
  struct Case {
    const char* name;
    std::string headers;  // of the part after the HTML body
    bool is_inline;
  };
  const Case kCases[] = {
      {"named binary without a disposition", "Content-Type: application/octet-stream; name=\"big.bin\"", false},
      {"PDF without a name or a disposition", "Content-Type: application/pdf", false},
      {"picture the body shows", "Content-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo@a.example>", true},
      {"picture the body shows, referred to URL-encoded",
       "Content-Type: image/png\r\nContent-ID: <chart 1@a.example>", true},
      {"picture the body shows, marked inline", "Content-Type: image/gif\r\nContent-ID: <dot@a.example>\r\n"
                                                 "Content-Disposition: inline", true},
      {"picture the body does not show", "Content-Type: image/jpeg; name=\"photo.jpg\"\r\n"
                                         "Content-ID: <photo@a.example>", false},
      {"named document with a Content-ID the body names", "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
                                                          "Content-ID: <logo@a.example>", false},
      {"picture the body shows, sent as an attachment", "Content-Type: image/png\r\nContent-ID: <logo@a.example>\r\n"
                                                         "Content-Disposition: attachment", false},
      {"calendar text part", "Content-Type: text/calendar; method=REQUEST", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string raw =
        "From: ann@a.example\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
        "<p><img src=\"CID:logo@a.example\"><img src='cid:chart%201@a.example'><img src=cid:dot@a.example></p>\r\n"
        "--m\r\n" + c.headers + "\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n--m--\r\n";
    const ExtractedBody body = extract_body(raw);
    ASSERT_EQ(body.attachments.size(), 1u);
    EXPECT_EQ(body.attachments[0].is_inline, c.is_inline);
  }
}

// Mail whose text sits in more than the first part, or behind an inline image, or in a multipart
// whose header a mailer folded without the ";" before the boundary: all of its text is found.
TEST(ExtractBodyTest, TextInLaterAndNestedParts) {
  struct Listed {
    Opt filename;
    Opt mime_type;
    bool is_inline;
    bool operator==(const Listed&) const = default;
  };
  struct Case {
    const char* fixture;
    Opt text;
    Opt html;
    std::string snippet;
    std::vector<Listed> attachments;
  };
  const Case kCases[] = {
      {"image-first-mixed.eml",
       "Quarterly figures are below the logo.",
       "<html><body>Quarterly figures are below the logo.</body></html>",
       "Quarterly figures are below the logo.",
       // Marked inline, but a text body cannot show it: listed, or it would be seen nowhere.
       {{"logo.png", "image/png", false}}},
      {"image-first-related.eml",
       "See the screenshot of the outage.",
       "<p>See the <img src=\"cid:shot@a.example\"> screenshot of the outage.</p>",
       "See the screenshot of the outage.",
       {{std::nullopt, "image/png", true}}},
      // Text, an image, a file, text again: both texts in order; prologue and epilogue unseen.
      {"text-image-text.eml",
       "First part: the agenda.\n\nSecond part: <budget> & staffing.\r\nLast line.",
       "<html><body>First part: the agenda.<div>Second part: &lt;budget&gt; &amp; staffing.<br/>"
       "Last line.</div></body></html>",
       "First part: the agenda. Second part: <budget> & staffing. Last line.",
       {{"chart.png", "image/png", false}, {"minutes.pdf", "application/pdf", false}}},
      // Latin-1 alternative, then ISO-2022-JP and base64 UTF-8 parts in a nested multipart.
      {"nested-charsets.eml",
       "Caf\xC3\xA9 opening notes.\n\n\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE"
       "\xE8\xAD\xB0\xE4\xBA\x8B\xE9\x8C\xB2\n\nGr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln, dritter Teil.",
       "<html><body><p>Caf\xC3\xA9 opening notes.</p><div>\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"
       "\xE3\x81\xAE\xE8\xAD\xB0\xE4\xBA\x8B\xE9\x8C\xB2</div><div>Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln, dritter Teil.</div></body></html>",
       "Caf\xC3\xA9 opening notes. \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE8\xAD"
       "\xB0\xE4\xBA\x8B\xE9\x8C\xB2 Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln, dritter Teil.",
       {}},
      {"folded-boundary.eml",
       "The invoice scan is attached.",
       "<html><body>The invoice scan is attached.</body></html>",
       "The invoice scan is attached.",
       {{"scan.jpg", "image/jpeg", false}}},
      // Bare CR is a line break; the NUL byte is gone.
      {"bare-cr-nul.eml",
       "one\ntwo\r\nthreefour\r\n",
       "<html><body>one<br/>two<br/>threefour<br/></body></html>",
       "one two threefour",
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    const ExtractedBody body = extract_body(read_fixture(c.fixture));
    EXPECT_EQ(body.text, c.text);
    EXPECT_EQ(body.html, c.html);
    EXPECT_EQ(body.snippet, c.snippet);
    std::vector<Listed> listed;
    for (const ExtractedAttachment& a : body.attachments)
      listed.push_back({a.filename, a.mime_type, a.is_inline});
    EXPECT_EQ(listed, c.attachments);
  }
}

// The full-text row of a stored body holds the words of every inline text part.
class ExtractedBodySearchTest : public store::testing::StoreFixture {};

TEST_F(ExtractedBodySearchTest, FindsWordsOfLaterParts) {
  add_account("a", "ann@a.example");
  const std::int64_t inbox = add_folder("a", "INBOX", "inbox", "Inbox");
  struct Case {
    const char* fixture;
    std::vector<const char*> words;
  };
  const Case kCases[] = {
      {"text-image-text.eml", {"agenda", "staffing"}},
      {"nested-charsets.eml", {"opening", "dritter"}},
      {"image-first-mixed.eml", {"quarterly"}},
      {"folded-boundary.eml", {"invoice"}},
  };
  std::uint32_t uid = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fixture);
    ++uid;
    const std::int64_t id =
        store(store::testing::make_message("a", inbox, uid, "m" + std::to_string(uid), "s",
                                           1'700'000'000))
            .message_id;
    const ExtractedBody body = extract_body(read_fixture(c.fixture));
    w([&](store::Connection& conn) {
      return store::store_body(conn, id, body.html, body.text, body.snippet, {});
    });
    for (const char* word : c.words) {
      EXPECT_EQ(
          scalar(std::string("SELECT max(rowid) FROM messages_fts WHERE messages_fts MATCH '") +
                 word + "'"),
          id)
          << word;
    }
  }
}

TEST(ExtractBodyTest, UnreadableInputGivesAnEmptyBody) {
  for (std::string_view raw : {std::string_view(""), std::string_view("\x00\x01\x02", 3)}) {
    const ExtractedBody body = extract_body(raw);
    EXPECT_EQ(body.text, std::nullopt);
    EXPECT_EQ(body.html, std::nullopt);
    EXPECT_EQ(body.snippet, "");
  }
}

TEST(BodyRenderingTest, TextToHtml) {
  EXPECT_EQ(text_to_html_rendering("a < b & c\r\nnext"),
            "<html><body>a &lt; b & c<br/>next</body></html>");
}

TEST(BodyRenderingTest, HtmlToText) {
  struct Case {
    const char* name;
    std::string_view html;
    std::string_view want;
  };
  const Case kCases[] = {
      {"paragraphs and breaks", "<p>one</p><p>two<br>three</p>", "one\ntwo\nthree"},
      {"white space collapsed", "<div>  a \n\t b  </div>", "a b"},
      {"references decoded", "&lt;x&gt; &eacute; &#x263A;", "<x> \xC3\xA9 \xE2\x98\xBA"},
      {"head, script, style, template and comments dropped",
       "<head><title>t</title></head><script>s()</script><style>p{}</style><!--c--><template>t</"
       "template>ok",
       "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text_rendering(c.html), c.want);
  }
  // Deep nesting does not exhaust the stack.
  EXPECT_EQ(html_to_text_rendering(repeat("<div>", 10000) + "deep"), "deep");
}

}  // namespace
}  // namespace tavrin::content
