// Response parsing speed: a generated answer to
// UID FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER]) for 10,000 messages with
// realistic header blocks, framed and parsed response by response as the client does.
// Prints the throughput in MB/s (best of several runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "net/imap/parser.h"

namespace {

using namespace tavrin::net::imap;

// Varies the block by message number so that no two are identical: for i = 300 the relay is mx50
// (300 % 250), the minute 00 (300 % 60) and the hexadecimal id 0000012c. The closing blank line
// belongs to the block.
std::string header_block(int i) {
  std::string h = fmt::format(
      "Return-Path: <sender{0}@lists.example.com>\r\n"
      "Received: from mx{1}.example.net (mx{1}.example.net [192.0.2.{1}])\r\n"
      "\tby mail.example.org with ESMTPS id {0:08x}\r\n"
      "\tfor <ann@example.org>; Tue, 12 Mar 2024 09:{2:02}:11 +0000\r\n"
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=lists.example.com; s=s1;\r\n"
      "\th=from:to:subject:date:message-id; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
      "\tb=dzdVyOfAKCdLXdJOc9G2q8LoXSlEniSbav+yuU4zGeeruD00lszZVoG4ZHRNiYzR\r\n"
      "From: \"Newsletter {0}\" <news{0}@lists.example.com>\r\n"
      "To: Ann Example <ann@example.org>\r\n"
      "Subject: =?UTF-8?Q?Weekly_digest_n=C2=B0{0}_=E2=80=94_offers?=\r\n"
      "Date: Tue, 12 Mar 2024 09:{2:02}:10 +0000\r\n"
      "Message-ID: <{0}.{1}@lists.example.com>\r\n"
      "List-Unsubscribe: <https://lists.example.com/u?id={0}>, <mailto:unsub-{0}@lists.example.com>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"b{0}\"\r\n\r\n",
      i, i % 250, i % 60);
  return h;
}

std::string recorded_answer(int messages) {
  std::string out;
  for (int i = 1; i <= messages; ++i) {
    std::string h = header_block(i);
    // The tripled braces print a literal's length in braces, such as {900}. It has to be the exact
    // byte count of the block, since the block holds line breaks of its own that must not end the
    // response.
    out += fmt::format("* {} FETCH (UID {} FLAGS ({}) INTERNALDATE \"12-Mar-2024 09:{:02}:11 +0000\" RFC822.SIZE {} "
                       "BODY[HEADER] {{{}}}\r\n{})\r\n",
                       i, i + 1000, i % 3 == 0 ? "\\Seen \\Flagged" : "\\Seen", i % 60, 20000 + i, h.size(), h);
  }
  // The loop in main frames and parses this tagged line too, but it is not Untagged and so adds
  // nothing to the count.
  out += "A7 OK Fetch completed (0.123 + 0.000 secs).\r\n";
  return out;
}

}  // namespace

int main() {
  const std::string answer = recorded_answer(10'000);
  double best = 0;
  std::size_t uids = 0;
  for (int run = 0; run < 7; ++run) {
    // The answer is built before the clock starts, so only framing, parsing and counting are
    // timed.
    auto start = std::chrono::steady_clock::now();
    std::string_view rest(answer);
    ResponseFramer framer;
    uids = 0;
    while (!rest.empty()) {
      auto framed = framer.next(rest);
      // The whole answer is already in memory, so a response without a length is a failure here,
      // not a reason to wait for more bytes.
      if (!framed || !*framed) return 1;
      auto parsed = parse_response(rest.substr(0, **framed));
      if (!parsed) return 1;
      if (auto* u = std::get_if<Untagged>(&*parsed))
        if (auto* f = std::get_if<FetchData>(&u->data); f && f->uid && f->body("HEADER")) ++uids;
      rest.remove_prefix(**framed);
      // The view now starts at a new response, so the reused framer must start afresh as well.
      framer.reset();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Decimal megabytes: 20,000,000 bytes in 0.1 s give 200 MB/s.
    best = std::max(best, static_cast<double>(answer.size()) / 1e6 / seconds);
  }
  // Checks the last run's count, as each run starts again from zero.
  if (uids != 10'000) return 1;
  std::printf("bench imap_parse_fetch_headers %.1f MB/s\n", best);
  std::printf("bench imap_parse_fetch_headers_size %.1f MB\n", static_cast<double>(answer.size()) / 1e6);
  return 0;
}
