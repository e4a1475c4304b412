#include "shell/assets/assets.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::shell::assets {
namespace {

std::string text_of(const Asset& a) {
  return {reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()};
}

// The value of `attr` in the first element of the page that starts with `tag`, or "".
std::string attribute(const std::string& html, std::string_view tag, std::string_view attr) {
  std::size_t at = html.find(tag);
  if (at == std::string::npos) return "";
  std::size_t close = html.find('>', at);
  std::string key = std::string(" ") + std::string(attr) + "=\"";
  std::size_t start = html.find(key, at);
  if (start == std::string::npos || start > close) return "";
  start += key.size();
  return html.substr(start, html.find('"', start) - start);
}

// The page as built: the script and style sheet it names must be embedded too.
TEST(Assets, PageAndWhatItLoadsAreEmbeddedWithTheirTypes) {
  auto index = find_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  const std::string html = text_of(*index);
  EXPECT_NE(html.find("<div id=\"app\">"), std::string::npos);
  EXPECT_NE(html.find("dir=\"rtl\""), std::string::npos);

  const std::string script_path = attribute(html, "<script", "src");
  ASSERT_TRUE(script_path.starts_with("/assets/") && script_path.ends_with(".js")) << script_path;
  auto script = find_asset(script_path);
  ASSERT_TRUE(script) << script_path;
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  EXPECT_GT(script->bytes.size(), 1000u);

  const std::string style_path = attribute(html, "<link rel=\"stylesheet\"", "href");
  ASSERT_TRUE(style_path.starts_with("/assets/") && style_path.ends_with(".css")) << style_path;
  auto style = find_asset(style_path);
  ASSERT_TRUE(style) << style_path;
  EXPECT_EQ(style->content_type, "text/css; charset=utf-8");
}

// The native side injects this script's text at document start; it must travel with the page.
TEST(Assets, BridgeScriptIsEmbedded) {
  auto script = find_asset("tavrin-bridge.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  const std::string text = text_of(*script);
  EXPECT_NE(text.find("messageHandlers.tavrin"), std::string::npos);
  EXPECT_NE(text.find("'__tavrin'"), std::string::npos);
}

TEST(Assets, PathsAreSortedAndEachIsFound) {
  auto paths = asset_paths();
  ASSERT_FALSE(paths.empty());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(std::string(paths[i]));
    if (i > 0) {
      EXPECT_LT(paths[i - 1], paths[i]);
    }
    EXPECT_FALSE(paths[i].starts_with('/'));
    auto a = find_asset(paths[i]);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->content_type, content_type_for(paths[i]));
  }
}

TEST(Assets, Lookup) {
  struct Case {
    const char* name;
    std::string_view path;
    bool found;
  };
  const Case kCases[] = {
      {"root", "/", true},
      {"empty", "", true},
      {"no leading slash", "index.html", true},
      {"unknown file", "/missing.js", false},
      {"parent segment", "/assets/../index.html", false},
      {"dot segment", "/./index.html", false},
      {"double slash", "//index.html", false},
      {"trailing slash", "/assets/", false},
      {"backslash", "\\index.html", false},
      {"query left on", "/index.html?x=1", false},
      {"case differs", "/INDEX.HTML", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = find_asset(c.path);
    EXPECT_EQ(a.has_value(), c.found);
    if (a) {
      EXPECT_EQ(a->content_type, "text/html; charset=utf-8");
    }
  }
}

TEST(Assets, ContentTypes) {
  struct Case {
    std::string_view name;
    std::string_view type;
  };
  const Case kCases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-AbC.js", "text/javascript; charset=utf-8"},
      {"assets/index.CSS", "text/css; charset=utf-8"},
      {"fonts/naskh.woff2", "font/woff2"},
      {"fonts/naskh.woff", "font/woff"},
      {"icon.svg", "image/svg+xml"},
      {"logo.png", "image/png"},
      {"photo.JPeG", "image/jpeg"},
      {"locales/de.json", "application/json"},
      {"README", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"assets.js/file", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(content_type_for(c.name), c.type);
  }
}

}  // namespace
}  // namespace tavrin::shell::assets
