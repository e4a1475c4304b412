// The byte-level pieces of an outgoing message: header folding and RFC 2047 encoded words,
// address headers, RFC 2231 file names, the transfer-encoding choice and its encoders, and the
// Date format. Pure functions over strings; thread-safe.
//
// Nothing written here can start a new header line from a value: CR, LF and other control
// characters in header text become spaces, and addresses pass the mailbox grammar first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/smtp.h"

namespace tavrin::compose {

// The longest line a message may have, without its CR LF.
inline constexpr std::size_t kMaxLineOctets = 998;

enum class TransferEncoding { SevenBit, QuotedPrintable, Base64 };

// "7bit", "quoted-printable" or "base64".
std::string_view transfer_encoding_name(TransferEncoding encoding);

// A text part (body, calendar): 7bit when all bytes are ASCII without NUL and no line is longer
// than 75 bytes counted from one line feed to the next; otherwise base64 when more than a third
// of the bytes are neither printable ASCII nor tab; otherwise quoted-printable.
TransferEncoding choose_text_encoding(std::string_view text);

// An attachment, whose bytes go out unchanged: 7bit only for ASCII text with CR LF line ends, no
// NUL and short lines; base64 for anything with a non-ASCII byte, a NUL or a bare CR or LF (SMTP
// would mangle those); otherwise the text rule's third step.
TransferEncoding choose_attachment_encoding(std::string_view bytes);

// A text with every line end (LF, CR LF or a lone CR) written as CR LF.
std::string to_crlf(std::string_view text);

// Appends the encoded content, with no line end added after it (the CR LF before a boundary
// belongs to the boundary). Text parts get CR LF line ends first; attachments are encoded byte
// for byte.
void append_encoded(std::string& out, std::string_view content, TransferEncoding encoding, bool is_text);

// Upper bound of the bytes append_encoded writes, for reserving the message buffer.
std::size_t encoded_size_bound(std::size_t size, TransferEncoding encoding);

// "Tue, 03 Mar 2026 09:15:00 +0000" for a Unix time, in UTC.
std::string format_rfc5322_date(std::int64_t unix_seconds);

// A character of an RFC 5322 atom: a letter or digit of ASCII, or one of "!#$%&'*+-/=?^_`{|}~".
bool is_atext(unsigned char c);

// The text as an RFC 5322 quoted-string: in double quotes, with double quote and backslash
// escaped.
std::string quoted_string(std::string_view text);

// Header text with each run of control characters (CR and LF included) replaced by one space.
std::string clean_header_text(std::string_view text);

// True for "type/subtype" with optional "; attribute=value" parameters (token or quoted-string
// values), RFC 2045 tokens throughout.
bool is_media_type(std::string_view text);

// An entry of an address header: a lone mailbox (no group name, one mailbox), or a group of any
// number of mailboxes ("Team: a@x.example, b@y.example;").
struct HeaderAddress {
  std::optional<std::string> group;
  std::vector<net::Mailbox> mailboxes;
};

// Writes header fields, folded at 78 columns where the value allows, each ended by CR LF. Names
// and free text never give a line longer than kMaxLineOctets: what cannot be folded is encoded.
class HeaderWriter {
 public:
  explicit HeaderWriter(std::string& out) : out_(out) {}

  // A value made of ASCII words that need no encoding (ids, fixed texts); control characters
  // are cleaned out first. Folds between words.
  void plain(std::string_view name, std::string_view value);
  // Free text (Subject): written as is when it is printable ASCII, otherwise as UTF-8 base64
  // encoded words.
  void unstructured(std::string_view name, std::string_view text);
  // A list of mailboxes and groups; display names and group names become atoms, a quoted string
  // or encoded words (a name that is not ASCII, looks like an encoded word or cannot be folded
  // within a line).
  void addresses(std::string_view name, const std::vector<HeaderAddress>& entries);
  // `Content-Disposition: attachment` with the file name as a quoted parameter, or, for a name
  // that display names would encode or that is longer than a line, as an RFC 2231 UTF-8
  // parameter (in numbered pieces when long). An empty name is left out.
  void attachment_disposition(std::string_view filename);

 private:
  void begin(std::string_view name);
  void token(std::string_view text, bool may_fold = true);
  // A display name or group name (cleaned, not blank) followed by `after` ("<address>", ":"),
  // `attached` to its last word unless that is an encoded word.
  void phrase(std::string_view words, std::string_view after, bool attached);
  void end();

  std::string& out_;
  std::size_t column_ = 0;
  bool first_token_ = true;
};

}  // namespace tavrin::compose
