/*
 * Opens PDF files held in memory, rebuilds readable text from their drawing operators, and reads
 * the encryption state and the author. extract_pdf_text takes the pages in order: it gathers a
 * page's resources and fonts, joins its content streams, parses them into a list of operations and
 * has Extractor::page_text interpret that list, which goes back through show_form for nested
 * forms. Font turns the bytes of shown strings into UTF-8. One Extractor serves a whole call, so
 * its decompression budget and its font cache carry over from page to page.
 */
#include "assistant/pdf_text.h"

// Has to stand before the qpdf headers, which look at it when they are included.
#define POINTERHOLDER_TRANSITION 4  // the reader's newer interface only

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QUtil.hh>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "assistant/prompts.h"
#include "core/unicode.h"

namespace tavrin::assistant {

PdfDocument::PdfDocument(std::unique_ptr<std::string> b, std::unique_ptr<QPDF> q)
    : bytes(std::move(b)), qpdf(std::move(q)) {}
// Defaulted here and not in the header, where QPDF is only declared: destroying a unique_ptr to it
// needs the complete type.
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() {
  qpdf.reset();  // before the bytes it reads from
}

namespace {

using Handle = QPDFObjectHandle;

// Collects piped stream data up to a limit. Past it, it records the overflow and throws to stop
// the decompression there; the reader may catch that and report a plain failure, so the flag is
// what callers look at.
class BoundedSink : public Pipeline {
 public:
  // `limit` bounds the total size of `out`, including what it held before. The caller must pass an
  // `out` no longer than `limit`, or the subtraction in write() would wrap around. The null next
  // pipeline makes this the end of the chain.
  BoundedSink(std::string& out, std::size_t limit) : Pipeline("bounded", nullptr), out_(out), limit_(limit) {}
  void write(unsigned char const* data, size_t len) override {
    // Comparing with the room left avoids a sum that could overflow. A chunk that does not fit is
    // dropped whole, and after the first overflow later writes are refused too.
    if (overflow_ || len > limit_ - out_.size()) {
      overflow_ = true;
      throw std::length_error("stream data over its limit");
    }
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool overflow() const { return overflow_; }

 private:
  std::string& out_;
  std::size_t limit_;
  bool overflow_ = false;
};

// Pipes the stream into `sink`; false when the reader reports a failure or the sink overflowed.
bool pipe_stream(Handle& stream, BoundedSink& sink, qpdf_stream_decode_level_e level) {
  try {
    bool attempted = false;
    // The last argument tells qpdf that another attempt may follow a failure. That holds for the
    // decoding levels, where append_stream_data falls back to the stored bytes, but not for
    // qpdf_dl_none, which is the fallback itself.
    return stream.pipeStreamData(&sink, &attempted, 0, level, true, level != qpdf_dl_none) && !sink.overflow();
  } catch (const std::exception&) {
    return false;
  }
}

// Appends a stream's decoded data to `out` (a stream whose filters cannot be decoded is taken as
// stored); false when `out` would exceed `limit`.
bool append_stream_data(Handle stream, std::string& out, std::size_t limit) {
  // A decoder can fail after it has delivered some output. The mark lets that partial output be
  // cut off before the stored bytes are appended, while data from earlier streams stays.
  const std::size_t mark = out.size();
  {
    BoundedSink sink(out, limit);
    if (pipe_stream(stream, sink, qpdf_dl_generalized)) return true;
    // An overflow is final: a stream that decodes to too much is refused, not taken in its stored
    // form.
    if (sink.overflow()) return false;
  }
  out.resize(mark);
  BoundedSink raw(out, limit);
  return pipe_stream(stream, raw, qpdf_dl_none);
}

// One operator with the operands written before it: "0 -14 Td" becomes op "Td" with the operands 0
// and -14.
struct Operation {
  std::string op;
  std::vector<Handle> operands;
};

class OperationCollector : public Handle::ParserCallbacks {
 public:
  std::vector<Operation> ops;
  // Operands pile up until their operator arrives and takes them along. Any left over at the end
  // of the stream belong to no operator and are dropped.
  void handleObject(Handle obj) override {
    if (obj.isOperator()) {
      ops.push_back({obj.getOperatorValue(), std::move(pending_)});
      // A moved-from vector has no specified content, so it is emptied before the next operands go
      // in.
      pending_.clear();
    } else {
      pending_.push_back(obj);
    }
  }
  void handleEOF() override {}

 private:
  std::vector<Handle> pending_;
};

// Parses content bytes by wrapping them in a new stream of `qpdf`, so reading text adds objects to
// the document in memory. If the parser throws, the operations collected so far are dropped as
// well.
std::optional<std::vector<Operation>> decode_operations(QPDF& qpdf, const std::string& content) {
  try {
    OperationCollector collector;
    Handle::parseContentStream(Handle::newStream(&qpdf, content), &collector);
    return std::move(collector.ops);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- Fonts ----------------------------------------------------------------------------------

// Unicode of the glyph names met in Differences arrays of ordinary text fonts.
std::optional<std::string> glyph_text(const std::string& name) {
  static const std::map<std::string, std::string> kNames = {
      {"space", " "},        {"exclam", "!"},      {"quotedbl", "\""},  {"numbersign", "#"},
      {"dollar", "$"},       {"percent", "%"},     {"ampersand", "&"},  {"quotesingle", "'"},
      {"parenleft", "("},    {"parenright", ")"},  {"asterisk", "*"},   {"plus", "+"},
      {"comma", ","},        {"hyphen", "-"},      {"period", "."},     {"slash", "/"},
      {"zero", "0"},         {"one", "1"},         {"two", "2"},        {"three", "3"},
      {"four", "4"},         {"five", "5"},        {"six", "6"},        {"seven", "7"},
      {"eight", "8"},        {"nine", "9"},        {"colon", ":"},      {"semicolon", ";"},
      {"less", "<"},         {"equal", "="},       {"greater", ">"},    {"question", "?"},
      {"at", "@"},           {"bracketleft", "["}, {"backslash", "\\"}, {"bracketright", "]"},
      {"underscore", "_"},   {"quoteleft", "\u2018"}, {"quoteright", "\u2019"},
      {"quotedblleft", "\u201c"}, {"quotedblright", "\u201d"}, {"endash", "\u2013"},
      {"emdash", "\u2014"},  {"bullet", "\u2022"}, {"fi", "fi"},        {"fl", "fl"},
      {"ff", "ff"},          {"ffi", "ffi"},       {"ffl", "ffl"},      {"Euro", "\u20ac"},
  };
  // Single letters name themselves. Digits do not take this way; their glyph names are words such
  // as "one", found in the table.
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) return name;
  if (const auto found = kNames.find(name); found != kNames.end()) return found->second;
  // Accepts "uni" with exactly four hex digits: "uni263A" gives U+263A. The digits are checked
  // before std::stoul, which would otherwise throw on a name such as "uniform".
  if (name.size() == 7 && name.starts_with("uni")) {
    const auto hex = name.substr(3);
    if (hex.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos) {
      std::string out;
      core::append_utf8(out, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
      return out;
    }
  }
  return std::nullopt;
}

// A font as far as text is concerned: its character codes and what they mean.
struct Font {
  bool composite = false;                      // Type0: two-byte codes unless the CMap says otherwise
  std::vector<std::size_t> code_lengths;       // from the ToUnicode code space, longest first
  std::map<std::string, std::string> unicode;  // code bytes → text, from ToUnicode
  std::map<unsigned char, std::string> differences;
  bool mac_roman = false;

  // Tries the ToUnicode mappings first, longest code first. Without a match, a composite font
  // skips two bytes, and a simple font takes one byte through `differences` or else through its
  // base encoding. Each round moves `pos` forward, so the loop ends on any input.
  std::string decode(const std::string& bytes) const {
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      bool matched = false;
      for (const std::size_t len : code_lengths) {
        // Near the end of the string a long code may no longer fit while a shorter one still does,
        // so this goes on to the next length.
        if (pos + len > bytes.size()) continue;
        if (const auto found = unicode.find(bytes.substr(pos, len)); found != unicode.end()) {
          out.append(found->second);
          pos += len;
          matched = true;
          break;
        }
      }
      if (matched) continue;
      if (composite) {
        // May step past the end when one byte is left over; the loop condition then ends the
        // decoding.
        pos += 2;  // a CID without a Unicode mapping says nothing readable
        continue;
      }
      const auto code = static_cast<unsigned char>(bytes[pos++]);
      if (const auto found = differences.find(code); found != differences.end()) {
        out.append(found->second);
      } else {
        const std::string one(1, static_cast<char>(code));
        out.append(mac_roman ? QUtil::mac_roman_to_utf8(one) : QUtil::win_ansi_to_utf8(one));
      }
    }
    return out;
  }
};

// Reads the bfchar and bfrange sections of a ToUnicode CMap: codes of one to four bytes, at most
// kMaxMappings of them, so a hostile CMap cannot grow the table without bound.
void read_to_unicode(Handle stream, Font& font, std::size_t& budget) {
  constexpr std::size_t kMaxMappings = 131'072;
  std::string data;
  // With the smaller of both bounds, neither a successful nor a failed read can take more than
  // `budget` holds, so the subtraction below cannot wrap.
  const std::size_t limit = std::min(kPdfStreamLimit, budget);
  const bool ok = append_stream_data(stream, data, limit);
  budget -= ok ? data.size() : limit;  // a failed read still cost up to its limit
  if (!ok) return;
  // A CMap also writes operands before operators, so the content parser can read it. The count in
  // "1 beginbfchar <0041> <0048> endbfchar" goes to the begin operator, and the code pairs arrive
  // as operands of the end operator, which is why the loop looks at the end operators.
  OperationCollector collector;
  try {
    Handle::parseContentStream(Handle::newStream(stream.getOwningQPDF(), data), &collector);
  } catch (const std::exception&) {
    return;
  }
  // Kept sorted, so that copying it in reverse at the end gives decode() the longest codes first.
  std::set<std::size_t> lengths;
  for (auto& [op, operands] : collector.ops) {
    if (op == "endcodespacerange") {
      // From the code space just the code lengths are taken; its bounds are not used to check
      // codes.
      for (auto& o : operands) {
        if (o.isString() && !o.getStringValue().empty() && o.getStringValue().size() <= 4) {
          lengths.insert(o.getStringValue().size());
        }
      }
    } else if (op == "endbfchar") {
      // Operands come in pairs of code and UTF-16 text; an incomplete pair at the end is ignored.
      for (std::size_t i = 0; i + 1 < operands.size(); i += 2) {
        if (!operands[i].isString() || !operands[i + 1].isString()) continue;
        const std::string code = operands[i].getStringValue();
        if (code.empty() || code.size() > 4 || font.unicode.size() >= kMaxMappings) continue;
        font.unicode[code] = QUtil::utf16_to_utf8(operands[i + 1].getStringValue());
        lengths.insert(code.size());
      }
    } else if (op == "endbfrange") {
      // Operands come in threes: first code, last code, and either the text of the first code or
      // an array with one text per code.
      for (std::size_t i = 0; i + 2 < operands.size(); i += 3) {
        if (!operands[i].isString() || !operands[i + 1].isString()) continue;
        std::string lo = operands[i].getStringValue();
        const std::string hi = operands[i + 1].getStringValue();
        if (lo.empty() || lo.size() > 4 || lo.size() != hi.size()) continue;
        lengths.insert(lo.size());
        auto& dst = operands[i + 2];
        std::string base = dst.isString() ? dst.getStringValue() : std::string();
        // Both codes have the same length, so comparing them as strings orders them by value. The
        // range ends after `hi`, after 256 codes or when the table is full, whichever comes first.
        for (int n = 0; n < 256 && lo <= hi && font.unicode.size() < kMaxMappings; ++n) {
          if (dst.isArray()) {
            // Entry n belongs to the n-th code of the range. An entry that is no string adds no
            // mapping, but the count goes on, so later entries keep their codes.
            auto item = dst.getArrayItem(n);
            if (item.isString()) font.unicode[lo] = QUtil::utf16_to_utf8(item.getStringValue());
          } else if (!base.empty()) {
            font.unicode[lo] = QUtil::utf16_to_utf8(base);
            // The text counts up along with the code: <0042> <0043> <00E9> maps 0042 to U+00E9 and
            // 0043 to U+00EA.
            ++reinterpret_cast<unsigned char&>(base.back());
          }
          // next code: increment the last byte (ranges vary only in their last byte)
          if (static_cast<unsigned char>(lo.back()) == 0xFF) break;
          // Reached with a last byte below 0xFF, so it cannot wrap to 0x00, which would make `lo
          // <= hi` hold again and map codes outside the range.
          ++reinterpret_cast<unsigned char&>(lo.back());
        }
      }
    }
  }
  font.code_lengths.assign(lengths.rbegin(), lengths.rend());
}

// `budget`: decompressed bytes the document may still spend, reduced by the ToUnicode stream.
Font read_font(Handle dict, std::size_t& budget) {
  Font font;
  font.composite = dict.getKey("/Subtype").isNameAndEquals("/Type0");
  auto encoding = dict.getKey("/Encoding");
  if (encoding.isDictionary()) {
    font.mac_roman = encoding.getKey("/BaseEncoding").isNameAndEquals("/MacRomanEncoding");
    auto differences = encoding.getKey("/Differences");
    if (differences.isArray()) {
      // A number sets the code for the next name, and names in a row take successive codes: [65
      // /bullet /uni263A] sets 65 and 66.
      int code = 0;
      for (auto item : differences.aitems()) {
        if (item.isInteger()) {
          code = item.getIntValueAsInt();
        } else if (item.isName()) {
          if (code >= 0 && code < 256) {
            // getName() includes the leading slash, which the glyph table does not have. An
            // unknown glyph name adds no entry, so decode() uses the base encoding for that code.
            if (auto text = glyph_text(item.getName().substr(1))) font.differences[static_cast<unsigned char>(code)] = *text;
          }
          ++code;
        }
      }
    }
  } else {
    font.mac_roman = encoding.isNameAndEquals("/MacRomanEncoding");
  }
  if (auto to_unicode = dict.getKey("/ToUnicode"); to_unicode.isStream()) read_to_unicode(to_unicode, font, budget);
  return font;
}

using FontMap = std::map<std::string, const Font*>;

// ---- Text -----------------------------------------------------------------------------------

struct Extractor {
  // Must outlive the extractor, which parses the content of forms through it.
  QPDF& qpdf;
  // Decompressed content left for the whole document: pages or forms may share one large stream,
  // and each use would otherwise inflate it again.
  std::size_t budget = kPdfDocumentBudget;

  // Charges decompressed bytes to the document. A charge that does not fit empties the budget and
  // does not just fail, because extract_pdf_text stops reading pages when it sees zero.
  bool spend(std::size_t bytes) {
    if (bytes > budget) {
      budget = 0;
      return false;
    }
    budget -= bytes;
    return true;
  }
  // FontMap holds plain pointers into this map and the deque below, and they must survive fonts
  // added later by other pages and forms. Neither may become a container that moves its elements
  // as it grows.
  std::map<QPDFObjGen, Font> fonts_by_object{};  // each font read once per document
  std::deque<Font> direct_fonts{};              // fonts written inline (a deque keeps them in place)

  FontMap resource_fonts(Handle resources) {
    FontMap map;
    auto font_dict = resources.getKey("/Font");
    if (!font_dict.isDictionary()) return map;
    for (auto [name, font] : font_dict.ditems()) {
      if (!font.isDictionary()) continue;
      if (font.isIndirect()) {
        // The object number is the key, so a font shared by many pages charges its ToUnicode
        // stream to the budget once. Inline fonts have no such number and are read anew on each
        // call.
        auto [it, fresh] = fonts_by_object.try_emplace(font.getObjGen());
        if (fresh) it->second = read_font(font, budget);
        map[name] = &it->second;
      } else {
        direct_fonts.push_back(read_font(font, budget));
        map[name] = &direct_fonts.back();
      }
    }
    return map;
  }

  static void push_space(std::string& text) {
    if (!text.empty() && !core::is_white_space(static_cast<unsigned char>(text.back()))) text.push_back(' ');
  }
  // Does nothing at the start or after a line feed, so several line-ending operators in a row,
  // such as T* and ET, give one break.
  static void push_newline(std::string& text) {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
  }

  // Appends the strings among the operands (arrays element by element); a number below -100 is a
  // word gap. Answers the characters appended.
  static std::size_t append_shown_text(std::vector<Handle>& operands, const Font* font, std::string& text) {
    // Text shown without a known font is left out, since its codes have no meaning here.
    if (font == nullptr) return 0;
    std::size_t added = 0;
    auto one = [&](Handle& o) {
      if (o.isString()) {
        const std::string decoded = font->decode(o.getStringValue());
        // Counts characters, not bytes, because page_text uses the sum to estimate how wide the
        // shown text is.
        added += core::code_point_count(decoded);
        text.append(decoded);
      } else if (o.isNumber() && o.getNumericValue() < -100) {
        // push_space may add nothing, so the growth of the text is counted instead of a fixed 1.
        const std::size_t before = text.size();
        push_space(text);
        added += text.size() - before;
      }
    };
    for (auto& o : operands) {
      if (o.isArray()) {
        for (auto item : o.aitems()) one(item);
      } else {
        one(o);
      }
    }
    return added;
  }

  // Gives nothing for a missing operand or one that is no number, so callers can handle malformed
  // operators without checks of their own.
  static std::optional<double> number(std::vector<Handle>& operands, std::size_t i) {
    if (i >= operands.size() || !operands[i].isNumber()) return std::nullopt;
    return operands[i].getNumericValue();
  }

  void page_text(std::vector<Operation>& ops, const FontMap& fonts, std::vector<Handle>& resources,
                 std::string& text, int depth, std::set<QPDFObjGen>& visited) {
    const Font* font = nullptr;
    // Font, size and position start afresh for each content list, so a form does not take over the
    // state of the page that shows it. `line_count` holds the characters shown since the last
    // move, and `last` the origin set by the previous Tm in the same text object.
    double size = 12;
    double line_count = 0;
    std::optional<std::pair<double, double>> last;
    for (auto& [op, operands] : ops) {
      if (op == "Tf") {
        // Cleared first, so that an unknown font name hides the text that follows instead of
        // decoding it with the previous font.
        font = nullptr;
        if (!operands.empty() && operands[0].isName()) {
          if (const auto found = fonts.find(operands[0].getName()); found != fonts.end()) font = found->second;
        }
        // The size scales the word-gap thresholds below, so it is made positive and at least 1.
        // Without a numeric operand the previous size stays.
        if (const auto s = number(operands, 1)) size = std::max(std::fabs(*s), 1.0);
      } else if (op == "Tj" || op == "TJ") {
        line_count += static_cast<double>(append_shown_text(operands, font, text));
      } else if (op == "'") {
        push_newline(text);
        line_count = static_cast<double>(append_shown_text(operands, font, text));
      } else if (op == "\"") {
        push_newline(text);
        std::vector<Handle> third;
        // This operator takes two spacing numbers before its string, so just the third operand is
        // shown.
        line_count = operands.size() >= 3 ? static_cast<double>(append_shown_text(third = {operands[2]}, font, text)) : 0;
      } else if (op == "Td" || op == "TD") {
        const auto dy = number(operands, 1);
        const auto dx = number(operands, 0);
        if (dy && *dy != 0) {  // NaN compares unequal too
          push_newline(text);
        } else if (dx && *dx > (line_count + 0.5) * size) {
          push_space(text);
        }
        line_count = 0;
      } else if (op == "T*" || op == "ET") {
        push_newline(text);
        line_count = 0;
      } else if (op == "BT") {
        last.reset();
        line_count = 0;
      } else if (op == "Tm") {
        // Operands 4 and 5 of the matrix are the position. It is compared with the previous Tm,
        // not with the end of the text: a height differing by more than 0.5 starts a line,
        // otherwise a distance above the font size is a word gap.
        const auto x = number(operands, 4);
        const auto y = number(operands, 5);
        if (operands.size() >= 6 && last && x) {
          if (y && std::fabs(last->second - *y) > 0.5) {
            push_newline(text);
          } else if (std::fabs(*x - last->first) > size) {
            push_space(text);
          }
        }
        if (operands.size() >= 6 && x && y) {
          last = {*x, *y};
        } else {
          last.reset();
        }
        line_count = 0;
      } else if (op == "Do" && depth <= 7 && !operands.empty() && operands[0].isName()) {
        show_form(operands[0].getName(), resources, fonts, text, depth, visited);
      }
    }
  }

  void show_form(const std::string& name, std::vector<Handle>& resources, const FontMap& fonts,
                 std::string& text, int depth, std::set<QPDFObjGen>& visited) {
    // Dictionaries are searched in order, and the first one with an indirect object under this
    // name decides, even if that object then turns out not to be a form.
    for (auto& dict : resources) {
      auto xobjects = dict.getKey("/XObject");
      if (!xobjects.isDictionary()) continue;
      auto form = xobjects.getKey(name);
      if (!form.isIndirect()) continue;
      // Marked before its content is read, so a form that shows itself, directly or through
      // others, ends here.
      if (!visited.insert(form.getObjGen()).second) return;
      if (!form.isStream() || !form.getDict().getKey("/Subtype").isNameAndEquals("/Form")) return;
      std::string content;
      const std::size_t limit = std::min(kPdfStreamLimit, budget);
      if (!append_stream_data(form, content, limit)) {
        spend(limit);  // a failed read still cost up to its limit
        return;
      }
      if (!spend(content.size())) return;
      auto ops = decode_operations(qpdf, content);
      if (!ops) return;
      auto own = form.getDict().getKey("/Resources");
      // A form's own resources replace the caller's entirely, for fonts and for nested forms.
      // Without its own, the form uses those of the caller.
      if (own.isDictionary()) {
        std::vector<Handle> own_resources{own};
        page_text(*ops, resource_fonts(own), own_resources, text, depth + 1, visited);
      } else {
        page_text(*ops, fonts, resources, text, depth + 1, visited);
      }
      return;
    }
  }
};

// The page's own Resources first, then those of its ancestors.
std::vector<Handle> page_resources(Handle page) {
  std::vector<Handle> out;
  std::set<QPDFObjGen> seen;
  for (auto node = page; node.isDictionary(); node = node.getKey("/Parent")) {
    // Stops when an indirect node turns up again, so a circular chain of parents cannot loop
    // forever.
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
    if (auto r = node.getKey("/Resources"); r.isDictionary()) out.push_back(r);
  }
  return out;
}

// Joins the page's content streams into one, because they form a single program. One unreadable
// stream gives up the whole page.
std::optional<std::string> page_content(Handle page) {
  auto contents = page.getKey("/Contents");
  std::vector<Handle> streams;
  if (contents.isArray()) {
    for (auto item : contents.aitems()) streams.push_back(item);
  } else {
    streams.push_back(contents);
  }
  std::string data;
  for (auto& stream : streams) {
    if (!stream.isStream() || !append_stream_data(stream, data, kPdfStreamLimit)) return std::nullopt;
    // Leaves room for the line feed below, so `data` never exceeds the limit that the next
    // append_stream_data measures against. The line feed keeps the last token of one stream apart
    // from the first of the next.
    if (data.size() >= kPdfStreamLimit) return std::nullopt;
    data.push_back('\n');
  }
  return data;
}

}  // namespace

std::optional<PdfDocument> parse_pdf(std::string bytes) {
  // The string lives on the heap, so its characters keep their address when the PdfDocument moves.
  // A short string stores them inside the object itself and would otherwise move with it.
  auto owned = std::make_unique<std::string>(std::move(bytes));
  auto qpdf = std::make_unique<QPDF>();
  try {
    qpdf->setSuppressWarnings(true);
    qpdf->processMemoryFile("attachment", owned->data(), owned->size());
    // Walks the page tree now, so that a file with an unusable one is refused here and not during
    // text extraction.
    qpdf->getAllPages();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return PdfDocument(std::move(owned), std::move(qpdf));
}

bool pdf_is_encrypted(const PdfDocument& document) {
  return document.qpdf->isEncrypted() || document.qpdf->getTrailer().hasKey("/Encrypt");
}

std::optional<std::string> extract_pdf_text(const PdfDocument& document, std::size_t limit) {
  QPDF& qpdf = *document.qpdf;
  Extractor extractor{qpdf};
  std::string text;
  std::size_t chars = 0;
  try {
    for (auto page : qpdf.getAllPages()) {
      // Checked between pages, so the text may run past `limit`; truncate_text cuts it at the end.
      if (chars >= limit || extractor.budget == 0) break;
      try {
        auto resources = page_resources(page);
        FontMap fonts;
        // Fonts come from the nearest dictionary that has a Font entry and are not merged with
        // those further up, while forms are searched in the whole list.
        for (auto& dict : resources) {
          if (dict.getKey("/Font").isDictionary()) {
            fonts = extractor.resource_fonts(dict);
            break;
          }
        }
        const auto content = page_content(page);
        if (!content) extractor.spend(std::min(kPdfStreamLimit, extractor.budget));
        if (content && extractor.spend(content->size())) {
          if (auto ops = decode_operations(qpdf, *content)) {
            // New for each page, so a form used on several pages gives its text on each of them.
            std::set<QPDFObjGen> visited;
            extractor.page_text(*ops, fonts, resources, text, 0, visited);
          }
        }
      } catch (const std::exception&) {
        // a page the reader cannot follow gives no text; the others still do
      }
      if (!text.empty() && text.back() != '\n') text.push_back('\n');
      chars = core::code_point_count(text);
    }
  } catch (const std::exception&) {
  }
  // Also reached after an exception from the page list, so text gathered before it is kept.
  const std::string_view trimmed = core::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return truncate_text(trimmed, limit);
}

std::optional<std::string> pdf_info_author(const PdfDocument& document) {
  try {
    auto info = document.qpdf->getTrailer().getKey("/Info");
    if (!info.isDictionary()) return std::nullopt;
    auto author = info.getKey("/Author");
    // The type test looks through a reference to the object behind it, so indirect values are
    // excluded separately.
    if (author.isIndirect() || !author.isString()) return std::nullopt;
    return author.getUTF8Value();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tavrin::assistant
