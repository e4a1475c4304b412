/*
 * Tests the language check at three levels: whole texts through is_foreign_language with the real
 * detector, hand-made detections through is_foreign_detection, and the helpers that build samples
 * and count letters. The table of hand-made detections pins thresholds and fallbacks that real
 * text can't hit exactly. The long sample texts are shared by the rows of the first test.
 */
#include "content/language.h"

#include <gtest/gtest.h>

namespace tavrin::content {
namespace {

// Well over 60 letters, so the minimum is passed and the detector really runs. The same holds for
// the next two texts.
constexpr const char* kGerman =
    "Sehr geehrte Damen und Herren, vielen Dank für Ihre Anfrage vom letzten Dienstag. Wir haben "
    "die gewünschten Unterlagen geprüft und senden Ihnen anbei das überarbeitete Angebot. Bitte "
    "beachten Sie, dass die Preise nur bis zum Ende des Monats gültig sind. Für Rückfragen stehen "
    "wir Ihnen jederzeit gerne zur Verfügung. Mit freundlichen Grüßen aus Hamburg.";
constexpr const char* kEnglish =
    "Dear team, thank you for your message from last Tuesday. We have reviewed the documents you "
    "asked for and are sending you the revised offer with this email. Please note that the prices "
    "are only valid until the end of the month. If you have any questions, we are always happy to "
    "help. Kind regards from the whole office in Manchester.";
// Written in Latin script, to be accepted under "sr" by either route: code_of maps Croatian to
// "sr", and the script table lists Latin for that locale.
constexpr const char* kCroatian =
    "Poštovani, zahvaljujemo Vam na upitu od prošlog utorka. Pregledali smo tražene dokumente i u "
    "privitku Vam šaljemo izmijenjenu ponudu. Molimo Vas da uzmete u obzir da cijene vrijede samo "
    "do kraja mjeseca. Za sva dodatna pitanja stojimo Vam na raspolaganju. Srdačan pozdrav iz "
    "Zagreba, vaš tim prodaje i podrške kupcima.";

// Changes ASCII letters only. The bytes of "ü" or "ß" lie outside a to z, so the UTF-8 stays valid
// and such letters remain in lower case.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The last two rows exercise the sample. In the row of links and addresses every word is skipped,
// so no letters remain and the answer is false. In the quoted reply, "Thanks!" is too short alone,
// so the German quote is kept and decides.
TEST(IsForeignLanguage, ClearCases) {
  struct Case {
    const char* name;
    // An owning string, because some rows are built from temporaries that end with the
    // initialiser; a pointer into them would dangle.
    std::string text;
    const char* locale;
    bool foreign;
  } const kCases[] = {
      {"German under en-US", kGerman, "en-US", true},
      {"English under en-US", kEnglish, "en-US", false},
      {"English under en_GB", kEnglish, "en_GB", false},
      {"German under de", kGerman, "de", false},
      {"Croatian under sr", kCroatian, "sr", false},
      {"English under fil", kEnglish, "fil", true},
      {"English under EN", kEnglish, "EN", true},
      {"English in capitals under en", upper(kEnglish), "en", false},
      {"German in capitals under en", upper(kGerman), "en", true},
      {"short note", "Danke, bis morgen!", "en", false},
      {"only links and addresses",
       "https://example.com/a www.example.org/b someone@example.com https://x.example/c "
       "www.foo.example/d other@example.org https://y.example/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
       "de", false},
      {"German reply quoted under a short English line",
       std::string("Thanks!\n\nOn Mon, 3 Mar 2025, Anna wrote:\n> ") + kGerman, "en", true},
  };
  for (const auto& c : kCases) {
    // Names the row in a failure message, since all rows share one expectation and the loop goes
    // on after a failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_foreign_language(c.text, c.locale), c.foreign);
  }
}

// Sets code, script and confidence by hand, so the detector plays no part. The rows with
// confidence at or below 0.9, or with an empty code, reach the script table: "ru" with Latin is
// foreign, "ja" with Han is not, and "xx", which has no entry, never is.
TEST(IsForeignDetection, Table) {
  struct Case {
    const char* name;
    std::optional<LanguageDetection> detection;
    const char* locale;
    bool foreign;
  } const kCases[] = {
      {"nothing detected", std::nullopt, "en", false},
      {"confident other", LanguageDetection{"de", Script::Latin, 0.95}, "en-US", true},
      {"confident same", LanguageDetection{"en", Script::Latin, 0.95}, "en_GB", false},
      {"exactly 0.9 is unsure", LanguageDetection{"de", Script::Latin, 0.9}, "en", false},
      {"long prefix, confident", LanguageDetection{"en", Script::Latin, 0.99}, "fil", true},
      {"long prefix, unsure", LanguageDetection{"de", Script::Latin, 0.5}, "fil", false},
      {"ru, unsure Latin", LanguageDetection{"en", Script::Latin, 0.4}, "ru", true},
      {"ru, unsure Cyrillic", LanguageDetection{"uk", Script::Cyrillic, 0.4}, "ru", false},
      {"ja, unsure Han", LanguageDetection{"zh", Script::Han, 0.5}, "ja", false},
      {"ja, unsure Hangul", LanguageDetection{"ko", Script::Hangul, 0.5}, "ja-JP", true},
      {"sr accepts Latin", LanguageDetection{"", Script::Latin, 0.99}, "sr", false},
      {"unmapped and confident falls to the script", LanguageDetection{"", Script::Cyrillic, 0.99},
       "en", true},
      {"unknown two-letter locale", LanguageDetection{"de", Script::Latin, 0.5}, "xx", false},
      {"upper-case code compared exactly", LanguageDetection{"en", Script::Latin, 0.95}, "EN",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_foreign_detection(c.detection, c.locale), c.foreign);
  }
}

TEST(LanguageSample, SkipsAddressesAndStaysBounded) {
  EXPECT_EQ(language_sample("Visit https://x.example or www.example.com, mail me@example.com now"),
            "Visit or mail now");
  std::string long_text;
  // 5000 characters, below the 8000 limit on the body, so the 2000 limit does the cutting. 400
  // words of four letters with 399 blanks make 1999 characters; one more word would pass the
  // limit.
  for (int i = 0; i < 1000; ++i) long_text += "wort ";
  std::string sample = language_sample(long_text);
  EXPECT_LE(sample.size(), 2000u);
  // The lower bound catches a sample that stops far too early. The text is ASCII, so bytes equal
  // characters.
  EXPECT_GE(sample.size(), 1990u);
}

TEST(CountLetters, Table) {
  EXPECT_EQ(count_letters("abc 123 !?"), 3u);
  // U+00A9 and U+00AA sit on either side of the bound in is_letter.
  EXPECT_EQ(count_letters("\u00A9\u00AA\u00E9\u0416\u6F22"), 4u);  // © is no letter; ª é Ж 漢 are
  // Nine Cyrillic letters against two Latin ones.
  EXPECT_EQ(dominant_script("Привет, мир! ok"), Script::Cyrillic);
  EXPECT_EQ(dominant_script("123 !!"), Script::Other);
}

}  // namespace
}  // namespace tavrin::content
