// The IMAP command writer: builds one command from trusted words (command names, item lists the
// program writes itself) and outside values (mailbox names, user names, passwords, search texts).
// Outside values only ever go out as a quoted string (backslash and double quote escaped) or, when
// they hold 8-bit bytes or are long, as a literal; a value with CR, LF or NUL is refused, so a
// value can never end the command line. Plain value type; no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::net::imap {

class Command {
 public:
  // `words` is the command and its fixed arguments, e.g. "UID FETCH".
  explicit Command(std::string_view words);

  // Appends a space and text that the program wrote itself (an item list such as "(UID FLAGS)").
  Command& raw(std::string_view text);
  // Appends a number.
  Command& number(std::uint64_t value);
  // Appends a sequence or UID set ("1:5,7,9:*"); anything else is refused.
  Command& sequence_set(std::string_view set);
  // Appends a string value: quoted, or a literal when it has 8-bit bytes or is longer than
  // kQuoteLimit. CR, LF and NUL are refused.
  Command& string(std::string_view value);
  // Appends a literal holding `bytes` unchanged (APPEND's message). NUL is allowed here.
  Command& literal(std::string_view bytes);

  // Set when an argument was refused; the command must not be sent. The text never holds the value.
  const std::optional<std::string>& error() const { return error_; }

  // The wire form without tag: segment 0 is the start of the command line; every segment but the
  // last ends with a literal announcement "{n}\r\n", and the segment after it starts with the
  // literal's bytes (to be sent after the server's continuation request). The last segment ends
  // the command line with "\r\n" (added by the sender).
  const std::vector<std::string>& segments() const { return segments_; }
  // First word of the command (for messages): "UID", "LOGIN" …
  const std::string& name() const { return name_; }
  // True for commands whose arguments must stay out of logs (LOGIN, AUTHENTICATE).
  bool sensitive() const { return sensitive_; }

  static constexpr std::size_t kQuoteLimit = 1000;

 private:
  void refuse(std::string text);

  std::vector<std::string> segments_;
  std::string name_;
  bool sensitive_ = false;
  std::optional<std::string> error_;
};

// `value` as an IMAP quoted string: double quotes around it, every backslash and double quote
// preceded by a backslash, everything else unchanged. No other check is made.
std::string quote_imap_string(std::string_view value);

}  // namespace tavrin::net::imap
