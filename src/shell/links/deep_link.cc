/*
 * Turns the text of a link into a DeepLink, taking it apart from the outside in: scheme, path,
 * query, then single values. parse_deep_link cuts out path and query as views into the caller's
 * text, query_param finds a value there, and parse_signed_decimal turns it into a number.
 * Malformed input is reported through empty optionals or the Ignored kind, and no state is kept
 * between calls.
 */
#include "shell/links/deep_link.h"

#include <charconv>

namespace tavrin::shell {

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsing with the sign attached keeps INT64_MIN in range.
  std::string_view parsed = negative ? text : digits;
  std::int64_t value = 0;
  // from_chars takes a leading "-" but not "+", so a plus sign must be gone by here. A number
  // beyond 64 bits, such as 9223372036854775808, sets ec and gives nothing.
  auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
  if (ec != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
  return value;
}

std::optional<std::string_view> query_param(std::string_view query, std::string_view key) {
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == key) {
      return piece.substr(eq + 1);
    }
    // With no "&" left, the piece just checked ran to the end of the query, so the key is absent.
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

DeepLink parse_deep_link(std::string_view link) {
  DeepLink result;
  if (!link.starts_with(kLinkScheme)) return result;
  std::string_view rest = link.substr(kLinkScheme.size());
  auto question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  // The test for npos matters: npos + 1 wraps to 0, which would make the whole rest the query.
  std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  auto number = [&](std::string_view key) -> std::optional<std::int64_t> {
    auto value = query_param(query, key);
    if (!value) return std::nullopt;
    return parse_signed_decimal(*value);
  };

  if (path == "open") {
    result.kind = DeepLink::Kind::Open;
    auto folder = number("folder");
    auto thread = number("thread");
    auto message = number("message");
    if (folder && thread && message) result.location = state::OpenLocation{*folder, *thread, *message};
    return result;
  }
  if (path == "read") {
    if (auto ids = query_param(query, "ids")) {
      std::string_view list = *ids;
      while (true) {
        // For "5,,x,7" the items are "5", "", "x" and "7"; the empty one and "x" fail to parse and
        // are skipped, leaving 5 and 7.
        auto comma = list.find(',');
        if (auto id = parse_signed_decimal(list.substr(0, comma))) result.ids.push_back(*id);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    if (!result.ids.empty()) result.kind = DeepLink::Kind::Read;
    return result;
  }
  return result;
}

}  // namespace tavrin::shell
