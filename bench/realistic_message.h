// Raw mail shaped like ordinary delivered messages, for benchmarks that fill a server.
#pragma once

#include <cstdint>
#include <string>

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

// Message `n` of a realistic mailbox: the header block of realistic_message (about 2 KB) over a
// body of 15 to 600 words drawn from a fixed word list (the same `n` always gives the same
// message); every fifth message is multipart/alternative with a plain-text and an HTML part.
inline std::string corpus_message(int n) {
  static constexpr const char* kWords[] = {
      "meeting", "report", "budget", "review", "project", "team", "quarter", "update", "customer", "release",
      "schedule", "design", "invoice", "travel", "contract", "draft", "proposal", "summary", "launch", "support",
      "the", "and", "for", "with", "this", "that", "from", "will", "about", "please", "thanks", "next", "week",
      "monday", "friday", "office", "question", "answer", "follow", "details", "numbers", "figures", "plan",
  };
  constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
  std::uint32_t state = static_cast<std::uint32_t>(n) * 2654435761u + 12345u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  const int words = 15 + static_cast<int>(next() % 586);
  std::string text;
  for (int i = 0; i < words; ++i) {
    text += kWords[next() % kWordCount];
    text += (i + 1) % 12 == 0 ? ".\r\n" : " ";
  }
  text += "\r\n";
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

}  // namespace tavrin::bench
