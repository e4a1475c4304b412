// Mailbox search over 20,000 and 100,000 messages beside notmuch on the same messages, on two
// corpora.
//
// Both corpora share one shape: two accounts, a 2 KB header block over a body of 15 to 600 words,
// every fifth message multipart/alternative. Conversations of 1 to 8 messages interleave with
// each other (a reply comes five messages after the one it answers, and names every earlier
// message of its conversation in References); a conversation belongs to the second account in
// one case of four. Dates are five minutes apart with up to ten minutes of jitter, so they do
// not rise strictly with the UIDs, and the store is filled as a first synchronisation fills it:
// the newest 10,000 messages first, so row ids do not follow the dates either. The word
// "zanzibar" is in one message of every 10,000, all in the first account.
//  - "digest" (names search_…): corpus_message, whose bodies draw on 43 words, nearly every one
//    of them in nearly every message.
//  - "vocabulary" (names search_vocabulary_…): 50,000 distinct words (about 350 ordinary English
//    words for the most frequent ranks, made-up words of two to four syllables, some with accents,
//    below them) drawn with a Zipf distribution (the word of rank k with weight 1/k) for bodies and
//    subjects, from a fixed seed per message. "meeting" is word 60 (in about a third of the
//    messages), "budget" word 150 and "review" word 300 (both together in about one message of
//    sixty).
// The product's store is written through the product's own path (headers parsed as a
// synchronisation parses them, body extracted as a download extracts it, both stored in batches of
// 10,000 per transaction). The bodies are stored as the body worker stores bodies downloaded ahead
// of need, for the store's body indexer, whose steps (indexing, then merging the index's segments)
// run to their end before the timing. Writing each body into the index right after its message's
// headers, thousands to a transaction, makes the index write a segment per message and leaves
// dozens behind an unfinished merge (21 at 20,000 messages, against 2 after the indexer's steps),
// in each of which every word a search reads is looked up; no bulk path of the product writes so.
// The same raw messages go to a maildir as plain files, one maildir folder per account, which
// `notmuch new` indexes.
//
// Timing, the same for both: in-process, on a database opened once, one untimed run of each side
// and then 40 timed runs of each, the two sides alternating query by query, each side first in
// every other pair; p95 of each side. The product runs the search command with the arguments the
// command palette sends: 12 hits, in the active account (the first), and over every account in
// the unified view (newest message of each conversation, dressed with party and preview,
// answered as JSON). notmuch runs what `notmuch
// search --limit=12` runs through its library: the thread query, limited to the account's maildir
// folder or not, sorted newest first, reading the first 12 threads' id, date, counts, authors,
// subject and tags. Neither side pays for starting a process or printing.
//
// Every query's hits are first checked against those of the plain ranking statement run with the
// query's match expression (the benchmark fails on a difference), so that a faster way of reading
// the index cannot change what a search finds.
//
// Prints, for each number of messages N (20k, 100k), each corpus (prefix P: "search" or
// "search_vocabulary") and the classes prefix1, prefix2, common, rare and two_words:
//   bench P_p95_N_<class> <ms> ms, bench P_notmuch_p95_N_<class> <ms> ms and
//   bench P_vs_notmuch_N_<class> <x> x (product p95 ÷ notmuch p95) for the active account,
//   and the same for every account as P_unified_…, P_notmuch_unified_… and P_unified_vs_…, all
//   on the store as its filling left it; then the same again with "_reopened" after the scope
//   (P_reopened_…, P_notmuch_reopened_…, P_unified_reopened_…), timed on the store and notmuch's
//   database opened anew; the load average before each corpus's timing and after it as "# " lines.
// Arguments, both optional: one number of messages to run alone (N in the names is it in
// thousands) and the one corpus to run ("digest" or "vocabulary"; both without it).
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <notmuch.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "content/body.h"
#include "content/headers.h"
#include "ipc/fakes.h"
#include "mailbox/search.h"
#include "realistic_message.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/messages.h"
#include "store/search_index.h"

extern char** environ;

namespace {

using namespace tavrin;
using bench::fail;
using bench::must;
using bench::print;
using store::Connection;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1'600'000'000;
constexpr int kBatch = 10'000;
// The command palette's number of hits.
constexpr int kHits = 12;
constexpr int kTimedRuns = 40;
// Present in one message of every 10,000.
constexpr const char* kRare = "zanzibar";
constexpr const char* kActive = "acc";
constexpr const char* kOther = "acc2";

enum class Corpus { digest, vocabulary };

const char* name_of(Corpus corpus) {
  switch (corpus) {
    case Corpus::digest:
      return "digest";
    case Corpus::vocabulary:
      return "vocabulary";
  }
  return "";
}

// The prefix of the corpus's figure names.
const char* prefix_of(Corpus corpus) {
  switch (corpus) {
    case Corpus::digest:
      return "search";
    case Corpus::vocabulary:
      return "search_vocabulary";
  }
  return "";
}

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

// A fixed stream of pseudo-random numbers (splitmix64) for one seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// The vocabulary corpus's words, most frequent first, and the Zipf distribution over them.
class Vocabulary {
 public:
  static const Vocabulary& get() {
    static const Vocabulary vocabulary;
    return vocabulary;
  }

  const std::string& draw(Random& random) const {
    const auto at = std::upper_bound(cumulative_.begin(), cumulative_.end(), random.unit() * cumulative_.back());
    return words_[std::min(static_cast<std::size_t>(at - cumulative_.begin()), words_.size() - 1)];
  }

  // `count` drawn words, a line break after every twelfth.
  std::string text(Random& random, int count) const {
    std::string out;
    for (int i = 0; i < count; ++i) {
      out += draw(random);
      out += (i + 1) % 12 == 0 ? ".\r\n" : " ";
    }
    return out;
  }

 private:
  static constexpr std::size_t kSize = 50'000;

  Vocabulary() {
    // Ordinary words for the most frequent ranks: function words first, then the words of work mail.
    static constexpr const char* kCommon[] = {
        "the", "to", "and", "of", "a", "in", "for", "is", "on", "that", "you", "it", "with", "we", "this", "be",
        "are", "i", "have", "will", "at", "as", "from", "or", "your", "not", "by", "can", "our", "if", "all",
        "please", "an", "was", "but", "they", "thanks", "so", "do", "me", "about", "would", "there", "has",
        "more", "my", "what", "which", "one", "time", "their", "been", "new", "like", "just", "up", "out",
        "when", "also", "know", "team", "get", "let", "us", "any", "need", "some", "should", "could", "here",
        "next", "week", "these", "other", "than", "them", "into", "see", "work", "then", "no", "he", "she",
        "how", "make", "only", "over", "its", "may", "well", "after", "first", "back", "now", "day", "good",
        "people", "because", "very", "year", "today", "where", "who", "two", "through", "those", "most",
        "project", "update", "report", "email", "attached", "question", "send", "call", "best",
        "regards", "hello", "dear", "sure", "look", "forward", "hear", "soon", "monday", "tuesday",
        "wednesday", "thursday", "friday", "office", "plan", "schedule", "customer", "release", "design",
        "invoice", "travel", "contract", "draft", "proposal", "summary", "launch", "support", "quarter",
        "details", "numbers", "figures", "answer", "follow", "document", "change", "changes",
        "version", "issue", "issues", "client", "service", "account", "order", "product", "price", "cost",
        "data", "system", "process", "policy", "list", "link", "page", "file", "files", "note", "notes",
        "agenda", "minutes", "deadline", "morning", "afternoon", "evening", "tomorrow", "yesterday",
        "month", "months", "weeks", "days", "hours", "room", "floor", "building", "lunch", "dinner",
        "coffee", "trip", "flight", "hotel", "booking", "ticket", "request", "requests", "approval",
        "approve", "approved", "sign", "signed", "form", "forms", "sales", "market",
        "marketing", "finance", "legal", "staff", "hiring", "interview", "candidate", "offer", "salary",
        "training", "course", "event", "events", "conference", "talk", "slides", "deck", "demo", "feedback",
        "comments", "thoughts", "idea", "ideas", "option", "options", "decision", "risk", "risks", "goal",
        "goals", "target", "targets", "result", "results", "status", "progress", "delay", "problem",
        "problems", "solution", "fix", "test", "tests", "testing", "server", "network", "password", "login",
        "website", "app", "phone", "address", "number", "name", "company", "partner", "partners", "vendor",
        "supplier", "shipping", "delivery", "payment", "payments", "bank", "tax", "receipt", "refund",
        "discount", "subscription", "newsletter", "unsubscribe", "privacy", "terms", "security", "access",
        "share", "shared", "folder", "calendar", "invite", "invitation", "reminder", "confirm",
        "confirmation", "available", "availability", "possible", "important", "urgent", "quick", "short",
        "long", "great", "happy", "sorry", "late", "early", "final", "last", "full", "free", "open",
        "closed", "ready", "done", "still", "again", "already", "never", "always", "often",
        "maybe", "perhaps", "really", "actually", "probably", "anyway", "however", "though", "while",
        "before", "during", "until", "since", "without", "within", "between", "under", "above", "below",
        "each", "every", "both", "few", "many", "much", "several", "same", "different", "own", "such",
    };
    std::unordered_set<std::string> seen;
    // The words the benchmark searches for, at the ranks that give their classes.
    const std::pair<std::size_t, const char*> kPlaced[] = {{60, "meeting"}, {150, "budget"}, {300, "review"}};
    for (const auto& [rank, word] : kPlaced) seen.insert(word);
    seen.insert(kRare);
    for (const char* word : kCommon) {
      if (seen.insert(word).second) words_.push_back(word);
    }
    // Made-up words below them: two to four syllables of an onset and a vowel, one vowel in seven
    // with an accent.
    static constexpr const char* kOnsets[] = {"b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p",
                                              "r", "s", "t", "v", "w", "z", "br", "cr", "dr", "fr", "gr",
                                              "pr", "tr", "st", "sp", "ch", "sh", "th", "pl", "gl"};
    static constexpr const char* kVowels[] = {"a", "e", "i", "o", "u", "ai", "ou", "ea", "io", "é", "ö", "ä", "è", "ü"};
    Random random(0x7a1f0c0ffeeull);
    while (words_.size() + std::size(kPlaced) < kSize) {
      std::string word;
      const int syllables = 2 + static_cast<int>(random.next() % 3);
      for (int i = 0; i < syllables; ++i) {
        word += kOnsets[random.next() % std::size(kOnsets)];
        const std::uint64_t v = random.next() % 35;
        word += kVowels[v < 30 ? v % 9 : 9 + v % 5];
      }
      if (seen.insert(word).second) words_.push_back(std::move(word));
    }
    for (const auto& [rank, word] : kPlaced) words_.insert(words_.begin() + static_cast<std::ptrdiff_t>(rank - 1), word);
    double sum = 0;
    for (std::size_t k = 1; k <= words_.size(); ++k) {
      sum += 1.0 / static_cast<double>(k);
      cumulative_.push_back(sum);
    }
  }

  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

// The subject of conversation `root` (its replies add "Re: ").
std::string subject_of(Corpus corpus, int root) {
  switch (corpus) {
    case Corpus::digest:
      return fmt::format("Weekly digest number {} with a longer subject line than most", root);
    case Corpus::vocabulary: {
      Random random(static_cast<std::uint64_t>(root) * 2 + 1);
      std::string subject = Vocabulary::get().text(random, 3 + static_cast<int>(random.next() % 6));
      subject.pop_back();
      return subject;
    }
  }
  return "";
}

// Message `n` of the vocabulary corpus before its conversation headers: 15 to 600 drawn words.
std::string vocabulary_message(int n) {
  Random random(static_cast<std::uint64_t>(n) * 2);
  const std::string text = Vocabulary::get().text(random, 15 + static_cast<int>(random.next() % 586)) + "\r\n";
  return bench::message_with_text(n, text);
}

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

// Message `n` of the corpus, with CRLF line ends.
std::string message(Corpus corpus, int n) {
  std::string raw;
  switch (corpus) {
    case Corpus::digest:
      raw = bench::corpus_message(n);
      break;
    case Corpus::vocabulary:
      raw = vocabulary_message(n);
      break;
  }
  std::string date = "Date: " + rfc2822_date(date_of(n));
  const Place place = place_of(n);
  if (place.depth > 0) {
    std::string references;
    for (int m = place.root; m < n; m += 5) {
      references += fmt::format("{}<digest-{}@example.org>", m == place.root ? "" : " ", m);
    }
    date += fmt::format("\r\nIn-Reply-To: <digest-{}@example.org>\r\nReferences: {}", n - 5, references);
  }
  replace_header(raw, "Subject:",
                 fmt::format("Subject: {}{}", place.depth > 0 ? "Re: " : "", subject_of(corpus, place.root)));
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
void build(Corpus corpus, store::Db& db, const std::filesystem::path& maildir, int total) {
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
        const std::string raw = message(corpus, n);
        const bool other = in_other_account(n);
        const char* account = other ? kOther : kActive;
        const std::int64_t folder = other ? other_inbox : active_inbox;
        const auto uid = static_cast<std::uint32_t>(n);
        const auto m = content::parse_fetched_headers(account, folder, uid, raw, date_of(n),
                                                      static_cast<std::uint32_t>(raw.size()), true, false, false);
        auto stored = TV_TRY(store::store_message_in_transaction(c, m, false));
        if (!stored) continue;
        const auto body = content::extract_body(raw);
        TV_TRY(store::store_body_in_transaction(c, stored->message_id, body.html, body.text,
                                                body.snippet, {}, store::BodyIndexing::Later));
        std::ofstream(maildir / account / "cur" / fmt::format("{}.bench:2,S", n), std::ios::binary) << with_lf(raw);
      }
      return tx.commit();
    }));
  }
  // The steps the store's body indexer runs on its own thread, here on the caller's, to their end.
  while (!must(db.with_conn([](Connection& c) { return store::index_pending_bodies_step(c); }))) {
  }
  while (!must(db.with_conn([](Connection& c) { return store::merge_search_index_step(c); }))) {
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

// The 95th percentile of a run's times.
double p95(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() * 95 / 100 - 1];
}

double elapsed_ms(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The p95 of each side over kTimedRuns runs each, after one untimed run of each; the sides take
// turns run by run, so that both meet the same load, and each goes first in every other pair, so
// that neither always finds the caches as the other left them.
std::pair<double, double> alternating_p95(const std::function<void()>& ours, const std::function<void()>& theirs) {
  ours();
  theirs();
  std::vector<double> our_times;
  std::vector<double> their_times;
  for (int i = 0; i < kTimedRuns; ++i) {
    if (i % 2 == 0) {
      our_times.push_back(elapsed_ms(ours));
      their_times.push_back(elapsed_ms(theirs));
    } else {
      their_times.push_back(elapsed_ms(theirs));
      our_times.push_back(elapsed_ms(ours));
    }
  }
  return {p95(our_times), p95(their_times)};
}

void print_load_average(const char* when) {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  std::printf("# load average %s: %s %s %s\n", when, one.c_str(), five.c_str(), fifteen.c_str());
  std::fflush(stdout);
}

notmuch_database_t* open_notmuch(const std::filesystem::path& maildir,
                                 const std::filesystem::path& config) {
  notmuch_database_t* notmuch = nullptr;
  char* message_text = nullptr;
  if (auto st = notmuch_database_open_with_config(maildir.c_str(), NOTMUCH_DATABASE_MODE_READ_ONLY, config.c_str(),
                                                  nullptr, &notmuch, &message_text);
      st) {
    if (message_text) std::fprintf(stderr, "%s\n", message_text);
    notmuch_failed("open", st);
  }
  return notmuch;
}

// The message ids of the search command's answer.
std::vector<std::int64_t> hit_ids(const nlohmann::ordered_json& hits) {
  std::vector<std::int64_t> ids;
  for (const auto& hit : hits) ids.push_back(hit["messageId"].get<std::int64_t>());
  return ids;
}

// The hits of the plain ranking statement with the query's match expression: what the search
// command must answer, however it reads the index.
std::vector<std::int64_t> ranked_ids(store::Db& db, const std::string& query,
                                     const std::optional<std::string>& account) {
  return must(
      db.with_read_conn("bench", [&](Connection& c) -> core::Result<std::vector<std::int64_t>> {
        auto stmt = TV_TRY(c.prepare(mailbox::kRankedHitQuery));
        stmt.bind(1, *mailbox::fts_match_all(query)).bind(2, kHits).bind(3, account);
        return stmt.query_all([](const store::Row& r) { return r.int64(0); });
      }));
}

// Times every class of queries on both sides and prints the figures, `state` ("" for the store
// as its filling left it, "_reopened" for the store and notmuch's database opened again) after
// the scope in their names. Answers false when a query found nothing or its hits are not those
// of the plain ranking statement.
bool time_classes(store::Db& db, ipc::CommandContext& ctx, notmuch_database_t* notmuch,
                  const std::string& prefix, const std::string& size, const char* state) {
  // The product's words are prefix phrases; notmuch gets the same words as trailing wildcards.
  const char* const kQueries[][3] = {{"prefix1", "r", "r*"},
                                     {"prefix2", "bu", "bu*"},
                                     {"common", "meeting", "meeting*"},
                                     {"rare", kRare, "zanzibar*"},
                                     {"two_words", "budget review", "budget* AND review*"}};
  struct Scope {
    const char* suffix;  // after the corpus's prefix
    std::optional<std::string> account;
    const char* notmuch_filter;  // the account's maildir folder
  };
  const Scope kScopes[] = {{"", kActive, " AND folder:acc"}, {"_unified", std::nullopt, ""}};
  bool good = true;
  for (const auto& scope : kScopes) {
    for (const auto& [label, query, notmuch_words] : kQueries) {
      const std::string notmuch_query = fmt::format("({}){}", notmuch_words, scope.notmuch_filter);
      const std::string where = fmt::format("{}{}{} {}", prefix, scope.suffix, state, label);
      const auto hits = must(mailbox::search_messages(ctx, query, kHits, scope.account));
      if (hits.empty() || notmuch_search(notmuch, notmuch_query.c_str()) == 0) {
        std::fprintf(stderr, "search benchmark failed: %s found nothing\n", where.c_str());
        good = false;
        continue;
      }
      if (const auto expected = ranked_ids(db, query, scope.account); hit_ids(hits) != expected) {
        std::fprintf(
            stderr,
            "search benchmark failed: %s answers %s where the ranking statement answers %s\n",
            where.c_str(), fmt::format("{}", fmt::join(hit_ids(hits), ",")).c_str(),
            fmt::format("{}", fmt::join(expected, ",")).c_str());
        good = false;
        continue;
      }
      const auto [ours, theirs] = alternating_p95(
          [&] {
            auto r = mailbox::search_messages(ctx, query, kHits, scope.account);
            if (!r) fail(r.error());
          },
          [&] { notmuch_search(notmuch, notmuch_query.c_str()); });
      print(fmt::format("{}{}{}_p95_{}_{}", prefix, scope.suffix, state, size, label), ours, "ms");
      print(fmt::format("{}_notmuch{}{}_p95_{}_{}", prefix, scope.suffix, state, size, label),
            theirs, "ms");
      print(fmt::format("{}{}{}_vs_notmuch_{}_{}", prefix, scope.suffix, state, size, label),
            ours / theirs, "x");
    }
  }
  return good;
}

// Builds the corpus's store and notmuch database of `total` messages and prints its figures: first
// on the store as the filling left it, then on both opened again.
bool run_corpus(Corpus corpus, int total) {
  const std::string prefix = prefix_of(corpus);
  const std::string size = fmt::format("{}k", total / 1000);
  const auto dir = bench::scratch_dir(fmt::format("search-{}", name_of(corpus)));
  const auto maildir = dir / "mail";
  const auto config = dir / "notmuch-config";
  bool good = true;
  {
    store::Db db = bench::open_quiet_store(dir);
    auto start = Clock::now();
    build(corpus, db, maildir, total);
    print(fmt::format("{}_store_build_{}", prefix, size),
          std::chrono::duration<double>(Clock::now() - start).count(), "s");

    {
      std::ofstream out(config);
      out << "[database]\npath=" << maildir.string()
          << "\n[user]\nname=Ann Lee\nprimary_email=ann@example.test\n"
          << "[new]\ntags=\n[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=false\n";
    }
    ::setenv("NOTMUCH_CONFIG", config.c_str(), 1);
    start = Clock::now();
    run_quiet({"notmuch", "new", "--quiet"});
    print(fmt::format("{}_notmuch_new_{}", prefix, size),
          std::chrono::duration<double>(Clock::now() - start).count(), "s");
    notmuch_database_t* notmuch = open_notmuch(maildir, config);
    ipc::FakeShell shell(std::move(db), dir);
    ipc::CommandContext ctx = shell.context();
    print_load_average("before timing");
    good = time_classes(shell.state->db, ctx, notmuch, prefix, size, "") && good;
    notmuch_database_destroy(notmuch);
  }
  {
    notmuch_database_t* notmuch = open_notmuch(maildir, config);
    ipc::FakeShell shell(bench::open_quiet_store(dir), dir);
    ipc::CommandContext ctx = shell.context();
    good = time_classes(shell.state->db, ctx, notmuch, prefix, size, "_reopened") && good;
    notmuch_database_destroy(notmuch);
  }
  print_load_average("after timing");
  std::filesystem::remove_all(dir);
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  // A small store shows what a search costs whatever the mailbox's size; a large one, how that
  // cost grows with it.
  const std::vector<int> totals =
      argc > 1 ? std::vector<int>{std::atoi(argv[1])} : std::vector<int>{20'000, 100'000};
  const std::string only = argc > 2 ? argv[2] : "";
  bool ok = true;
  for (int total : totals) {
    for (Corpus corpus : {Corpus::digest, Corpus::vocabulary}) {
      if (only.empty() || only == name_of(corpus)) ok = run_corpus(corpus, total) && ok;
    }
  }
  return ok ? 0 : 1;
}
