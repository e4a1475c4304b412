/*
 * Rebuilds a message body as HTML from fixed lists of elements, attributes, URL schemes and CSS
 * properties. The source text first loses opening tags that nest too deep, is then parsed by Gumbo
 * into an arena owned by the thread, and the tree is walked once to write escaped output. An
 * attribute must pass the name list, then a scheme check if it holds an address, then a filter
 * that keeps, removes or replaces its value and counts blocked images in a shared context. The
 * arena may be reset only after the walk, because the tree lives in it. Plain text takes a
 * separate path that escapes it and links its addresses without the parser.
 */
#include "content/sanitize.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <gumbo.h>

#include "content/html_scan.h"
#include "core/unicode.h"

namespace tavrin::content {
namespace {

using namespace std::string_view_literals;

// An element missing here loses its tags but keeps its content, unless kDroppedWithContent names
// it. A new element without an end tag must also be added to is_void.
constexpr std::array kAllowedElements = {
    "a"sv,     "abbr"sv,   "b"sv,      "blockquote"sv, "br"sv,    "caption"sv, "center"sv,
    "code"sv,  "col"sv,    "colgroup"sv, "dd"sv,       "div"sv,   "dl"sv,      "dt"sv,
    "em"sv,    "font"sv,   "h1"sv,     "h2"sv,         "h3"sv,    "h4"sv,      "h5"sv,
    "h6"sv,    "hr"sv,     "i"sv,      "img"sv,        "li"sv,    "ol"sv,      "p"sv,
    "pre"sv,   "q"sv,      "s"sv,      "small"sv,      "span"sv,  "strike"sv,  "strong"sv,
    "sub"sv,   "sup"sv,    "table"sv,  "tbody"sv,      "td"sv,    "tfoot"sv,   "th"sv,
    "thead"sv, "tr"sv,     "u"sv,      "ul"sv};
static_assert(kAllowedElements.size() == 46);

// Merely unwrapping these would show their content, such as style rules or script source, as
// message text.
constexpr std::array kDroppedWithContent = {"script"sv, "style"sv, "svg"sv,
                                            "math"sv,   "head"sv,  "title"sv};

// Allowed on every kept element, before the table below is consulted. A style value still has to
// pass filter_style.
constexpr std::array kCommonAttributes = {"style"sv, "align"sv, "valign"sv, "dir"sv};

// The lists refer to arrays that live as long as the table, because the table is a static
// aggregate. Giving this struct a constructor that takes the list would leave them dangling.
struct ElementAttributes {
  std::string_view element;
  std::initializer_list<std::string_view> attributes;
};
// Elements without an entry, such as div, get the common attributes only. Class, id and event
// handler attributes appear nowhere and are therefore dropped everywhere.
const ElementAttributes kElementAttributes[] = {
    {"a", {"href", "hreflang", "title"}},
    {"blockquote", {"cite"}},
    {"q", {"cite"}},
    {"col", {"char", "charoff", "span"}},
    {"colgroup", {"char", "charoff", "span"}},
    {"font", {"color", "face", "size"}},
    {"hr", {"size", "width"}},
    {"img", {"alt", "border", "height", "src", "width"}},
    {"ol", {"start"}},
    {"table",
     {"bgcolor", "border", "cellpadding", "cellspacing", "char", "charoff", "summary", "width"}},
    {"tbody", {"char", "charoff"}},
    {"tfoot", {"char", "charoff"}},
    {"thead", {"char", "charoff"}},
    {"tr", {"char", "charoff"}},
    {"td",
     {"bgcolor", "char", "charoff", "colspan", "headers", "height", "rowspan", "width"}},
    {"th",
     {"bgcolor", "char", "charoff", "colspan", "headers", "height", "rowspan", "scope", "width"}},
};

// A first, coarse check shared by href, src and cite. filter_attribute narrows it for links and
// images: data: passes here, but on an image only data:image/ survives and on a link none does.
constexpr std::array kUrlSchemes = {"http"sv, "https"sv, "mailto"sv, "cid"sv, "data"sv};

// Properties not listed are dropped whatever their value; position, for one, is not among them.
constexpr std::array kCssProperties = {
    "color"sv,          "background"sv,     "background-color"sv, "font-family"sv,
    "font-size"sv,      "font-weight"sv,    "font-style"sv,       "text-align"sv,
    "text-decoration"sv, "line-height"sv,   "letter-spacing"sv,   "margin"sv,
    "margin-top"sv,     "margin-bottom"sv,  "margin-left"sv,      "margin-right"sv,
    "padding"sv,        "padding-top"sv,    "padding-bottom"sv,   "padding-left"sv,
    "padding-right"sv,  "border"sv,         "border-top"sv,       "border-bottom"sv,
    "border-left"sv,    "border-right"sv,   "border-radius"sv,    "border-collapse"sv,
    "border-spacing"sv, "width"sv,          "max-width"sv,        "min-width"sv,
    "height"sv,         "display"sv,        "vertical-align"sv,   "white-space"sv,
    "word-break"sv,     "overflow-wrap"sv,  "direction"sv,        "unicode-bidi"sv};
static_assert(kCssProperties.size() == 40);

// CSS functions that only compute a colour or a length and can never load anything.
constexpr std::array kSafeCssFunctions = {"rgb"sv,   "rgba"sv,  "hsl"sv,   "hsla"sv,
                                          "hwb"sv,   "lab"sv,   "lch"sv,   "oklab"sv,
                                          "oklch"sv, "color"sv, "calc"sv};

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

using html_scan::contains;
using html_scan::lower_ascii;

std::string lower(std::string_view s) { return core::ascii_lower(s); }

// Expects lower-cased input. Hyphens and bytes from 0x80 up belong to a name, so "x-rgb(" is read
// as "x-rgb" and not as the permitted "rgb".
bool is_css_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Every "(" must open one of the safe functions: image-set(), image(), cross-fade(), element(),
// paint(), src() and whatever browsers add next could otherwise load a remote resource.
bool only_safe_functions(std::string_view lower_value) {
  for (std::size_t i = 0; i < lower_value.size(); ++i) {
    if (lower_value[i] != '(') continue;
    std::size_t start = i;
    while (start > 0 && is_css_ident_char(lower_value[start - 1])) --start;
    // A bracket with no name before it gives an empty name and is refused too, so "calc((1px +
    // 2px) * 2)" is rejected at its second bracket.
    if (!contains(kSafeCssFunctions, lower_value.substr(start, i - start))) return false;
  }
  return true;
}

// Returns the declaration in the form "property:value", or nothing if any check fails. " Color :
// RED !important" becomes "color:RED": the property is lower-cased, the value keeps its case, and
// everything from "!" on is cut.
std::optional<std::string> filter_declaration(std::string_view declaration) {
  std::size_t colon = declaration.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string property = lower(trim(declaration.substr(0, colon)));
  if (!contains(kCssProperties, property)) return std::nullopt;
  std::string_view value = declaration.substr(colon + 1);
  value = trim(value.substr(0, value.find('!')));
  if (value.empty()) return std::nullopt;
  std::string lv = lower(value);
  // The override values, which can make text display in a different order from the one stored, are
  // not in this list.
  if (property == "unicode-bidi" &&
      !(lv == "embed" || lv == "normal" || lv == "isolate" || lv == "plaintext")) {
    return std::nullopt;
  }
  if (property == "direction" && !(lv == "ltr" || lv == "rtl")) return std::nullopt;
  // Matched anywhere in the value, not as whole words: "font-family: Fixedsys" is dropped as well
  // because it contains "fixed".
  for (std::string_view bad : {"url("sv, "expression("sv, "fixed"sv, "absolute"sv}) {
    if (lv.find(bad) != std::string::npos) return std::nullopt;
  }
  // A CSS escape can spell any function name ("u\72l(" is url(); hence no backslash at all.
  if (lv.find('\\') != std::string::npos) return std::nullopt;
  if (!only_safe_functions(lv)) return std::nullopt;
  // Percentages and viewport units are refused for height alone: "height:40px" stays,
  // "height:100%" goes, and "width:100%" is not affected.
  if (property == "height") {
    for (std::string_view bad : {"%"sv, "vh"sv, "vw"sv, "vmin"sv, "vmax"sv}) {
      if (lv.find(bad) != std::string::npos) return std::nullopt;
    }
  }
  std::string kept = property;
  kept.push_back(':');
  kept.append(value);
  return kept;
}

// Splits at every semicolon, even inside quotes or brackets.
// "background:url(data:image/png;base64,AA);color:red" gives three pieces: the first fails on
// "url(", the second has no colon, and only "color:red" is kept.
AttributeDecision filter_style(std::string_view value) {
  std::string out;
  while (true) {
    std::size_t semi = value.find(';');
    if (auto kept = filter_declaration(value.substr(0, semi))) {
      if (!out.empty()) out.push_back(';');
      out.append(*kept);
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  // With no declaration left the whole attribute goes, instead of an empty style being written.
  if (out.empty()) return RemoveAttribute{};
  return out;
}

// The scheme of an absolute address as a browser reads it (surrounding controls and blanks and
// inner tabs and line breaks ignored); empty for a relative address.
std::string url_scheme(std::string_view value) {
  std::string scheme;
  bool started = false;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!started && u <= 0x20) continue;
    // Skipping these inside the scheme matters: "java\tscript:x" must yield "javascript", since a
    // browser reads it that way.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    started = true;
    // A leading colon must not return an empty string, which would mean a relative address and
    // pass the scheme check; "invalid" is not in kUrlSchemes, so the attribute is dropped.
    if (c == ':') return scheme.empty() ? std::string("invalid") : scheme;
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (alpha || (other && !scheme.empty())) {
      scheme.push_back(lower_ascii(c));
      continue;
    }
    // Any other character before a colon rules out a scheme, so "/a:b" counts as relative.
    return {};
  }
  return {};
}

bool is_url_attribute(std::string_view name) {
  return name == "href" || name == "src" || name == "cite";
}

// Escapes & and " (attribute values) or & < > (text) in one pass.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  // Start of the text not yet copied. For "a<b" the loop appends "a" and "&lt;" and sets this to
  // 2; the final append adds "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* rep = nullptr;
    switch (text[i]) {
      case '&': rep = "&amp;"; break;
      case '"': rep = attribute ? "&quot;" : nullptr; break;
      case '<': rep = attribute ? nullptr : "&lt;"; break;
      case '>': rep = attribute ? nullptr : "&gt;"; break;
      default: break;
    }
    if (rep == nullptr) continue;
    out.append(text.substr(run, i - run));
    out.append(rep);
    run = i + 1;
  }
  out.append(text.substr(run));
}

void append_escaped_attribute(std::string& out, std::string_view text) {
  append_escaped(out, text, true);
}

// Unwrap leaves out the tags but still walks the children, Keep writes both, and Drop skips the
// element with everything in it.
enum class Fate : std::uint8_t { Unwrap, Keep, Drop };

// Decided once per gumbo tag.
struct TagTable {
  std::array<Fate, GUMBO_TAG_LAST + 1> fate{};
  TagTable() {
    fate.fill(Fate::Unwrap);
    for (std::string_view name : kAllowedElements) {
      fate[gumbo_tag_enum(std::string(name).c_str())] = Fate::Keep;
    }
    for (std::string_view name : kDroppedWithContent) {
      fate[gumbo_tag_enum(std::string(name).c_str())] = Fate::Drop;
    }
    // A listed name that Gumbo does not know would map to this slot and give its fate to every
    // unknown element, so the slot is set last.
    fate[GUMBO_TAG_UNKNOWN] = Fate::Unwrap;
  }
};

const TagTable& tag_table() {
  static const TagTable table;
  return table;
}

bool attribute_allowed(std::string_view element, std::string_view attribute) {
  if (contains(kCommonAttributes, attribute)) return true;
  for (const auto& entry : kElementAttributes) {
    if (entry.element == element) return contains(entry.attributes, attribute);
  }
  return false;
}

// Covers just the void elements that kAllowedElements contains. Any other kept element gets an end
// tag.
bool is_void(GumboTag tag) {
  return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG ||
         tag == GUMBO_TAG_COL;
}

// Used once: run() fills the output and the blocked-image count, and finish() then moves the
// output out.
class Serializer {
 public:
  Serializer(std::size_t size_hint, std::int64_t message_id, bool show_images) {
    out_.reserve(size_hint);
    context_.message_id = message_id;
    context_.show_images = show_images;
  }

  // Walks with its own stack instead of recursion, so the depth of the tree does not use up the
  // call stack. Each frame remembers its next child and whether an end tag is owed.
  void run(const GumboNode* root) {
    struct Frame {
      const GumboNode* node;
      unsigned next_child;
      bool kept;
    };
    std::vector<Frame> stack;
    // The document node itself is not an element, so it is pushed as not kept and no end tag is
    // written for it.
    stack.push_back({root, 0, false});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const GumboVector* children = child_list(top.node);
      if (children == nullptr || top.next_child >= children->length) {
        if (top.kept) close_element(top.node);
        stack.pop_back();
        continue;
      }
      // The index advances before the child is pushed. The push may move the stack and invalidate
      // `top`, which is therefore not touched after it.
      const auto* child = static_cast<const GumboNode*>(children->data[top.next_child++]);
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          // The parser has already decoded references, so "&lt;b&gt;" arrives here as "<b>" and
          // has to be escaped again or it would become a tag.
          append_html_escaped(out_, child->v.text.text);
          break;
        case GUMBO_NODE_COMMENT:
        case GUMBO_NODE_DOCUMENT:
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          Fate fate = element_fate(child);
          if (fate == Fate::Drop) break;
          bool kept = fate == Fate::Keep;
          if (kept) open_element(child);
          if (kept && is_void(child->v.element.tag)) break;
          stack.push_back({child, 0, kept});
          break;
        }
      }
    }
  }

  SanitizedHtml finish() { return {std::move(out_), context_.blocked_images}; }

 private:
  // The node's data is a union, so its type decides which member may be read. Null means the node
  // has no children to walk.
  static const GumboVector* child_list(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_DOCUMENT:
        return &node->v.document.children;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        return &node->v.element.children;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_COMMENT:
      case GUMBO_NODE_WHITESPACE:
        return nullptr;
    }
    return nullptr;
  }

  static Fate element_fate(const GumboNode* node) {
    const GumboElement& e = node->v.element;
    // Foreign content keeps HTML-looking names (an <a> inside <svg>); only HTML elements count,
    // and the svg and math roots are dropped with everything inside them.
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) {
      return (e.tag == GUMBO_TAG_SVG || e.tag == GUMBO_TAG_MATH) ? Fate::Drop : Fate::Unwrap;
    }
    return tag_table().fate[e.tag];
  }

  void open_element(const GumboNode* node) {
    const GumboElement& e = node->v.element;
    std::string_view name = gumbo_normalized_tagname(e.tag);
    out_.push_back('<');
    out_.append(name);
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* attr = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      // Attributes with a namespace prefix, such as xlink:href, are left out: their stored name
      // alone would look like a plain href.
      if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      std::string_view attr_name = attr->name;
      if (!attribute_allowed(name, attr_name)) continue;
      std::string_view value = attr->value;
      if (is_url_attribute(attr_name)) {
        std::string scheme = url_scheme(value);
        if (!scheme.empty() && !contains(kUrlSchemes, scheme)) continue;
      }
      AttributeDecision decision = filter_attribute(name, attr_name, value, context_);
      if (std::holds_alternative<RemoveAttribute>(decision)) continue;
      // The view now points into `decision`, which stays alive until the value has been written at
      // the end of this round.
      if (const auto* replaced = std::get_if<std::string>(&decision)) value = *replaced;
      out_.push_back(' ');
      out_.append(attr_name);
      out_.append("=\"");
      append_escaped_attribute(out_, value);
      out_.push_back('"');
    }
    // rel is not an allowed attribute, so a value from the message never reaches the output and
    // this one cannot be doubled.
    if (e.tag == GUMBO_TAG_A) out_.append(" rel=\"noopener noreferrer\"");
    out_.push_back('>');
    // The parser drops one line feed right after <pre>; write it back so a leading one survives.
    if (e.tag == GUMBO_TAG_PRE && e.children.length > 0) {
      const auto* first = static_cast<const GumboNode*>(e.children.data[0]);
      if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
          first->v.text.text[0] == '\n') {
        out_.push_back('\n');
      }
    }
  }

  void close_element(const GumboNode* node) {
    out_.append("</");
    out_.append(gumbo_normalized_tagname(node->v.element.tag));
    out_.push_back('>');
  }

  std::string out_;
  FilterContext context_;
};

// The parser's cost grows with the depth of the open-element stack for every token, so a small
// hostile body of thousands of nested elements takes seconds to minutes. Before parsing, opening
// tags beyond kMaxNesting unclosed elements are left out (their text stays); real mail nests far
// less. Elements that close implicitly (p, li, td …) and void elements are not counted, and the
// content of raw-text elements is not looked at.
constexpr std::size_t kMaxNesting = 100;

constexpr std::array kUncountedElements = {
    "area"sv,  "base"sv,  "br"sv,      "col"sv,      "embed"sv,  "hr"sv,      "img"sv,
    "input"sv, "link"sv,  "meta"sv,    "param"sv,    "source"sv, "track"sv,   "wbr"sv,
    "frame"sv, "keygen"sv, "basefont"sv, "bgsound"sv, "p"sv,     "li"sv,      "dt"sv,
    "dd"sv,    "tr"sv,    "td"sv,      "th"sv,       "tbody"sv,  "thead"sv,   "tfoot"sv,
    "caption"sv, "colgroup"sv, "option"sv, "optgroup"sv, "rb"sv, "rt"sv, "rp"sv, "rtc"sv,
    "html"sv,  "head"sv,  "body"sv,    "a"sv};

constexpr std::array kRawTextElements = {"script"sv,  "style"sv,   "textarea"sv, "title"sv,
                                         "xmp"sv,     "iframe"sv,  "noembed"sv,  "noframes"sv,
                                         "plaintext"sv};

// The body with opening tags beyond kMaxNesting left out; none when nothing had to go.
std::optional<std::string> bounded_nesting(std::string_view html) {
  // Created at the first tag left out; a body within the limit is never copied.
  std::optional<std::string> out;
  // End of the source already dealt with in `out`. Text between here and the next omitted tag is
  // appended in one piece.
  std::size_t copied = 0;
  std::size_t depth = 0;
  std::vector<std::pair<std::string, std::size_t>> dropped;  // name → opening tags left out
  std::array<char, 16> buffer{};
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    std::string_view rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      // An unclosed comment takes the rest of the body, so tags after it are not counted.
      std::size_t end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (rest.size() > 1 && (rest[1] == '!' || rest[1] == '?')) {
      i = html_scan::tag_end(html, i + 1);
      continue;
    }
    if (rest.size() > 1 && rest[1] == '/') {
      std::string_view name = html_scan::tag_name(html, i + 2, buffer);
      i = html_scan::tag_end(html, i + 2);
      auto left_out = std::find_if(dropped.begin(), dropped.end(),
                                   [&](const auto& d) { return d.first == name; });
      // An end tag is first set against an omitted opening tag of the same name. With 102 nested
      // divs, two are left out; the first two end tags use those up and the remaining 100 bring
      // the depth back to 0. End tags themselves stay in the output.
      if (left_out != dropped.end() && left_out->second > 0) {
        --left_out->second;
      } else if (!name.empty() && !contains(kUncountedElements, name) && depth > 0) {
        --depth;
      }
      continue;
    }
    std::string_view name = html_scan::tag_name(html, i + 1, buffer);
    // A "<" with no tag name after it, as in "a < b", is plain text; one character is skipped and
    // the search goes on.
    if (name.empty()) {
      ++i;
      continue;
    }
    std::size_t end = html_scan::tag_end(html, i + 1);
    if (contains(kRawTextElements, name)) {
      std::size_t close = html_scan::find_ignoring_case(html, "</" + std::string(name), end);
      i = close == std::string_view::npos ? html.size() : close;
      continue;
    }
    // The 101st nested div raises the depth to 101, which is taken back to 100 at once; only the
    // tag itself is cut, not its content.
    if (!contains(kUncountedElements, name) && ++depth > kMaxNesting) {
      --depth;
      if (!out) {
        out.emplace();
        out->reserve(html.size());
      }
      out->append(html.substr(copied, i - copied));
      copied = end;
      auto left_out = std::find_if(dropped.begin(), dropped.end(),
                                   [&](const auto& d) { return d.first == name; });
      if (left_out == dropped.end()) dropped.emplace_back(std::string(name), 1);
      else ++left_out->second;
    }
    i = end;
  }
  if (out) out->append(html.substr(copied));
  return out;
}

// Gumbo allocates every token, buffer and node separately; on mail-sized input the allocator is a
// third of the parse. Each thread parses into a bump arena instead, released all at once after the
// walk; a few megabytes stay mapped between calls so the next message does not fault them in again.
class ParseArena {
 public:
  // One arena per thread, so allocation needs no lock.
  static ParseArena& for_this_thread() {
    thread_local ParseArena arena;
    return arena;
  }

  static void* allocate(void* self, std::size_t size) {
    return static_cast<ParseArena*>(self)->take(size);
  }
  // Single blocks are never given back; their memory becomes reusable when reset() runs.
  static void deallocate(void*, void*) {}

  // Makes every chunk free again, keeping at most kRetained bytes of them.
  void reset() {
    // Chunks are kept from the front until one would pass the limit: of 1, 1, 10 and 1 MiB only
    // the first two stay. Every pointer handed out earlier is invalid afterwards.
    std::size_t kept = 0;
    std::size_t keep_count = 0;
    while (keep_count < chunks_.size() && kept + chunks_[keep_count].size <= kRetained) {
      kept += chunks_[keep_count].size;
      ++keep_count;
    }
    chunks_.resize(keep_count);
    next_ = 0;
    cursor_ = nullptr;
    left_ = 0;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  static constexpr std::size_t kRetained = std::size_t{8} << 20;

  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
  };

  void* take(std::size_t size) {
    // Rounds up to a multiple of 16, so 1 becomes 16 and 17 becomes 32. This keeps each block
    // aligned relative to the start of its chunk.
    size = (size + 15) & ~std::size_t{15};
    if (size > left_) {
      while (next_ < chunks_.size() && chunks_[next_].size < size) ++next_;
      if (next_ == chunks_.size()) {
        // A request above 1 MiB gets a chunk of exactly its rounded size.
        std::size_t chunk = std::max(size, kChunk);
        // The vector may move its entries here, but the bytes they own stay in place, so blocks
        // handed out before remain valid.
        chunks_.push_back({std::make_unique_for_overwrite<char[]>(chunk), chunk});
      }
      // What was left of the previous chunk goes unused until the next reset.
      cursor_ = chunks_[next_].bytes.get();
      left_ = chunks_[next_].size;
      ++next_;
    }
    void* at = cursor_;
    cursor_ += size;
    left_ -= size;
    return at;
  }

  std::vector<Chunk> chunks_;
  // Index of the next chunk to try; those before it are in use or were too small for a request.
  std::size_t next_ = 0;
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) { append_escaped(out, text, false); }

// Expects lower-case names and a value with its references already decoded. The result says
// whether to write the value as it is, write the returned string instead, or leave the attribute
// out.
AttributeDecision filter_attribute(std::string_view element, std::string_view attribute,
                                   std::string_view value, FilterContext& context) {
  if (attribute == "style") return filter_style(value);
  if (element == "img" && attribute == "src") {
    std::string_view trimmed = trim(value);
    std::string lv = lower(trimmed);
    if (lv.starts_with("cid:")) return cid_url(context.message_id, trim(trimmed.substr(4)));
    if (lv.starts_with("data:image/")) return KeepAttribute{};
    if (lv.starts_with("http://") || lv.starts_with("https://")) {
      if (context.show_images) return KeepAttribute{};
      // The image keeps its tag with an empty src, and the count lets the caller tell that
      // something was held back.
      ++context.blocked_images;
      return std::string();
    }
    // Relative addresses end up here too: a message has no base address to resolve them against.
    return RemoveAttribute{};
  }
  if (element == "a" && attribute == "href") {
    // The plain prefix test is stricter than url_scheme: an address with a line break inside
    // "https" passes the scheme check but is removed here.
    std::string lv = lower(trim(value));
    if (lv.starts_with("http://") || lv.starts_with("https://") || lv.starts_with("mailto:")) {
      return KeepAttribute{};
    }
    return RemoveAttribute{};
  }
  return KeepAttribute{};
}

// Everything outside the unreserved characters is percent-encoded, so a "/" in the content id
// becomes %2F and cannot add a path segment.
std::string cid_url(std::int64_t message_id, std::string_view content_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "vund-cid://localhost/";
  out.append(std::to_string(message_id));
  out.push_back('/');
  for (char ch : content_id) {
    // Without the unsigned type a byte from 0x80 up could be negative, and the shift below would
    // index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

SanitizedHtml sanitize_html(std::string_view html, std::int64_t message_id, bool show_images) {
  ParseArena& arena = ParseArena::for_this_thread();
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &ParseArena::allocate;
  options.deallocator = &ParseArena::deallocate;
  // Gumbo passes this back as the first argument of allocate, which is how the static function
  // finds its arena.
  options.userdata = &arena;
  std::optional<std::string> bounded = bounded_nesting(html);
  // The view now refers to `bounded`, which has to outlive the parse and the walk.
  if (bounded) html = *bounded;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  Serializer serializer(html.size(), message_id, show_images);
  // Must finish before the reset below. The serializer's output is an ordinary string outside the
  // arena, so it survives.
  serializer.run(output->document);
  // The tree lives in the arena: dropping the arena's contents frees it.
  arena.reset();
  return serializer.finish();
}

std::string plain_text_to_html(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 8);
  // Escaping comes before linking, so an "&" in an address is already "&amp;" in both the href and
  // the visible text. Quotes are left alone in this mode, which the scan below depends on.
  append_html_escaped(escaped, text);

  std::string out = "<pre class=\"vund-plain\">";
  out.reserve(escaped.size() + escaped.size() / 4 + 32);
  std::string_view rest = escaped;
  while (true) {
    std::size_t at = rest.find("http");
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    rest.remove_prefix(at);
    if (!rest.starts_with("http://") && !rest.starts_with("https://")) {
      // A word such as "httpbin" is no address; its first four letters are written and passed over
      // so that the search moves on.
      out.append("http");
      rest.remove_prefix(4);
      continue;
    }
    std::size_t end = 0;
    while (end < rest.size()) {
      char c = rest[end];
      // Quotes are still unescaped at this point, and one inside the address would end the href
      // early.
      if (c == '"' || c == '\'') break;
      std::size_t next = end;
      // Read by whole code points, so Unicode spaces also end an address. `next` is a copy, which
      // keeps the space itself out of the candidate.
      if (core::is_white_space(core::next_code_point(rest, next))) break;
      end = next;
    }
    std::string_view candidate = rest.substr(0, end);
    std::string_view address = candidate;
    while (!address.empty() && (address.back() == '.' || address.back() == ',' ||
                                address.back() == ')' || address.back() == ']' ||
                                address.back() == ';')) {
      address.remove_suffix(1);
    }
    out.append("<a href=\"");
    out.append(address);
    out.append("\" rel=\"noopener noreferrer\">");
    out.append(address);
    out.append("</a>");
    out.append(candidate.substr(address.size()));
    rest.remove_prefix(end);
  }
  out.append(rest);
  out.append("</pre>");
  return out;
}

}  // namespace tavrin::content
