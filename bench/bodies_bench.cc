// The body download of a realistic inbox of 10,000 messages against the local Dovecot: every
// body downloaded and stored in batches (fetch_message_bodies), against mbsync pulling the same
// folder into a maildir without fsync, and against one raw UID FETCH 1:* BODY.PEEK[] through the
// program's own IMAP session (parsed, not stored).
//
// Each of the three is timed from its connection: the product's account session is dropped after
// the (untimed) first synchronisation that lists the messages, so its time holds the connect, TLS
// handshake, LOGIN and SELECT that mbsync and the raw fetch pay too. mbsync also pays for starting
// its process and reading its configuration; the same run on an empty folder shows that fixed
// cost (`mbsync_empty_folder`).
//
// The corpus: corpus_message (2 KB header blocks, 15–600-word bodies, every fifth
// multipart/alternative). Every figure is the best of three runs (the product's each on a new
// store). Prints `bench <name> <value> <unit>` lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "sync/body_download.h"
#include "sync_bench_support.h"

namespace {

using namespace tavrin;
using bench::print;
using bench::seconds_since;
using bench::SyncClock;

constexpr int kCount = 10'000;
// A second account on the same server whose inbox stays empty, for mbsync's fixed cost.
constexpr std::string_view kEmptyUser = "empty@example.test";

// Seconds mbsync takes to pull the inbox of `user` into a new maildir (no fsync); -1 on a failure
// or when the maildir does not end up with `count` messages.
double mbsync_seconds(sync::testing::MailFixture& f, std::string_view user, int count) {
  tavrin::testing::TempDir dir("tavrin-bench-mbsync");
  auto config = dir.path() / "mbsyncrc";
  auto maildir = dir.path() / "mail";
  std::filesystem::create_directories(maildir);
  std::ofstream(config) << fmt::format(
      "FSync no\n\n"
      "IMAPAccount bench\nHost localhost\nPort {}\nUser {}\nPass {}\nSSLType IMAPS\nCertificateFile {}\n\n"
      "IMAPStore remote\nAccount bench\n\n"
      "MaildirStore local\nPath {}/\nInbox {}/INBOX\n\n"
      "Channel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\nSyncState *\n",
      f.dovecot->tls_port(), user, sync::testing::kPassword, tavrin::testing::test_ca().ca_cert.string(),
      maildir.string(), maildir.string());
  auto start = SyncClock::now();
  auto output = dir.path() / "mbsync.out";
  int status = std::system(
      fmt::format("mbsync -q -c '{}' bench >'{}' 2>&1", config.string(), output.string()).c_str());
  double took = seconds_since(start);
  std::size_t files = 0;
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(maildir / "INBOX" / sub, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++files;
  }
  if (status != 0 || files != static_cast<std::size_t>(count)) {
    std::ifstream said(output);
    std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "mbsync failed (status %d, %zu files): %s\n", status, files, text.c_str());
    return -1;
  }
  return took;
}

// Seconds, the least of the runs; a failed run (-1) counts only when every run failed.
struct BodyFigures {
  double ours = 0;          // download and store every body, from the connection
  double mbsync = 0;        // mbsync pulling the same messages
  double mbsync_empty = 0;  // mbsync on an empty folder
  double raw = 0;           // one UID FETCH 1:* BODY.PEEK[], from the connection
  sync::BodyFetchPhases phases;

  void keep_best(const BodyFigures& other) {
    auto least = [](double a, double b) { return a <= 0 ? b : b <= 0 ? a : std::min(a, b); };
    if (ours == 0 || other.ours < ours) {
      ours = other.ours;
      phases = other.phases;
    }
    mbsync = least(mbsync, other.mbsync);
    mbsync_empty = least(mbsync_empty, other.mbsync_empty);
    raw = least(raw, other.raw);
  }
};

BodyFigures body_figures(sync::testing::MailFixture& f, std::int64_t inbox, sync::EngineContext& ctx) {
  BodyFigures out;
  std::size_t answers = 0;
  bench::raw_fetch_seconds(f, "(UID BODY.PEEK[])", answers);  // warms the server's caches for every reader
  out.raw = bench::raw_fetch_seconds(f, "(UID BODY.PEEK[])", answers, bench::RawFrom::Connect);
  if (answers != static_cast<std::size_t>(kCount)) out.raw = -1;
  out.mbsync = mbsync_seconds(f, sync::testing::kUser, kCount);
  out.mbsync_empty = mbsync_seconds(f, kEmptyUser, 0);
  auto message_ids = bench::must(f.db->with_conn([&](store::Connection& c) -> core::Result<std::vector<std::int64_t>> {
    auto stmt = TV_TRY(c.prepare("SELECT id FROM messages WHERE folder_id = ?1 ORDER BY uid"));
    stmt.bind_all(inbox);
    return stmt.query_all([](const store::Row& r) { return r.int64(0); });
  }));
  ctx.slot.drop_session();
  auto start = SyncClock::now();
  auto outcome = bench::must(sync::fetch_message_bodies(ctx, std::chrono::hours(1), message_ids, store::BodyIndexing::Later,
                                                               out.phases));
  out.ours = seconds_since(start);
  if (outcome.stored != message_ids.size()) {
    std::fprintf(stderr, "stored %zu of %zu bodies\n", outcome.stored, message_ids.size());
    std::exit(1);
  }
  return out;
}

}  // namespace

int main() {
  auto f = bench::filled_fixture(kCount);
  f->dovecot->add_user(kEmptyUser, sync::testing::kPassword);
  BodyFigures b;
  for (int run = 0; run < bench::kSyncRuns; ++run) {
    if (run > 0) f->open_store(fmt::format("tavrin-{}.db", run));
    auto inbox = f->add_folder("INBOX", "inbox");
    auto ctx = f->context();
    bench::first_sync_seconds(*f, ctx, inbox);
    b.keep_best(body_figures(*f, inbox, ctx));
  }
  const std::string n = fmt::format("{}k", kCount / 1000);
  print("bodies_stored_" + n, kCount / b.ours, "bodies/s");
  std::printf("bench bodies_phases_%s %s -\n", n.c_str(), b.phases.display().c_str());
  if (b.mbsync > 0) {
    print("mbsync_bodies_" + n, kCount / b.mbsync, "bodies/s");
    print("bodies_rate_vs_mbsync_" + n, b.mbsync / b.ours, "x");
  } else {
    std::printf("bench bodies_rate_vs_mbsync_%s failed -\n", n.c_str());
  }
  if (b.mbsync_empty > 0) print("mbsync_empty_folder", b.mbsync_empty * 1000, "ms");
  if (b.raw > 0) {
    print("raw_fetch_bodies_" + n, kCount / b.raw, "bodies/s");
    print("bodies_rate_vs_raw_fetch_" + n, b.raw / b.ours, "x");
  }
  return 0;
}
