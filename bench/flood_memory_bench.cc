// Peak memory of the IMAP session and the AI clients while a broken or hostile peer floods them,
// one route at a time: untagged responses nobody asked for during SELECT, UID FETCH and IDLE, a
// FETCH response made of 600 MB of 64 KiB literals, one literal of 400 MB followed by a NOOP, an
// AI answer of 200 MB of small valid deltas (the assistant's OpenAI-compatible request with tools,
// and the product's Claude request), and an AI stream of empty data lines. The floods are finite
// (about what the routes take in 30 s at 1 MB/s, or the volumes named above) so that a client
// without bounds also comes to an end.
//
// Each route runs in a child process of its own, against the scripted IMAP peer or the loopback
// HTTP fake, both running in this parent process (so their buffers are not counted). The child
// reads its resident size just before the flood and its peak resident size (VmHWM) after it; the
// figure is the difference, in MB (10^6 bytes). For the 400 MB literal also the resident size
// after the NOOP that follows it. Prints "bench flood_<route>_peak <MB> MB" lines, and "# " lines
// with how each route ended.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/anthropic.h"
#include "ai/openai_compat.h"
#include "net/imap/connect.h"
#include "support/http_fake.h"
#include "support/imap_peer.h"
#include "support/test_ca.h"

namespace {

using namespace tavrin;
using testing::FakeReply;
using testing::HttpFake;
using testing::ImapPeer;

// kB of a field of /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field) + 1));
  }
  return -1;
}

struct Measured {
  double peak_mb = 0;   // peak resident size above the start of the flood
  double after_mb = 0;  // resident size above the start where the route settled (below)
  char outcome[200] = {};
};

// The resident size (kB) a route reads where it has settled while its client still lives (the
// session after the command that follows a flood); when it reads none, the size at its end.
long settled_kb = -1;

// Runs `route` in a child process; `route` fills the outcome text.
Measured in_child(const std::function<std::string()>& route) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Measured m;
    const long start = status_kb("VmRSS");
    std::string outcome = route();
    m.peak_mb = static_cast<double>(status_kb("VmHWM") - start) * 1024 / 1e6;
    m.after_mb = static_cast<double>((settled_kb >= 0 ? settled_kb : status_kb("VmRSS")) - start) * 1024 / 1e6;
    std::snprintf(m.outcome, sizeof m.outcome, "%s", outcome.c_str());
    if (::write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measured m;
  if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) std::snprintf(m.outcome, sizeof m.outcome, "child failed");
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return m;
}

// `unit` repeated to about 8 KiB, and how many such batches make `volume` bytes.
std::pair<std::string, std::uint64_t> batches(const std::string& unit, std::uint64_t volume) {
  std::string batch;
  while (batch.size() < 8192) batch += unit;
  return {batch, volume / batch.size()};
}

std::string escaped(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

const std::string kLogin = ImapPeer::script({"S: * OK ready", "C: LOGIN \"ann@example.test\" \"pw\"", "S: $tag OK in"});

net::imap::ConnectOptions imap_options() {
  net::imap::ConnectOptions o;
  o.tls.extra_trust_anchor = testing::test_ca().ca_cert;
  o.timeouts.command_inactivity = std::chrono::minutes(10);
  return o;
}

std::string imap_text(const net::imap::ImapResult<void>& r) { return r ? "answered" : r.error().text(); }

// One IMAP route: the peer plays `transcript` after the sign-in; `command` runs in the child.
Measured imap_route(const std::string& transcript,
                    const std::function<net::imap::ImapResult<void>(net::imap::Session&)>& command) {
  testing::ImapPeerOptions po;
  po.implicit_tls = true;
  po.read_limit = std::chrono::minutes(10);
  ImapPeer peer({kLogin + transcript}, po);
  return in_child([&] {
    auto session =
        net::imap::imap_connect("127.0.0.1", peer.port(), "ann@example.test", net::LoginCredential::password("pw"), imap_options());
    if (!session) return session.error().display();
    return imap_text(command(*session));
  });
}

std::string repeat_step(const std::string& line, std::uint64_t volume) {
  auto [batch, rounds] = batches(line, volume);
  return fmt::format("REPEAT {} 0 {}", rounds, escaped(batch));
}

void print(const char* name, const Measured& m) {
  std::printf("bench flood_%s_peak %.0f MB\n", name, m.peak_mb);
  std::printf("# %s: %s\n", name, m.outcome);
}

const std::vector<std::pair<std::string, std::string>> kSse = {{"Content-Type", "text/event-stream"}};

std::string ai_text(const core::Result<void>& r) {
  return r ? "answered" : std::string(r.error().code()) + ": " + r.error().message().substr(0, 120);
}

}  // namespace

int main() {
  constexpr std::uint64_t kLineFlood = 30'000'000;  // about 30 s at 1 MB/s
  using net::imap::ImapResult;
  using net::imap::Session;
  // The test CA is made once, here, so that the peers of this process and the clients of its
  // children trust the same one.
  (void)testing::test_ca();

  print("imap_ok_during_select",
        imap_route(ImapPeer::script({"C: SELECT \"INBOX\"", repeat_step("* OK x\r\n", kLineFlood),
                                     "S: $tag OK [READ-WRITE] done"}),
                   [](Session& s) -> ImapResult<void> {
                     auto r = s.select("INBOX");
                     if (!r) return std::unexpected(r.error());
                     return {};
                   }));

  print("imap_exists_during_fetch",
        imap_route(ImapPeer::script({"C: UID FETCH 1:* (UID FLAGS)", repeat_step("* 1 EXISTS\r\n", kLineFlood),
                                     "S: $tag OK done"}),
                   [](Session& s) { return s.fetch("1:*", "(UID FLAGS)", true, [](net::imap::FetchData&&) {}); }));

  print("imap_search_during_fetch",
        imap_route(ImapPeer::script({"C: UID FETCH 1:* (UID FLAGS)", repeat_step("* SEARCH 1 2 3\r\n", kLineFlood),
                                     "S: $tag OK done"}),
                   [](Session& s) { return s.fetch("1:*", "(UID FLAGS)", true, [](net::imap::FetchData&&) {}); }));

  print("imap_exists_after_idle",
        imap_route(ImapPeer::script({"C: IDLE", "S: + idling", repeat_step("* 1 EXISTS\r\n", kLineFlood), "C+ DONE",
                                     "S: $tag OK idle done"}),
                   [](Session& s) -> ImapResult<void> {
                     if (auto started = s.idle_start(); !started) return started;
                     auto woke = s.idle_wait(net::deadline_after(std::chrono::minutes(10)));
                     if (!woke) return std::unexpected(woke.error());
                     return s.idle_done();
                   }));

  constexpr std::uint64_t kLiterals = 600'000'000 / 65536;
  print("imap_many_literals",
        imap_route(ImapPeer::script({"C: UID FETCH 1 (UID BODY.PEEK[])", "REPEAT 1 0 * 1 FETCH (UID 1",
                                     fmt::format("REPEAT {} 65536  BODY[$i] {{65536}}\\r\\n", kLiterals), "S: )",
                                     "S: $tag OK done"}),
                   [](Session& s) { return s.fetch("1", "(UID BODY.PEEK[])", true, [](net::imap::FetchData&&) {}); }));

  constexpr std::size_t kBody = 400'000'000;
  Measured large = imap_route(
      ImapPeer::script({"C: UID FETCH 7 (UID BODY.PEEK[])", fmt::format("S: * 1 FETCH (UID 7 BODY[] {{{}}}", kBody),
                        fmt::format("FLOOD {} x", kBody - 1), "S: )", "S: $tag OK done", "C: NOOP", "S: $tag OK done"}),
      [](Session& s) -> ImapResult<void> {
        std::size_t size = 0;
        auto fetched = s.fetch("7", "(UID BODY.PEEK[])", true, [&](net::imap::FetchData&& f) {
          if (const std::string* body = f.body("")) size = body->size();
        });
        if (!fetched) return fetched;
        if (size != kBody) std::fprintf(stderr, "the body came as %zu bytes\n", size);
        auto after = s.noop();
        settled_kb = status_kb("VmRSS");
        return after;
      });
  print("imap_large_literal", large);
  std::printf("bench flood_imap_large_literal_after %.0f MB\n", large.after_mb);

  constexpr std::uint64_t kAnswerFlood = 200'000'000;
  const std::string text(1000, 'm');
  {
    HttpFake fake;
    auto [batch, rounds] =
        batches("data: " + nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump() + "\n\n",
                kAnswerFlood);
    fake.route("POST", "/chat/completions", [&, b = batch, r = rounds](const testing::FakeRequest&) {
      FakeReply reply = FakeReply::streamed(200, kSse, {});
      reply.repeated = b;
      reply.repeat_times = r;
      return reply;
    });
    print("ai_openai_deltas_ask", in_child([&] {
            std::string answer;
            ai::AnswerSink sink{&answer, [](std::string_view) { return core::ok(); }};
            ai::ReasoningNotice notice;
            auto turn = ai::stream_openai_tools({}, {fake.base_url(), "k", false}, {.model = "m"}, ai::kMaxTokensKey,
                                                std::nullopt, sink, notice);
            return turn ? fmt::format("answered, {} bytes of text", answer.size()) : ai_text(turn.error());
          }));
  }
  auto anthropic_flood = [&](const std::string& unit, std::uint64_t volume) {
    auto [batch, rounds] = batches(unit, volume);
    return [b = batch, r = rounds](const testing::FakeRequest&) {
      FakeReply reply = FakeReply::streamed(200, kSse, {});
      reply.repeated = b;
      reply.repeat_times = r;
      return reply;
    };
  };
  {
    HttpFake fake;
    fake.route("POST", "/v1/messages",
               anthropic_flood("event: content_block_delta\ndata: " +
                                   nlohmann::json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"text", text}}}}.dump() +
                                   "\n\n",
                               kAnswerFlood));
    ai::AiTransport transport;
    transport.anthropic_base_url = fake.base_url() + "/v1";
    print("ai_claude_product_deltas", in_child([&] {
            std::string answer;
            auto stop = ai::stream_anthropic_text(
                transport, "k", {.model = "m"},
                [&](std::string_view piece) {
                  answer += piece;
                  return core::ok();
                },
                nullptr);
            return stop ? fmt::format("answered, {} bytes of text", answer.size()) : ai_text(stop.error());
          }));
  }
  {
    HttpFake fake;
    fake.route("POST", "/v1/messages", anthropic_flood("data:\n", 20'000'000));
    ai::AiTransport transport;
    transport.anthropic_base_url = fake.base_url() + "/v1";
    print("ai_empty_data_lines", in_child([&] {
            auto stop = ai::stream_anthropic_text(
                transport, "k", {.model = "m"}, [](std::string_view) { return core::ok(); },
                nullptr);
            return stop ? std::string("answered") : ai_text(stop.error());
          }));
  }
  return 0;
}
