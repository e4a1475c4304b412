// Message parsing as synchronisation and body downloads use it: parse_fetched_headers on a
// typical header block (a backfill runs it thousands of times), extract_body on a multipart
// message with an inline image and an attachment, and html_to_text_rendering over growing HTML
// (the 5x / 1x ratio stays near 5 while the work grows linearly), and extract_message over the
// developers' and the mixed corpus as a body download reads them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "content/body.h"
#include "content/headers.h"
#include "realistic_message.h"

namespace {

const std::string kHeaderBlock =
    "Return-Path: <bounces@list.example.com>\r\n"
    "Received: from mx.example.net (mx.example.net [192.0.2.1])\r\n"
    "\tby imap.example.org with ESMTPS id abc123 for <anna@example.org>;\r\n"
    "\tTue, 01 Mar 2022 10:00:01 +0000\r\n"
    "Authentication-Results: mx.example.net; spf=pass smtp.mailfrom=list.example.com;\r\n"
    " dkim=pass header.d=list.example.com; dmarc=pass header.from=list.example.com\r\n"
    "Date: Tue, 01 Mar 2022 10:00:00 +0000\r\n"
    "From: =?utf-8?q?Caf=C3=A9_News?= <news@list.example.com>\r\n"
    "To: Anna Example <anna@example.org>, team: bob@example.org, carol@example.org;\r\n"
    "Cc: \"Dee, D.\" <dee@example.org>\r\n"
    "Reply-To: help@list.example.com\r\n"
    "Subject: =?utf-8?b?V2Vla2x5IGRpZ2VzdCDigJMgZXZlcnl0aGluZyB5b3UgbWlzc2Vk?=\r\n"
    "Message-ID: <20220301100000.12345@list.example.com>\r\n"
    "In-Reply-To: <parent@list.example.com>\r\n"
    "References: <root@list.example.com> <parent@list.example.com>\r\n"
    "List-Unsubscribe: <mailto:leave@list.example.com?subject=unsubscribe>,\r\n"
    " <https://list.example.com/u/abc>\r\n"
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
    "\r\n";

std::string multipart_message() {
  std::string text;
  std::string html = "<html><body>";
  for (int i = 0; i < 200; ++i) {
    text += "Paragraph " + std::to_string(i) + " of the letter, with some words in it.\r\n";
    html += "<p style=\"margin:0\">Paragraph " + std::to_string(i) + " of the letter.</p>\r\n";
  }
  html += "<img src=\"cid:logo@x\"></body></html>";
  return kHeaderBlock.substr(0, kHeaderBlock.find("Content-Type:")) +
         "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
         "Content-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         text + "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html +
         "\r\n--a--\r\n"
         "--m\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\n"
         "Content-Transfer-Encoding: "
         "base64\r\n\r\niVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4\r\n"
         "--m\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Disposition: "
         "attachment\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--m--\r\n";
}

void BM_ParseFetchedHeaders(benchmark::State& state) {
  for (auto _ : state) {
    auto m = tavrin::content::parse_fetched_headers("acc", 1, 42, kHeaderBlock, 1646128800, 5120u,
                                                    false, false, false);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseFetchedHeaders);

// The header block of delivered mail: Received hops and a DKIM signature among the fields read.
void BM_ParseDeliveredHeaders(benchmark::State& state) {
  const std::string raw = tavrin::bench::realistic_message(7);
  for (auto _ : state) {
    auto m = tavrin::content::parse_fetched_headers("acc", 1, 42, raw, 1646128800, 5120u, false, false, false);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ParseDeliveredHeaders);

void BM_ExtractBody(benchmark::State& state) {
  const std::string raw = multipart_message();
  for (auto _ : state) {
    auto body = tavrin::content::extract_body(raw);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_ExtractBody);

// What a body download does with each message it receives (extract_message), over the first
// 1,000 messages of the developers' corpus (argument 0) and of the mixed corpus (argument 1).
void BM_ExtractDownloadedMessage(benchmark::State& state) {
  std::vector<std::string> corpus;
  std::int64_t bytes = 0;
  for (int n = 0; n < 1000; ++n) {
    corpus.push_back(state.range(0) == 0 ? tavrin::bench::corpus_message(n)
                                         : tavrin::bench::mixed_corpus_message(n));
    bytes += static_cast<std::int64_t>(corpus.back().size());
  }
  for (auto _ : state) {
    for (const std::string& raw : corpus) {
      auto extracted = tavrin::content::extract_message("acc", raw);
      benchmark::DoNotOptimize(extracted);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(corpus.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_ExtractDownloadedMessage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HtmlToText(benchmark::State& state) {
  std::string html;
  while (html.size() < static_cast<std::size_t>(state.range(0))) {
    html += "<div><p>Some <b>bold</b> &amp; plain text<br>next line</p></div>\n";
  }
  for (auto _ : state) {
    auto text = tavrin::content::html_to_text_rendering(html);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlToText)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
