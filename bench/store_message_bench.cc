// Message storage speed. Stores fetched messages one by one (each its own transaction, as the
// synchronisation engine does) into one inbox that grows to 100,000 messages, half of them unread,
// and compares the cost per message while the folder holds about 1,000 messages with the cost at
// about 100,000; then the throughput of a 10,000-message batch into a fresh store, one
// transaction per message and all in one transaction.
// Prints "bench <name> <value> <unit>" lines. An optional argument scales the big folder down.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/messages.h"
#include "store/queries.h"

namespace {

using namespace tavrin::store;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1'600'000'000;

[[noreturn]] void fail(const tavrin::core::AppError& error) {
  std::fprintf(stderr, "store benchmark failed: %s\n", error.display().c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r) {
  if (!r) fail(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

NewMessage message(std::int64_t folder, std::uint32_t i) {
  NewMessage m;
  m.account_id = "acc";
  m.folder_id = folder;
  m.uid = i;
  m.size = 4000 + i % 5000;
  m.message_id = fmt::format("<{}.{}@mail.example.net>", i, i * 7919u);
  // Every fourth message answers the one three before it; the rest start conversations.
  if (i % 4 == 0 && i > 3) {
    m.in_reply_to = fmt::format("<{}.{}@mail.example.net>", i - 3, (i - 3) * 7919u);
    m.references_ids = {*m.in_reply_to};
  }
  m.subject = fmt::format("{}Weekly report {} for project {}", i % 4 == 0 ? "Re: " : "", i, i % 97);
  m.from_name = fmt::format("Sender {}", i % 500);
  m.from_addr = fmt::format("sender{}@example.com", i % 500);
  m.to_addrs = {Address{std::string("Ann Example"), "ann@example.org"}};
  if (i % 3 == 0) m.cc_addrs = {Address{std::nullopt, fmt::format("team{}@example.org", i % 20)}};
  m.date = kStart + static_cast<std::int64_t>(i) * 315;  // about 100,000 messages a year
  m.is_read = i % 2 == 0;
  m.auth_spf = "pass";
  return m;
}

struct Store {
  std::filesystem::path dir;
  Db db;
  std::int64_t folder;
};

Store open_store(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tavrin-bench-{}-{}", name, ::getpid());
  std::filesystem::remove_all(dir);
  Db db = must(Db::open(dir / "tavrin.db"));
  std::int64_t folder = must(db.with_conn([](Connection& c) -> Result<std::int64_t> {
    Account a;
    a.id = "acc";
    a.email = "ann@example.org";
    a.provider = "custom";
    a.imap_host = "imap.example.org";
    a.smtp_host = "smtp.example.org";
    TV_TRY(insert_account(c, a));
    TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('acc', 'INBOX', 'inbox', 'Inbox')"));
    return c.last_insert_rowid();
  }));
  return Store{dir, std::move(db), folder};
}

// Seconds to read the first page (50 rows) of the folder's conversation list, best of 5.
double first_page(Store& s) {
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    auto rows = must(s.db.with_read_conn("list_threads", [&](Connection& c) { return load_thread_rows(c, s.folder, 50, 0); }));
    if (rows.size() != 50) fail(tavrin::core::AppError::other("bench", "short conversation list"));
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Stores messages [from, to) and gives the seconds taken.
double store_range(Store& s, std::uint32_t from, std::uint32_t to) {
  auto start = Clock::now();
  for (std::uint32_t i = from; i < to; ++i) {
    auto m = message(s.folder, i);
    must(s.db.with_conn([&](Connection& c) { return store_message(c, m, false); }));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::core::logger("vund_lib::db")->set_level(spdlog::level::warn);
  std::uint32_t big = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 100'000;
  constexpr std::uint32_t kWindow = 1'000;

  {
    Store s = open_store("grow");
    store_range(s, 1, kWindow + 1);
    double small = store_range(s, kWindow + 1, 2 * kWindow + 1) / kWindow;
    double small_page = first_page(s);
    store_range(s, 2 * kWindow + 1, big - kWindow + 1);
    double large = store_range(s, big - kWindow + 1, big + 1) / kWindow;
    double large_page = first_page(s);
    auto unread = must(s.db.with_conn([&](Connection& c) -> Result<std::int64_t> {
      auto stmt = TV_TRY(c.prepare("SELECT unread_count FROM folders WHERE id = ?1"));
      stmt.bind_all(s.folder);
      auto v = TV_TRY(stmt.query_row([](const Row& r) { return r.int64(0); }));
      return v.value_or(-1);
    }));
    if (unread != big / 2 + big % 2) fail(tavrin::core::AppError::other("bench", fmt::format("unread count {} is wrong", unread)));
    std::printf("bench store_message_us_at_1k %.1f us\n", small * 1e6);
    std::printf("bench store_message_us_at_%uk %.1f us\n", big / 1000, large * 1e6);
    std::printf("bench store_message_cost_ratio_%uk_vs_1k %.2f x\n", big / 1000, large / small);
    std::printf("bench list_threads_first_page_at_2k %.2f ms\n", small_page * 1e3);
    std::printf("bench list_threads_first_page_at_%uk %.2f ms\n", big / 1000, large_page * 1e3);
    std::filesystem::remove_all(s.dir);
  }
  {
    Store s = open_store("batch");
    double seconds = store_range(s, 1, 10'001);
    std::printf("bench store_message_batch_10k %.0f messages/s\n", 10'000 / seconds);
    std::filesystem::remove_all(s.dir);
  }
  {
    // The same batch with every store inside one enclosing transaction (each store_message then
    // runs in a savepoint), as a header fetch can group its messages.
    Store s = open_store("batch-tx");
    auto start = Clock::now();
    must(s.db.with_conn([&](Connection& c) -> Result<void> {
      auto tx = TV_TRY(Transaction::begin(c));
      for (std::uint32_t i = 1; i <= 10'000; ++i) TV_TRY(store_message(c, message(s.folder, i), false));
      return tx.commit();
    }));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("bench store_message_batch_10k_one_transaction %.0f messages/s\n", 10'000 / seconds);
    std::filesystem::remove_all(s.dir);
  }
  return 0;
}
