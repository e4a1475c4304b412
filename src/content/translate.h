// Translation of a message body by an AI model without letting the model see or break the markup:
// the body is cut into numbered text segments (inline formatting reduced to numbered markers
// "<k>…</k>"), packed into bounded batches, sent with a fixed prompt, and the numbered answer is
// applied back onto the exact byte ranges of the source text runs.
//
// Thread contract: pure functions; any thread. Nothing blocks. The store rows (the translation
// saved per message) are written by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::content {

// One piece of a segment occurrence: a text run (index into `ranges`) or an inline marker.
struct SegmentPart {
  enum class Kind { Text, Open, Close };
  Kind kind = Kind::Text;
  std::size_t value = 0;  // the range index for Text, the marker id for Open and Close
  bool operator==(const SegmentPart&) const = default;
};

struct SegmentOccurrence {
  std::vector<SegmentPart> parts;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [begin, end) byte offsets in the body
  std::size_t number = 0;                                   // 1-based index into `texts`
  bool operator==(const SegmentOccurrence&) const = default;
};

struct TranslationSegments {
  std::vector<std::string> texts;  // distinct segment texts; number = position + 1
  std::vector<SegmentOccurrence> occurrences;
  std::optional<std::size_t> subject;       // number of the subject's segment
  std::vector<std::size_t> batch_starts;    // positions in `texts` of the 2nd, 3rd … batch
};

// Segment number → translated text.
using TranslationAnswer = std::map<std::uint32_t, std::string>;

// The limits the translate command uses.
inline constexpr std::size_t kTranslationMaxChars = 10000;
inline constexpr std::size_t kTranslationMaxSegments = 250;
inline constexpr std::size_t kTranslationMaxBatches = 5;

// Removes U+00AD U+034F U+200B U+2060 U+FEFF, collapses white space runs to single blanks and keeps
// one blank at either end where the text had white space there.
std::string normalize_segment_text(std::string_view text);

// The segments of an HTML body (a single forward scan, no tree): 25 inline elements become markers,
// script, style, title, head, noscript and comments are skipped, every other tag ends a segment;
// segments without letters are dropped.
TranslationSegments collect_html_segments(std::string_view html);

// The segments of a plain-text body: one per paragraph (paragraphs end at a blank line).
TranslationSegments collect_text_segments(std::string_view text);

// Adds the subject as a segment (or points at an equal existing one); nothing without letters.
void add_subject_segment(TranslationSegments& segments, std::string_view subject);

// Fills `batch_starts` within the limits; when more than `max_batches` would be needed, drops the
// texts from the first one that does not fit (and their occurrences) and returns true.
bool limit_translation_batches(TranslationSegments& segments, std::size_t max_chars,
                               std::size_t max_segments, std::size_t max_batches);

// One request text per batch: a line "[[n]] text" per segment.
std::vector<std::string> translation_batches(const TranslationSegments& segments);

// (system prompt, user message) for one batch into the locale's language; `from` names the sender.
std::pair<std::string, std::string> translation_prompt(std::string_view locale,
                                                       std::string_view from,
                                                       std::string_view batch_text);

// The language name a locale's prefix stands for in the prompt ("de-AT" → "German"; an unknown
// prefix is used as it stands).
std::string translation_language_name(std::string_view locale);

// Reads "[[n]] text" entries from a model's answer; a later entry of the same number wins.
TranslationAnswer parse_marked_segments(std::string_view answer);

// True when some segment number (1 to texts.size(), the subject's included) has no entry in the
// answer; together with the result of `limit_translation_batches` this is the translation's
// `truncated` flag.
bool answer_misses_segments(const TranslationSegments& segments, const TranslationAnswer& answer);

// Rebuilds `source` (the text the segments were collected from) with every answered occurrence's
// text runs replaced; `html` escapes & < > in the new text.
std::string apply_translations(std::string_view source, const TranslationSegments& segments,
                               const TranslationAnswer& answer, bool html);

}  // namespace tavrin::content
