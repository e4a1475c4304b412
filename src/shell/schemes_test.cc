/*
 * Checks the scheme answers without a web view. Path parsing and type filtering are tested as pure
 * functions from tables, and the image answers run against a fixture store with one message, whose
 * parts point at files in a temporary folder. The app scheme is tested against the assets really
 * embedded in the build, so that test depends on the front end having been built in.
 */
#include "shell/schemes.h"

#include <gtest/gtest.h>

#include "store/test_support.h"
#include "support/temp_dir.h"

namespace tavrin::shell {
namespace {

// The table pins the edges of the split. An empty content id ("/42/") is accepted, while a path
// without a second slash is not. A plus sign needs digits after it, and 12345678901234567890 is
// above the largest signed 64-bit number, 9223372036854775807, so it is refused instead of
// wrapping. Broken escapes stay as text, but the lone byte from "%ff" is invalid UTF-8 and turns
// into the three bytes of U+FFFD.
TEST(CidPath, MessageIdAndDecodedContentId) {
  struct Case {
    const char* path;
    std::optional<std::pair<std::int64_t, std::string>> parsed;
  } const kCases[] = {
      {"/42/part%40example.org", std::pair<std::int64_t, std::string>{42, "part@example.org"}},
      {"//42/a", std::pair<std::int64_t, std::string>{42, "a"}},
      {"/+42/a", std::pair<std::int64_t, std::string>{42, "a"}},
      {"/42/", std::pair<std::int64_t, std::string>{42, ""}},
      {"/42/a%2Fb/c", std::pair<std::int64_t, std::string>{42, "a/b/c"}},
      {"/42/100%", std::pair<std::int64_t, std::string>{42, "100%"}},
      {"/42/%4", std::pair<std::int64_t, std::string>{42, "%4"}},
      {"/42/%zz", std::pair<std::int64_t, std::string>{42, "%zz"}},
      {"/42/%ff", std::pair<std::int64_t, std::string>{42, "\xEF\xBF\xBD"}},
      {"/42", std::nullopt},
      {"/abc/a", std::nullopt},
      {"/+/a", std::nullopt},
      {"/12345678901234567890/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parse_cid_path(c.path), c.parsed);
  }
}

// The case with a line break has no ";" to cut at, so the whole string is compared, matches
// nothing, and the extra header line is dropped with it.
TEST(CidImageType, OnlyRasterImagesKeepTheirType) {
  struct Case {
    std::optional<std::string> declared;
    const char* served;
  } const kCases[] = {
      {"image/png", "image/png"},
      {"IMAGE/JPEG; name=a.jpg", "image/jpeg"},
      {"image/gif", "image/gif"},
      {"image/svg+xml", "application/octet-stream"},
      {"text/html", "application/octet-stream"},
      {"application/xhtml+xml", "application/octet-stream"},
      {"image/png\r\nX-Evil: 1", "application/octet-stream"},
      {std::nullopt, "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.declared.value_or("(none)"));
    EXPECT_EQ(served_image_type(c.declared), c.served);
  }
}

// Each test starts with a fresh account, an inbox and one stored message, the one that add_part
// hangs its parts on.
class CidImage : public store::testing::StoreFixture {
 protected:
  // The base fixture goes first, since the account, folder and message are written to the store it
  // sets up.
  void SetUp() override {
    StoreFixture::SetUp();
    add_account("acc", "me@example.org");
    std::int64_t folder = add_folder("acc", "INBOX", "inbox", "Inbox");
    message_ = store(store::testing::make_message("acc", folder, 1, "m1", "Hello", 100)).message_id;
  }

  // Inserts the attachment row directly, so a test can pair any declared type with any cache path,
  // including none. Every row is inline and uses part id '2', so parts of the message differ by
  // content id.
  void add_part(const std::string& cid, std::optional<std::string> type, std::optional<std::string> cache_path) {
    w([&](store::Connection& c) -> store::Result<void> {
      TV_TRY(c.execute("INSERT INTO attachments (message_id, part_id, filename, mime_type, content_id, is_inline, "
                       "cache_path) VALUES (?1, '2', 'x', ?2, ?3, 1, ?4)",
                       message_, type, cid, cache_path));
      return core::ok();
    });
  }

  // Set in SetUp; message_ + 1 serves as an id that no message has, as only one is stored.
  std::int64_t message_ = 0;
  tavrin::testing::TempDir files_{"tavrin-cid"};
};

// Both parts have a readable cached file, so the two answers differ by declared type alone.
TEST_F(CidImage, ServesRasterPartsWithNosniffAndSandbox) {
  tavrin::testing::write_file(files_ / "logo.png", "\x89PNG-bytes");
  tavrin::testing::write_file(files_ / "page.html", "<script>alert(1)</script>");
  add_part("logo@x", "image/png", (files_ / "logo.png").string());
  add_part("page@x", "text/html", (files_ / "page.html").string());

  SchemeResponse png = respond_cid_image(db(), files_.path(), message_, "logo@x");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body, "\x89PNG-bytes");
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(png.header("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(png.header("Access-Control-Allow-Origin"), "tavrin-app://localhost");

  // A part that is not a raster image is still served with 200; only its type is replaced, which
  // together with nosniff keeps the web view from treating the bytes as a page.
  SchemeResponse html = respond_cid_image(db(), files_.path(), message_, "page@x");
  EXPECT_EQ(html.status, 200);
  EXPECT_EQ(html.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(html.header("X-Content-Type-Options"), "nosniff");
}

// Each case breaks a different step of the lookup, from the database row to the file on disk.
TEST_F(CidImage, MissingPartsAndFilesAnswer404) {
  add_part("gone@x", "image/png", (files_ / "deleted.png").string());
  add_part("nofile@x", "image/png", std::nullopt);
  // The row itself is valid and names an absolute path outside files_, so the 404 has to come from
  // the check against the data folder.
  add_part("planted@x", "image/png", "/etc/passwd");
  struct Case {
    const char* name;
    std::int64_t message;
    const char* cid;
  } const kCases[] = {{"unknown content id", message_, "other@x"},
                      {"unknown message", message_ + 1, "gone@x"},
                      {"cached file deleted", message_, "gone@x"},
                      {"never cached", message_, "nofile@x"},
                      {"content id compared exactly", message_, "GONE@x"},
                      {"file outside the data folder", message_, "planted@x"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SchemeResponse response = respond_cid_image(db(), files_.path(), c.message, c.cid);
    EXPECT_EQ(response.status, 404);
    // Empty headers and body show that nothing of the part, such as its type, leaks into a failed
    // answer.
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(response.body.empty());
  }
}

TEST(AppScheme, ServesThePageWithItsPolicy) {
  SchemeResponse index = serve_app_request("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(index.header("Content-Security-Policy")->starts_with("default-src 'self'; script-src 'self'"));
  // Looks for the element with id "app" to show that the body is the front end's page and not just
  // some HTML.
  EXPECT_NE(index.body.find("id=\"app\""), std::string::npos);
  EXPECT_EQ(serve_app_request("/index.html?x=1").status, 200);
  // The second path hides its dots as "%2E%2E", which become ".." before the lookup, and the third
  // would name an existing page if ".." were resolved.
  for (const char* bad : {"/../index.html", "/%2E%2E/index.html", "/assets/../index.html", "/nothing-here.js"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(serve_app_request(bad).status, 404);
  }
}

}  // namespace
}  // namespace tavrin::shell
