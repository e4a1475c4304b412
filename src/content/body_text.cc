/*
 * Reduces message text to short, readable plain text with byte scans and no full HTML or CSS
 * parser. The functions keep no shared state; each reads a view and returns a new string. HTML
 * goes through tag removal, then entity decoding, then white-space collapsing. CSS removal is
 * recursive: a brace block is cut only if its selector and body both look like CSS, and a block
 * holding nested blocks is judged by stripping its body in turn. When a check is in doubt, the
 * text is kept.
 */
#include "content/body_text.h"

#include <array>
#include <vector>

#include "core/unicode.h"

namespace tavrin::content {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::size_t kMaxSelectorBytes = 200;
constexpr std::size_t kMaxPropertyBytes = 40;
// Bounds the recursion between strip_css_rules and should_cut, so deeply nested braces in a
// message cannot exhaust the stack.
constexpr unsigned kMaxCssDepth = 3;

// Names accepted as a selector without any CSS punctuation. The array size is explicit, so change
// it along with the list.
constexpr std::array<std::string_view, 29> kCssElements = {
    "a",  "body", "blockquote", "br",     "button", "center", "div",  "em",  "font",  "h1",
    "h2", "h3",   "h4",         "h5",     "h6",     "hr",     "html", "img", "input", "li",
    "ol", "p",    "span",       "strong", "table",  "td",     "th",   "tr",  "ul",
};

// `from` must not be empty: an empty match would leave `pos` in place and loop forever. Replaced
// text is not scanned again within the same call.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(from, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  // A match moves `pos` past at least one byte, so zero means nothing was found and `text` can
  // stay as it is.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_selector_char(char c) {
  return is_ascii_alnum(c) ||
         std::string_view("\"#$'()*+-./:=>[]^_~|").find(c) != std::string_view::npos;
}

// Every comma-separated piece must be a known element or contain CSS punctuation. This keeps prose
// before a brace: "Note" fails, while "td, .box" passes. An empty piece, as in "a,,b", rejects the
// whole selector.
bool is_css_selector(std::string_view selector) {
  while (true) {
    const std::size_t comma = selector.find(',');
    const std::string_view piece = core::trim(selector.substr(0, comma));
    if (piece.empty()) return false;
    for (std::string_view word : core::split_white_space(piece)) {
      for (char c : word) {
        if (!is_selector_char(c)) return false;
      }
    }
    bool element = false;
    for (std::string_view name : kCssElements)
      element = element || core::ascii_iequals(piece, name);
    if (!element && piece.find_first_of(".#*:[>+~") == std::string_view::npos) return false;
    if (comma == std::string_view::npos) return true;
    selector.remove_prefix(comma + 1);
  }
}

// Only "property: value" declarations, at least one of them.
bool is_css_declarations(std::string_view body) {
  bool any = false;
  while (true) {
    const std::size_t semi = body.find(';');
    const std::string_view piece = core::trim(body.substr(0, semi));
    // Empty pieces are skipped, so a trailing ";" is fine, but a body of nothing except semicolons
    // still returns false through `any`.
    if (!piece.empty()) {
      const std::size_t colon = piece.find(':');
      if (colon == std::string_view::npos) return false;
      const std::string_view property = core::trim(piece.substr(0, colon));
      if (property.empty() || property.size() > kMaxPropertyBytes) return false;
      for (char c : property) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
      }
      if (core::trim(piece.substr(colon + 1)).empty()) return false;
      any = true;
    }
    if (semi == std::string_view::npos) return any;
    body.remove_prefix(semi + 1);
  }
}

// The position of the "}" that closes the "{" at `open`, or npos.
std::size_t matching_brace(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

bool should_cut(std::string_view selector, std::string_view body, unsigned depth) {
  if (selector.empty() || selector.size() > kMaxSelectorBytes) return false;
  // At-rules skip the selector check, since a prelude such as "@media (max-width: 600px)" does not
  // have selector form; their body still has to pass.
  if (selector.front() != '@' && !is_css_selector(selector)) return false;
  if (body.empty()) return false;
  if (body.find('{') != std::string_view::npos) {
    if (depth > kMaxCssDepth) return false;
    // A nested body counts as CSS only if stripping its rules leaves nothing, so one stray word
    // inside an @media block keeps the whole block.
    return strip_css_rules(body, depth + 1).empty();
  }
  return is_css_declarations(body);
}

bool ends_with_text(std::string_view line, std::string_view suffix) {
  return line.ends_with(suffix);
}

}  // namespace

std::string snippet_of(std::string_view text) {
  // The words joined by single spaces, built only as far as a snippet reaches: a long body is not
  // collapsed whole for its first characters. Once kSnippetLength code points are in, anything
  // more that the joined text would hold makes it an ellipsis.
  std::string out;
  std::size_t count = 0;
  // Set only once a word has been written and spent only before the next one, so leading and
  // trailing white space add neither a space nor an ellipsis.
  bool gap = false;  // white space since the last word
  auto room = [&] {
    if (count < kSnippetLength) return true;
    out.append(kEllipsis);
    return false;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    if (core::is_white_space(core::next_code_point(text, pos))) {
      gap = !out.empty();
      continue;
    }
    if (gap) {
      if (!room()) return out;
      out += ' ';
      ++count;
      gap = false;
    }
    // Checked before each append, so text of exactly kSnippetLength code points gets no ellipsis.
    // With a limit of 140, repeated "word " fills it after 28 words, and the next "w" adds the
    // ellipsis after the space.
    if (!room()) return out;
    out.append(text.substr(here, pos - here));
    ++count;
  }
  return out;
}

std::string strip_html_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  bool in_tag = false;
  bool skipping = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (in_tag) {
      if (c == '>') in_tag = false;
      continue;
    }
    if (c == '<') {
      in_tag = true;
      const std::string_view rest = html.substr(i);
      if (skipping) {
        if (core::ascii_istarts_with(rest, "</script") ||
            core::ascii_istarts_with(rest, "</style")) {
          skipping = false;
        }
      } else if (core::ascii_istarts_with(rest, "<script") ||
                 core::ascii_istarts_with(rest, "<style")) {
        skipping = true;
      }
      continue;
    }
    if (!skipping) out += c;
  }
  // Decoding comes after tag removal so that "&lt;b&gt;" survives as visible "<b>", and before
  // collapsing so that spaces from "&nbsp;" are merged too.
  return core::collapse_white_space(decode_basic_entities(out));
}

std::string decode_basic_entities(std::string_view text) {
  std::string out(text);
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  return out;
}

std::string strip_css_rules(std::string_view text, unsigned depth) {
  if (text.find('{') == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  bool cut = false;
  while (true) {
    const std::size_t open = text.find('{', search);
    if (open == std::string_view::npos) break;
    const std::size_t close = matching_brace(text, open);
    if (close == std::string_view::npos) break;
    // Moves on even if the block is kept; `copied` then stays behind, so the block is carried over
    // with the text around it.
    search = close + 1;
    std::size_t start = copied;
    // The selector starts after the nearest newline or "}" before the brace. In
    // "Hi\n.a{color:red}bye" the brace is at 5 and `start` becomes 3, so "Hi\n" is kept and the
    // result is "Hi\nbye".
    for (std::size_t i = open; i > copied; --i) {
      if (text[i - 1] == '\n' || text[i - 1] == '}') {
        start = i;
        break;
      }
    }
    const std::string_view selector = core::trim(text.substr(start, open - start));
    const std::string_view body = core::trim(text.substr(open + 1, close - open - 1));
    if (!should_cut(selector, body, depth)) continue;
    out.append(text.substr(copied, start - copied));
    copied = close + 1;
    cut = true;
  }
  // Without a cut the text is returned untrimmed, byte for byte. After a cut it is trimmed, so
  // input made only of rules becomes empty, which should_cut relies on.
  if (!cut) return std::string(text);
  out.append(text.substr(copied));
  return std::string(core::trim(out));
}

// Keeps the lines above the first reply header or signature mark and drops ">" lines among them.
// Everything after that mark is lost, including unquoted text. Kept lines are joined with "\n"
// alone.
std::string strip_quoted(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= text.size()) {
    const std::size_t eol = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimmed on the left only, because the signature mark "-- " is recognised by its trailing
    // space. The untrimmed `line` is what gets written, so indentation is preserved.
    const std::string_view body = core::trim_start(line);
    if ((body.starts_with("On ") && ends_with_text(body, "wrote:")) ||
        ends_with_text(body, "\xD0\xBF\xD0\xB8\xD1\x88\xD0\xB5\xD1\x82:") ||  // пишет:
        ends_with_text(body, "schrieb:") ||
        ends_with_text(body,
                       "a \xC3\xA9"
                       "crit :") ||
        body.starts_with("-----Original Message-----") || body == "-- ") {
      break;
    }
    if (!body.starts_with('>')) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return std::string(core::trim(out));
}

}  // namespace tavrin::content
