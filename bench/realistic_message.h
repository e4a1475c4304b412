// Raw mail shaped like ordinary delivered messages, for benchmarks that fill a server.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tavrin::bench {

// Message `n` with the header block of ordinary delivered mail (about 2 KB): four Received hops,
// a DKIM signature, authentication results and list headers, and a one-line plain-text body.
inline std::string realistic_message(int n) {
  std::string received;
  for (int hop = 0; hop < 4; ++hop)
    received += fmt::format(
        "Received: from mx{0}.relay.example.net (mx{0}.relay.example.net [192.0.2.{0}])\r\n"
        "\tby mail.example.test (Postfix) with ESMTPS id 4Tq{1:06}{0}\r\n"
        "\tfor <ann@example.test>; Mon, 1 Jan 2024 10:{2:02}:00 +0000 (UTC)\r\n",
        hop + 1, n, n % 60);
  return fmt::format(
      "{}DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=sel; h=from:to:subject:date;\r\n"
      "\tbh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=; b=dGVzdHNpZ25hdHVyZXRlc3RzaWduYXR1cmU=\r\n"
      "Authentication-Results: mail.example.test; spf=pass smtp.mailfrom=example.org; dkim=pass\r\n"
      "From: \"Newsletter {}\" <news{}@example.org>\r\nTo: Ann Lee <ann@example.test>\r\n"
      "Subject: Weekly digest number {} with a longer subject line than most\r\n"
      "Message-ID: <digest-{}@example.org>\r\nDate: Mon, 1 Jan 2024 10:{:02}:00 +0000\r\n"
      "List-Unsubscribe: <https://example.org/u/{}>, <mailto:unsub@example.org?subject=u{}>\r\n"
      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nBody {}.\r\n",
      received, n % 17, n % 17, n, n, n % 60, n, n, n);
}

// A pseudo-random sequence that a seed fixes (xorshift32).
struct XorShift {
  std::uint32_t state;
  std::uint32_t operator()() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// The word list of corpus_message's bodies.
inline constexpr const char* kCorpusWords[] = {
    "meeting", "report", "budget", "review", "project", "team", "quarter", "update", "customer", "release",
    "schedule", "design", "invoice", "travel", "contract", "draft", "proposal", "summary", "launch", "support",
    "the", "and", "for", "with", "this", "that", "from", "will", "about", "please", "thanks", "next", "week",
    "monday", "friday", "office", "question", "answer", "follow", "details", "numbers", "figures", "plan",
};

// Message `n` with the header block of realistic_message (about 2 KB) over `text` (CRLF line
// ends); every fifth message is multipart/alternative with a plain-text and an HTML part.
inline std::string message_with_text(int n, const std::string& text) {
  std::string head = realistic_message(n);
  head.resize(head.find("Content-Type: text/plain"));  // the header block up to its content type
  if (n % 5 != 0) return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
  std::string html = "<html><body><p>" + text + "</p></body></html>\r\n";
  return head + fmt::format(
                    "Content-Type: multipart/alternative; boundary=\"alt{0}\"\r\n\r\n"
                    "--alt{0}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{1}"
                    "--alt{0}\r\nContent-Type: text/html; charset=utf-8\r\n\r\n{2}--alt{0}--\r\n",
                    n, text, html);
}

// Message `n` of a realistic mailbox: message_with_text over a body of 15 to 600 words drawn from
// a fixed word list (the same `n` always gives the same message).
inline std::string corpus_message(int n) {
  constexpr std::size_t kWordCount = std::size(kCorpusWords);
  XorShift next{static_cast<std::uint32_t>(n) * 2654435761u + 12345u};
  const int words = 15 + static_cast<int>(next() % 586);
  std::string text;
  for (int i = 0; i < words; ++i) {
    text += kCorpusWords[next() % kWordCount];
    text += (i + 1) % 12 == 0 ? ".\r\n" : " ";
  }
  text += "\r\n";
  return message_with_text(n, text);
}

// Message `n` of a mailbox shaped like a person's own (the same `n` always gives the same
// message): conversations of one to six messages (In-Reply-To, References, "Re:" subjects), a
// third of the subjects non-ASCII (RFC 2047, base64 or quoted-printable), bodies drawn with a
// skewed frequency from a vocabulary of a few hundred words in four languages; most messages
// multipart/alternative with a styled HTML part, one in ten HTML only, one in eight with a
// base64 attachment of 8 to 120 KB (a PDF, or an inline image referenced by Content-ID),
// quoted-printable text parts. About 18 KB a message on average.
inline std::string mixed_corpus_message(int n) {
  static constexpr const char* kMoreWords[] = {
      "Angebot", "Überprüfung", "Rechnung", "Besprechung", "Grüße", "nächste", "Woche", "für", "über", "Änderung",
      "réunion", "déjà", "équipe", "prévu", "données", "été", "français", "première", "réponse", "à",
      "встреча", "отчёт", "бюджет", "проект", "команда", "неделя", "спасибо", "вопрос", "данные", "план",
      "会議", "資料", "予算", "確認", "お願いします", "来週", "報告", "東京", "担当", "変更",
      "server", "database", "backup", "migration", "deadline", "holiday", "lunch", "agenda", "minutes", "slides",
      "contractor", "warehouse", "shipment", "delivery", "payment", "reminder", "renewal", "license", "account",
      "password", "security", "policy", "training", "workshop", "conference", "flight", "hotel", "receipt",
  };
  constexpr std::size_t kWordCount = std::size(kCorpusWords) + std::size(kMoreWords);
  auto word = [&](std::size_t i) -> std::string_view {
    return i < std::size(kCorpusWords) ? kCorpusWords[i] : kMoreWords[i - std::size(kCorpusWords)];
  };
  static constexpr const char* kSubjects[] = {
      "Quarterly budget review", "Angebot für das nächste Quartal", "Réunion de l'équipe lundi",
      "Отчёт за неделю", "来週の会議について", "Server migration plan", "Invoice 2024-117 overdue",
      "Überprüfung der Verträge", "Travel booking confirmation", "Données du projet été",
      "Contract renewal", "Lunch on Friday?", "Проект: новые данные", "資料の確認をお願いします",
  };
  constexpr std::size_t kSubjectCount = sizeof kSubjects / sizeof kSubjects[0];
  static constexpr const char* kPeople[][2] = {
      {"Bob Marsh", "bob@example.org"},      {"Zoë Faure", "zoe@example.fr"},
      {"Jürgen Weiß", "juergen@example.de"}, {"Анна Иванова", "anna@example.ru"},
      {"山田 太郎", "yamada@example.jp"},      {"Carol Diaz", "carol@example.com"},
  };
  constexpr std::size_t kPeopleCount = sizeof kPeople / sizeof kPeople[0];
  XorShift next{static_cast<std::uint32_t>(n) * 2246822519u + 374761393u};
  auto base64 = [](std::string_view in, bool lines) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
      out += kDigits[(v >> 18) & 63];
      out += kDigits[(v >> 12) & 63];
      out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
      out += i + 2 < in.size() ? kDigits[v & 63] : '=';
      if (lines && (i / 3 + 1) % 19 == 0) out += "\r\n";
    }
    if (lines && !out.ends_with("\r\n")) out += "\r\n";
    return out;
  };
  auto quoted_printable = [](std::string_view in) {
    std::string out;
    std::size_t line = 0;
    for (char ch : in) {
      const auto c = static_cast<unsigned char>(ch);
      std::string piece = (c >= 33 && c <= 126 && c != '=') || c == ' ' ? std::string(1, ch)
                          : ch == '\n' || ch == '\r'                    ? std::string(1, ch)
                                                                        : fmt::format("={:02X}", c);
      if (ch == '\n') line = 0;
      else if (line + piece.size() > 73) {
        out += "=\r\n";
        line = 0;
      }
      out += piece;
      if (ch != '\n' && ch != '\r') line += piece.size();
    }
    return out;
  };
  // Conversations: message n belongs to conversation n / 4 (messages n with the same quotient),
  // cut short at a pseudo-random length of one to six.
  const int thread = n / 4;
  const int position = n % 4;
  std::uint32_t thread_state = static_cast<std::uint32_t>(thread) * 2654435761u + 7u;
  const std::string& subject_text = kSubjects[thread_state % kSubjectCount];
  const bool reply = position > 0 && (thread_state >> 8) % 6 >= static_cast<std::uint32_t>(position);
  const auto* from = kPeople[next() % kPeopleCount];
  const std::string subject = (reply ? "Re: " : "") + subject_text;
  const bool ascii = std::all_of(subject.begin(), subject.end(), [](char c) { return c > 0; });
  const std::string encoded_subject =
      ascii ? subject
      : n % 2 == 0
          ? "=?UTF-8?B?" + base64(subject, false) + "?="
          : "=?UTF-8?Q?" + [&] {
              std::string q;
              for (char ch : subject) {
                const auto c = static_cast<unsigned char>(ch);
                q += c == ' ' ? std::string("_") : std::isalnum(c) ? std::string(1, ch) : fmt::format("={:02X}", c);
              }
              return q;
            }() + "?=";
  std::string refs;
  for (int p = 0; p < position && reply; ++p) {
    refs += fmt::format("{}<mix-{}@example.org>", p ? " " : "", thread * 4 + p);
  }
  std::string head = realistic_message(n);
  head.resize(head.find("From: "));  // the Received hops, DKIM and authentication results
  head += fmt::format("From: =?UTF-8?B?{}?= <{}>\r\nTo: Ann Lee <ann@example.test>\r\nSubject: {}\r\n"
                      "Message-ID: <mix-{}@example.org>\r\nDate: Mon, 1 Jan 2024 {:02}:{:02}:00 +0000\r\n",
                      base64(from[0], false), from[1], encoded_subject, n, (n / 60) % 24, n % 60);
  if (reply) head += fmt::format("In-Reply-To: <mix-{}@example.org>\r\nReferences: {}\r\n", n - 1, refs);
  head += "MIME-Version: 1.0\r\n";

  // Skewed word frequencies: the square of a uniform draw favours the first words of the list.
  const int words = 20 + static_cast<int>(next() % 400);
  std::string text;
  for (int i = 0; i < words; ++i) {
    const double u = static_cast<double>(next() % 10007) / 10007.0;
    text += word(static_cast<std::size_t>(u * u * kWordCount) % kWordCount);
    text += (i + 1) % 11 == 0 ? ".\n" : " ";
  }
  text += "\n";
  if (reply) {
    text += "\nOn Monday, someone wrote:\n";
    for (int i = 0; i < 8; ++i) text += "> " + std::string(word(next() % kWordCount)) + " earlier text quoted here\n";
  }
  std::string crlf;
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  std::string html = "<html><head><style>body{font-family:Arial,sans-serif;color:#222}td{padding:4px}"
                     ".footer{font-size:11px;color:#888}</style></head><body><table width=\"100%\"><tr><td>";
  for (char ch : text) html += ch == '\n' ? std::string("<br>\r\n") : std::string(1, ch);
  html += "</td></tr></table><p class=\"footer\">Sent from the office &mdash; "
          "<a href=\"https://example.org/unsubscribe\">unsubscribe</a></p></body></html>\r\n";
  const std::string text_part = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                                "quoted-printable\r\n\r\n" + quoted_printable(crlf) + "\r\n";
  const std::string html_part = "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "
                                "quoted-printable\r\n\r\n" + quoted_printable(html) + "\r\n";
  const std::uint32_t kind = next() % 40;
  std::string body;
  if (kind < 4) {
    body = html_part;  // HTML only
  } else {
    body = fmt::format("Content-Type: multipart/alternative; boundary=\"alt{0}\"\r\n\r\n--alt{0}\r\n{1}--alt{0}\r\n{2}"
                       "--alt{0}--\r\n",
                       n, text_part, html_part);
  }
  if (kind >= 35) {  // one in eight: an attachment
    std::string bytes(8 * 1024 + next() % (112 * 1024), '\0');
    for (auto& b : bytes) b = static_cast<char>(next());
    const bool image = kind == 39;
    const std::string part =
        image ? fmt::format("Content-Type: image/png; name=\"photo{0}.png\"\r\nContent-ID: <img{0}@example.org>\r\n"
                            "Content-Disposition: inline; filename=\"photo{0}.png\"\r\n",
                            n)
              : fmt::format("Content-Type: application/pdf; name=\"Übersicht {0}.pdf\"\r\n"
                            "Content-Disposition: attachment; filename*=UTF-8''%C3%9Cbersicht%20{0}.pdf\r\n",
                            n);
    body = fmt::format("Content-Type: multipart/{0}; boundary=\"mix{1}\"\r\n\r\n--mix{1}\r\n{2}--mix{1}\r\n{3}"
                       "Content-Transfer-Encoding: base64\r\n\r\n{4}--mix{1}--\r\n",
                       image ? "related" : "mixed", n, body, part, base64(bytes, true));
  }
  return head + body;
}

}  // namespace tavrin::bench
