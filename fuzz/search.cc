// A mail search for any typed text. The first byte chooses the number of hits and the second the
// account (every account, the first or the second); the rest is the query. The search runs over a
// fixed store of a few dozen messages whose words cover the ways words meet: whole words and the
// words they begin, upper case, accents, Japanese, words cut by symbols, and symbols alone.
// Whatever way the search reads the index, it answers the hits of the plain ranking statement run
// with the query's match expression, in the same order, or fails where that statement fails.
#include "mailbox/search.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "store/messages.h"
#include "store/migrations.h"
#include "store/search_index.h"

namespace {

using tavrin::fuzz::check;
using namespace tavrin;
namespace fs = std::filesystem;

constexpr const char* kWords[] = {
    "alpha",   "alphabet", "alpine",    "alp",      "beta",   "Beta", "bet",  "report",
    "reports", "Q3",       "Q3-report", "&",        "-",      "—",    "...",  "@",
    "Tom",     "Jerry",    "invoice",   "INVOICES", "élan",   "Élan", "café", "Ärger",
    "straße",  "会議",     "会議室",    "e-mail",   "mail",   "3pm",  "3",    "kappa0",
    "kappa1",  "kappa2",   "kappa3",    "kappa4",   "kappa5", "\"",   "x",    "zz",
};

// The store, made once for the process in a folder removed at exit.
store::Connection& searched_store() {
  static const fs::path dir =
      (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
      fmt::format("tavrin-fuzz-search-{}", ::getpid());
  static store::Connection conn = [] {
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    });
    fs::create_directories(dir);
    auto opened = store::Connection::open(dir / "tavrin.db");
    check(opened.has_value(), "the store cannot be made");
    store::Connection c = std::move(*opened);
    check(store::run_migrations(c).has_value(), "the store cannot be migrated");
    check(store::attach_search_terms(c).has_value(), "the index's terms cannot be attached");
    check(
        c.execute_batch(
             "INSERT INTO accounts (id, email, provider, imap_host, smtp_host, created_at) VALUES "
             "('a1', 'a1@example.org', 'custom', 'i', 's', 1), "
             "('a2', 'a2@example.org', 'custom', 'i', 's', 1);"
             "INSERT INTO folders (id, account_id, imap_name, display_name) VALUES "
             "(1, 'a1', 'INBOX', 'Inbox'), (2, 'a2', 'INBOX', 'Inbox');")
            .has_value(),
        "the accounts cannot be stored");
    constexpr int kMessages = 48;
    constexpr int kWordCount = static_cast<int>(std::size(kWords));
    for (int i = 0; i < kMessages; ++i) {
      store::NewMessage m;
      m.account_id = i % 3 == 2 ? "a2" : "a1";
      m.folder_id = i % 3 == 2 ? 2 : 1;
      m.uid = static_cast<std::uint32_t>(i + 1);
      m.message_id = fmt::format("<m{}@x>", i);
      // Replies in conversations of up to four, dates not following the ids, some dates shared.
      if (i % 4 != 0 && i % 3 != 2) m.in_reply_to = fmt::format("<m{}@x>", i - 1);
      if (m.in_reply_to) m.references_ids = {*m.in_reply_to};
      m.subject = fmt::format("{} {} {}", kWords[i % kWordCount], kWords[(i * 7 + 3) % kWordCount],
                              kWords[(i * 13 + 5) % kWordCount]);
      m.from_name = i % 5 == 0 ? "Tom & Jerry" : "Ann Lee";
      m.from_addr = "ann@example.org";
      m.date = 1'700'000'000 + (i * 37 % kMessages) / 2 * 60;
      auto stored = store::store_message(c, m, false);
      check(stored.has_value() && stored->has_value(), "a message cannot be stored");
      if (i % 2 == 0) {
        const std::string body =
            fmt::format("{} — {} … {}", kWords[(i * 5 + 1) % kWordCount],
                        kWords[(i * 11 + 2) % kWordCount], kWords[(i * 3 + 7) % kWordCount]);
        check(store::store_body(c, (*stored)->message_id, std::nullopt, body, body, {}).has_value(),
              "a body cannot be stored");
      }
    }
    return c;
  }();
  return conn;
}

using Ids = std::vector<std::int64_t>;

store::Result<Ids> searched(store::Connection& conn, const std::string& match,
                            const std::vector<std::string>& words, std::int64_t limit,
                            const std::optional<std::string>& account) {
  Ids out;
  for (const auto& hit : TV_TRY(mailbox::run_message_search(conn, match, words, limit, account))) {
    out.push_back(hit.message_id);
  }
  return out;
}

store::Result<Ids> ranked(store::Connection& conn, const std::string& match, std::int64_t limit,
                          const std::optional<std::string>& account) {
  auto stmt = TV_TRY(conn.prepare(mailbox::kRankedHitQuery));
  stmt.bind(1, match).bind(2, limit).bind(3, account);
  return stmt.query_all([](const store::Row& r) { return r.int64(0); });
}

}  // namespace

TV_FUZZ_TARGET(search) {
  fuzz::Input in(data, size);
  constexpr std::int64_t kLimits[] = {0, 1, 3, 12, 50, -1};
  const std::int64_t limit = kLimits[in.byte() % std::size(kLimits)];
  const std::optional<std::string> kAccounts[] = {std::nullopt, "a1", "a2"};
  const std::optional<std::string>& account = kAccounts[in.byte() % std::size(kAccounts)];
  const std::string query(in.rest());
  const auto match = mailbox::fts_match_all(query);
  if (!match) return 0;
  auto& conn = searched_store();
  const auto got = searched(conn, *match, mailbox::search_words(query), limit, account);
  const auto expected = ranked(conn, *match, limit, account);
  check(got.has_value() == expected.has_value(),
        fmt::format("the search {} where the ranking statement {}", got ? "succeeds" : "fails",
                    expected ? "succeeds" : "fails"));
  if (got)
    check(*got == *expected, fmt::format("the search's hits {} are not the ranking statement's {}",
                                         fmt::join(*got, ","), fmt::join(*expected, ",")));
  return 0;
}
