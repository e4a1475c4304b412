// Translation segments: the body (HTML or plain text, the first byte chooses) up to a NUL byte,
// then a model's answer. Segments point inside the body, batches are made within the limits, and
// applying an empty answer gives the body back unchanged.
#include "content/translate.h"
#include "harness.h"

TV_FUZZ_TARGET(translate) {
  using tavrin::fuzz::check;
  using namespace tavrin::content;
  tavrin::fuzz::Input input(data, size);
  bool html = input.byte() & 1;
  std::string_view source = input.until('\0');
  std::string_view answer_text = input.rest();
  TranslationSegments segments = html ? collect_html_segments(source) : collect_text_segments(source);
  for (const auto& occurrence : segments.occurrences) {
    check(occurrence.number >= 1 && occurrence.number <= segments.texts.size(), "an occurrence names no segment");
    for (const auto& [begin, end] : occurrence.ranges)
      check(begin <= end && end <= source.size(), "a text run outside the body");
  }
  add_subject_segment(segments, "Quarterly report");
  limit_translation_batches(segments, kTranslationMaxChars, kTranslationMaxSegments, kTranslationMaxBatches);
  check(segments.batch_starts.size() < kTranslationMaxBatches, "more batches than allowed");
  (void)translation_batches(segments);
  check(apply_translations(source, segments, {}, html) == source, "an empty answer changed the body");
  TranslationAnswer answer = parse_marked_segments(answer_text);
  (void)answer_misses_segments(segments, answer);
  (void)apply_translations(source, segments, answer, html);
  return 0;
}
