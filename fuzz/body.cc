// Body extraction of downloaded messages: any bytes give a result whose text and HTML are UTF-8.
#include "content/body.h"
#include "core/unicode.h"
#include "harness.h"

TV_FUZZ_TARGET(body) {
  using tavrin::fuzz::check;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto body = tavrin::content::extract_body(raw);
  check(!body.text || tavrin::core::is_valid_utf8(*body.text), "the text body is not UTF-8");
  check(!body.html || tavrin::core::is_valid_utf8(*body.html), "the HTML body is not UTF-8");
  check(tavrin::core::is_valid_utf8(body.snippet), "the snippet is not UTF-8");
  (void)tavrin::content::html_to_text_rendering(raw);
  return 0;
}
