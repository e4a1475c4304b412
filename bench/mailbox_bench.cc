// Mailbox command speed over a large store: 100,000 messages in 3 accounts written directly into
// the store (inbox, sent, archive and a user folder each; most mail in conversations of 1 to 4
// messages, one conversation of 50), bodies for every tenth message. Measures the p95 of the list
// commands, the opened conversation, searches of 1-, 2- and 4-letter prefixes, a common word and a
// rare number (each over all accounts and over one, beside the statement that ranks every match),
// and the time of marking 5,000 messages read.
// Prints "bench <name> <value> <unit>" lines. An optional argument scales the store down.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "ipc/fakes.h"
#include "mailbox/lists.h"
#include "mailbox/operations.h"
#include "mailbox/search.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/messages.h"

namespace {

using namespace tavrin;
using bench::fail;
using bench::must;
using bench::p95_ms;
using bench::print;
using store::Connection;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1'600'000'000;

const char* const kWords[] = {"invoice", "meeting", "report", "budget", "travel", "lunch", "design", "review",
                              "contract", "launch", "hiring", "quarterly", "roadmap", "customer", "server"};

struct Built {
  std::vector<std::int64_t> inboxes;
  std::int64_t long_thread = 0;
  std::vector<std::int64_t> message_ids;
};

Built build_store(store::Db& db, std::uint32_t total) {
  Built out;
  const char* const kAccounts[] = {"acc-a", "acc-b", "acc-c"};
  struct Folders {
    std::int64_t inbox, sent, archive, user;
  };
  std::vector<Folders> folders;
  for (const char* id : kAccounts) {
    folders.push_back(must(db.with_conn([&](Connection& c) -> core::Result<Folders> {
      TV_TRY(bench::insert_bench_account(c, id, fmt::format("me@{}.example", id)));
      Folders f{};
      auto add = [&](const char* imap, std::optional<std::string> role, const char* name) -> core::Result<std::int64_t> {
        TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES (?1, ?2, ?3, ?4)",
                         std::string(id), std::string(imap), role, std::string(name)));
        return c.last_insert_rowid();
      };
      f.inbox = TV_TRY(add("INBOX", "inbox", "Inbox"));
      f.sent = TV_TRY(add("Sent", "sent", "Sent"));
      f.archive = TV_TRY(add("Archive", "archive", "Archive"));
      f.user = TV_TRY(add("Projects", std::nullopt, "Projects"));
      return f;
    })));
    out.inboxes.push_back(folders.back().inbox);
  }
  must(db.with_conn([&](Connection& c) -> core::Result<void> {
    auto tx = TV_TRY(store::Transaction::begin(c));
    for (std::uint32_t i = 1; i <= total; ++i) {
      const std::size_t account = i % 3;
      const Folders& f = folders[account];
      store::NewMessage m;
      m.account_id = kAccounts[account];
      const std::uint32_t kind = i % 10;
      m.folder_id = kind < 6 ? f.inbox : kind < 8 ? f.archive : kind < 9 ? f.sent : f.user;
      m.uid = i;
      m.size = 3000 + i % 7000;
      m.message_id = fmt::format("<{}@bench.example>", i);
      // The first 50 messages of the second account form one conversation; later every fourth message of an
      // account answers an earlier one of that account.
      const bool in_long = account == 1 && i <= 150;
      if (in_long && i > 1) {
        m.in_reply_to = fmt::format("<{}@bench.example>", i - 3 < 1 ? 1 : i - 3);
        m.references_ids = {*m.in_reply_to};
      } else if (!in_long && i % 4 == 0 && i > 160) {
        m.in_reply_to = fmt::format("<{}@bench.example>", i - 6);
        m.references_ids = {*m.in_reply_to};
      }
      const char* word = kWords[i % 15];
      m.subject = fmt::format("{}{} {} for team {}", i % 4 == 0 ? "Re: " : "", word, i, i % 61);
      m.from_name = fmt::format("Sender {}", i % 700);
      m.from_addr = fmt::format("sender{}@example.com", i % 700);
      m.to_addrs = {store::Address{std::string("Ann Example"), "ann@example.org"}};
      m.date = kStart + static_cast<std::int64_t>(i) * 300;
      m.is_read = i % 3 != 0;
      auto stored = TV_TRY(store::store_message(c, m, false));
      if (!stored) continue;
      out.message_ids.push_back(stored->message_id);
      if (in_long && out.long_thread == 0) out.long_thread = stored->thread_id;
      if (i % 10 == 1) {
        const std::string text = fmt::format(
            "Hello team, the {} for {} is attached. Please check the numbers before the meeting on "
            "Thursday and tell me what you think about the {} plan.",
            word, i % 61, kWords[(i + 5) % 15]);
        TV_TRY(store::store_body(c, stored->message_id, std::nullopt, text, text, {}));
      }
    }
    return tx.commit();
  }));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t total = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 100'000;
  const auto dir = bench::scratch_dir("mailbox");
  store::Db db = bench::open_quiet_store(dir);
  const auto build_start = Clock::now();
  Built built = build_store(db, total);
  print("mailbox_store_build", std::chrono::duration<double>(Clock::now() - build_start).count(), "s");

  ipc::FakeShell shell(db, dir);
  ipc::CommandContext ctx = shell.context();
  const std::int64_t inbox = built.inboxes[1];
  auto check = [](auto result) {
    if (!result) fail(result.error());
  };

  print("list_threads_first_page_p95", p95_ms([&] { check(mailbox::list_threads(ctx, inbox, 0, 100)); }), "ms");
  print("list_threads_page_20_p95", p95_ms([&] { check(mailbox::list_threads(ctx, inbox, 1900, 100)); }), "ms");
  print("list_unified_threads_p95",
        p95_ms([&] { check(mailbox::list_unified_threads(ctx, std::string("inbox"), std::nullopt, 0, 100)); }), "ms");
  print("get_thread_50_p95", p95_ms([&] { check(mailbox::get_thread(ctx, built.long_thread)); }), "ms");
  const auto thread_size = must(mailbox::get_thread(ctx, built.long_thread))["messages"].size();
  print("get_thread_messages", static_cast<double>(thread_size), "messages");

  // Each search, for all accounts and for one, beside the statement that ranks every match inside
  // its conversation, which the search ran for every query before (the hit query alone, without
  // the display rules, so the ratio understates the gain). Both must name the same hits in order.
  const char* const kSearches[][2] = {{"search_prefix_1", "r"},        {"search_prefix_2", "bu"},
                                      {"search_prefix_4", "meet"},     {"search_common_word", "team"},
                                      {"search_rare_number", "12345"}};
  const std::optional<std::string> kScopes[] = {std::nullopt, "acc-b"};
  for (const auto& [label, query] : kSearches) {
    for (const auto& account : kScopes) {
      const std::string name = std::string(label) + (account ? "_account" : "");
      const std::string match = *mailbox::fts_match_all(query);
      auto ranked = [&] {
        return db.with_read_conn("bench", [&](Connection& c) -> core::Result<std::vector<std::int64_t>> {
          auto stmt = TV_TRY(c.prepare_cached(mailbox::kRankedHitQuery));
          stmt.bind(1, match).bind(2, 20).bind(3, account);
          return stmt.query_all([](const store::Row& r) { return r.int64(0); });
        });
      };
      const auto hits = must(mailbox::search_messages(ctx, query, 20, account));
      const auto expected = must(ranked());
      bool same = hits.size() == expected.size();
      for (std::size_t i = 0; same && i < expected.size(); ++i) same = hits[i]["messageId"] == expected[i];
      if (!same) {
        std::fprintf(stderr, "mailbox benchmark failed: %s: the search and the ranking disagree\n", name.c_str());
        std::filesystem::remove_all(dir);
        return 1;
      }
      const double now = p95_ms([&] { check(mailbox::search_messages(ctx, query, 20, account)); });
      const double before = p95_ms([&] { check(ranked()); });
      print(name + "_p95", now, "ms");
      print(name + "_ranked_statement_p95", before, "ms");
      print(name + "_speedup", before / now, "x");
    }
  }

  std::vector<std::int64_t> to_mark;
  for (std::size_t i = 0; i < built.message_ids.size() && to_mark.size() < 5000; i += 7) {
    to_mark.push_back(built.message_ids[i]);
  }
  const auto mark_start = Clock::now();
  check(mailbox::mark_read(ctx, to_mark, true));
  print("mark_read_5000", std::chrono::duration<double, std::milli>(Clock::now() - mark_start).count(), "ms");

  std::filesystem::remove_all(dir);
  return 0;
}
