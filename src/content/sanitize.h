// Display-safe HTML for a message: the allow-list sanitiser over gumbo's parse tree, the attribute
// filter it applies (styles, image sources, link targets), the inline-image address, and the HTML
// view of a plain-text body.
//
// Thread contract: pure functions; any thread, any number at once. Nothing blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::content {

struct SanitizedHtml {
  std::string html;             // the clean HTML fragment
  unsigned blocked_images = 0;  // remote image sources removed because images were not allowed
};

// Reduces `html` to the allow-list (46 elements; script, style, svg, math, head and title dropped
// with their content; other elements unwrapped; comments dropped), filters every kept attribute
// through `filter_attribute`, gives every a element rel="noopener noreferrer", and serialises with
// double-quoted attributes (`&` and `"` escaped) and text with `&`, `<` and `>` escaped. With
// `show_images` false, remote image sources are emptied and counted, and no kept value can make
// the page fetch anything remote.
SanitizedHtml sanitize_html(std::string_view html, std::int64_t message_id, bool show_images);

// What `filter_attribute` decides for one attribute.
struct KeepAttribute {};
struct RemoveAttribute {};
using AttributeDecision = std::variant<KeepAttribute, RemoveAttribute, std::string>;

// Per-call state of the filter.
struct FilterContext {
  std::int64_t message_id = 0;
  bool show_images = false;
  unsigned blocked_images = 0;
};

// The attribute filter (names in lower case): style values are reduced to the allowed CSS
// declarations (values holding a backslash or any function other than the colour functions and
// calc are refused, as are url(, expression(, fixed and absolute); img src keeps data:image/,
// rewrites cid: to `cid_url`, keeps or empties-and-counts http(s) and drops anything else; a href
// keeps http(s) and mailto: only. Any other attribute is kept.
AttributeDecision filter_attribute(std::string_view element, std::string_view attribute,
                                   std::string_view value, FilterContext& context);

// The one place the inline-image address is made: "vund-cid://localhost/" + message id + "/" +
// the content id with every byte other than ASCII letters, digits and "-._~" written as %XX.
std::string cid_url(std::int64_t message_id, std::string_view content_id);

// Appends `text` with & < > written as character references (quotes unchanged).
void append_html_escaped(std::string& out, std::string_view text);

// A plain-text body as HTML: escaped (& < > only), http:// and https:// addresses turned into
// links (trailing . , ) ] ; left outside), wrapped in <pre class="vund-plain">.
std::string plain_text_to_html(std::string_view text);

}  // namespace tavrin::content
