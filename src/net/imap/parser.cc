/*
 * Splits the server's byte stream into whole responses and turns each into a typed value.
 * ResponseFramer::next finds where a response ends, literals included, and parse_response runs a
 * Parser over those bytes. The Parser descends through one view with a single position; its first
 * fault is kept by fail() and reported by parse(), so the methods in between return placeholders
 * instead of errors. The rest are lookups in the parsed data and converters for dates and flag
 * names.
 */
#include "net/imap/parser.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tavrin::net::imap {

namespace {

// Changes ASCII letters alone, whatever the locale, so 8-bit bytes in names stay as they are.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// atom-char of RFC 3501, with ']' allowed where `allow_bracket` (astring).
bool is_atom_char(char c, bool allow_bracket) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
  // refused as control characters; here they pass as atom characters.
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x1f || u == 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '{':
    case ' ':
    case '%':
    case '*':
    case '"':
    case '\\':
      return false;
    case ']':
      return allow_bracket;
    default:
      return true;
  }
}

// Holds a view, so the bytes must outlive the parser. A failed step need not move p_, which is why
// loops that gather items test failed_; without that test they could run forever.
class Parser {
 public:
  explicit Parser(std::string_view data) : d_(data) {}

  std::expected<Response, ParseError> parse() {
    auto r = response();
    if (failed_) return std::unexpected(error_);
    return r;
  }

 private:
  std::string_view d_;
  std::size_t p_ = 0;
  bool failed_ = false;
  ParseError error_;

  // Records the first fault; every later step becomes a no-op returning defaults.
  void fail(std::string message) {
    if (failed_) return;
    failed_ = true;
    error_ = ParseError{p_, std::move(message)};
  }

  bool at_end() const { return p_ >= d_.size(); }
  // Gives NUL at the end of the data, so a comparison with a real character fails there without a
  // bounds check. A NUL byte in the data looks the same, so code that must tell them apart
  // compares p_ with the size.
  char peek() const { return p_ < d_.size() ? d_[p_] : '\0'; }
  // A CR counts as a line end when LF follows it; a lone CR is ordinary text to rest_of_line.
  bool at_eol() const {
    if (p_ >= d_.size()) return true;
    return d_[p_] == '\n' || (d_[p_] == '\r' && p_ + 1 < d_.size() && d_[p_ + 1] == '\n');
  }

  void expect(char c) {
    if (failed_) return;
    if (peek() != c) return fail(fmt::format("expected '{}'", c));
    ++p_;
  }

  // One or more spaces.
  void sp() {
    if (failed_) return;
    if (peek() != ' ') return fail("expected space");
    while (peek() == ' ') ++p_;
  }
  void skip_spaces() {
    while (peek() == ' ') ++p_;
  }

  void eol() {
    if (failed_) return;
    skip_spaces();
    // The CR is optional, so a line ended by a bare LF is accepted too.
    if (peek() == '\r') ++p_;
    if (peek() != '\n') return fail("expected end of line");
    ++p_;
    // The view has to hold exactly one response; bytes left over mean that framing and parsing
    // disagree.
    if (p_ != d_.size()) fail("data after end of response");
  }

  std::string_view rest_of_line() {
    std::size_t start = p_;
    while (!at_eol()) ++p_;
    return d_.substr(start, p_ - start);
  }

  std::string_view atom(bool allow_bracket = false) {
    if (failed_) return {};
    std::size_t start = p_;
    while (p_ < d_.size() && is_atom_char(d_[p_], allow_bracket)) ++p_;
    if (p_ == start) fail("expected atom");
    return d_.substr(start, p_ - start);
  }

  std::uint64_t number() {
    if (failed_) return 0;
    if (!is_digit(peek())) {
      fail("expected number");
      return 0;
    }
    std::uint64_t v = 0;
    while (is_digit(peek())) {
      std::uint64_t digit = static_cast<std::uint64_t>(d_[p_] - '0');
      // Tested before multiplying, so v cannot wrap. At v = 1844674407370955161 a next digit of 5
      // still fits, giving UINT64_MAX, and 6 is refused.
      if (v > (UINT64_MAX - digit) / 10) {
        fail("number too large");
        return 0;
      }
      v = v * 10 + digit;
      ++p_;
    }
    return v;
  }

  std::uint32_t number32() {
    std::size_t start = p_;
    std::uint64_t v = number();
    if (v > UINT32_MAX) {
      // Moves back so that the error's offset points at the number's start and not behind it.
      p_ = start;
      fail("number too large");
      return 0;
    }
    return static_cast<std::uint32_t>(v);
  }

  std::string quoted() {
    if (failed_) return {};
    expect('"');
    std::string out;
    for (;;) {
      if (p_ >= d_.size()) {
        fail("unterminated quoted string");
        return {};
      }
      char c = d_[p_];
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c == '\r' || c == '\n') {
        fail("line end inside quoted string");
        return {};
      }
      if (c == '\\') {
        ++p_;
        if (p_ >= d_.size() || d_[p_] == '\r' || d_[p_] == '\n') {
          fail("bad escape in quoted string");
          return {};
        }
        // The character after the backslash is taken as it is, so an escaped double quote does not
        // end the string.
        c = d_[p_];
      }
      out.push_back(c);
      ++p_;
    }
  }

  // Reads "{n}", a line end and then n raw bytes, which may hold line breaks and NULs. The "~"
  // before and the "+" after the number are accepted and make no difference to the result.
  std::string literal() {
    if (failed_) return {};
    if (peek() == '~') ++p_;
    expect('{');
    std::uint64_t n = number();
    if (peek() == '+') ++p_;
    expect('}');
    if (failed_) return {};
    if (peek() == '\r') ++p_;
    if (peek() != '\n') {
      fail("expected line end after literal size");
      return {};
    }
    ++p_;
    // Compares with what is left instead of adding n to p_, because that sum could wrap for a huge
    // n.
    if (n > d_.size() - p_) {
      fail("literal longer than the response");
      return {};
    }
    std::string out(d_.substr(p_, n));
    p_ += n;
    return out;
  }

  bool at_literal() const { return peek() == '{' || (peek() == '~' && p_ + 1 < d_.size() && d_[p_ + 1] == '{'); }

  // The character after the word must end an atom, so "NILS" is not taken for NIL.
  bool at_nil() const {
    return p_ + 3 <= d_.size() && iequals(d_.substr(p_, 3), "NIL") &&
           (p_ + 3 == d_.size() || !is_atom_char(d_[p_ + 3], true));
  }

  // No value stands for NIL, while "" gives an empty string. A failure returns no value too, but
  // then failed_ is set.
  std::optional<std::string> nstring() {
    if (failed_) return std::nullopt;
    if (at_nil()) {
      p_ += 3;
      return std::nullopt;
    }
    return string();
  }

  std::string string() {
    if (peek() == '"') return quoted();
    if (at_literal()) return literal();
    fail("expected string");
    return {};
  }

  // An unquoted NIL is an ordinary atom here, so a mailbox can bear that name.
  std::string astring() {
    if (peek() == '"' || at_literal()) return string();
    return std::string(atom(true));
  }

  // A flag: "\Seen", "\*", or a keyword atom.
  std::string flag() {
    if (failed_) return {};
    std::size_t start = p_;
    if (peek() == '\\') {
      ++p_;
      if (peek() == '*') {
        ++p_;
        return "\\*";
      }
    }
    while (p_ < d_.size() && is_atom_char(d_[p_], false)) ++p_;
    // A backslash with nothing after it is refused just as an empty flag is.
    if (p_ == start || (p_ == start + 1 && d_[start] == '\\')) {
      fail("expected flag");
      return {};
    }
    return std::string(d_.substr(start, p_ - start));
  }

  std::vector<std::string> flag_list() {
    std::vector<std::string> out;
    expect('(');
    skip_spaces();
    while (!failed_ && peek() != ')') {
      out.push_back(flag());
      // A space is required between flags; one before the closing parenthesis is accepted as well.
      if (peek() != ')') sp();
    }
    expect(')');
    return out;
  }

  // Skips any value: NIL, number, atom, string, or a nested list.
  void skip_value(int depth = 0) {
    if (failed_) return;
    // Each nested list is a recursive call, so the limit keeps a deeply nested answer from using
    // up the stack.
    if (depth > 64) return fail("lists nested too deeply");
    char c = peek();
    if (c == '(') {
      ++p_;
      skip_spaces();
      while (!failed_ && peek() != ')') {
        if (at_end() || at_eol()) return fail("unterminated list");
        skip_value(depth + 1);
        skip_spaces();
      }
      expect(')');
      return;
    }
    if (c == '"') {
      quoted();
      return;
    }
    if (at_literal()) {
      literal();
      return;
    }
    if (c == '\\') {
      flag();
      return;
    }
    std::size_t start = p_;
    // Brackets belong to the value, and what they enclose is taken whole, spaces and parentheses
    // included; otherwise a section such as [HEADER.FIELDS (DATE)] would be cut at its first
    // space.
    while (p_ < d_.size() && (is_atom_char(d_[p_], true) || d_[p_] == '[' || d_[p_] == '*')) {
      if (d_[p_] == '[') {
        while (p_ < d_.size() && d_[p_] != ']' && d_[p_] != '\n') ++p_;
        if (peek() != ']') return fail("unterminated section");
      }
      ++p_;
    }
    if (p_ == start) fail("expected value");
  }

  // Lists are flattened into the arguments: "[UIDVALIDITY 5]" gives the one argument "5", and
  // "[PERMANENTFLAGS (\Seen \*)]" gives "\Seen" and "\*". The name is upper-cased, the arguments
  // keep their spelling.
  ResponseCode response_code() {
    ResponseCode code;
    expect('[');
    code.name = upper(atom());
    while (!failed_ && peek() == ' ') {
      skip_spaces();
      if (peek() == ']') break;
      if (peek() == '(') {
        ++p_;
        skip_spaces();
        while (!failed_ && peek() != ')') {
          // fail() returns nothing, so the comma operator supplies the value to return.
          if (at_eol()) return fail("unterminated list in response code"), code;
          std::size_t start = p_;
          if (peek() == '"') {
            code.args.push_back(quoted());
          } else {
            while (p_ < d_.size() && d_[p_] != ' ' && d_[p_] != ')' && d_[p_] != '\r' && d_[p_] != '\n') ++p_;
            // A lone CR is no line end, but no argument can start with one either.
            if (p_ == start) return fail("unexpected character in response code"), code;
            code.args.emplace_back(d_.substr(start, p_ - start));
          }
          skip_spaces();
        }
        expect(')');
        continue;
      }
      if (peek() == '"') {
        code.args.push_back(quoted());
        continue;
      }
      std::size_t start = p_;
      while (p_ < d_.size() && d_[p_] != ' ' && d_[p_] != ']' && d_[p_] != '\r' && d_[p_] != '\n') ++p_;
      code.args.emplace_back(d_.substr(start, p_ - start));
    }
    if (!failed_ && peek() != ']') {
      // Free text inside the brackets that is not a list of arguments (some servers put
      // prose there): keep it whole as one argument.
      std::size_t start = p_;
      while (p_ < d_.size() && d_[p_] != ']' && !at_eol()) ++p_;
      code.args.emplace_back(d_.substr(start, p_ - start));
    }
    expect(']');
    return code;
  }

  StatusResponse resp_text(Status status) {
    StatusResponse out;
    out.status = status;
    // A status word with nothing behind it is accepted and leaves code and text at their defaults.
    if (at_eol()) return out;
    sp();
    if (peek() == '[') {
      out.code = response_code();
      skip_spaces();
    }
    out.text = std::string(rest_of_line());
    while (!out.text.empty() && out.text.back() == ' ') out.text.pop_back();
    return out;
  }

  static std::optional<Status> status_word(std::string_view word) {
    if (iequals(word, "OK")) return Status::Ok;
    if (iequals(word, "NO")) return Status::No;
    if (iequals(word, "BAD")) return Status::Bad;
    if (iequals(word, "PREAUTH")) return Status::PreAuth;
    if (iequals(word, "BYE")) return Status::Bye;
    return std::nullopt;
  }

  Response response() {
    if (peek() == '+') {
      ++p_;
      Continuation c;
      // The space is optional, so a bare "+" is a continuation with empty text.
      if (peek() == ' ') ++p_;
      c.text = std::string(rest_of_line());
      eol();
      return c;
    }
    if (peek() == '*') {
      ++p_;
      sp();
      Untagged u{untagged()};
      eol();
      return u;
    }
    std::size_t start = p_;
    while (p_ < d_.size() && is_atom_char(d_[p_], false) && d_[p_] != '+') ++p_;
    if (p_ == start) {
      fail("expected tag, '*' or '+'");
      return Tagged{};
    }
    Tagged t;
    t.tag = std::string(d_.substr(start, p_ - start));
    sp();
    std::size_t word_at = p_;
    auto word = atom();
    auto status = status_word(word);
    // PREAUTH and BYE exist as untagged answers only, so after a tag they are faults like an
    // unknown word. Moving back makes the error point at the word.
    if (!failed_ && (!status || *status == Status::PreAuth || *status == Status::Bye)) {
      p_ = word_at;
      fail("expected OK, NO or BAD after tag");
    }
    // Has to come before status is dereferenced: it can be empty when a step above has failed.
    if (failed_) return t;
    t.status = resp_text(*status);
    eol();
    return t;
  }

  UntaggedData untagged() {
    if (is_digit(peek())) {
      std::uint32_t n = number32();
      sp();
      std::size_t word_at = p_;
      std::string word = upper(atom());
      if (word == "EXISTS") return Exists{n};
      if (word == "RECENT") return Recent{n};
      if (word == "EXPUNGE") return Expunge{n};
      if (word == "FETCH") {
        sp();
        return fetch(n);
      }
      (void)word_at;
      // An unknown word after a number is kept with its raw text instead of failing, but the
      // number itself is dropped.
      OtherData other{std::move(word), {}};
      skip_spaces();
      other.rest = std::string(rest_of_line());
      return other;
    }
    std::string word = upper(atom());
    if (failed_) return OtherData{};
    if (auto status = status_word(word)) return resp_text(*status);
    if (word == "CAPABILITY") {
      Capabilities caps;
      while (!failed_ && !at_eol()) {
        sp();
        // Spaces at the end of the line are not the start of another name; without this, atom()
        // would fail on them.
        if (at_eol()) break;
        caps.names.push_back(upper(atom(true)));
      }
      return caps;
    }
    if (word == "LIST" || word == "LSUB") {
      sp();
      return list(word == "LSUB");
    }
    if (word == "STATUS") {
      sp();
      return status_data();
    }
    if (word == "SEARCH") return search();
    if (word == "FLAGS") {
      sp();
      return Flags{flag_list()};
    }
    if (word == "ENABLED") {
      Enabled e;
      while (!failed_ && !at_eol()) {
        sp();
        if (at_eol()) break;
        e.names.push_back(upper(atom()));
      }
      return e;
    }
    if (word == "VANISHED") {
      sp();
      Vanished v;
      if (peek() == '(') {
        ++p_;
        if (!iequals(atom(), "EARLIER")) fail("expected EARLIER");
        expect(')');
        sp();
        v.earlier = true;
      }
      std::size_t start = p_;
      while (p_ < d_.size() && (is_digit(d_[p_]) || d_[p_] == ':' || d_[p_] == ',' || d_[p_] == '*')) ++p_;
      if (p_ == start) fail("expected UID set");
      v.uids = std::string(d_.substr(start, p_ - start));
      return v;
    }
    OtherData other{std::move(word), {}};
    skip_spaces();
    // Keep the raw rest; literals inside it are framed but not interpreted.
    std::size_t start = p_;
    // Takes everything to the end of the data, since the text may span literals with line breaks
    // in them, where rest_of_line would stop too early. The position is then set back before the
    // final line end, which eol() still has to read.
    p_ = d_.size();
    std::string_view rest = d_.substr(start);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    p_ = start + rest.size();
    other.rest = std::string(rest);
    return other;
  }

  ListEntry list(bool lsub) {
    ListEntry e;
    e.lsub = lsub;
    e.attributes = flag_list();
    sp();
    // NIL means a mailbox without hierarchy, so the delimiter is left unset.
    if (at_nil()) {
      p_ += 3;
    } else if (peek() == '"') {
      std::string delim = quoted();
      // quoted() has already removed the escape, so a backslash sent as two characters counts as
      // one here.
      if (delim.size() != 1) fail("delimiter is not one character");
      else e.delimiter = delim[0];
    } else {
      fail("expected delimiter");
    }
    sp();
    e.name = astring();
    // LIST-EXTENDED data ("(CHILDINFO ...)") may follow; not used.
    skip_spaces();
    if (peek() == '(') skip_value();
    return e;
  }

  StatusData status_data() {
    StatusData s;
    s.mailbox = astring();
    sp();
    expect('(');
    skip_spaces();
    while (!failed_ && peek() != ')') {
      std::string name = upper(atom());
      sp();
      std::uint64_t v = number();
      s.items.emplace_back(std::move(name), v);
      skip_spaces();
    }
    expect(')');
    return s;
  }

  SearchData search() {
    SearchData s;
    while (!failed_ && !at_eol()) {
      sp();
      // A SEARCH line with no numbers, or with just spaces after the word, is a valid empty
      // result.
      if (at_eol()) break;
      if (peek() == '(') {
        ++p_;
        if (!iequals(atom(), "MODSEQ")) fail("expected MODSEQ");
        sp();
        s.modseq = number();
        skip_spaces();
        expect(')');
        continue;
      }
      s.ids.push_back(number32());
    }
    return s;
  }

  FetchData fetch(std::uint32_t seq) {
    FetchData f;
    f.seq = seq;
    expect('(');
    skip_spaces();
    while (!failed_ && peek() != ')') {
      // A line end between items means the list was cut off; line breaks inside literals are not
      // seen here because literal() steps over them.
      if (at_end() || at_eol()) {
        fail("unterminated FETCH item list");
        break;
      }
      fetch_item(f);
      skip_spaces();
    }
    expect(')');
    return f;
  }

  // Stops at "[" so that the section of BODY[TEXT] can be read apart, but keeps dots, so
  // RFC822.SIZE stays one name.
  std::string_view item_name() {
    std::size_t start = p_;
    while (p_ < d_.size()) {
      char c = d_[p_];
      if (c == ' ' || c == '[' || c == '(' || c == ')' || c == '\r' || c == '\n') break;
      ++p_;
    }
    if (p_ == start) fail("expected FETCH item name");
    return d_.substr(start, p_ - start);
  }

  // Reads what follows the section: for "<0> {5}" and five bytes, origin is 0 and data holds the
  // bytes. NIL leaves data empty, and FetchData::body passes over such an entry.
  void body_item(FetchData& f, std::string section) {
    BodySection b;
    b.section = std::move(section);
    if (peek() == '<') {
      ++p_;
      b.origin = number32();
      expect('>');
    }
    sp();
    b.data = nstring();
    f.bodies.push_back(std::move(b));
  }

  void fetch_item(FetchData& f) {
    std::size_t name_at = p_;
    std::string name = upper(item_name());
    if (failed_) return;
    // The bracket decides: BODY without one is followed by a structure, not by content, and falls
    // through to skip_value at the end.
    if ((name == "BODY" || name == "BINARY" || name == "BODY.PEEK") && peek() == '[') {
      ++p_;
      std::size_t start = p_;
      int depth = 0;
      // A "]" inside parentheses does not end the section; depth tells it from the closing one.
      while (p_ < d_.size() && !(d_[p_] == ']' && depth == 0)) {
        if (d_[p_] == '(') ++depth;
        if (d_[p_] == ')') --depth;
        if (d_[p_] == '\n') break;
        ++p_;
      }
      if (peek() != ']') return fail("unterminated body section");
      // Upper-cased because FetchData::body compares sections exactly; callers have to ask in
      // upper case too.
      std::string section = upper(d_.substr(start, p_ - start));
      ++p_;
      return body_item(f, std::move(section));
    }
    // The older item names are filed under the matching sections, so body("") finds a whole
    // message sent as RFC822 or as BODY[].
    if (name == "RFC822") return body_item(f, "");
    if (name == "RFC822.HEADER") return body_item(f, "HEADER");
    if (name == "RFC822.TEXT") return body_item(f, "TEXT");
    sp();
    if (failed_) return;
    if (name == "UID") {
      f.uid = number32();
    } else if (name == "FLAGS") {
      f.flags = flag_list();
    } else if (name == "INTERNALDATE") {
      f.internal_date = nstring();
    } else if (name == "RFC822.SIZE") {
      f.rfc822_size = number();
    } else if (name == "MODSEQ") {
      expect('(');
      skip_spaces();
      f.modseq = number();
      skip_spaces();
      expect(')');
    } else if (name == "X-GM-MSGID") {
      f.gm_msgid = number();
    } else if (name == "X-GM-THRID") {
      f.gm_thrid = number();
    } else if (name == "X-GM-LABELS") {
      std::vector<std::string> labels;
      expect('(');
      skip_spaces();
      while (!failed_ && peek() != ')') {
        // System labels start with a backslash, which is no atom character, so astring() would
        // fail on them.
        labels.push_back(peek() == '\\' ? flag() : astring());
        skip_spaces();
      }
      expect(')');
      f.gm_labels = std::move(labels);
    } else {
      (void)name_at;
      // Items not known here are stepped over, so an extra one does not cost the whole response.
      skip_value();
    }
  }
};

}  // namespace

namespace {

ParseError response_too_large(std::size_t offset) {
  return ParseError{offset, fmt::format("response larger than {} MiB", kMaxResponseSize >> 20)};
}

}  // namespace

// Returns the size of the first whole response, or no value when more bytes are needed. Until a
// size comes back, the caller must pass a buffer that starts at the same first byte and only
// grows: the scan position is kept between calls, so bytes already searched are not searched
// again.
std::expected<std::optional<std::size_t>, ParseError> ResponseFramer::next(std::string_view buffer) {
  while (scan_ < buffer.size()) {
    const void* hit = std::memchr(buffer.data() + scan_, '\n', buffer.size() - scan_);
    const std::size_t text_end =
        hit == nullptr ? buffer.size() : static_cast<std::size_t>(static_cast<const char*>(hit) - buffer.data()) + 1;
    // The limit covers the text of all lines so far, without literal bytes. It is tested even when
    // no line end has come, so an endless line is stopped before it fills memory.
    if (text_before_ + (text_end - line_start_) > kMaxLineLength)
      return std::unexpected(ParseError{line_start_, fmt::format("line longer than {} MiB", kMaxLineLength >> 20)});
    if (text_end > kMaxResponseSize) return std::unexpected(response_too_large(line_start_));
    if (hit == nullptr) {
      scan_ = buffer.size();
      return std::optional<std::size_t>{};
    }
    std::size_t nl = text_end - 1;
    std::size_t end = nl;
    if (end > 0 && buffer[end - 1] == '\r') --end;
    // Does the line end with a literal announcement "{n}" or "{n+}"?
    std::size_t q = end;
    bool literal = false;
    std::uint64_t size = 0;
    if (q > 0 && buffer[q - 1] == '}') {
      --q;
      if (q > 0 && buffer[q - 1] == '+') --q;
      std::size_t digits_end = q;
      while (q > 0 && buffer[q - 1] >= '0' && buffer[q - 1] <= '9') --q;
      // Nineteen digits always fit in 64 bits, so the sum below cannot wrap. A longer number is
      // not treated as a literal and the line ends the response.
      if (q < digits_end && q > 0 && buffer[q - 1] == '{' && digits_end - q <= 19) {
        literal = true;
        for (std::size_t i = q; i < digits_end; ++i) size = size * 10 + static_cast<std::uint64_t>(buffer[i] - '0');
      }
    }
    if (!literal) {
      reset();
      return std::optional<std::size_t>{text_end};
    }
    // Bounding size first also keeps the addition in the next check from wrapping.
    if (size > kMaxLiteralSize) return std::unexpected(ParseError{q, "literal too large"});
    // The response starts at the buffer's first byte, so `text_end` is its size so far.
    if (text_end + size > kMaxResponseSize) return std::unexpected(response_too_large(q));
    // Example: "* 1 FETCH (BODY[] {5}" with its line end is 23 bytes, so scanning goes on at 28,
    // past "hello"; the line ")" then ends the response at 31. With the literal still on its way,
    // scan_ lies beyond the buffer and the loop ends.
    text_before_ += text_end - line_start_;
    scan_ = text_end + static_cast<std::size_t>(size);
    line_start_ = scan_;
  }
  return std::optional<std::size_t>{};
}

std::expected<Response, ParseError> parse_response(std::string_view bytes) { return Parser(bytes).parse(); }

// Reads the first argument alone, and all of it must be digits: "12a" gives no value, not 12.
std::optional<std::uint64_t> ResponseCode::number() const {
  if (args.empty() || args[0].empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : args[0]) {
    if (!is_digit(c)) return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// The pointer leads into this object's bodies, so it is good only while they stay unchanged. A
// missing section and one answered with NIL both give null.
const std::string* FetchData::body(std::string_view section) const {
  for (const auto& b : bodies)
    if (b.section == section && b.data) return &*b.data;
  return nullptr;
}

// The comparison is exact and the parser stores names in upper case, so "UIDNEXT" is found and
// "uidnext" is not. The first of two equal names counts.
std::optional<std::uint64_t> StatusData::item(std::string_view name) const {
  for (const auto& [key, value] : items)
    if (key == name) return value;
  return std::nullopt;
}

bool Capabilities::has(std::string_view name) const {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return iequals(n, name); });
}

namespace {

// Days since 1970-01-01. The year is taken to begin in March, so a leap day is its last day and
// month lengths follow one formula. Example: 2000-03-01 gives era 5 and day 0 within it, so 5 *
// 146097 - 719468 = 11017.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year that began the March before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_internal_date(std::string_view t) {
  // dd-Mon-yyyy hh:mm:ss +zzzz, day possibly space-padded or one digit.
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  // Reads between min and max digits and moves on only if there were enough, so a one-digit day
  // passes with (1, 2) and a two-digit year fails with (4, 4).
  auto take_num = [&](std::size_t min, std::size_t max, int& out) {
    std::size_t n = 0;
    out = 0;
    while (n < t.size() && n < max && is_digit(t[n])) out = out * 10 + (t[n++] - '0');
    if (n < min) return false;
    t.remove_prefix(n);
    return true;
  };
  auto take = [&](char c) {
    if (t.empty() || t.front() != c) return false;
    t.remove_prefix(1);
    return true;
  };
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zone = 0;
  if (!take_num(1, 2, day) || !take('-') || t.size() < 3) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (iequals(t.substr(0, 3), kMonths[i])) month = i + 1;
  if (month == 0) return std::nullopt;
  t.remove_prefix(3);
  if (!take('-') || !take_num(4, 4, year) || !take(' ') || !take_num(2, 2, hh) || !take(':') ||
      !take_num(2, 2, mm) || !take(':') || !take_num(2, 2, ss) || !take(' ') || t.empty())
    return std::nullopt;
  char sign = t.front();
  if (sign != '+' && sign != '-') return std::nullopt;
  t.remove_prefix(1);
  if (!take_num(4, 4, zone) || !t.empty()) return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  // The zone was read as one number, hours times 100 plus minutes: +0530 is 530, which gives 5 *
  // 3600 + 30 * 60 = 19800 seconds.
  std::int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
  if (sign == '-') offset = -offset;
  // The offset is subtracted to get from local time to UTC: "01-Jan-1970 02:00:00 +0200" gives 0.
  return days_from_civil(year, month, static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss - offset;
}

// Gives system flags one spelling, so "\SEEN" becomes "\Seen" and can be compared exactly;
// keywords come back as they were sent.
std::string imap_flag_name(std::string_view flag) {
  static constexpr std::string_view kSystem[] = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted",
                                                 "\\Draft", "\\Recent", "\\*"};
  for (auto name : kSystem)
    if (iequals(flag, name)) return std::string(name);
  return std::string(flag);
}

}  // namespace tavrin::net::imap
