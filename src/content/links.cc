/*
 * Finds the links in a message's HTML and reports the marks of a deceptive address. extract_links
 * scans the text once for anchors and yields each decoded href with its visible text; analyze_link
 * takes such a pair, parses the address and collects reasons. One reason depends on
 * text_names_site: when the visible text itself reads as an address, its domain is compared with
 * the real one. Further signs are added only if the caller says the sender was flagged. The
 * functions share no state beyond constant tables.
 */
#include "content/links.h"

#include <array>
#include <algorithm>
#include <charconv>

#include "content/body_text.h"
#include "content/html_scan.h"
#include "core/unicode.h"
#include "net/url_guard.h"

namespace tavrin::content {
namespace {

using namespace std::string_view_literals;

// Registrable domains of widely used public link shorteners.
constexpr std::array kShorteners = {"bit.ly"sv,  "tinyurl.com"sv, "t.co"sv,     "goo.gl"sv,
                                    "ow.ly"sv,   "is.gd"sv,       "buff.ly"sv,  "rebrand.ly"sv,
                                    "cutt.ly"sv, "shorturl.at"sv, "tiny.cc"sv,  "rb.gy"sv,
                                    "bit.do"sv};
// The array size is deduced from the list, so adding or removing an entry fails the build until
// this number is changed too.
static_assert(kShorteners.size() == 13);

// A two-label text ending in one of these is a file name, not a site.
constexpr std::array kFileExtensions = {
    "js"sv,  "jsx"sv, "ts"sv, "tsx"sv, "css"sv,  "json"sv, "md"sv,   "rs"sv,   "py"sv, "go"sv,
    "sh"sv,  "rb"sv,  "yml"sv, "yaml"sv, "toml"sv, "txt"sv, "log"sv, "lock"sv, "java"sv,
    "kt"sv,  "php"sv};
static_assert(kFileExtensions.size() == 21);

bool is_link_tail(char c) { return c == '.' || c == ',' || c == ';' || c == ')' || c == ']'; }

// Trimmed of white space, then of trailing . , ; ) ].
std::string_view trim_link_text(std::string_view text) {
  // Returns a view into the argument, which must outlive the result.
  text = core::trim(text);
  while (!text.empty() && is_link_tail(text.back())) text.remove_suffix(1);
  return text;
}

bool contains_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (core::is_white_space(core::next_code_point(text, pos))) return true;
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bytes from 0x80 up are accepted undecoded, so international names in UTF-8 pass. The cast
// matters because char may be signed, and such bytes would then be negative.
bool is_label_byte(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// A single pass from left to right that never rereads its own output, so "&amp;lt;" becomes "&lt;"
// and not "<".
std::string decode_href_references(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] != '&') {
      out.push_back(value[i++]);
      continue;
    }
    std::size_t semi = value.find(';', i + 1);
    // The ";" may be at most 12 bytes after the "&", which leaves 11 for the name. On a miss only
    // the "&" is copied and the scan goes on at the next byte, so a real reference just behind it
    // is still found: "&a&lt;" gives "&a<".
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back(value[i++]);
      continue;
    }
    std::string_view name = value.substr(i + 1, semi - i - 1);
    // Stays empty while nothing is recognised, which sends the "&" to the output as written.
    std::optional<std::string> replacement;
    if (name == "lt") replacement = "<";
    else if (name == "gt") replacement = ">";
    else if (name == "quot") replacement = "\"";
    else if (name == "apos") replacement = "'";
    else if (name == "nbsp") replacement = " ";
    else if (name == "amp") replacement = "&";
    else if (name.size() >= 2 && name[0] == '#') {
      std::string_view digits = name.substr(1);
      int base = 10;
      // Reading the first digit is in bounds because the name has at least two bytes. "#x" alone
      // leaves no digits and is rejected below.
      if (digits[0] == 'x' || digits[0] == 'X') {
        base = 16;
        digits.remove_prefix(1);
      }
      std::uint32_t code = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
      // The number must use up all the digits, fit 32 bits, and be a code point that UTF-8 can
      // encode, so surrogates are excluded. "#x6A" and "#106" both give "j"; "#10z" is left as
      // written.
      bool valid = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                   code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
      if (valid) {
        replacement.emplace();
        core::append_utf8(*replacement, static_cast<char32_t>(code));
      }
    }
    if (!replacement) {
      out.push_back(value[i++]);
      continue;
    }
    out.append(*replacement);
    i = semi + 1;
  }
  return out;
}

std::vector<Link> extract_links(std::string_view html) {
  std::vector<Link> links;
  std::size_t pos = 0;
  while (true) {
    std::size_t open = html_scan::find_ignoring_case(html, "<a", pos);
    if (open == std::string_view::npos) break;
    std::size_t after = open + 2;
    if (after < html.size()) {
      char c = html[after];
      // The name must end here, or "<abbr" and "<article" would be taken for anchors.
      if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>')) {
        pos = open + 1;
        continue;
      }
    }
    std::size_t tag_end = html.find('>', open);
    if (tag_end == std::string_view::npos) break;
    std::size_t close = html_scan::find_ignoring_case(html, "</a", tag_end + 1);
    // With no closing tag the text runs to the end of the input. The missing position must be
    // tested first, as subtracting from npos would give a meaningless length.
    std::string_view inner = html.substr(tag_end + 1, close == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : close - tag_end - 1);
    std::string_view tag = html.substr(open + 2, tag_end - open - 2);
    std::size_t href = html_scan::find_ignoring_case(tag, "href=\"", 0);
    if (href != std::string_view::npos) {
      std::size_t value_start = href + 6;
      // The closing quote is looked for only inside the tag; without it the anchor yields no link.
      std::size_t quote = tag.find('"', value_start);
      if (quote != std::string_view::npos) {
        links.push_back({decode_href_references(tag.substr(value_start, quote - value_start)),
                         strip_html_text(inner)});
      }
    }
    // The unclosed anchor has already taken the rest as its text, so it is the last link.
    if (close == std::string_view::npos) break;
    // Resumes inside the closing tag, so an anchor opened within the text just taken is not listed
    // separately.
    pos = close + 1;
  }
  return links;
}

bool text_names_site(std::string_view text) {
  std::string_view trimmed = trim_link_text(text);
  if (trimmed.empty() || contains_white_space(trimmed)) return false;
  // Lower case lets the scheme and extension tests compare exactly. The labels below are views
  // into this string.
  std::string t = core::ascii_lower(trimmed);
  for (std::string_view scheme : {"https://"sv, "http://"sv}) {
    if (t.starts_with(scheme) && t.size() > scheme.size()) return true;
  }
  std::string_view rest = t;
  // Cuts path, query and fragment first, then the port: "example.com:8080/a" becomes
  // "example.com".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  rest = rest.substr(0, rest.find(':'));
  std::vector<std::string_view> labels;
  while (true) {
    std::size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 2) return false;
  // Two or more ASCII letters are required at the end, which rules out "3.14", "e.g" and IPv4
  // addresses.
  std::string_view last = labels.back();
  if (last.size() < 2) return false;
  for (char c : last) {
    if (!is_ascii_letter(c)) return false;
  }
  if (labels.size() == 2) {
    for (std::string_view ext : kFileExtensions) {
      if (last == ext) return false;
    }
  }
  for (std::string_view label : labels) {
    // Rejects leading or doubled dots, as in "example..com", which the split turns into empty
    // labels.
    if (label.empty()) return false;
    for (char c : label) {
      if (!is_label_byte(c)) return false;
    }
  }
  return true;
}

// Reasons are appended in the order the header promises, so the order of the tests is part of the
// result.
std::optional<LinkReport> analyze_link(std::string_view href, std::string_view text,
                                       bool sender_flagged) {
  auto url = net::parse_url(href);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return std::nullopt;
  }
  LinkReport report{std::string(href), url->host, {}};
  if (!url->username.empty() || url->password) report.reasons.push_back({"userinfo", std::nullopt});
  const bool is_ip = url->host_is_ip();
  if (is_ip) report.reasons.push_back({"ip", std::nullopt});
  // An IP host is already reported and has no registrable domain to compare.
  if (text_names_site(text) && !is_ip) {
    std::string_view t = trim_link_text(text);
    // Text such as "example.com/a" has no scheme, and gets one so that the parser can find its
    // host.
    std::string candidate = core::ascii_istarts_with(t, "http") ? std::string(t)
                                                                 : "https://" + std::string(t);
    auto named = net::parse_url(candidate);
    if (named && !named->host.empty()) {
      std::string named_domain = registrable_domain(named->host);
      // Comparing registrable domains, not hosts, lets the text "example.com" stand for a link to
      // login.example.com.
      if (named_domain != registrable_domain(url->host)) {
        report.reasons.push_back({"mismatch", named_domain});
      }
    }
  }
  // For an unflagged sender these signs are ignored, so a plain http link or a shortened one gives
  // no report by itself.
  if (sender_flagged) {
    std::string domain = registrable_domain(url->host);
    for (std::string_view s : kShorteners) {
      if (s == domain) {
        report.reasons.push_back({"shortener", std::nullopt});
        break;
      }
    }
    if (url->scheme == "http") report.reasons.push_back({"http", std::nullopt});
    std::string_view host = url->host;
    // The prefix counts only at the start of a label, either the first or one after a dot.
    bool punycode = host.starts_with("xn--") || host.find(".xn--") != std::string_view::npos;
    if (punycode) report.reasons.push_back({"punycode", std::nullopt});
    if (url->port) report.reasons.push_back({"port", std::nullopt});
    // Five dots mean six labels: "a.b.c.d.example.com" is marked, "a.b.c.example.com" is not.
    if (std::count(host.begin(), host.end(), '.') >= 5) {
      report.reasons.push_back({"subdomains", std::nullopt});
    }
  }
  if (report.reasons.empty()) return std::nullopt;
  return report;
}

}  // namespace tavrin::content
