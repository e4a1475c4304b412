// Mailbox search over a realistic mailbox beside notmuch on the same messages. Generates 100,000
// messages (each with a body of 15 to 600 words drawn from a skewed vocabulary, every fourth one a
// reply), stores them with their bodies, writes the same messages as a maildir and indexes it with
// `notmuch new`. Then times, for a one- and a two-letter prefix, a common word, a rare word and two
// words, the p95 of the product's search (20 hits, the front end's default) and of one
// `notmuch search --limit=20` process per query, with the words as prefix wildcards in both.
// Prints "bench search_p95_100k_<class> <ms> ms" and "bench search_vs_notmuch_100k_<class> <x> x"
// (product p95 ÷ notmuch p95). An optional argument scales the mailbox down (the names keep 100k).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "ipc/fakes.h"
#include "mailbox/search.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/messages.h"

extern char** environ;

namespace {

using namespace tavrin;
using bench::fail;
using bench::must;
using bench::p95_ms;
using bench::print;
using store::Connection;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1'600'000'000;
constexpr int kBatch = 5000;

// Words every mailbox is full of, drawn far more often than the generated vocabulary.
const char* const kCommon[] = {"the", "and", "meeting", "team", "please", "report", "budget", "review", "thanks",
                               "project", "week", "customer", "release", "schedule", "update", "question"};
// Present in one message of every 10,000.
constexpr const char* kRare = "zanzibar";

struct Corpus {
  std::vector<std::string> vocabulary;
  std::vector<double> cumulative;  // Zipf weights of the vocabulary
  std::mt19937 rng{20240101};

  Corpus() {
    const char* const syllables[] = {"ka", "lo", "ri", "men", "tas", "bu", "ne", "vor", "pa",  "dil", "sto", "gra",
                                     "fe", "ul", "mi", "cor", "an", "te", "xo", "ber", "lin", "qua", "de", "sol"};
    constexpr std::size_t n = std::size(syllables);
    for (std::size_t a = 0; a < n; ++a)
      for (std::size_t b = 0; b < n; ++b)
        for (std::size_t c = 0; c < n && vocabulary.size() < 8000; c += 3)
          vocabulary.push_back(std::string(syllables[a]) + syllables[b] + (c % 2 ? syllables[c] : ""));
    std::shuffle(vocabulary.begin(), vocabulary.end(), rng);
    double total = 0;
    for (std::size_t k = 0; k < vocabulary.size(); ++k) cumulative.push_back(total += 1.0 / double(k + 1));
    for (auto& w : cumulative) w /= total;
  }

  const std::string& vocabulary_word() {
    const double r = std::uniform_real_distribution<double>(0, 1)(rng);
    auto it = std::lower_bound(cumulative.begin(), cumulative.end(), r);
    return vocabulary[std::min<std::size_t>(it - cumulative.begin(), vocabulary.size() - 1)];
  }

  std::string body(std::uint32_t i) {
    const double r = std::uniform_real_distribution<double>(0, 1)(rng);
    const int words = 15 + static_cast<int>(r * r * 585);
    std::string text;
    for (int w = 0; w < words; ++w) {
      if (w) text += w % 14 == 0 ? ".\n" : " ";
      if (std::uniform_int_distribution<int>(0, 3)(rng) == 0)
        text += kCommon[std::uniform_int_distribution<std::size_t>(0, std::size(kCommon) - 1)(rng)];
      else
        text += vocabulary_word();
    }
    if (i % 10'000 == 7) text += std::string(" ") + kRare;
    return text + ".\n";
  }
};

std::string rfc2822_date(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// Fills the store and the maildir with the same `total` messages.
void build(store::Db& db, const std::filesystem::path& maildir, std::uint32_t total) {
  std::filesystem::create_directories(maildir / "cur");
  std::filesystem::create_directories(maildir / "new");
  std::filesystem::create_directories(maildir / "tmp");
  const std::int64_t folder = must(db.with_conn([&](Connection& c) -> core::Result<std::int64_t> {
    store::Account a;
    a.id = "acc";
    a.email = "ann@example.test";
    a.provider = "custom";
    a.imap_host = "imap.example.test";
    a.smtp_host = "smtp.example.test";
    TV_TRY(store::insert_account(c, a));
    TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('acc', 'INBOX', "
                     "'inbox', 'Inbox')"));
    return c.last_insert_rowid();
  }));
  Corpus corpus;
  for (std::uint32_t first = 1; first <= total; first += kBatch) {
    must(db.with_conn([&](Connection& c) -> core::Result<void> {
      auto tx = TV_TRY(store::Transaction::begin(c));
      for (std::uint32_t i = first; i < first + kBatch && i <= total; ++i) {
        store::NewMessage m;
        m.account_id = "acc";
        m.folder_id = folder;
        m.uid = i;
        m.message_id = fmt::format("<{}@bench.example>", i);
        if (i % 4 == 0 && i > 8) m.in_reply_to = fmt::format("<{}@bench.example>", i - 7);
        if (m.in_reply_to) m.references_ids = {*m.in_reply_to};
        const std::string topic = corpus.vocabulary_word();
        m.subject = fmt::format("{}{} {} {}", m.in_reply_to ? "Re: " : "", kCommon[i % std::size(kCommon)], topic, i);
        m.from_name = fmt::format("Sender {}", i % 700);
        m.from_addr = fmt::format("sender{}@example.com", i % 700);
        m.to_addrs = {store::Address{std::string("Ann Lee"), "ann@example.test"}};
        m.date = kStart + static_cast<std::int64_t>(i) * 300;
        m.is_read = true;
        const std::string body = corpus.body(i);
        m.size = static_cast<std::int64_t>(body.size() + 400);
        auto stored = TV_TRY(store::store_message(c, m, false));
        if (!stored) continue;
        const std::string snippet = body.substr(0, 200);
        TV_TRY(store::store_body(c, stored->message_id, std::nullopt, body, snippet, {}));

        std::ofstream out(maildir / "cur" / fmt::format("{}.bench:2,S", i), std::ios::binary);
        out << "From: \"" << *m.from_name << "\" <" << *m.from_addr << ">\n"
            << "To: Ann Lee <ann@example.test>\n"
            << "Subject: " << *m.subject << "\n"
            << "Date: " << rfc2822_date(m.date) << "\n"
            << "Message-ID: " << *m.message_id << "\n";
        if (m.in_reply_to) out << "In-Reply-To: " << *m.in_reply_to << "\nReferences: " << *m.in_reply_to << "\n";
        out << "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n" << body;
      }
      return tx.commit();
    }));
  }
}

// Runs a command with its output thrown away; ends the benchmark when it fails.
void run_quiet(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "search benchmark failed: %s did not succeed\n", argv[0].c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t total = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 100'000;
  const auto dir = bench::scratch_dir("search");
  const auto maildir = dir / "mail";
  store::Db db = bench::open_quiet_store(dir);
  auto start = Clock::now();
  build(db, maildir, total);
  print("search_store_build_100k", std::chrono::duration<double>(Clock::now() - start).count(), "s");

  const auto config = dir / "notmuch-config";
  {
    std::ofstream out(config);
    out << "[database]\npath=" << maildir.string() << "\n[user]\nname=Ann Lee\nprimary_email=ann@example.test\n"
        << "[new]\ntags=\n[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n";
  }
  ::setenv("NOTMUCH_CONFIG", config.c_str(), 1);
  start = Clock::now();
  run_quiet({"notmuch", "new", "--quiet"});
  print("search_notmuch_new_100k", std::chrono::duration<double>(Clock::now() - start).count(), "s");

  ipc::FakeShell shell(db, dir);
  ipc::CommandContext ctx = shell.context();
  // The product's words are prefix phrases; notmuch gets the same words as trailing wildcards.
  const char* const kQueries[][3] = {{"prefix1", "r", "r*"},
                                     {"prefix2", "bu", "bu*"},
                                     {"common", "meeting", "meeting*"},
                                     {"rare", kRare, "zanzibar*"},
                                     {"two_words", "budget review", "budget* AND review*"}};
  for (const auto& [label, query, notmuch_query] : kQueries) {
    const auto hits = must(mailbox::search_messages(ctx, query, 20, std::nullopt));
    if (hits.empty()) {
      std::fprintf(stderr, "search benchmark failed: %s found nothing\n", label);
      return 1;
    }
    const double ours = p95_ms([&] {
      auto r = mailbox::search_messages(ctx, query, 20, std::nullopt);
      if (!r) fail(r.error());
    });
    const double theirs = p95_ms([&] { run_quiet({"notmuch", "search", "--limit=20", notmuch_query}); });
    print(fmt::format("search_p95_100k_{}", label), ours, "ms");
    print(fmt::format("search_notmuch_p95_100k_{}", label), theirs, "ms");
    print(fmt::format("search_vs_notmuch_100k_{}", label), ours / theirs, "x");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
