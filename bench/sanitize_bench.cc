// Display safety over large bodies: sanitize_html and extract_links on 1 MB and 5 MB of mail HTML.
// Prints the time of each, the 5 MB / 1 MB ratio (linear growth keeps it near 5) and the
// sanitiser's throughput.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "content/links.h"
#include "content/sanitize.h"

namespace {

using tavrin::content::extract_links;
using tavrin::content::sanitize_html;

// A newsletter-like block: tables with inline styles, links, remote and inline images, entities,
// a comment, and some markup the sanitiser must drop.
std::string body_of_size(std::size_t bytes) {
  const std::string block =
      "<table width=\"600\" cellpadding=\"0\" style=\"border-collapse:collapse;"
      "background:#ffffff\"><tr><td style=\"padding:12px 16px;font-family:Arial,sans-serif;"
      "color:#333333;font-size:14px;line-height:20px\"><h2 style=\"margin:0 0 8px\">Weekly "
      "digest &amp; offers</h2><p>Hello Anna, here are this week&#39;s <b>highlights</b> from "
      "<a href=\"https://news.example.com/a?id=1&amp;utm=mail\" target=\"_blank\" "
      "onclick=\"track()\">our store</a> and <a href=\"http://bit.ly/xyz\">a partner</a>.</p>"
      "<img src=\"https://cdn.example.com/banner.png\" width=\"600\" alt=\"Banner\">"
      "<img src=\"cid:logo@example.com\" alt=\"Logo\"><!-- tracking pixel below -->"
      "<img src=\"https://t.example.com/p.gif\" width=\"1\" height=\"1\">"
      "<div style=\"background:url(https://x.example/bg.png);color:red\">Sale ends "
      "Friday.</div><script>var x = 1;</script><form action=\"/s\"><input name=\"q\"></form>"
      "</td></tr></table>\n";
  std::string out;
  // Room for the target plus one whole block, because the loop below can pass the target by almost
  // a block.
  out.reserve(bytes + block.size());
  out = "<html><head><style>p{margin:0}</style></head><body>";
  while (out.size() < bytes) out += block;
  // The size is tested before each append, so the body ends at least `bytes` long, and over by
  // less than one block plus these 14 closing bytes.
  out += "</body></html>";
  return out;
}

// Calls `f` `runs` times and keeps the fastest time in seconds: interruptions by other work only
// lengthen a run, so the minimum lies nearest the real cost. With `runs` at 0 it would answer the
// starting 1e9.
template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string one = body_of_size(1 << 20);
  const std::string five = body_of_size(5 << 20);
  // Adds up the result sizes of every run, so that the compiler cannot drop the timed calls as
  // unused.
  std::size_t sink = 0;

  // Both bodies are built before any timing, but each run includes freeing its result, a temporary
  // of the lambda.
  double s1 = best_seconds(9, [&] { sink += sanitize_html(one, 1, false).html.size(); });
  double s5 = best_seconds(5, [&] { sink += sanitize_html(five, 1, false).html.size(); });
  double l1 = best_seconds(5, [&] { sink += extract_links(one).size(); });
  double l5 = best_seconds(3, [&] { sink += extract_links(five).size(); });

  std::printf("bench sanitize_html_1mb %.2f ms\n", s1 * 1e3);
  std::printf("bench sanitize_html_5mb %.2f ms\n", s5 * 1e3);
  // For example, 10 ms and 50 ms give 5.00, while quadratic growth would give about 25.
  std::printf("bench sanitize_html_5mb_over_1mb %.2f x\n", s5 / s1);
  // Dividing by the double first keeps the fraction; 5,242,880 bytes in 0.05 s print about 100
  // MB/s, a MB being 1,048,576 bytes.
  std::printf("bench sanitize_html_throughput %.1f MB/s\n", five.size() / s5 / (1 << 20));
  std::printf("bench extract_links_1mb %.2f ms\n", l1 * 1e3);
  std::printf("bench extract_links_5mb %.2f ms\n", l5 * 1e3);
  std::printf("bench extract_links_5mb_over_1mb %.2f x\n", l5 / l1);
  std::printf("bench extract_links_throughput %.1f MB/s\n", five.size() / l5 / (1 << 20));
  // A zero total means that no call returned any output or links, which fails the benchmark.
  return sink == 0 ? 1 : 0;
}
