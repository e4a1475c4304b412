// Reading AI event streams as they arrive in 16 KiB reads: a realistic answer of many small text
// deltas, and one data line of nearly 8 MiB (the longest event a stream may hold), where a reader
// that searched its whole buffer again at every read would take quadratic time.
// Prints the throughput in MB/s (best of several runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ai/http_client.h"

namespace {

using tavrin::ai::SseReader;

std::string deltas_stream(int events) {
  std::string out;
  for (int i = 0; i < events; ++i) {
    out += fmt::format(
        "event: content_block_delta\r\ndata: {{\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{{\"type\":\"text_delta\",\"text\":\"piece {} of the answer, \"}}}}\r\n\r\n",
        i);
  }
  return out;
}

std::string long_event() {
  std::string out = "data: {\"text\":\"";
  out.append(tavrin::ai::kEventStreamLimit - 64, 'a');
  return out + "\"}\n\n";
}

// MB/s of the best run; `payloads` must come out of the stream each time.
double best_throughput(const std::string& stream, std::size_t payloads) {
  constexpr std::size_t kRead = 16 * 1024;
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    auto start = std::chrono::steady_clock::now();
    // The speed of reading alone: no bound on the answer's bytes (a stream here is larger).
    SseReader reader(SseReader::Dispatch::PerEvent, tavrin::ai::kEventStreamLimit,
                     std::numeric_limits<std::size_t>::max());
    std::size_t got = 0;
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
      got += reader.feed(std::string_view(stream).substr(at, kRead)).size();
    }
    got += reader.finish(true).size();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != payloads) {
      std::fprintf(stderr, "benchmark failed: %zu payloads instead of %zu\n", got, payloads);
      std::exit(1);
    }
    best = std::max(best, static_cast<double>(stream.size()) / 1e6 / seconds);
  }
  return best;
}

}  // namespace

int main() {
  std::printf("bench sse_read_deltas %.1f MB/s\n", best_throughput(deltas_stream(100'000), 100'000));
  std::printf("bench sse_read_8mib_event %.1f MB/s\n", best_throughput(long_event(), 1));
  return 0;
}
