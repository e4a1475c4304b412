/*
 * Handles text held as UTF-8 bytes that may be invalid. next_code_point() is the decoder under
 * counting, cutting, trimming and splitting, which return views into the caller's text and leave
 * its bytes as they are. Case mapping and normalisation instead go through ICU's UTF-16 strings
 * and back, so invalid bytes come out of them as replacement characters. The ascii_ functions work
 * byte by byte and change or match case for A to Z alone.
 */
#include "core/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tavrin::core {
namespace {

// The length must fit in int32_t. ICU puts U+FFFD in place of malformed sequences.
icu::UnicodeString to_icu(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// A plain range test does not depend on the C locale, and bytes of multi-byte characters fall
// outside it whether char is signed or not.
bool ascii_upper_byte(char c) { return c >= 'A' && c <= 'Z'; }
char ascii_lower_byte(char c) { return ascii_upper_byte(c) ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Needs pos < text.size(), since U8_NEXT reads a byte before it checks the length. It moves pos on
// by at least one byte, so the loops built on it end. An ill-formed sequence gives
// kReplacementChar, the same answer as a replacement character really present in the text.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // ICU indexes with int32_t; message bodies stay far below that.
  auto i = static_cast<int32_t>(pos);
  const auto length = static_cast<int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? kReplacementChar : static_cast<char32_t>(c);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A lone bad byte grows to three, so the result can be longer than the input; the spare 8 bytes
  // cover four of them before the string must grow.
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(bytes, pos);
    // A genuine replacement character lands here too and is written back as the same three bytes.
    if (c == kReplacementChar) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

// Calls U8_NEXT itself because next_code_point() cannot tell an error from a genuine replacement
// character. Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above 0x10FFFF have no UTF-8 form; replacing them first keeps the
  // appended bytes valid.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For example, U+20AC gives 0xE2 0x82 0xAC: the top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// An ill-formed sequence counts as one, and a combining mark counts apart from its letter.
std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

// The cut falls between code points: two of "né!" are three bytes. A count beyond the end gives
// the whole text.
std::string_view code_point_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_code_point(text, pos);
  return text.substr(0, pos);
}

// The ASCII branch only saves the ICU call. Beyond it the no-break space counts as white space,
// while the zero-width space and kReplacementChar do not.
bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding moves a copy, so pos still stands before the first character to keep.
    std::size_t next = pos;
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk forwards (UTF-8 cannot be decoded backwards reliably when it is invalid) and remember
  // the end of the last code point that is not white space.
  std::size_t pos = 0;
  std::size_t keep = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    // With "a b  " keep becomes 1, then 3, and stays there, so the inner space survives.
    if (!is_white_space(c)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {

// Calls `run` with each run of `text` between white space, in order, as the bytes stand (invalid
// ones too).
template <class Run>
void for_each_run(std::string_view text, Run&& run) {
  std::size_t pos = 0;
  // npos means that no run is open. For " ab c" a run opens at 1, the space at 3 closes "ab", and
  // "c" is left open for the call after the loop.
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    // Most text is ASCII: a byte below 0x80 is its own code point, without ICU's decoder.
    const auto byte = static_cast<unsigned char>(text[pos]);
    const char32_t c = byte < 0x80 ? (++pos, byte) : next_code_point(text, pos);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) {
        run(text.substr(start, here - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) run(text.substr(start));
}

}  // namespace

// The pieces point into `text`, which must outlive them. Empty or all-white text gives no pieces.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  for_each_run(text, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  // Each joining space stands for at least one byte of white space, so the result never outgrows
  // this.
  out.reserve(text.size());
  for_each_run(text, [&](std::string_view piece) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  });
  return out;
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // Only decimal digits are added to the letters: an Arabic-Indic digit counts, a superscript two
  // does not.
  return is_alphabetic(c) || u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  // The root locale keeps the result independent of the user's language: "I" becomes "i" under
  // Turkish settings too.
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  // The length may change: "ß" becomes "SS".
  s.toUpper(icu::Locale::getRoot());
  return from_icu(s);
}

// Meant for comparing, not display: "Straße" and "STRASSE" both fold to "strasse". Composed and
// decomposed accents stay different.
std::string case_fold(std::string_view text) {
  icu::UnicodeString s = to_icu(text);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(s);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_byte(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_byte(a[i]) != ascii_lower_byte(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool ascii_icontains(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  // Written as a sum because text.size() - needle.size() would wrap around when the needle is
  // longer.
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (ascii_iequals(text.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Nfc joins "e" and a combining acute into "é", Nfd splits them; the K forms also replace
// compatibility characters, such as the "fi" ligature by two letters. When ICU reports a failure
// the text comes back unchanged.
std::string normalize(std::string_view text, NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns the shared instances, so they must not be deleted. The pointer stays null if `form`
  // matches no case.
  const icu::Normalizer2* normalizer = nullptr;
  switch (form) {
    case NormalForm::Nfc:
      normalizer = icu::Normalizer2::getNFCInstance(status);
      break;
    case NormalForm::Nfd:
      normalizer = icu::Normalizer2::getNFDInstance(status);
      break;
    case NormalForm::Nfkc:
      normalizer = icu::Normalizer2::getNFKCInstance(status);
      break;
    case NormalForm::Nfkd:
      normalizer = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  if (U_FAILURE(status) || normalizer == nullptr) return std::string(text);
  icu::UnicodeString out = normalizer->normalize(to_icu(text), status);
  if (U_FAILURE(status)) return std::string(text);
  return from_icu(out);
}

}  // namespace tavrin::core
