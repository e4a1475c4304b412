// The HTML sanitiser, judged on a fresh parse of its output the way the message view reads it: no
// element that runs or loads anything, no event handler, no javascript: address, and with images
// blocked nothing that makes the page fetch from the network.
#include <gumbo.h>

#include <string>
#include <string_view>
#include <vector>

#include "content/sanitize.h"
#include "core/unicode.h"
#include "harness.h"

namespace {

using tavrin::fuzz::check;

// An attribute value as a browser reads an address: surrounding blanks and controls dropped,
// tabs and line breaks inside removed, lower case.
std::string address_form(std::string_view value) {
  while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20) value.remove_prefix(1);
  std::string out;
  for (char c : value)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return tavrin::core::ascii_lower(out);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// CSS text with its escapes resolved ("\75 rl(" is "url("), in lower case.
std::string css_form(std::string_view css) {
  std::string out;
  for (std::size_t i = 0; i < css.size(); ++i) {
    if (css[i] != '\\' || i + 1 == css.size()) {
      out.push_back(css[i]);
      continue;
    }
    std::size_t j = i + 1;
    unsigned code = 0;
    while (j < css.size() && j < i + 7 && hex_value(css[j]) >= 0) code = code * 16 + static_cast<unsigned>(hex_value(css[j++]));
    if (j == i + 1) {
      out.push_back(css[j]);
      i = j;
      continue;
    }
    if (j < css.size() && (css[j] == ' ' || css[j] == '\t' || css[j] == '\n')) ++j;
    out.push_back(code < 0x80 ? static_cast<char>(code) : '?');
    i = j - 1;
  }
  return tavrin::core::ascii_lower(out);
}

bool css_loads(std::string_view css) {
  std::string form = css_form(css);
  for (std::string_view f : {"url(", "image(", "image-set(", "@import", "cross-fade(", "element(", "src("})
    if (form.find(f) != std::string::npos) return true;
  return false;
}

bool is_remote(const std::string& address) {
  return address.starts_with("http:") || address.starts_with("https:") || address.starts_with("//") ||
         address.starts_with("\\\\") || address.starts_with("/\\") || address.starts_with("ftp:");
}

std::string tag_name(const GumboNode* node) {
  if (node->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(node->v.element.tag);
  GumboStringPiece original = node->v.element.original_tag;
  gumbo_tag_from_original_text(&original);
  return tavrin::core::ascii_lower(std::string_view(original.data, original.length));
}

std::string text_of(const GumboNode* node) {
  std::string out;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA)
      out += child->v.text.text;
  }
  return out;
}

void judge_element(const GumboNode* node, bool images_blocked) {
  std::string tag = tag_name(node);
  for (std::string_view never : {"script", "iframe", "frame", "frameset", "object", "embed", "applet", "base", "link",
                                 "meta"})
    check(tag != never, "an element that runs or loads something survived: " + tag);
  if (tag == "style" && images_blocked) check(!css_loads(text_of(node)), "a style sheet loads from the network");
  const GumboVector& attributes = node->v.element.attributes;
  for (unsigned i = 0; i < attributes.length; ++i) {
    auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
    std::string name = tavrin::core::ascii_lower(attribute->name);
    std::string value = address_form(attribute->value);
    check(!name.starts_with("on"), "an event handler survived: " + name);
    // Only an attribute the browser follows or loads can run a script address; the same words in
    // a colour or a title are text.
    bool loads = name == "src" || name == "background" || name == "poster" || name == "lowsrc" ||
                 name == "dynsrc" || name == "data" || name == "ping";
    bool address = loads || name == "href" || name == "xlink:href" || name == "action" || name == "formaction" ||
                   name == "cite" || name == "longdesc" || name == "usemap" || name == "codebase";
    if (address)
      check(!value.starts_with("javascript:") && !value.starts_with("vbscript:"),
            "a script address survived in " + name);
    if (!images_blocked) continue;
    if (name == "style") check(!css_loads(attribute->value), "a style attribute loads from the network");
    loads = loads || ((name == "href" || name == "xlink:href") && tag != "a" && tag != "area");
    if (loads) check(!is_remote(value), "a remote load survived in " + tag + " " + name);
    if (name == "srcset" || name == "imagesrcset") {
      check(value.find("http:") == std::string::npos && value.find("https:") == std::string::npos &&
                value.find("//") == std::string::npos,
            "a remote image set survived");
    }
  }
}

// Every element of the tree, without recursion (the input may nest as deep as it likes).
void judge(const GumboNode* root, bool images_blocked) {
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    judge_element(node, images_blocked);
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) pending.push_back(static_cast<const GumboNode*>(children.data[i]));
  }
}

}  // namespace

TV_FUZZ_TARGET(sanitize) {
  tavrin::fuzz::Input input(data, size);
  bool show_images = input.byte() & 1;
  auto clean = tavrin::content::sanitize_html(input.rest(), 7, show_images);
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, clean.html.data(), clean.html.size());
  judge(output->root, !show_images);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return 0;
}
