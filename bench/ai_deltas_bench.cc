// One answer of 64,000 characters read from a loopback OpenAI-compatible service, sent either one
// character an event or 1,000 characters an event (the service writes either in 16 KiB pieces, as
// fast as the connection takes them). The client is the program's own: the streamed completion,
// whose text goes on as `delta` messages to a channel that counts what it is handed. The sides
// alternate, nine runs each; prints the median milliseconds of each side, their ratio, and the
// channel messages an answer took.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/openai_compat.h"
#include "bench_support.h"
#include "ipc/channel.h"
#include "support/http_fake.h"
#include "support/test_ca.h"

namespace {

using namespace tavrin;
using testing::FakeReply;
using testing::HttpFake;

constexpr std::size_t kAnswerChars = 64'000;

// Counts the frames a channel hands to its page.
class CountingTransport : public ipc::ChannelTransport {
 public:
  bool deliver(const ipc::ChannelFrame&) override {
    frames.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<std::size_t> frames{0};
};

// The service's answer: events of `chars` characters each, written in pieces of about 16 KiB.
std::vector<std::string> answer_parts(std::size_t chars) {
  const std::string event =
      "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", std::string(chars, 'z')}}}}}}}.dump() + "\n\n";
  std::vector<std::string> parts;
  std::string piece;
  for (std::size_t sent = 0; sent < kAnswerChars; sent += chars) {
    piece += event;
    if (piece.size() >= 16 * 1024) parts.push_back(std::exchange(piece, {}));
  }
  parts.push_back(piece + "data: [DONE]\n\n");
  return parts;
}

struct Run {
  double ms = 0;
  std::size_t frames = 0;
};

// One answer read whole; the time from the request to its last delta.
Run read_answer(HttpFake& fake) {
  ai::AiTransport transport;
  transport.extra_trust_anchor = testing::test_ca().ca_cert;
  auto counting = std::make_shared<CountingTransport>();
  ipc::Channel channel(counting);
  std::size_t received = 0;
  ai::ReasoningNotice notice;
  const auto start = std::chrono::steady_clock::now();
  auto finish = ai::stream_openai_text(
      transport, {fake.base_url(), "k", false}, {.model = "m"}, ai::kMaxTokensKey,
      [&](std::string_view text) -> core::Result<void> {
        received += text.size();
        channel.send({{"type", "delta"}, {"text", text}});
        return core::ok();
      },
      notice);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!finish) bench::fail(finish.error());
  if (received != kAnswerChars) {
    std::fprintf(stderr, "benchmark failed: %zu characters instead of %zu\n", received, kAnswerChars);
    std::exit(1);
  }
  return {ms, counting->frames.load()};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  struct Side {
    const char* name;
    std::size_t chars;
    HttpFake fake;
    std::vector<double> ms;
    std::size_t frames = 0;
  };
  Side sides[2] = {{"1char", 1, HttpFake(HttpFake::Mode::Tls), {}, 0},
                   {"1000char", 1000, HttpFake(HttpFake::Mode::Tls), {}, 0}};
  for (Side& side : sides) {
    side.fake.route("POST", "/chat/completions",
                    FakeReply::streamed(200, {{"Content-Type", "text/event-stream"}}, answer_parts(side.chars)));
    read_answer(side.fake);  // warm-up
  }
  for (int round = 0; round < 9; ++round) {
    for (Side& side : sides) {
      const Run run = read_answer(side.fake);
      side.ms.push_back(run.ms);
      side.frames = run.frames;
    }
  }
  for (const Side& side : sides) {
    std::printf("bench ai_answer_%s_events %.1f ms\n", side.name, median(side.ms));
    std::printf("bench ai_answer_%s_channel_messages %zu messages\n", side.name, side.frames);
  }
  std::printf("bench ai_answer_1char_to_1000char_ratio %.2f x\n", median(sides[0].ms) / median(sides[1].ms));
  return 0;
}
