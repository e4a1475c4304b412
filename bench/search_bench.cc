// Mailbox search over 100,000 realistic messages beside notmuch on the same messages.
//
// The corpus is corpus_message (a 2 KB header block over a body of 15 to 600 words, every fifth
// message multipart/alternative) in two accounts. Conversations of 1 to 8 messages interleave
// with each other (a reply comes five messages after the one it answers, and names every earlier
// message of its conversation in References); a conversation belongs to the second account in
// one case of four. Dates are five minutes apart with up to ten minutes of jitter, so they do
// not rise strictly with the UIDs, and the store is filled as a first synchronisation fills it:
// the newest 10,000 messages first, so row ids do not follow the dates either. The word
// "zanzibar" is in one message of every 10,000, all in the first account. The product's store is
// written through the product's own path (headers parsed as a synchronisation parses them, body
// extracted as a download extracts it, both stored in batches of 10,000 per transaction); the
// same raw messages go to a maildir as plain files, one maildir folder per account, which
// `notmuch new` indexes.
//
// Timing, the same for both: in-process, on a database opened once, 40 timed runs after one
// untimed run, p95. The product runs the search command with the arguments the command palette
// sends: 12 hits, in the active account (the first), and over every account in the unified view
// (newest message of each conversation, dressed with party and preview, answered as JSON).
// notmuch runs what `notmuch search --limit=12` runs through its library: the thread query,
// limited to the account's maildir folder or not, sorted newest first, reading the first 12
// threads' id, date, counts, authors, subject and tags. Neither side pays for starting a process
// or printing.
//
// Prints, for the classes prefix1, prefix2, common, rare and two_words:
//   bench search_p95_100k_<class> <ms> ms, bench search_notmuch_p95_100k_<class> <ms> ms and
//   bench search_vs_notmuch_100k_<class> <x> x (product p95 ÷ notmuch p95) for the active
//   account, and the same with "search_unified" for every account.
// An optional argument scales the mailbox down (the names keep 100k).
#include <fcntl.h>
#include <notmuch.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "content/body.h"
#include "content/headers.h"
#include "ipc/fakes.h"
#include "mailbox/search.h"
#include "realistic_message.h"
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
constexpr int kBatch = 10'000;
// The command palette's number of hits.
constexpr int kHits = 12;
// Present in one message of every 10,000.
constexpr const char* kRare = "zanzibar";
constexpr const char* kActive = "acc";
constexpr const char* kOther = "acc2";

std::string rfc2822_date(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// Five minutes apart, each moved by up to ten minutes either way: a reply, five messages after
// the one it answers, still comes after it.
std::int64_t date_of(int n) {
  const std::int64_t jitter = static_cast<std::int64_t>((static_cast<std::uint32_t>(n) * 2654435761u) % 1201) - 600;
  return kStart + static_cast<std::int64_t>(n) * 300 + jitter;
}

// Message `n`'s place in its conversation. In each block of 40 messages, the 8 messages five
// apart (one residue) hold one conversation of the first 1 to 8 of them; the rest stand alone.
struct Place {
  int root;   // the conversation's first message
  int depth;  // 0 for the first message (or one standing alone)
};
Place place_of(int n) {
  const int i = n - 1;
  const int slot = i % 40;
  const int length = 1 + (i / 40 + slot % 5) % 8;
  const int depth = slot / 5;
  return depth < length ? Place{n - 5 * depth, depth} : Place{n, 0};
}

// One conversation in four belongs to the second account; never one holding the rare word (the
// messages n ≡ 7 mod 10,000 are their own roots or answer a message n ≡ 2).
bool in_other_account(int n) { return place_of(n).root % 4 == 0; }

// Replaces the header line that begins with `name` (up to its CRLF) by `line`.
void replace_header(std::string& raw, std::string_view name, const std::string& line) {
  const auto at = raw.find(fmt::format("\r\n{}", name));
  if (at == std::string::npos) {
    std::fprintf(stderr, "search benchmark failed: no %.*s header\n", static_cast<int>(name.size()), name.data());
    std::exit(1);
  }
  const auto end = raw.find("\r\n", at + 2);
  raw.replace(at + 2, end - at - 2, line);
}

// Message `n` of the benchmark's mailbox, with CRLF line ends.
std::string message(int n) {
  std::string raw = bench::corpus_message(n);
  std::string date = "Date: " + rfc2822_date(date_of(n));
  if (const Place place = place_of(n); place.depth > 0) {
    std::string references;
    for (int m = place.root; m < n; m += 5) {
      references += fmt::format("{}<digest-{}@example.org>", m == place.root ? "" : " ", m);
    }
    date += fmt::format("\r\nIn-Reply-To: <digest-{}@example.org>\r\nReferences: {}", n - 5, references);
    replace_header(
        raw, "Subject:",
        fmt::format("Subject: Re: Weekly digest number {} with a longer subject line than most", place.root));
  }
  replace_header(raw, "Date:", date);
  // Every fifth message is multipart; a plain-text one ends with its text.
  if (n % 10'000 == 7) raw += fmt::format("See you in {}.\r\n", kRare);
  return raw;
}

std::string with_lf(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// Fills the store and the maildir with the same `total` messages: the newest batch first, each
// batch in UID order, as a first synchronisation stores them.
void build(store::Db& db, const std::filesystem::path& maildir, int total) {
  for (const char* account : {kActive, kOther}) {
    for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(maildir / account / sub);
  }
  const std::int64_t active_inbox = bench::add_account_with_inbox(db);
  const std::int64_t other_inbox = must(db.with_conn([&](Connection& c) -> core::Result<std::int64_t> {
    TV_TRY(bench::insert_bench_account(c, kOther, "ann@work.example.test"));
    TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES (?1, 'INBOX', "
                     "'inbox', 'Inbox')",
                     kOther));
    return c.last_insert_rowid();
  }));
  for (int first = (total - 1) / kBatch * kBatch + 1; first >= 1; first -= kBatch) {
    must(db.with_conn([&](Connection& c) -> core::Result<void> {
      auto tx = TV_TRY(store::Transaction::begin(c));
      for (int n = first; n < first + kBatch && n <= total; ++n) {
        const std::string raw = message(n);
        const bool other = in_other_account(n);
        const char* account = other ? kOther : kActive;
        const std::int64_t folder = other ? other_inbox : active_inbox;
        const auto uid = static_cast<std::uint32_t>(n);
        const auto m = content::parse_fetched_headers(account, folder, uid, raw, date_of(n),
                                                      static_cast<std::uint32_t>(raw.size()), true, false, false);
        auto stored = TV_TRY(store::store_message_in_transaction(c, m, false));
        if (!stored) continue;
        const auto body = content::extract_body(raw);
        TV_TRY(store::store_body_in_transaction(c, stored->message_id, body.html, body.text, body.snippet, {},
                                                store::BodyIndexing::Now));
        std::ofstream(maildir / account / "cur" / fmt::format("{}.bench:2,S", n), std::ios::binary) << with_lf(raw);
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

[[noreturn]] void notmuch_failed(const char* what, notmuch_status_t status) {
  std::fprintf(stderr, "search benchmark failed: notmuch %s: %s\n", what, notmuch_status_to_string(status));
  std::exit(1);
}

// What `notmuch search --limit=12` reads for a query: the matching threads newest first and, for
// each of the first 12, the fields of its summary line. Answers the number of threads read.
int notmuch_search(notmuch_database_t* db, const char* query) {
  notmuch_query_t* q = nullptr;
  if (auto st = notmuch_query_create_with_syntax(db, query, NOTMUCH_QUERY_SYNTAX_XAPIAN, &q); st)
    notmuch_failed("query", st);
  notmuch_query_set_sort(q, NOTMUCH_SORT_NEWEST_FIRST);
  notmuch_threads_t* threads = nullptr;
  if (auto st = notmuch_query_search_threads(q, &threads); st) notmuch_failed("search", st);
  int read = 0;
  std::size_t chars = 0;
  for (; read < kHits && notmuch_threads_valid(threads); ++read, notmuch_threads_move_to_next(threads)) {
    notmuch_thread_t* t = notmuch_threads_get(threads);
    chars += std::strlen(notmuch_thread_get_thread_id(t));
    if (const char* authors = notmuch_thread_get_authors(t)) chars += std::strlen(authors);
    chars += std::strlen(notmuch_thread_get_subject(t));
    chars += static_cast<std::size_t>(notmuch_thread_get_newest_date(t) > 0);
    chars += static_cast<std::size_t>(notmuch_thread_get_matched_messages(t) + notmuch_thread_get_total_messages(t));
    for (notmuch_tags_t* tags = notmuch_thread_get_tags(t); notmuch_tags_valid(tags); notmuch_tags_move_to_next(tags))
      chars += std::strlen(notmuch_tags_get(tags));
    notmuch_thread_destroy(t);
  }
  notmuch_query_destroy(q);
  return chars > 0 ? read : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 100'000;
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
  notmuch_database_t* notmuch = nullptr;
  char* message_text = nullptr;
  if (auto st = notmuch_database_open_with_config(maildir.c_str(), NOTMUCH_DATABASE_MODE_READ_ONLY, config.c_str(),
                                                  nullptr, &notmuch, &message_text);
      st) {
    if (message_text) std::fprintf(stderr, "%s\n", message_text);
    notmuch_failed("open", st);
  }

  ipc::FakeShell shell(db, dir);
  ipc::CommandContext ctx = shell.context();
  // The product's words are prefix phrases; notmuch gets the same words as trailing wildcards.
  const char* const kQueries[][3] = {{"prefix1", "r", "r*"},
                                     {"prefix2", "bu", "bu*"},
                                     {"common", "meeting", "meeting*"},
                                     {"rare", kRare, "zanzibar*"},
                                     {"two_words", "budget review", "budget* AND review*"}};
  struct Scope {
    const char* name;          // the product's figures
    const char* notmuch_name;  // notmuch's
    std::optional<std::string> account;
    const char* notmuch_filter;  // the account's maildir folder
  };
  const Scope kScopes[] = {{"search", "search_notmuch", kActive, " AND folder:acc"},
                           {"search_unified", "search_notmuch_unified", std::nullopt, ""}};
  for (const auto& scope : kScopes) {
    for (const auto& [label, query, notmuch_words] : kQueries) {
      const std::string notmuch_query = fmt::format("({}){}", notmuch_words, scope.notmuch_filter);
      const auto hits = must(mailbox::search_messages(ctx, query, kHits, scope.account));
      if (hits.empty() || notmuch_search(notmuch, notmuch_query.c_str()) == 0) {
        std::fprintf(stderr, "search benchmark failed: %s %s found nothing\n", scope.name, label);
        return 1;
      }
      const double ours = p95_ms([&] {
        auto r = mailbox::search_messages(ctx, query, kHits, scope.account);
        if (!r) fail(r.error());
      });
      const double theirs = p95_ms([&] { notmuch_search(notmuch, notmuch_query.c_str()); });
      print(fmt::format("{}_p95_100k_{}", scope.name, label), ours, "ms");
      print(fmt::format("{}_p95_100k_{}", scope.notmuch_name, label), theirs, "ms");
      print(fmt::format("{}_vs_notmuch_100k_{}", scope.name, label), ours / theirs, "x");
    }
  }
  notmuch_database_destroy(notmuch);
  std::filesystem::remove_all(dir);
  return 0;
}
