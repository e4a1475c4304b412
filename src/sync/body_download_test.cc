/*
 * Pins down the parts of body downloading that need no session or store: the file names given to
 * attachments and the arithmetic of the step timings. Names go from raw text through sanitising to
 * an indexed, length-capped form, and each stage is compared with literal results. Timings are
 * summed first and rounded only for display.
 */
#include "sync/body_download.h"

#include <gtest/gtest.h>

namespace tavrin::sync {
namespace {

// A character becomes one underscore however many bytes it takes: the three-byte euro sign gives
// one, and so does a stray 0xFF byte. That literal is split because "\xffb" would be read as a
// single hex escape.
TEST(SanitizeFileName, KeepsLettersDigitsAndSafePunctuationOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } const kCases[] = {
      {"slash and colon", "report/2024:final.pdf", "report_2024_final.pdf"},
      {"accented letters, digits, spaces, parentheses", "Résumé (v2) 10.docx", "Résumé (v2) 10.docx"},
      {"path climbing", "../../etc/passwd", ".._.._etc_passwd"},
      {"backslash and control", "a\\b\tc", "a_b_c"},
      {"non-Latin letters", "تقرير.pdf", "تقرير.pdf"},
      {"symbols one underscore each", "a€b", "a_b"},
      {"invalid byte", std::string("a\xff") + "b", "a_b"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_file_name(c.in), c.out);
  }
}

TEST(AttachmentFileName, IndexPrefixDefaultNameAndLengthCap) {
  EXPECT_EQ(attachment_file_name(0, "a/b:c.txt"), "0_a_b_c.txt");
  EXPECT_EQ(attachment_file_name(1, std::nullopt), "1_attachment");

  std::string long_name(400, 'x');
  auto capped = attachment_file_name(3, long_name + ".pdf");
  EXPECT_EQ(capped.size(), kMaxFileNameBytes);
  EXPECT_TRUE(capped.starts_with("3_xxx"));
  EXPECT_TRUE(capped.ends_with(".pdf"));

  // Two-byte letters: the cut never splits a character.
  std::string letters;
  for (int i = 0; i < 200; ++i) letters += "é";
  auto cut = attachment_file_name(12, letters + ".docx");
  // An upper bound, not equality: "12_" and ".docx" take 8 of the 255 bytes, and the 247 left hold
  // 123 two-byte letters, so the name ends at 254.
  EXPECT_LE(cut.size(), kMaxFileNameBytes);
  EXPECT_TRUE(cut.ends_with("é.docx")) << cut;

  // A long "extension" is not an extension worth keeping: plain cut.
  auto no_ext = attachment_file_name(0, "a." + std::string(300, 'y'));
  EXPECT_EQ(no_ext.size(), kMaxFileNameBytes);
}

TEST(BodyFetchPhases, DisplayRoundsKibibytesDown) {
  using namespace std::chrono_literals;
  // The values fill the fields in declaration order; reordering the durations would still compile
  // but shift them.
  BodyFetchPhases p{1ms, 2ms, 3ms, 4ms, 5ms, 6ms, 5000};
  EXPECT_EQ(p.display(), "db 1ms, cred 2ms, login 3ms, select 4ms, fetch 5ms, store 6ms, 4KiB");
  p += BodyFetchPhases{1ms, 1ms, 1ms, 1ms, 1ms, 1ms, 1000};
  // Raw bytes are summed before rounding: 6000 / 1024 gives 5, whereas adding rounded sizes would
  // give 4 + 0.
  EXPECT_EQ(p.display(), "db 2ms, cred 3ms, login 4ms, select 5ms, fetch 6ms, store 7ms, 5KiB");
}

TEST(BodyFetchPhases, SubMillisecondStepsAddUpInsteadOfVanishing) {
  using namespace std::chrono_literals;
  BodyFetchPhases summed;
  // Three downloads whose steps each took 0.6 ms: the sums show 1 ms, not 0.
  for (int i = 0; i < 3; ++i) summed += BodyFetchPhases{600us, 0us, 600us, 600us, 600us, 600us, 0};
  EXPECT_EQ(summed.display(), "db 1ms, cred 0ms, login 1ms, select 1ms, fetch 1ms, store 1ms, 0KiB");
  // Five steps of 1800 us each; the rounded figures above add up to only 5 ms.
  EXPECT_EQ(summed.total(), 9000us);
}

}  // namespace
}  // namespace tavrin::sync
