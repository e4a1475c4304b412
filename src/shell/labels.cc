/*
 * Both lookups search one constant table by locale and fall back to English when no row matches.
 * The returned views point at string literals, so they stay valid for the whole run.
 */
#include "shell/labels.h"

#include <array>

namespace tavrin::shell {

namespace {

struct LocaleTexts {
  std::string_view locale;
  std::string_view open;
  std::string_view quit;
  std::string_view mark_read;
};

// A new row needs the count raised; a count above the number of rows would leave entries with
// empty texts.
constexpr std::array<LocaleTexts, 11> kTexts{{
    {"ru", "Открыть Vund", "Выход", "Прочитано"},
    {"de", "Vund öffnen", "Beenden", "Gelesen"},
    {"fr", "Ouvrir Vund", "Quitter", "Lu"},
    {"es", "Abrir Vund", "Salir", "Leído"},
    {"it", "Apri Vund", "Esci", "Letto"},
    {"pl", "Otwórz Vund", "Zakończ", "Przeczytane"},
    {"sr", "Otvori Vund", "Izlaz", "Pročitano"},
    {"zh", "打开 Vund", "退出", "标为已读"},
    {"ja", "Vund を開く", "終了", "既読にする"},
    {"ko", "Vund 열기", "종료", "읽음"},
    {"ar", "افتح تافرين", "إنهاء", "Mark read"},
}};

const LocaleTexts* texts_for(std::string_view locale) {
  // A longer tag such as "de-DE" stops here and gets English; the match below is case-sensitive,
  // so "DE" does too.
  if (locale.size() != 2) return nullptr;
  for (const auto& t : kTexts) {
    if (t.locale == locale) return &t;
  }
  return nullptr;
}

}  // namespace

TrayLabels tray_labels(std::string_view locale) {
  if (const auto* t = texts_for(locale)) return {t->open, t->quit};
  return {"Open Tavrin", "Quit"};
}

std::string_view mark_read_label(std::string_view locale) {
  if (const auto* t = texts_for(locale)) return t->mark_read;
  return "Mark read";
}

}  // namespace tavrin::shell
