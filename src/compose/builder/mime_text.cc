#include "compose/builder/mime_text.h"

#include "core/base64.h"
#include "core/unicode.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace tavrin::compose {

namespace {

constexpr std::size_t kFoldAt = 78;
// Raw bytes per encoded word: 39 bytes give 52 base64 characters, so "Subject: " and one word
// stay within 76 columns; a "Q" word holds as many characters.
constexpr std::size_t kEncodedWordBytes = 39;
constexpr std::size_t kQWordChars = 52;
constexpr std::size_t kLongestSevenBitLine = 75;
// Encoded characters per RFC 2231 piece: " filename*NN*=" and the piece stay within 78 columns.
constexpr std::size_t kRfc2231Piece = 60;

// Base64 in lines of 76 characters separated by CR LF.
void append_base64_lines(std::string& out, std::string_view data) {
  for (std::size_t i = 0; i < data.size(); i += 57) {
    if (i > 0) out += "\r\n";
    core::append_base64(out, data.substr(i, 57));
  }
}

// Quoted-printable of lines (without their ends), hard line breaks as CR LF, soft breaks keeping
// every output line within 76 characters.
void append_quoted_printable(std::string& out, const std::vector<std::string_view>& lines, bool last_ended) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t l = 0; l < lines.size(); ++l) {
    std::string_view line = lines[l];
    std::size_t column = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      auto c = static_cast<unsigned char>(line[i]);
      bool at_end = i + 1 == line.size();
      char piece[3];
      std::size_t n = 1;
      bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_end);
      if (literal) {
        piece[0] = static_cast<char>(c);
      } else {
        piece[0] = '=';
        piece[1] = kHex[c >> 4];
        piece[2] = kHex[c & 15];
        n = 3;
      }
      // Leave room for the "=" of a soft break unless this is the line's last piece.
      std::size_t limit = at_end ? 76 : 75;
      if (column + n > limit) {
        out += "=\r\n";
        column = 0;
      }
      out.append(piece, n);
      column += n;
    }
    if (l + 1 < lines.size() || last_ended) out += "\r\n";
  }
}

// Lines of a text whose line ends are LF, CR LF or a lone CR; whether the last line had an end.
std::vector<std::string_view> text_lines(std::string_view text, bool& last_ended) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  last_ended = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) {
    lines.push_back(text.substr(start));
  } else if (!text.empty()) {
    last_ended = true;
  }
  return lines;
}

struct Scan {
  bool ascii = true;
  bool nul = false;
  bool bare_line_end = false;  // a CR without LF, or an LF without CR
  bool long_line = false;
  std::size_t unprintable = 0;
};

Scan scan(std::string_view data) {
  Scan s;
  std::ptrdiff_t last_lf = -1;
  for (std::size_t i = 0; i < data.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) s.ascii = false;
    if (c == 0) s.nul = true;
    if (!(c >= 0x20 && c <= 0x7E) && c != '\t') ++s.unprintable;
    if (c == '\n') {
      if (i == 0 || data[i - 1] != '\r') s.bare_line_end = true;
      if (static_cast<std::ptrdiff_t>(i) - last_lf > static_cast<std::ptrdiff_t>(kLongestSevenBitLine)) {
        s.long_line = true;
      }
      last_lf = static_cast<std::ptrdiff_t>(i);
    } else if (c == '\r' && (i + 1 == data.size() || data[i + 1] != '\n')) {
      s.bare_line_end = true;
    }
  }
  if (static_cast<std::ptrdiff_t>(data.size()) - last_lf > static_cast<std::ptrdiff_t>(kLongestSevenBitLine)) {
    s.long_line = true;
  }
  return s;
}

TransferEncoding by_proportion(const Scan& s, std::size_t size) {
  return s.unprintable > size / 3 ? TransferEncoding::Base64 : TransferEncoding::QuotedPrintable;
}

bool is_tspecial(unsigned char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != 0; }
bool is_token_char(unsigned char c) { return c > 0x20 && c < 0x7F && !is_tspecial(c); }

std::size_t take_token(std::string_view s, std::size_t pos) {
  std::size_t start = pos;
  while (pos < s.size() && is_token_char(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos - start;
}

void skip_ws(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
}

bool at_char_boundary(std::string_view text, std::size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// "Q" encoded words of UTF-8 text, whole characters in each: letters, digits and "!*+-/" as they
// are (what a display name's words may hold), a blank as "_", every other byte as "=XX".
std::vector<std::string> q_encoded_words(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> words;
  std::string payload;
  auto flush = [&] {
    words.push_back("=?utf-8?q?" + payload + "?=");
    payload.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    (void)core::next_code_point(text, i);
    std::string encoded;
    for (char ch : text.substr(start, i - start)) {
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) != 0 || (std::strchr("!*+-/", c) != nullptr && c != 0)) {
        encoded += ch;
      } else if (c == ' ') {
        encoded += '_';
      } else {
        encoded += '=';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 15];
      }
    }
    if (payload.size() + encoded.size() > kQWordChars) flush();
    payload += encoded;
  }
  if (!payload.empty()) flush();
  return words;
}

// Encoded words of UTF-8 text, each holding whole characters. Some decoders (the MIME parser this
// program reads mail with among them) join the base64 of adjacent words before decoding, and
// padding in the middle ends the text there: base64 words are written when the text can be cut at
// character boundaries into pieces of a multiple of three bytes (all but the last), and otherwise
// quoted-printable ("Q") words, which join without harm ("Re: " followed by Chinese, say, where
// every character boundary lies one byte past such a multiple).
std::vector<std::string> encoded_words(std::string_view text) {
  static_assert(kEncodedWordBytes % 3 == 0);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = text.size();
    if (end - i > kEncodedWordBytes) {
      end = i + kEncodedWordBytes;
      while (end > i && !at_char_boundary(text, end)) end -= 3;
      if (end == i) return q_encoded_words(text);
    }
    std::string word = "=?utf-8?b?";
    core::append_base64(word, text.substr(i, end - i));
    word += "?=";
    words.push_back(std::move(word));
    i = end;
  }
  return words;
}

bool needs_encoding(std::string_view text) {
  if (text.find("=?") != std::string_view::npos) return true;
  std::size_t word = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return true;
    word = c == ' ' ? 0 : word + 1;
    if (word > 76) return true;  // a word that could not be folded
  }
  return false;
}

}  // namespace

bool is_atext(unsigned char c) {
  return std::isalnum(c) != 0 || (std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0);
}

std::string quoted_string(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string_view transfer_encoding_name(TransferEncoding encoding) {
  switch (encoding) {
    case TransferEncoding::SevenBit: return "7bit";
    case TransferEncoding::QuotedPrintable: return "quoted-printable";
    case TransferEncoding::Base64: return "base64";
  }
  return "base64";
}

TransferEncoding choose_text_encoding(std::string_view text) {
  Scan s = scan(text);
  if (s.ascii && !s.nul && !s.long_line) return TransferEncoding::SevenBit;
  return by_proportion(s, text.size());
}

TransferEncoding choose_attachment_encoding(std::string_view bytes) {
  Scan s = scan(bytes);
  if (!s.ascii || s.nul || s.bare_line_end) return TransferEncoding::Base64;
  if (!s.long_line) return TransferEncoding::SevenBit;
  return by_proportion(s, bytes.size());
}

std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void append_encoded(std::string& out, std::string_view content, TransferEncoding encoding, bool is_text) {
  switch (encoding) {
    case TransferEncoding::SevenBit:
      if (is_text) {
        out += to_crlf(content);
      } else {
        out.append(content);
      }
      return;
    case TransferEncoding::Base64:
      if (is_text) {
        append_base64_lines(out, to_crlf(content));
      } else {
        append_base64_lines(out, content);
      }
      return;
    case TransferEncoding::QuotedPrintable: {
      bool last_ended = false;
      auto lines = text_lines(content, last_ended);
      append_quoted_printable(out, lines, last_ended);
      return;
    }
  }
}

std::size_t encoded_size_bound(std::size_t size, TransferEncoding encoding) {
  switch (encoding) {
    case TransferEncoding::SevenBit: return size * 2 + 2;
    case TransferEncoding::Base64: return (size / 57 + 1) * 78 + 2;
    case TransferEncoding::QuotedPrintable: return size * 3 + (size * 3 / 75 + 1) * 3 + 2;
  }
  return size * 3;
}

std::string format_rfc5322_date(std::int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string clean_header_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(ch);
      in_run = false;
    }
  }
  return out;
}

bool is_media_type(std::string_view s) {
  std::size_t pos = 0;
  skip_ws(s, pos);
  std::size_t n = take_token(s, pos);
  if (n == 0) return false;
  pos += n;
  if (pos >= s.size() || s[pos] != '/') return false;
  ++pos;
  n = take_token(s, pos);
  if (n == 0) return false;
  pos += n;
  while (true) {
    skip_ws(s, pos);
    if (pos == s.size()) return true;
    if (s[pos] != ';') return false;
    ++pos;
    skip_ws(s, pos);
    n = take_token(s, pos);
    if (n == 0) return false;
    pos += n;
    if (pos >= s.size() || s[pos] != '=') return false;
    ++pos;
    if (pos < s.size() && s[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < s.size()) {
        auto c = static_cast<unsigned char>(s[pos]);
        if (c == '\\' && pos + 1 < s.size()) {
          auto escaped = static_cast<unsigned char>(s[pos + 1]);
          if (escaped < 0x20 || escaped >= 0x7F) return false;
          pos += 2;
          continue;
        }
        if (c == '"') {
          closed = true;
          ++pos;
          break;
        }
        if (c < 0x20 || c >= 0x7F) return false;
        ++pos;
      }
      if (!closed) return false;
    } else {
      n = take_token(s, pos);
      if (n == 0) return false;
      pos += n;
    }
  }
}

// ---- HeaderWriter -------------------------------------------------------------------------------

void HeaderWriter::begin(std::string_view name) {
  out_.append(name);
  out_ += ':';
  column_ = name.size() + 1;
  first_token_ = true;
}

void HeaderWriter::token(std::string_view text, bool may_fold) {
  if (!first_token_ && may_fold && !text.empty() && column_ + 1 + text.size() > kFoldAt) {
    out_ += "\r\n";
    column_ = 0;
  }
  out_ += ' ';
  out_.append(text);
  column_ += 1 + text.size();
  first_token_ = false;
}

void HeaderWriter::end() { out_ += "\r\n"; }

void HeaderWriter::plain(std::string_view name, std::string_view value) {
  begin(name);
  std::string cleaned = clean_header_text(value);
  std::string_view rest = cleaned;
  while (true) {
    std::size_t sp = rest.find(' ');
    token(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  end();
}

void HeaderWriter::unstructured(std::string_view name, std::string_view text) {
  std::string cleaned = clean_header_text(text);
  if (!needs_encoding(cleaned)) {
    plain(name, cleaned);
    return;
  }
  begin(name);
  for (const auto& word : encoded_words(cleaned)) token(word);
  end();
}

void HeaderWriter::phrase(std::string_view words, std::string_view after, bool attached) {
  const bool atoms = std::all_of(words.begin(), words.end(), [](char c) {
    return c == ' ' || is_atext(static_cast<unsigned char>(c));
  });
  const std::string quoted = atoms ? std::string() : quoted_string(words);
  // Encoded words also carry a name that looks like an encoded word (so that it reads back
  // literally) and one that could not be folded: a word or a quoted string longer than a line.
  // An encoded word stands apart from what follows it, so nothing is attached to one.
  if (needs_encoding(words) || 1 + quoted.size() > kFoldAt) {
    for (const auto& word : encoded_words(words)) token(word);
    token(after);
    return;
  }
  std::vector<std::string> tokens;
  if (atoms) {
    for (std::string_view rest = words;;) {
      std::size_t sp = rest.find(' ');
      if (sp != 0) tokens.emplace_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  } else {
    tokens.push_back(quoted);
  }
  if (attached) {
    tokens.back() += after;
  } else {
    tokens.emplace_back(after);
  }
  for (const auto& t : tokens) token(t);
}

void HeaderWriter::addresses(std::string_view name, const std::vector<HeaderAddress>& entries) {
  // A name as written: control characters cleaned out, no spaces around it.
  auto words_of = [](const std::optional<std::string>& text) {
    std::string words = text ? clean_header_text(*text) : std::string();
    words.erase(0, words.find_first_not_of(' '));
    words.erase(words.find_last_not_of(' ') + 1);
    return words;
  };
  begin(name);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const auto& entry = entries[e];
    const std::string entry_end = e + 1 < entries.size() ? "," : "";
    const std::string group = words_of(entry.group);
    if (!group.empty()) phrase(group, entry.mailboxes.empty() ? ":;" + entry_end : ":", true);
    for (std::size_t i = 0; i < entry.mailboxes.size(); ++i) {
      const auto& box = entry.mailboxes[i];
      const bool last = i + 1 == entry.mailboxes.size();
      const std::string separator = !last ? "," : !group.empty() ? ";" + entry_end : entry_end;
      const std::string display = words_of(box.name);
      if (display.empty()) {
        token(box.address + separator);
      } else {
        phrase(display, "<" + box.address + ">" + separator, false);
      }
    }
  }
  end();
}

void HeaderWriter::attachment_disposition(std::string_view filename) {
  std::string cleaned = clean_header_text(filename);
  std::string_view name = cleaned;
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.empty()) {
    out_ += "Content-Disposition: attachment\r\n";
    return;
  }
  out_ += "Content-Disposition: attachment;\r\n ";
  // The rule of the display names: a name that needs encoding there (not ASCII, looking like an
  // encoded word, a word longer than a line) is written as an RFC 2231 parameter here, which no
  // reader takes for an encoded word.
  const std::string quoted = "filename=" + quoted_string(name);
  if (!needs_encoding(name) && 1 + quoted.size() <= kFoldAt) {
    out_ += quoted;
    out_ += "\r\n";
    return;
  }
  // Percent-encoded in UTF-8, whole characters per piece; a name too long for one line goes in
  // numbered pieces ("filename*0*", "filename*1*", …), one per line.
  constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    (void)core::next_code_point(name, i);
    std::string encoded;
    for (char ch : name.substr(start, i - start)) {
      auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) != 0 || std::strchr("!#$&+-.^_`|~", c) != nullptr) {
        encoded += static_cast<char>(c);
      } else {
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 15];
      }
    }
    if (pieces.back().size() + encoded.size() > kRfc2231Piece) pieces.emplace_back();
    pieces.back() += encoded;
  }
  if (pieces.size() == 1) {
    out_ += "filename*=utf-8''" + pieces.front() + "\r\n";
    return;
  }
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    out_ += fmt::format("{}filename*{}*={}{}{}", n == 0 ? "" : " ", n, n == 0 ? "utf-8''" : "", pieces[n],
                        n + 1 < pieces.size() ? ";\r\n" : "\r\n");
  }
}

}  // namespace tavrin::compose
