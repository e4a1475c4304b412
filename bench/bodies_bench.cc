// The body download of an inbox of 10,000 messages against the local Dovecot, beside mbsync
// pulling the same folder into a maildir without fsync, on two corpora: the developers' corpus
// (corpus_message: 2 KB header blocks, 15–600-word bodies, every fifth multipart/alternative) and
// a mailbox shaped like a person's own (mixed_corpus_message: conversations, HTML, attachments,
// non-ASCII subjects).
//
// Runs come in pairs, the program's then mbsync's, alternating, each in a fresh process: the
// program's run is this benchmark started again with the argument "run" (a new store and
// attachments folder, the untimed first synchronisation that lists the messages, then every body
// downloaded and stored with fetch_message_bodies for later indexing), mbsync's its own process
// on a new maildir. Both are timed from the connection: the program's session is dropped after
// the first synchronisation, so its time holds the connect, TLS handshake, LOGIN and SELECT that
// mbsync pays too; mbsync also pays for starting its process and reading its configuration,
// shown beside it by the same run on an empty folder (`mbsync_empty_folder`). The program's run
// also reports how long after the download its search index held every body.
//
// Prints `bench <name> <value> <unit>` lines: each side's median rate, the ratio of the medians
// (`bodies_vs_mbsync`, program ÷ mbsync, on the developers' corpus; `bodies_vs_mbsync_mixed` on
// the other), and `# ` lines with the spread (min–max) and the load average.
// TAVRIN_BENCH_PAIRS sets the number of pairs per corpus (5).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

struct Corpus {
  const char* name;    // in the figures' names: "" for the developers' corpus
  const char* title;
  std::string (*make)(int);
};
constexpr Corpus kCorpora[] = {
    {"", "developers' corpus", bench::corpus_message},
    {"_mixed", "mixed corpus", bench::mixed_corpus_message},
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string text;
  std::getline(in, text);
  return text;
}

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

// One run of the program, in this process: a new store and data folder for the account on the
// server at `port` (trusting the CA certificate at `ca`), the first synchronisation, then the
// timed download of every body. Prints "<download seconds> <index seconds> <phases>".
int product_run(std::uint16_t port, const std::filesystem::path& ca) {
  tavrin::testing::TempDir dir("tavrin-bench-bodies");
  store::Db db = bench::open_quiet_store(dir.path());
  store::Account account;
  account.id = "acc";
  account.email = std::string(sync::testing::kUser);
  account.provider = "custom";
  account.imap_host = "127.0.0.1";
  account.imap_port = port;
  account.smtp_host = "smtp.example.test";
  const std::int64_t inbox = bench::must(db.with_conn([&](store::Connection& c) -> core::Result<std::int64_t> {
    TV_TRY(store::insert_account(c, account));
    TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('acc', 'INBOX', "
                     "'inbox', 'Inbox')"));
    return c.last_insert_rowid();
  }));
  net::imap::ConnectOptions connect;
  connect.tls.extra_trust_anchor = ca;
  sync::EngineContext ctx{
      .account = account,
      .slot = sync::make_session_slot(
          {"127.0.0.1", port, std::string(sync::testing::kUser)},
          [] { return core::Result<net::LoginCredential>(net::LoginCredential::password("pw")); }, connect),
      .db = db,
      .data_dir = dir.path()};
  bench::first_sync_seconds(ctx, inbox);
  auto message_ids = bench::must(db.with_conn([&](store::Connection& c) -> core::Result<std::vector<std::int64_t>> {
    auto stmt = TV_TRY(c.prepare("SELECT id FROM messages WHERE folder_id = ?1 ORDER BY uid"));
    stmt.bind_all(inbox);
    return stmt.query_all([](const store::Row& r) { return r.int64(0); });
  }));
  ctx.slot.drop_session();
  sync::BodyFetchPhases phases;
  auto start = SyncClock::now();
  auto outcome = bench::must(
      sync::fetch_message_bodies(ctx, std::chrono::hours(1), message_ids, store::BodyIndexing::Later, phases));
  const double took = seconds_since(start);
  if (outcome.stored != message_ids.size()) {
    std::fprintf(stderr, "stored %zu of %zu bodies\n", outcome.stored, message_ids.size());
    return 1;
  }
  // The search index holds every body once nothing is left to index.
  auto indexing = SyncClock::now();
  for (;;) {
    auto left = bench::must(db.with_read_conn("bench", [](store::Connection& c) -> core::Result<bool> {
      auto stmt = TV_TRY(c.prepare("SELECT 1 FROM search_index_pending LIMIT 1"));
      return stmt.step();
    }));
    if (!left) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("%.6f %.6f %s\n", took, seconds_since(indexing), phases.display().c_str());
  return 0;
}

struct ProductFigures {
  double seconds = -1;
  double index_seconds = -1;
  std::string phases;
};

// Starts this benchmark again for one program run; -1 seconds when it failed.
ProductFigures product_seconds(sync::testing::MailFixture& f) {
  ProductFigures out;
  const std::string command =
      fmt::format("'{}' run {} '{}'", std::filesystem::read_symlink("/proc/self/exe").string(),
                  f.dovecot->tls_port(), tavrin::testing::test_ca().ca_cert.string());
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return out;
  // The figures are the last line the run prints.
  char buffer[512] = {};
  std::string line;
  while (std::fgets(buffer, sizeof buffer, child) != nullptr) line = buffer;
  const int status = ::pclose(child);
  if (line.empty() || status != 0) return out;
  char phases[400] = {};
  if (std::sscanf(line.c_str(), "%lf %lf %399[^\n]", &out.seconds, &out.index_seconds, phases) < 2) out.seconds = -1;
  out.phases = phases;
  return out;
}

struct Spread {
  double median = 0, min = 0, max = 0;
};
Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

int run_corpus(const Corpus& corpus, int pairs) {
  auto f = bench::filled_fixture(kCount, {}, corpus.make);
  f->dovecot->add_user(kEmptyUser, sync::testing::kPassword);
  std::size_t answers = 0;
  bench::raw_fetch_seconds(*f, "(UID BODY.PEEK[])", answers);  // warms the server's caches for every reader
  const double raw = bench::raw_fetch_seconds(*f, "(UID BODY.PEEK[])", answers, bench::RawFrom::Connect);
  std::printf("# %s: load average before the pairs %s\n", corpus.title, load_average().c_str());
  std::vector<double> ours, mbsync, empty, index, ratios;
  for (int pair = 0; pair < pairs; ++pair) {
    const ProductFigures product = product_seconds(*f);
    const double theirs = mbsync_seconds(*f, sync::testing::kUser, kCount);
    const double fixed = mbsync_seconds(*f, kEmptyUser, 0);
    if (product.seconds <= 0 || theirs <= 0) {
      std::fprintf(stderr, "pair %d failed (program %.3f s, mbsync %.3f s)\n", pair + 1, product.seconds, theirs);
      return 1;
    }
    std::printf("# %s pair %d: program %.2f s (index done %.2f s later; %s), mbsync %.2f s (empty folder %.0f ms)\n",
                corpus.title, pair + 1, product.seconds, product.index_seconds, product.phases.c_str(), theirs,
                fixed * 1000);
    std::fflush(stdout);
    ours.push_back(kCount / product.seconds);
    mbsync.push_back(kCount / theirs);
    index.push_back(product.index_seconds);
    ratios.push_back(theirs / product.seconds);
    if (fixed > 0) empty.push_back(fixed * 1000);
  }
  std::printf("# %s: load average after the pairs %s\n", corpus.title, load_average().c_str());
  const std::string n = fmt::format("{}k{}", kCount / 1000, corpus.name);
  const Spread a = spread_of(ours), b = spread_of(mbsync), r = spread_of(ratios), i = spread_of(index);
  print("bodies_stored_" + n, a.median, "bodies/s");
  std::printf("# bodies_stored_%s spread %.0f–%.0f bodies/s over %d runs\n", n.c_str(), a.min, a.max, pairs);
  print("mbsync_bodies_" + n, b.median, "bodies/s");
  std::printf("# mbsync_bodies_%s spread %.0f–%.0f bodies/s over %d runs\n", n.c_str(), b.min, b.max, pairs);
  print(fmt::format("bodies_vs_mbsync{}", corpus.name), a.median / b.median, "x");
  std::printf("# bodies_vs_mbsync%s per pair: median %.3f, spread %.3f–%.3f\n", corpus.name, r.median, r.min, r.max);
  print("bodies_index_done_after_" + n, i.median, "s");
  std::printf("# bodies_index_done_after_%s spread %.2f–%.2f s\n", n.c_str(), i.min, i.max);
  if (!empty.empty()) {
    const Spread e = spread_of(empty);
    print(fmt::format("mbsync_empty_folder{}", corpus.name), e.median, "ms");
    std::printf("# mbsync_empty_folder%s spread %.0f–%.0f ms\n", corpus.name, e.min, e.max);
  }
  if (raw > 0 && answers == static_cast<std::size_t>(kCount)) {
    print("raw_fetch_bodies_" + n, kCount / raw, "bodies/s");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "run") {
    return product_run(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3]);
  }
  const char* pairs_env = std::getenv("TAVRIN_BENCH_PAIRS");
  const int pairs = pairs_env != nullptr && std::atoi(pairs_env) > 0 ? std::atoi(pairs_env) : 5;
  for (const Corpus& corpus : kCorpora) {
    if (int failed = run_corpus(corpus, pairs)) return failed;
  }
  return 0;
}
