// Turning a downloaded raw message into what body storage keeps: the HTML body, a plain-text
// body, the list snippet and the attachments with their decoded bytes. Pure and thread-safe;
// never fails (a message the parser cannot read gives an empty result).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace tavrin::content {

// One part that is not shown as the message's text or HTML body: a file, an inline image, an
// attached message (its raw bytes).
struct ExtractedAttachment {
  std::string data;                       // decoded content; empty for a multipart container
  std::optional<std::string> filename;    // Content-Disposition filename, else Content-Type name
  std::optional<std::string> mime_type;   // "type/subtype"; absent without a Content-Type header
  std::optional<std::string> content_id;  // without angle brackets
  std::int64_t size = 0;                  // data.size()
  // Shown inside the message, not listed as a file: false for Content-Disposition "attachment";
  // otherwise true for a text part, and for any other part only when the HTML body refers to its
  // Content-ID and it is a picture or has no name.
  bool is_inline = true;

  bool operator==(const ExtractedAttachment&) const = default;
};

// The parts of a downloaded message. `text` and `html` are UTF-8. A message with only a
// plain-text body also gets an HTML rendering of it ("<html><body>…</body></html>", line feeds
// as "<br/>", "<" escaped); one with only an HTML body also gets a text rendering of it.
struct ExtractedBody {
  std::string snippet;  // snippet_of(text), empty without a text
  std::vector<ExtractedAttachment> attachments;
  std::optional<std::string> text;
  std::optional<std::string> html;

  bool operator==(const ExtractedBody&) const = default;
};

// Parses a whole raw message. The text body is every inline text part in order, separated by a
// blank line: plain text with leaked CSS rules removed, HTML rendered as text (or the rendering
// of the HTML body when there is no text part). The HTML body is the first HTML part (or the
// rendering of the first plain-text part) with each later inline text part appended as an
// escaped block. Inline images before the text do not hide it. A bare CR in text becomes a line
// feed and NUL bytes are dropped. A multipart whose boundary parameter was folded onto its own
// line without the ";" is read with the ";" put back. When neither a text nor an HTML body is
// found, a multipart cut off before its closing delimiters is repaired by appending them
// (innermost first) and parsed once more.
ExtractedBody extract_body(std::string_view raw_message);

// A downloaded message read with one parse: its parts as extract_body gives them and the record
// of its header fields as parse_fetched_headers gives it (date from the Date header; no IMAP
// values).
struct ExtractedMessage {
  ExtractedBody body;
  store::NewMessage headers;
};
ExtractedMessage extract_message(std::string_view account_id, std::string_view raw_message);

// The HTML rendering that a plain-text-only message gets as its HTML body.
std::string text_to_html_rendering(std::string_view text);

// The text rendering that an HTML-only message gets as its text body: tags removed; head,
// style, script, template and comments dropped; white space collapsed; a line feed for br, the
// end of p and the end of other block elements; character references decoded.
std::string html_to_text_rendering(std::string_view html);

}  // namespace tavrin::content
