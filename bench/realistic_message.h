// Raw mail shaped like ordinary delivered messages, for benchmarks that fill a server.
#pragma once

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

}  // namespace tavrin::bench
