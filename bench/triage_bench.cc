// Triage read speed over a large store: 60,000 received messages of one account in conversations
// of 1 to 4 messages, every other message analysed, every tenth answered. Measures the p95 of the
// list reads the front end makes on every refresh (insights of 3,000 rows as messages and as
// conversations, replied state of 3,000 messages), the triage status counts, and the worker's
// queue read (the newest message not yet analysed, checked_at stamped).
// Prints "bench <name> <value> <unit>" lines. An optional argument scales the store down.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ipc/fakes.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/messages.h"
#include "triage/config.h"
#include "triage/insight_commands.h"
#include "triage/worker.h"

namespace {

using namespace tavrin;
using bench::fail;
using bench::must;
using bench::p95_ms;
using bench::print;
using store::Connection;

constexpr std::int64_t kStart = 1'600'000'000;

struct Built {
  std::int64_t inbox = 0;
  std::vector<std::int64_t> messages;  // newest last
  std::vector<std::int64_t> threads;
};

Built build_store(store::Db& db, std::uint32_t total) {
  return must(db.with_conn([&](Connection& c) -> core::Result<Built> {
    TV_TRY(bench::insert_bench_account(c, "acc", "me@example.org"));
    TV_TRY(
        c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) "
                  "VALUES ('acc', 'INBOX', 'inbox', 'Inbox')"));
    Built out;
    out.inbox = c.last_insert_rowid();
    TV_TRY(c.execute_batch("BEGIN"));
    for (std::uint32_t i = 0; i < total; ++i) {
      store::NewMessage m;
      m.account_id = "acc";
      m.folder_id = out.inbox;
      m.uid = i + 1;
      m.message_id = fmt::format("<m{}@example.org>", i);
      // Conversations of 1 to 4 messages: a reply to the message before it, three times in four.
      if (i % 4 != 0) m.in_reply_to = fmt::format("<m{}@example.org>", i - 1);
      m.subject = fmt::format("Subject {}", i / 4);
      m.date = kStart + i * 60;
      m.from_addr = fmt::format("sender{}@example.org", i % 97);
      auto stored = TV_TRY(store::store_message(c, m, false));
      if (!stored) continue;
      out.messages.push_back(stored->message_id);
      if (i % 2 == 0) {
        TV_TRY(c.execute(
            "INSERT INTO tavrin_insights (message_id, category, details) VALUES (?1, 'reply', "
            "'{\"category\":\"reply\",\"summaryAr\":\"s\",\"summaryOriginal\":\"s\","
            "\"requiredAction\":\"\",\"due\":\"\",\"evidence\":\"\"}')",
            stored->message_id));
      }
      if (i % 10 == 0) {
        TV_TRY(
            c.execute("UPDATE messages SET tavrin_answered = 1 WHERE id = ?1", stored->message_id));
      }
    }
    TV_TRY(c.execute_batch("COMMIT"));
    auto stmt =
        TV_TRY(c.prepare("SELECT DISTINCT thread_id FROM messages ORDER BY thread_id DESC"));
    out.threads = TV_TRY(stmt.query_all([](const store::Row& r) { return r.int64(0); }));
    return out;
  }));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t total = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 60'000;
  const auto dir = bench::scratch_dir("triage");
  store::Db db = bench::open_quiet_store(dir);
  const Built built = build_store(db, total);

  ipc::FakeShell shell(db, dir);
  ipc::CommandContext ctx = shell.context();
  auto check = [](auto result) {
    if (!result) fail(result.error());
  };

  // The newest 3,000 rows of the list, as messages and as conversations.
  const std::size_t rows = std::min<std::size_t>(3000, built.messages.size());
  std::vector<std::int64_t> message_ids(built.messages.end() - static_cast<std::ptrdiff_t>(rows),
                                        built.messages.end());
  std::vector<std::int64_t> thread_ids;
  for (std::size_t i = 0; i < std::min(rows, built.threads.size()); ++i) {
    thread_ids.push_back(-built.threads[i]);
  }
  print("insights_3000_messages_p95",
        p95_ms([&] { check(triage::tavrin_insights(ctx, message_ids, built.inbox)); }), "ms");
  print("insights_3000_conversations_p95",
        p95_ms([&] { check(triage::tavrin_insights(ctx, thread_ids, built.inbox)); }), "ms");
  print("replied_3000_p95", p95_ms([&] { check(triage::tavrin_replied(ctx, message_ids)); }), "ms");

  must(db.with_conn(
      [](Connection& c) { return triage::save_triage_config(c, "acc", true, "claude", 48); }));
  print("triage_status_p95", p95_ms([&] { check(triage::tavrin_triage_status(ctx, "acc")); }),
        "ms");
  print("triage_queue_read_p95", p95_ms([&] {
          check(db.with_conn(
              [](Connection& c) { return triage::next_triage_candidate(c, "claude"); }));
        }),
        "ms");

  std::filesystem::remove_all(dir);
  return 0;
}
