// The language check of a shown message: is the plain-text body written in a language other than
// the interface language, so that a translation should be offered? Conservative: "foreign" only
// with enough text and a confident detection, or when the text is plainly in another writing
// system than the locale's.
//
// Thread contract: thread-safe. The detector (CLD2) is built into the library and needs no set-up;
// calls are pure apart from it and never block.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::content {

// Writing systems the check tells apart.
enum class Script { Latin, Cyrillic, Han, Hiragana, Katakana, Hangul, Arabic, Hebrew, Devanagari, Other };

// What the detector says about a sample.
struct LanguageDetection {
  std::string code;    // the two-letter code of one of the 21 known languages; empty when unmapped
  Script script = Script::Other;  // the dominant script of the sample's letters
  double confidence = 0;          // 0 to 1
};

// ASCII letters plus the characters from U+00AA up with the Unicode Alphabetic property.
std::size_t count_letters(std::string_view text);

// The dominant script of the letters of `text` (Other when there are none).
Script dominant_script(std::string_view text);

// Runs the detector: none when it recognises nothing. Confidence is the share of the text the top
// language holds, halved when the detector itself calls the result unreliable.
std::optional<LanguageDetection> detect_language(std::string_view sample);

// The sample the detector sees: the first 8000 characters without CSS rules, quoted replies and
// signatures (quotes kept when the rest has fewer than 60 letters), words holding "://" or "@" or
// starting with "www." skipped, at most 2000 characters.
std::string language_sample(std::string_view text);

// The decision for a detection and a locale (prefix up to "-" or "_", compared byte for byte):
// confident (above 0.9) and mapped → foreign when the code differs (always, for a prefix that is
// not two bytes); otherwise foreign only when the prefix is a known locale code and the script is
// not one that locale writes in.
bool is_foreign_detection(const std::optional<LanguageDetection>& detection, std::string_view locale);

// True when the body should be offered for translation into `locale`: fewer than 60 letters in
// the sample is never foreign.
bool is_foreign_language(std::string_view text, std::string_view locale);

}  // namespace tavrin::content
