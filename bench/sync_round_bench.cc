// Folder synchronisation against the local Dovecot:
//   - a sync of the inbox that stores 2,000 new messages (one UID FETCH of their headers, parsed
//     and stored), as headers stored per second, next to the rate at which `openssl s_client`
//     merely receives the same pipelined UID FETCH from the same server. Both are timed from the
//     connection: the product's sync starts without a session, so it signs in and selects as
//     s_client does (which also starts its process);
//   - the peak resident memory of the process after a sync that stores 10,000 new messages.
// Prints `bench <name> <value> <unit>` lines.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "realistic_message.h"
#include "sync/folder_sync.h"
#include "sync/sync_test_support.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using tavrin::bench::realistic_message;

// Seconds `openssl s_client` takes to sign in, select and receive the pipelined header fetch.
double s_client_seconds(std::uint16_t port, std::uint32_t first_uid) {
  std::string script = fmt::format(
      "a LOGIN \"{}\" \"{}\"\\r\\nb SELECT INBOX\\r\\n"
      "c UID FETCH {}:* (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])\\r\\nd LOGOUT\\r\\n",
      sync::testing::kUser, sync::testing::kPassword, first_uid);
  std::string command = fmt::format(
      "printf '{}' | openssl s_client -quiet -connect 127.0.0.1:{} -CAfile {} -verify_return_error 2>/dev/null | wc -c",
      script, port, tavrin::testing::test_ca().ca_cert.string());
  auto start = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[64] = {};
  std::size_t got = std::fread(buf, 1, sizeof buf - 1, pipe);
  ::pclose(pipe);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (got == 0 || std::stol(buf) < 100'000) return -1;  // the fetch did not come back
  return seconds;
}

// An inbox synchronised once with one message, then `count` new messages put on the server.
std::optional<std::int64_t> inbox_with_new_mail(sync::testing::MailFixture& f, sync::EngineContext& ctx, int count) {
  if (!f.dovecot) return std::nullopt;
  f.dovecot->save(sync::testing::kUser, "INBOX", realistic_message(0));
  auto inbox = f.add_folder("INBOX", "inbox");
  if (!sync::sync_folder(ctx, inbox, "INBOX")) return std::nullopt;
  sync::testing::import_messages(*f.dovecot, "INBOX", count, 1, "", realistic_message);
  return inbox;
}

long peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main() {
  constexpr int kNew = 2000;
  {
    sync::testing::MailFixture f;
    if (!f.dovecot) return 1;
    auto ctx = f.context();
    auto found = inbox_with_new_mail(f, ctx, kNew);
    if (!found) return 1;
    auto inbox = *found;

    double raw = s_client_seconds(f.dovecot->tls_port(), 2);
    ctx.slot.drop_session();
    auto start = Clock::now();
    auto synced = sync::sync_folder(ctx, inbox, "INBOX");
    double ours = std::chrono::duration<double>(Clock::now() - start).count();
    auto stored = f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", inbox);
    if (!synced || stored != kNew + 1) {
      std::fprintf(stderr, "sync failed or stored %lld\n", static_cast<long long>(stored));
      return 1;
    }
    std::printf("bench sync_new_headers_stored %.0f headers/s\n", kNew / ours);
    if (raw > 0) std::printf("bench s_client_uid_fetch_headers %.0f headers/s\n", kNew / raw);
    else std::printf("bench s_client_uid_fetch_headers failed -\n");
  }
  {
    constexpr int kLarge = 10'000;
    sync::testing::MailFixture f;
    if (!f.dovecot) return 1;
    auto ctx = f.context();
    auto inbox = inbox_with_new_mail(f, ctx, kLarge);
    if (!inbox || !sync::sync_folder(ctx, *inbox, "INBOX")) return 1;
    std::printf("bench sync_10000_new_peak_rss %ld MB\n", peak_rss_mb());
  }
  return 0;
}
