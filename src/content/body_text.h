// Text helpers over message bodies: the list snippet, a quick lenient HTML-to-text conversion
// with its small entity decoder, the removal of CSS rules that leaked into plain text, and the
// cutting of quoted replies and signatures. Pure functions without failure; thread-safe. Each is
// one forward pass that allocates one output text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::content {

// Longest snippet before the ellipsis, in code points.
inline constexpr std::size_t kSnippetLength = 140;

// The text with white-space runs collapsed to single spaces, cut to 140 code points, with "…"
// appended when it was longer.
std::string snippet_of(std::string_view text);

// Text of an HTML fragment without parsing it: tags dropped, script and style elements dropped
// with their content, the basic entities decoded, white space collapsed. A lone "<" swallows the
// text up to the next ">".
std::string strip_html_text(std::string_view html);

// Replaces &nbsp; &amp; &lt; &gt; &quot; &#39; in that order, one pass each (so "&amp;lt;"
// becomes "<").
std::string decode_basic_entities(std::string_view text);

// Removes blocks that look like CSS rules ("p { margin: 0 }", media queries holding only such
// rules) from a plain text; other braces stay. `depth` is the nesting level, 0 for callers.
// Returns the text unchanged when nothing was removed, else the rest trimmed.
std::string strip_css_rules(std::string_view text, unsigned depth = 0);

// The text before an attribution line ("On … wrote:" and its German, French and Russian forms),
// an "-----Original Message-----" line or the signature delimiter "-- ", without lines quoted
// with ">", trimmed.
std::string strip_quoted(std::string_view text);

}  // namespace tavrin::content
