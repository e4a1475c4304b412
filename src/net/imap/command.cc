/*
 * Builds a command as a list of segments: text arguments join the last one, each after a space,
 * while a literal ends that segment and leaves its own bytes as the new last one. A refused
 * argument is not appended; it records an error, so error() must be looked at before segments() is
 * sent.
 */
#include "net/imap/command.h"

#include <fmt/format.h>

namespace tavrin::net::imap {

Command::Command(std::string_view words) : segments_{std::string(words)} {
  auto space = words.find(' ');
  name_ = std::string(words.substr(0, space));
  sensitive_ = name_ == "LOGIN" || name_ == "AUTHENTICATE";
}

// The first refusal wins, so the message names the earliest bad argument.
void Command::refuse(std::string text) {
  if (!error_) error_ = std::move(text);
}

Command& Command::raw(std::string_view text) {
  segments_.back() += ' ';
  segments_.back() += text;
  return *this;
}

Command& Command::number(std::uint64_t value) { return raw(std::to_string(value)); }

Command& Command::sequence_set(std::string_view set) {
  bool ok = !set.empty();
  for (char c : set)
    if (!((c >= '0' && c <= '9') || c == ':' || c == ',' || c == '*')) ok = false;
  if (!ok) {
    refuse("not a sequence set");
    return *this;
  }
  return raw(set);
}

Command& Command::string(std::string_view value) {
  bool eight_bit = false;
  for (char c : value) {
    if (c == '\r' || c == '\n') {
      refuse("a value holds a line break and cannot be sent");
      return *this;
    }
    if (c == '\0') {
      refuse("a value holds a NUL byte and cannot be sent");
      return *this;
    }
    if (static_cast<unsigned char>(c) >= 0x80) eight_bit = true;
  }
  if (eight_bit || value.size() > kQuoteLimit) return literal(value);
  return raw(quote_imap_string(value));
}

Command& Command::literal(std::string_view bytes) {
  // Doubled braces print one brace: 9 bytes give " {9}" and a line end. The size counts bytes, not
  // characters.
  segments_.back() += fmt::format(" {{{}}}\r\n", bytes.size());
  segments_.emplace_back(bytes);
  return *this;
}

std::string quote_imap_string(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace tavrin::net::imap
