// Small byte-level helpers of the forward HTML scans (link extraction, translation segments, the
// sanitiser's nesting pre-pass), which work on the text without a parse tree. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tavrin::content::html_scan {

// Whether `name` is one of `names` (a list of element, attribute or function names).
template <class Names>
bool contains(const Names& names, std::string_view name) {
  for (std::string_view x : names) {
    if (x == name) return true;
  }
  return false;
}

inline char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Position just after the next ">" at or after `from` that is outside single or double quotes;
// the end of `html` when there is none.
inline std::size_t tag_end(std::string_view html, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

// The tag name starting at `from` (ASCII letters, digits, "-" and ":"), lower-cased into `buffer`;
// a longer name is cut at the buffer's size.
template <std::size_t N>
std::string_view tag_name(std::string_view html, std::size_t from, std::array<char, N>& buffer) {
  std::size_t n = 0;
  while (from < html.size()) {
    char c = lower_ascii(html[from]);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':')) break;
    if (n < N) buffer[n++] = c;
    ++from;
  }
  return {buffer.data(), n};
}

// First position at or after `from` where `lower_needle` (lower-case ASCII, not empty) occurs,
// ignoring ASCII letter case; npos when it does not.
inline std::size_t find_ignoring_case(std::string_view hay, std::string_view lower_needle,
                                      std::size_t from) {
  for (std::size_t i = from; i + lower_needle.size() <= hay.size(); ++i) {
    if (lower_ascii(hay[i]) != lower_needle[0]) continue;
    std::size_t k = 1;
    while (k < lower_needle.size() && lower_ascii(hay[i + k]) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace tavrin::content::html_scan
