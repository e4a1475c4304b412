/*
 * Decides whether a message body is in a language other than the locale's. is_foreign_language
 * drives it: language_sample cuts the text down to clean prose, count_letters rejects samples that
 * are too short, detect_language runs CLD2, and is_foreign_detection compares the result with the
 * locale. A confident, mapped detection is judged by its language code; a weaker one only by the
 * dominant script, looked up in a table of the scripts each locale writes in. Nothing is kept
 * between calls.
 */
#include "content/language.h"

#include <array>
#include <initializer_list>
#include <utility>

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>
#include <unicode/uscript.h>

#include "content/body_text.h"
#include "core/unicode.h"

namespace tavrin::content {
namespace {

// Applied to the raw body, so the stripping of CSS and quotes works on bounded input;
// kMaxSampleChars then bounds what is left.
constexpr std::size_t kMaxChars = 8000;
constexpr std::size_t kMaxSampleChars = 2000;
constexpr std::size_t kMinLetters = 60;
// Compared with a strict "greater than". Percentages are whole numbers, so a reliable result needs
// at least 91 percent, and an unreliable one, halved to 0.5 at most, can't pass.
constexpr double kConfident = 0.9;

// The 21 languages the check knows and their codes; Croatian shares Serbian's.
std::string_view code_of(CLD2::Language language) {
  switch (language) {
    case CLD2::ENGLISH: return "en";
    case CLD2::RUSSIAN: return "ru";
    case CLD2::SERBIAN: return "sr";
    case CLD2::CROATIAN: return "sr";
    case CLD2::FRENCH: return "fr";
    case CLD2::GERMAN: return "de";
    case CLD2::SPANISH: return "es";
    case CLD2::ITALIAN: return "it";
    case CLD2::POLISH: return "pl";
    case CLD2::CHINESE: return "zh";
    case CLD2::CHINESE_T: return "zh";
    case CLD2::JAPANESE: return "ja";
    case CLD2::KOREAN: return "ko";
    case CLD2::DUTCH: return "nl";
    case CLD2::PORTUGUESE: return "pt";
    case CLD2::TURKISH: return "tr";
    case CLD2::UKRAINIAN: return "uk";
    case CLD2::CZECH: return "cs";
    case CLD2::SWEDISH: return "sv";
    case CLD2::ARABIC: return "ar";
    case CLD2::HEBREW: return "he";
    case CLD2::HINDI: return "hi";
    // An empty code makes is_foreign_detection judge by script, however confident the detection
    // is.
    default: return {};
  }
}

struct LocaleScripts {
  std::string_view code;
  std::initializer_list<Script> scripts;
};
// Used only when the code can't decide. A script missing from a locale's list means foreign, so
// each list must name every script that is normal there: Japanese needs Han beside both kana, or a
// text mostly in kanji would count as foreign. Script::Other is in no list.
const LocaleScripts kLocaleScripts[] = {
    {"ru", {Script::Cyrillic}},
    {"uk", {Script::Cyrillic}},
    {"sr", {Script::Cyrillic, Script::Latin}},
    {"ja", {Script::Hiragana, Script::Katakana, Script::Han}},
    {"zh", {Script::Han}},
    {"ko", {Script::Hangul}},
    {"ar", {Script::Arabic}},
    {"he", {Script::Hebrew}},
    {"hi", {Script::Devanagari}},
    {"cs", {Script::Latin}}, {"de", {Script::Latin}}, {"en", {Script::Latin}},
    {"es", {Script::Latin}}, {"fr", {Script::Latin}}, {"it", {Script::Latin}},
    {"nl", {Script::Latin}}, {"pl", {Script::Latin}}, {"pt", {Script::Latin}},
    {"sv", {Script::Latin}}, {"tr", {Script::Latin}},
};

Script script_of(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode code = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status)) return Script::Other;
  switch (code) {
    case USCRIPT_LATIN: return Script::Latin;
    case USCRIPT_CYRILLIC: return Script::Cyrillic;
    case USCRIPT_HAN: return Script::Han;
    case USCRIPT_HIRAGANA: return Script::Hiragana;
    case USCRIPT_KATAKANA: return Script::Katakana;
    case USCRIPT_HANGUL: return Script::Hangul;
    case USCRIPT_ARABIC: return Script::Arabic;
    case USCRIPT_HEBREW: return Script::Hebrew;
    case USCRIPT_DEVANAGARI: return Script::Devanagari;
    default: return Script::Other;
  }
}

// U+0080 to U+00A9 hold no alphabetic characters, so they are turned down without a property
// lookup.
bool is_letter(char32_t c) {
  return (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ||
         (c >= 0xAA && core::is_alphabetic(c));
}

// Without a separator the whole locale is returned: "en-US" gives "en", "fil" stays "fil". Case is
// kept.
std::string_view locale_prefix(std::string_view locale) {
  return locale.substr(0, locale.find_first_of("-_"));
}

}  // namespace

std::size_t count_letters(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_letter(core::next_code_point(text, pos))) ++n;
  }
  return n;
}

Script dominant_script(std::string_view text) {
  // Sized from Script::Other, which must therefore stay the last enumerator; a value added after
  // it would index past the end.
  std::array<std::size_t, static_cast<std::size_t>(Script::Other) + 1> counts{};
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = core::next_code_point(text, pos);
    if (is_letter(c)) ++counts[static_cast<std::size_t>(script_of(c))];
  }
  // Starting at Other gives the right answer when there are no letters. The comparison is strict,
  // so a tie with Other stays Other, and a tie between two other scripts goes to the one declared
  // first.
  std::size_t best = static_cast<std::size_t>(Script::Other);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] > counts[best]) best = i;
  }
  return static_cast<Script>(best);
}

std::optional<LanguageDetection> detect_language(std::string_view sample) {
  CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  CLD2::Language language3[3];
  int percent3[3] = {};
  double normalized_score3[3] = {};
  int text_bytes = 0;
  bool reliable = false;
  int valid_prefix_bytes = 0;
  // The sample is passed as plain text, not HTML, and with no hints. CLD2 answers UNKNOWN_LANGUAGE
  // for invalid UTF-8, which ends as no detection.
  CLD2::Language top = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      sample.data(), static_cast<int>(sample.size()), true, &hints, 0, language3, percent3,
      normalized_score3, nullptr, &text_bytes, &reliable, &valid_prefix_bytes);
  if (top == CLD2::UNKNOWN_LANGUAGE || top == CLD2::TG_UNKNOWN_LANGUAGE) return std::nullopt;
  LanguageDetection detection;
  detection.code = std::string(code_of(top));
  detection.script = dominant_script(sample);
  // The percentage counts only if the top language is also first in the list; otherwise the share
  // is 0. For example, 96 percent gives 0.96 when reliable and 0.48 when not, which leaves the
  // decision to the script.
  double share = (language3[0] == top ? percent3[0] : 0) / 100.0;
  detection.confidence = reliable ? share : share / 2;
  return detection;
}

std::string language_sample(std::string_view text) {
  std::string_view head = core::code_point_prefix(text, kMaxChars);
  std::string without_css = strip_css_rules(head, 0);
  std::string unquoted = strip_quoted(without_css);
  // A short reply above a long quote would leave too little to judge, so the quote is then kept.
  // The words below are views into this string, which has to outlive the loop.
  const std::string& working = count_letters(unquoted) >= kMinLetters ? unquoted : without_css;

  std::string sample;
  std::size_t sample_chars = 0;
  for (std::string_view word : core::split_white_space(working)) {
    if (word.find("://") != std::string_view::npos || word.find('@') != std::string_view::npos ||
        word.starts_with("www.")) {
      continue;
    }
    std::size_t word_chars = core::code_point_count(word);
    // Words are kept whole, and the first that would reach the limit ends the sample. The joining
    // blank is added after this test, so the result can hold exactly 2000 characters but no more.
    if (sample_chars + word_chars >= kMaxSampleChars) break;
    if (!sample.empty()) {
      sample.push_back(' ');
      ++sample_chars;
    }
    sample.append(word);
    sample_chars += word_chars;
  }
  return sample;
}

bool is_foreign_detection(const std::optional<LanguageDetection>& detection,
                          std::string_view locale) {
  if (!detection) return false;
  std::string_view prefix = locale_prefix(locale);
  if (detection->confidence > kConfident && !detection->code.empty()) {
    // Known codes all have two letters, so a longer prefix such as "fil" can't equal one.
    if (prefix.size() != 2) return true;
    return detection->code != prefix;
  }
  if (prefix.size() != 2) return false;
  for (const auto& entry : kLocaleScripts) {
    if (entry.code != prefix) continue;
    for (Script s : entry.scripts) {
      if (s == detection->script) return false;
    }
    return true;
  }
  return false;
}

bool is_foreign_language(std::string_view text, std::string_view locale) {
  std::string sample = language_sample(text);
  // Counts the sample, not the text, so letters in links or CSS don't help to reach the minimum.
  if (count_letters(sample) < kMinLetters) return false;
  return is_foreign_detection(detect_language(sample), locale);
}

}  // namespace tavrin::content
