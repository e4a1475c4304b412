// The IMAP response parser. Two steps: `ResponseFramer` finds where one whole response ends in a
// growing input buffer (a line, plus every literal "{n}" and the line that follows it), and
// `parse_response` turns those bytes into a `Response`. Pure functions over bytes; no I/O.
// Servers' leniencies that the parser accepts: several spaces where one belongs, spaces just
// inside parentheses, a bare LF as line end, atoms for strings, literals wherever a string may
// stand, and items of a FETCH response in any order (unknown ones skipped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/imap/response.h"

namespace tavrin::net::imap {

// Literals above this size are refused (no message the program reads is larger).
inline constexpr std::uint64_t kMaxLiteralSize = 512ull * 1024 * 1024;
// A response's text outside its literals is refused beyond this size, so that a server sending
// bytes without a line end cannot make the client hold them until memory runs out. The longest
// lines real servers send are SEARCH answers naming every UID of a large mailbox: a million
// messages take about 11 MB (up to ten digits and a space each), well inside the bound.
inline constexpr std::size_t kMaxLineLength = 16 * 1024 * 1024;
// A whole response, literals and text together, is refused beyond this size (528 MiB): the
// largest message the program reads with room for the longest text beside it. A response made of
// many literals, each within its own bound, cannot hold more.
inline constexpr std::uint64_t kMaxResponseSize = kMaxLiteralSize + kMaxLineLength;

struct ParseError {
  std::size_t offset = 0;  // byte offset into the response where the fault was found
  std::string message;
  bool operator==(const ParseError&) const = default;
};

// Finds the end of the first complete response in a buffer that grows between calls. Keeps its
// scan position so that a long literal is not scanned twice. Single-threaded.
class ResponseFramer {
 public:
  // Length of the first complete response of `buffer` (including its final line end), none when
  // more bytes are needed, or a ParseError for a literal above kMaxLiteralSize, for text outside
  // the literals above kMaxLineLength (found as soon as that much has arrived), or for a response
  // above kMaxResponseSize (found when the literal that would pass it is announced, before its
  // bytes arrive).
  std::expected<std::optional<std::size_t>, ParseError> next(std::string_view buffer);
  // Forget the scan state (after the caller removed the framed response from the buffer).
  void reset() {
    scan_ = 0;
    line_start_ = 0;
    text_before_ = 0;
  }

 private:
  std::size_t scan_ = 0;
  std::size_t line_start_ = 0;   // where the text after the latest literal begins
  std::size_t text_before_ = 0;  // bytes of text before that literal
};

// Parses one framed response (as delimited by ResponseFramer, line end included).
std::expected<Response, ParseError> parse_response(std::string_view bytes);

}  // namespace tavrin::net::imap
