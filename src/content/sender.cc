#include "content/sender.h"

#include <array>

#include "core/unicode.h"

namespace tavrin::content {
namespace {

// Second-level registration points under country-code top-level domains.
constexpr std::array<std::string_view, 18> kTwoLevelSuffixes = {
    "co.uk", "org.uk", "ac.uk",  "gov.uk", "me.uk",  "com.au", "net.au", "org.au", "co.nz",
    "co.jp", "co.za",  "com.br", "com.cn", "com.mx", "co.in",  "co.kr",  "com.tr", "com.sg",
};

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string without_comments(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  int depth = 0;
  for (char c : value) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out += core::next_code_point(text, pos);
  return out;
}

std::vector<std::string_view> labels_of(std::string_view host) {
  std::vector<std::string_view> labels;
  while (true) {
    const std::size_t dot = host.find('.');
    labels.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return labels;
}

}  // namespace

AuthResults parse_auth_results(std::string_view value) {
  AuthResults results;
  const std::string text = without_comments(value);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of("; \t\r\n");
    const std::string_view piece = core::trim(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = core::ascii_lower(piece.substr(0, eq));
    std::string_view word = core::trim(piece.substr(eq + 1));
    std::size_t end = 0;
    while (end < word.size() && is_ascii_alnum(word[end])) ++end;
    word = word.substr(0, end);
    if (word.empty()) continue;
    std::optional<std::string>* slot = nullptr;
    if (key == "spf") slot = &results.spf;
    if (key == "dkim") slot = &results.dkim;
    if (key == "dmarc") slot = &results.dmarc;
    if (slot != nullptr && !slot->has_value()) *slot = core::ascii_lower(word);
  }
  return results;
}

std::optional<std::string> address_domain(std::string_view address) {
  const std::size_t at = address.rfind('@');
  const std::string_view after = at == std::string_view::npos ? address : address.substr(at + 1);
  std::string domain = core::ascii_lower(core::trim(after));
  if (domain.empty() || domain == core::ascii_lower(address) ||
      domain.find('.') == std::string::npos) {
    return std::nullopt;
  }
  return domain;
}

std::optional<std::string> name_address_token(const std::optional<std::string>& display_name) {
  if (!display_name) return std::nullopt;
  std::string_view rest = *display_name;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of(" \t<>()\"',;");
    std::string_view token = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    const auto strip = [](char c) { return c == '.' || c == ':' || c == '[' || c == ']'; };
    while (!token.empty() && strip(token.front())) token.remove_prefix(1);
    while (!token.empty() && strip(token.back())) token.remove_suffix(1);
    const std::size_t at = token.find('@');
    if (at == std::string_view::npos || at == 0) continue;
    if (token.find('.', at + 1) == std::string_view::npos) continue;
    return std::string(token);
  }
  return std::nullopt;
}

std::string registrable_domain(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::vector<std::string_view> labels = labels_of(host);
  if (labels.size() < 2) return std::string(host);
  const std::size_t n = labels.size();
  std::string last_two = std::string(labels[n - 2]) + "." + std::string(labels[n - 1]);
  bool listed = false;
  for (std::string_view suffix : kTwoLevelSuffixes) listed = listed || suffix == last_two;
  if (listed && n >= 3) return std::string(labels[n - 3]) + "." + last_two;
  return last_two;
}

bool is_lookalike(std::string_view a_text, std::string_view b_text) {
  if (a_text == b_text) return false;
  const std::u32string a = code_points(a_text);
  const std::u32string b = code_points(b_text);
  if (a.size() + 1 == b.size() || b.size() + 1 == a.size()) {
    const std::u32string& longer = a.size() > b.size() ? a : b;
    const std::u32string& shorter = a.size() > b.size() ? b : a;
    std::size_t i = 0;
    while (i < shorter.size() && shorter[i] == longer[i]) ++i;
    std::u32string cut = longer;
    cut.erase(i, 1);
    return cut == shorter;
  }
  if (a.size() != b.size()) return false;
  std::vector<std::size_t> diffs;
  for (std::size_t i = 0; i < a.size() && diffs.size() <= 2; ++i) {
    if (a[i] != b[i]) diffs.push_back(i);
  }
  if (diffs.size() == 1) return true;
  return diffs.size() == 2 && diffs[1] == diffs[0] + 1 && a[diffs[0]] == b[diffs[1]] &&
         a[diffs[1]] == b[diffs[0]];
}

}  // namespace tavrin::content
