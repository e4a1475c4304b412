// The body download of an inbox of 10,000 messages against the local Dovecot, beside mbsync
// pulling the same folder into a maildir, on two corpora: the developers' corpus (corpus_message:
// 2 KB header blocks, 15–600-word bodies, every fifth multipart/alternative) and a mailbox shaped
// like a person's own (mixed_corpus_message: conversations, HTML, attachments, non-ASCII subjects).
//
// Runs come in pairs, each side in a fresh process on a new store or maildir; the program goes
// first in even pairs and the peer in odd ones, so that neither always finds the machine as the
// other left it. Both sides are timed over the same steps, from the spawn of their process: the
// process start, the connection, TLS handshake and LOGIN, the listing of the folder (mbsync's own;
// the program's first synchronisation, which stores every message's headers), and the download of
// every body. The program's run is this benchmark started again with the argument "run": a new
// store and attachments folder, the first synchronisation, then every body downloaded with
// fetch_message_bodies and stored for later indexing, as the body worker stores new mail. Two ends
// are timed for it: every body stored, and every body searchable (a search finds the last body by
// words that stand only in its body, and no body waits for the index).
//
// The peer is run as its users run it, with its defaults: mbsync flushes each message it writes
// to disk (`FSync yes`; the program's store flushes its write-ahead log at its checkpoints), and
// for the bodies searchable `notmuch new` follows on the same maildir with notmuch's defaults,
// the step that makes the mail searchable, timed from mbsync's spawn to its end. mbsync's fixed
// cost (process start, configuration, connection) is shown beside it by the same run on an empty
// folder (`mbsync_empty_folder_<corpus>`).
//
// Prints `bench <name> <value> <unit>` lines: each side's median rate, the ratios of the medians
// (program ÷ peer): `bodies_vs_mbsync_<corpus>` for the bodies stored against mbsync,
// `bodies_searchable_vs_mbsync_<corpus>` for the bodies searchable against mbsync alone and
// `bodies_searchable_vs_mbsync_notmuch_<corpus>` against mbsync followed by `notmuch new`, the
// corpus being `developers` or `mixed`; and `# ` lines with each pair's figures and order, the
// spread (min–max) and the load average. Each pair's lines also give the processor seconds of each
// side's own processes (the server's are the same work for both and are not counted), which tell
// a side that waits from one that works. TAVRIN_BENCH_PAIRS sets the number of pairs per corpus
// (5). TAVRIN_BENCH_ALSO names another build's bench_bodies whose program run is timed in every
// pair too, beside this one's (figures "also_...").
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "core/log.h"
#include "mailbox/search.h"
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
  const char* name;  // in the figures' names
  const char* title;
  std::string (*make)(int);
};
constexpr Corpus kCorpora[] = {
    {"developers", "developers' corpus", bench::corpus_message},
    {"mixed", "mixed corpus", bench::mixed_corpus_message},
};

// Processor seconds (user and system) of the child processes waited for so far.
double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string text;
  std::getline(in, text);
  return text;
}

// The figures of one run of the peer.
struct PeerFigures {
  double mbsync = -1;      // seconds from mbsync's spawn to its end
  double searchable = -1;  // ... to the end of `notmuch new` after it
  double mbsync_cpu = 0;   // processor seconds of mbsync (and the shell that starts it)
  double notmuch_cpu = 0;  // ... of `notmuch new`
};

// Runs `command` through the shell, its output to `output`; the seconds it took, -1 when it failed.
// `cpu` receives the processor seconds it (and its shell) took.
double timed_command(const std::string& command, const std::filesystem::path& output, double& cpu) {
  const double cpu_before = children_cpu_seconds();
  const auto start = SyncClock::now();
  const int status = std::system(fmt::format("{} >'{}' 2>&1", command, output.string()).c_str());
  const double took = seconds_since(start);
  cpu = children_cpu_seconds() - cpu_before;
  if (status == 0) return took;
  std::ifstream said(output);
  std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "%s failed (status %d): %s\n", command.c_str(), status, text.c_str());
  return -1;
}

// One run of the peer: `mbsync` pulls the inbox of `user` into a new maildir and then, with
// `index`, `notmuch new` indexes that maildir. Seconds are -1 on a failure, or when the maildir
// does not end up with `count` messages or notmuch with `count` indexed.
PeerFigures peer_seconds(sync::testing::MailFixture& f, std::string_view user, int count,
                         bool index) {
  PeerFigures out;
  tavrin::testing::TempDir dir("tavrin-bench-mbsync");
  auto config = dir.path() / "mbsyncrc";
  auto maildir = dir.path() / "mail";
  std::filesystem::create_directories(maildir);
  std::ofstream(config) << fmt::format(
      "IMAPAccount bench\nHost localhost\nPort {}\nUser {}\nPass {}\nSSLType "
      "IMAPS\nCertificateFile {}\n\n"
      "IMAPStore remote\nAccount bench\n\n"
      "MaildirStore local\nPath {}/\nInbox {}/INBOX\n\n"
      "Channel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync "
      "Pull\nSyncState *\n",
      f.dovecot->tls_port(), user, sync::testing::kPassword,
      tavrin::testing::test_ca().ca_cert.string(), maildir.string(), maildir.string());
  const double mbsync = timed_command(fmt::format("mbsync -q -c '{}' bench", config.string()),
                                      dir.path() / "mbsync.out", out.mbsync_cpu);
  std::size_t files = 0;
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(maildir / "INBOX" / sub, ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++files;
  }
  if (mbsync < 0 || files != static_cast<std::size_t>(count)) {
    std::fprintf(stderr, "mbsync left %zu of %d messages in the maildir\n", files, count);
    return out;
  }
  out.mbsync = mbsync;
  if (!index) return out;
  // notmuch's own defaults but for the database's place and the user's address, which it asks
  // for the first time it runs.
  auto notmuch_config = dir.path() / "notmuch-config";
  std::ofstream(notmuch_config) << fmt::format("[database]\npath={}\n[user]\nprimary_email={}\n",
                                               maildir.string(), user);
  const std::string notmuch = fmt::format("notmuch --config='{}'", notmuch_config.string());
  const double indexed =
      timed_command(notmuch + " new --quiet", dir.path() / "notmuch.out", out.notmuch_cpu);
  if (indexed < 0) return out;
  double unused = 0;
  if (timed_command(notmuch + " count '*'", dir.path() / "count.out", unused) < 0) return out;
  std::ifstream counted(dir.path() / "count.out");
  long long messages = -1;
  counted >> messages;
  if (messages != count) {
    std::fprintf(stderr, "notmuch new indexed %lld of %d messages\n", messages, count);
    return out;
  }
  out.searchable = mbsync + indexed;
  return out;
}

// Up to three words of `body` that a search finds only through the body: runs of ASCII letters of
// five or more that begin a word (what the full-text tokenizer makes of them begins with them) and
// stand nowhere in `headers` (lower case).
std::vector<std::string> body_only_words(std::string_view body, std::string_view headers) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto word_char = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
  };
  std::vector<std::string> words;
  for (std::size_t i = 0; i < body.size() && words.size() < 3;) {
    std::size_t end = i;
    while (end < body.size() && letter(body[end])) ++end;
    if (end - i >= 5 && (i == 0 || !word_char(body[i - 1]))) {
      std::string word(body.substr(i, end - i));
      std::transform(word.begin(), word.end(), word.begin(),
                     [](char c) { return static_cast<char>(std::tolower(c)); });
      if (headers.find(word) == std::string_view::npos &&
          std::find(words.begin(), words.end(), word) == words.end())
        words.push_back(word);
    }
    i = end == i ? i + 1 : end;
  }
  return words;
}

// The last body the download stored (the highest message id: the indexer takes them in id order)
// and the match expression of a search that finds it by its body's words only.
struct LastBody {
  std::int64_t id = 0;
  std::string match;
};
core::Result<LastBody> last_body(store::Connection& c) {
  auto stmt = TV_TRY(c.prepare(
      "SELECT m.id, lower(coalesce(m.subject, '') || ' ' || coalesce(m.from_name, '') || ' ' || "
      "coalesce(m.from_addr, '') || ' ' || coalesce(m.to_addrs, '') || ' ' || coalesce(m.cc_addrs, "
      "'')), "
      "b.body_text FROM messages m JOIN message_bodies b ON b.message_id = m.id ORDER BY m.id "
      "DESC"));
  while (TV_TRY(stmt.step())) {
    const store::Row r = stmt.row();
    auto words = body_only_words(TV_TRY(r.text_or_empty(2)), TV_TRY(r.text_or_empty(1)));
    if (words.empty()) continue;
    auto match = mailbox::fts_match_all(fmt::format("{}", fmt::join(words, " ")));
    if (match) return LastBody{TV_TRY(r.int64(0)), std::move(*match)};
  }
  return core::AppError::other("bench", "no stored body holds a word of its own");
}

// One run of the program, in this process: a new store and data folder for the account on the
// server at `port` (trusting the CA certificate at `ca`), the first synchronisation (the listing),
// then the download of every body, then the wait until a search finds the last body by its words
// and no body waits for the index. Prints the seconds from `spawned` (the parent's steady clock
// when it started this process) to each of these three ends, then the download's phases.
int product_run(SyncClock::time_point spawned, std::uint16_t port,
                const std::filesystem::path& ca) {
  // The store's migrations and the engine's progress would fill the benchmark's output.
  for (const char* target : {"vund_lib::db", "vund_lib::mail::sync"})
    core::logger(target)->set_level(spdlog::level::warn);
  tavrin::testing::TempDir dir("tavrin-bench-bodies");
  store::Db db = bench::open_quiet_store(dir.path());
  store::Account account;
  account.id = "acc";
  account.email = std::string(sync::testing::kUser);
  account.provider = "custom";
  account.imap_host = "127.0.0.1";
  account.imap_port = port;
  account.smtp_host = "smtp.example.test";
  const std::int64_t inbox = bench::must(db.with_conn([&](store::Connection& c)
                                                          -> core::Result<std::int64_t> {
    TV_TRY(store::insert_account(c, account));
    TV_TRY(c.execute(
        "INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('acc', 'INBOX', "
        "'inbox', 'Inbox')"));
    return c.last_insert_rowid();
  }));
  net::imap::ConnectOptions connect;
  connect.tls.extra_trust_anchor = ca;
  sync::EngineContext ctx{
      .account = account,
      .slot = sync::make_session_slot(
          {"127.0.0.1", port, std::string(sync::testing::kUser)},
          [] { return core::Result<net::LoginCredential>(net::LoginCredential::password("pw")); },
          connect),
      .db = db,
      .data_dir = dir.path()};
  // The listing: the sign-in and the first synchronisation, on the session the bodies come over
  // too (mbsync lists and downloads on one connection).
  bench::first_sync_seconds(ctx, inbox);
  const double listed = seconds_since(spawned);
  auto message_ids = bench::must(
      db.with_conn([&](store::Connection& c) -> core::Result<std::vector<std::int64_t>> {
        auto stmt = TV_TRY(c.prepare("SELECT id FROM messages WHERE folder_id = ?1 ORDER BY uid"));
        stmt.bind_all(inbox);
        return stmt.query_all([](const store::Row& r) { return r.int64(0); });
      }));
  sync::BodyFetchPhases phases;
  auto outcome = bench::must(sync::fetch_message_bodies(ctx, std::chrono::hours(1), message_ids,
                                                        store::BodyIndexing::Later, phases));
  const double stored = seconds_since(spawned);
  if (outcome.stored != message_ids.size()) {
    std::fprintf(stderr, "stored %zu of %zu bodies\n", outcome.stored, message_ids.size());
    return 1;
  }
  const std::int64_t unindexed = bench::must(
      db.with_read_conn("bench", [](store::Connection& c) -> core::Result<std::int64_t> {
        auto stmt = TV_TRY(c.prepare("SELECT count(*) FROM search_index_pending"));
        return TV_TRY(stmt.query_row([](const store::Row& r) { return r.int64(0); })).value_or(0);
      }));
  // Searchable: no body waits for the index, and the search finds the last body by its words. The
  // search (a walk over the lists of its words' tokens) is asked only once nothing waits: asked
  // every poll, it took close to half a core from the indexing it waits for.
  const LastBody last = bench::must(db.with_read_conn("bench", last_body));
  for (;;) {
    auto found =
        bench::must(db.with_read_conn("bench", [&](store::Connection& c) -> core::Result<bool> {
          auto left = TV_TRY(c.prepare("SELECT 1 FROM search_index_pending LIMIT 1"));
          if (TV_TRY(left.step())) return false;
          auto hit = TV_TRY(
              c.prepare("SELECT 1 FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid = ?2"));
          hit.bind_all(last.match, last.id);
          return TV_TRY(hit.step());
        }));
    if (found) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::printf("%.6f %.6f %.6f %s, %lld bodies left to index once all were stored\n", listed, stored,
              seconds_since(spawned), phases.display().c_str(), static_cast<long long>(unindexed));
  return 0;
}

struct ProductFigures {
  double listed = -1;      // seconds from the spawn to the listing's end
  double stored = -1;      // ... to every body stored
  double searchable = -1;  // ... to every body found by search
  double cpu = 0;          // processor seconds of the run's process
  std::string phases;
};

// Starts the benchmark `executable` (this one, or another build's) for one program run; -1 seconds
// when it failed.
ProductFigures product_seconds(sync::testing::MailFixture& f, const std::string& executable) {
  ProductFigures out;
  const auto spawned = SyncClock::now();
  const std::string command = fmt::format(
      "'{}' run {} {} '{}'", executable,
      std::chrono::duration_cast<std::chrono::nanoseconds>(spawned.time_since_epoch()).count(),
      f.dovecot->tls_port(), tavrin::testing::test_ca().ca_cert.string());
  const double cpu_before = children_cpu_seconds();
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return out;
  // The figures are the last line the run prints.
  char buffer[512] = {};
  std::string line;
  while (std::fgets(buffer, sizeof buffer, child) != nullptr) line = buffer;
  const int status = ::pclose(child);
  out.cpu = children_cpu_seconds() - cpu_before;
  if (line.empty() || status != 0) return out;
  char phases[400] = {};
  if (std::sscanf(line.c_str(), "%lf %lf %lf %399[^\n]", &out.listed, &out.stored, &out.searchable,
                  phases) < 3) {
    out.searchable = -1;
  }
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

// One program whose runs are timed: this benchmark's build, or another build's benchmark named by
// TAVRIN_BENCH_ALSO (its figures' names begin with "also_"), with its figures over the pairs.
struct Program {
  Program(std::string exe, std::string name_prefix)
      : executable(std::move(exe)), prefix(std::move(name_prefix)) {}
  std::string executable;
  std::string prefix;
  std::vector<double> stored, searchable;
  // Per pair: the peer's seconds ÷ the program's, for the bodies stored against mbsync, and for
  // the bodies searchable against mbsync alone and against mbsync followed by `notmuch new`.
  std::vector<double> stored_ratios, searchable_ratios, searchable_notmuch_ratios;
};

int run_corpus(const Corpus& corpus, int pairs, std::vector<Program> programs) {
  auto f = bench::filled_fixture(kCount, {}, corpus.make);
  f->dovecot->add_user(kEmptyUser, sync::testing::kPassword);
  std::size_t answers = 0;
  bench::raw_fetch_seconds(*f, "(UID BODY.PEEK[])",
                           answers);  // warms the server's caches for every reader
  const double raw =
      bench::raw_fetch_seconds(*f, "(UID BODY.PEEK[])", answers, bench::RawFrom::Connect);
  std::printf("# %s: load average before the pairs %s\n", corpus.title, load_average().c_str());
  std::vector<double> mbsync, mbsync_notmuch, empty;
  for (int pair = 0; pair < pairs; ++pair) {
    const bool program_first = pair % 2 == 0;
    // With another build the programs take turns too: in the pairs the peer begins, they run in
    // the reverse order.
    std::vector<ProductFigures> runs(programs.size());
    auto run_programs = [&] {
      for (std::size_t k = 0; k < programs.size(); ++k) {
        const std::size_t i = program_first ? k : programs.size() - 1 - k;
        runs[i] = product_seconds(*f, programs[i].executable);
      }
    };
    if (program_first) run_programs();
    const PeerFigures peer = peer_seconds(*f, sync::testing::kUser, kCount, true);
    if (!program_first) run_programs();
    const double fixed = peer_seconds(*f, kEmptyUser, 0, false).mbsync;
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const ProductFigures& product = runs[i];
      Program& program = programs[i];
      if (product.searchable <= 0 || peer.searchable <= 0) {
        std::fprintf(
            stderr, "pair %d failed (%sprogram %.3f s, mbsync %.3f s, with notmuch new %.3f s)\n",
            pair + 1, program.prefix.c_str(), product.searchable, peer.mbsync, peer.searchable);
        return 1;
      }
      std::printf(
          "# %s pair %d: %sprogram listed %.2f s, bodies stored %.2f s, searchable %.2f s, "
          "processor %.2f s (%s)\n",
          corpus.title, pair + 1, program.prefix.c_str(), product.listed, product.stored,
          product.searchable, product.cpu, product.phases.c_str());
      program.stored.push_back(kCount / product.stored);
      program.searchable.push_back(kCount / product.searchable);
      program.stored_ratios.push_back(peer.mbsync / product.stored);
      program.searchable_ratios.push_back(peer.mbsync / product.searchable);
      program.searchable_notmuch_ratios.push_back(peer.searchable / product.searchable);
    }
    std::printf(
        "# %s pair %d (%s first): mbsync %.2f s, processor %.2f s; then notmuch new %.2f s, "
        "processor %.2f s: searchable %.2f s (empty folder %.0f ms)\n",
        corpus.title, pair + 1, program_first ? "program" : "peer", peer.mbsync, peer.mbsync_cpu,
        peer.searchable - peer.mbsync, peer.notmuch_cpu, peer.searchable, fixed * 1000);
    std::fflush(stdout);
    mbsync.push_back(kCount / peer.mbsync);
    mbsync_notmuch.push_back(kCount / peer.searchable);
    if (fixed > 0) empty.push_back(fixed * 1000);
  }
  std::printf("# %s: load average after the pairs %s\n", corpus.title, load_average().c_str());
  const std::string n = fmt::format("{}k_{}", kCount / 1000, corpus.name);
  auto rate = [&](const std::string& name, const std::vector<double>& values) {
    const Spread s = spread_of(values);
    print(name, s.median, "bodies/s");
    std::printf("# %s spread %.0f–%.0f bodies/s over %d runs\n", name.c_str(), s.min, s.max, pairs);
    return s.median;
  };
  const double theirs = rate("mbsync_bodies_" + n, mbsync);
  const double theirs_searchable = rate("mbsync_notmuch_bodies_searchable_" + n, mbsync_notmuch);
  for (const Program& program : programs) {
    const std::string& p = program.prefix;
    const double ours_stored = rate(p + "bodies_stored_" + n, program.stored);
    const double ours_searchable = rate(p + "bodies_searchable_" + n, program.searchable);
    auto ratio = [&](const std::string& name, double ratio_of_medians,
                     const std::vector<double>& per_pair) {
      print(name, ratio_of_medians, "x");
      const Spread r = spread_of(per_pair);
      std::printf("# %s per pair: median %.3f, spread %.3f–%.3f\n", name.c_str(), r.median, r.min,
                  r.max);
    };
    ratio(fmt::format("{}bodies_vs_mbsync_{}", p, corpus.name), ours_stored / theirs,
          program.stored_ratios);
    ratio(fmt::format("{}bodies_searchable_vs_mbsync_{}", p, corpus.name), ours_searchable / theirs,
          program.searchable_ratios);
    ratio(fmt::format("{}bodies_searchable_vs_mbsync_notmuch_{}", p, corpus.name),
          ours_searchable / theirs_searchable, program.searchable_notmuch_ratios);
  }
  if (!empty.empty()) {
    const Spread e = spread_of(empty);
    print(fmt::format("mbsync_empty_folder_{}", corpus.name), e.median, "ms");
    std::printf("# mbsync_empty_folder_%s spread %.0f–%.0f ms\n", corpus.name, e.min, e.max);
  }
  if (raw > 0 && answers == static_cast<std::size_t>(kCount)) {
    print("raw_fetch_bodies_" + n, kCount / raw, "bodies/s");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "run") {
    const SyncClock::time_point spawned{std::chrono::nanoseconds(std::atoll(argv[2]))};
    return product_run(spawned, static_cast<std::uint16_t>(std::atoi(argv[3])), argv[4]);
  }
  const char* pairs_env = std::getenv("TAVRIN_BENCH_PAIRS");
  const int pairs = pairs_env != nullptr && std::atoi(pairs_env) > 0 ? std::atoi(pairs_env) : 5;
  std::vector<Program> programs;
  programs.emplace_back(std::filesystem::read_symlink("/proc/self/exe").string(), "");
  if (const char* also = std::getenv("TAVRIN_BENCH_ALSO"); also != nullptr && *also != '\0') {
    programs.emplace_back(also, "also_");
  }
  for (const Corpus& corpus : kCorpora) {
    if (int failed = run_corpus(corpus, pairs, programs)) return failed;
  }
  return 0;
}
