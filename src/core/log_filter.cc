/*
 * Turns filter text into a list of directives and finds the level of a target in that list.
 * Parsing is all or nothing: one malformed piece discards the whole text, and log_filter_from()
 * answers that with the default filter. Lookup scans the whole list and picks by prefix length, so
 * the order of directives matters only between equal targets.
 */
#include "core/log_filter.h"

#include <algorithm>
#include <cctype>

namespace tavrin::core {

namespace {

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<LogLevel> parse_level(std::string_view text) {
  std::string lower(text);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Name {
    std::string_view name;
    LogLevel level;
  };
  static constexpr Name kNames[] = {
      {"trace", LogLevel::trace}, {"debug", LogLevel::debug}, {"info", LogLevel::info},
      {"warn", LogLevel::warn},   {"error", LogLevel::error}, {"off", LogLevel::off},
  };
  for (const auto& n : kNames) {
    if (n.name == lower) return n.level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

LogLevel LogFilter::level_for(std::string_view target) const {
  const LogDirective* best = nullptr;
  for (const auto& d : directives) {
    // Two prefixes of the same target with equal length are the same string, so >= instead of >
    // matters only for duplicates, where it lets the later one win.
    if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  return best == nullptr ? LogLevel::off : best->level;
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  while (true) {
    auto comma = text.find(',');
    // After the last comma, find() gives npos and substr() takes all that remains.
    auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      // Only the first '=' splits: "a=b=info" gives the level text "b=info", which is unknown and
      // rejects the whole filter.
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        filter.directives.push_back({"", *level});
      } else {
        auto target = trim(piece.substr(0, eq));
        auto level = parse_level(trim(piece.substr(eq + 1)));
        // An empty target is refused here, since stored as "" it would act like a bare level:
        // "=info" would set every target.
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (filter.directives.empty()) return std::nullopt;
  return filter;
}

LogFilter log_filter_from(std::optional<std::string_view> value) {
  if (value) {
    if (auto parsed = parse_log_filter(*value)) return *std::move(parsed);
  }
  // Dereferenced unchecked, so kDefaultLogFilter must stay parsable.
  return *parse_log_filter(kDefaultLogFilter);
}

}  // namespace tavrin::core
