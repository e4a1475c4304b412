// Body extraction of downloaded messages: any bytes give a result whose text and HTML are UTF-8,
// and a downloaded message is read as its whole parse reads it (the body as extract_body gives
// it, the header fields as parse_fetched_headers does).
#include "content/body.h"

#include "content/headers.h"
#include "core/unicode.h"
#include "harness.h"

TV_FUZZ_TARGET(body) {
  using tavrin::fuzz::check;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto body = tavrin::content::extract_body(raw);
  check(!body.text || tavrin::core::is_valid_utf8(*body.text), "the text body is not UTF-8");
  check(!body.html || tavrin::core::is_valid_utf8(*body.html), "the HTML body is not UTF-8");
  check(tavrin::core::is_valid_utf8(body.snippet), "the snippet is not UTF-8");
  const auto message = tavrin::content::extract_message("acc", raw);
  check(message.body == body, "the downloaded message's body is not the whole parse's");
  check(message.headers == tavrin::content::parse_fetched_headers(
                               "acc", 0, 0, raw, std::nullopt, std::nullopt, false, false, false),
        "the downloaded message's fields are not the header block's");
  (void)tavrin::content::html_to_text_rendering(raw);
  return 0;
}
