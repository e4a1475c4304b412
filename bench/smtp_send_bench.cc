// Building and sending a message with three 8 MiB attachments to the local SMTP server (aiosmtpd
// over STARTTLS): the peak memory of the process against the message size, and the time of our
// send against the time the curl command needs to send the same bytes to the same server.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "compose/builder/outgoing.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string random_bytes(std::size_t size, std::mt19937_64& rng) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng();
    std::copy_n(reinterpret_cast<const char*>(&v), 8, out.data() + i);
  }
  return out;
}

}  // namespace

int main() {
  testing::SmtpServer server({{{"me@example.test", "bench-pw"}}, {}});
  const auto& ca = testing::test_ca();
  store::Account account;
  account.email = "me@example.test";
  account.display_name = "Bench";
  account.smtp_host = "127.0.0.1";
  account.smtp_port = server.port("starttls");
  account.smtp_security = "starttls";
  net::SmtpOptions options;
  options.extra_trust_anchor = ca.ca_cert;
  auto secret = net::LoginCredential::password("bench-pw");

  std::mt19937_64 rng(42);
  std::vector<compose::OutgoingAttachment> attachments;
  for (int i = 0; i < 3; ++i) {
    attachments.push_back({"part" + std::to_string(i) + ".bin", "application/octet-stream",
                           random_bytes(8u << 20, rng)});
  }
  store::Draft draft;
  draft.to = "rcpt@example.test";
  draft.subject = "Three large files";
  draft.body = "See the attached files.\n";

  // Our side: build, then send; memory is the process's peak over both.
  const double rss_before = peak_rss_mib();
  std::string raw;
  double ours = 1e9;
  for (int round = 0; round < 3; ++round) {
    raw.clear();
    raw.shrink_to_fit();
    auto built = compose::build_outgoing_message(account, draft, {}, attachments, std::nullopt, false);
    if (!built) {
      std::fprintf(stderr, "build failed: %s\n", built.error().message().c_str());
      return 1;
    }
    raw = std::move(*built);
    auto start = Clock::now();
    auto sent = compose::send_raw_message(account, secret, raw, options);
    ours = std::min(ours, seconds_since(start));
    if (!sent) {
      std::fprintf(stderr, "send failed: %s\n", sent.error().message().c_str());
      return 1;
    }
  }
  const double rss_peak = peak_rss_mib();
  const double message_mib = static_cast<double>(raw.size()) / (1024.0 * 1024.0);

  // The same bytes through the curl command, to the same server.
  testing::TempDir dir("tavrin-bench-smtp");
  testing::write_file(dir / "message.eml", raw);
  std::string command = "curl -s --ssl-reqd --cacert '" + ca.ca_cert.string() + "' --url smtp://127.0.0.1:" +
                        std::to_string(account.smtp_port) +
                        " --mail-from me@example.test --mail-rcpt rcpt@example.test --user me@example.test:bench-pw"
                        " --upload-file '" + (dir / "message.eml").string() + "'";
  double theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs = std::min(theirs, seconds_since(start));
  }

  std::printf("bench smtp_message_size %.1f MiB\n", message_mib);
  std::printf("bench smtp_build_send_peak_rss %.1f MiB (before building %.1f MiB, attachments 24.0 MiB)\n",
              rss_peak, rss_before);
  std::printf("bench smtp_peak_rss_per_message_size %.2f ratio (bound 4)\n", rss_peak / message_mib);
  std::printf("bench smtp_send %.3f s (curl command %.3f s)\n", ours, theirs);
  std::printf("bench smtp_send_vs_curl %.2f ratio (bound 2)\n", ours / theirs);
  return 0;
}
