// A mailbox of realistic messages as an older version left it, for the benchmarks of an upgrade:
// built through the product's own path (headers parsed as a synchronisation parses them, bodies
// extracted as a download extracts them) on a schema migrated only up to that version.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench_support.h"
#include "content/body.h"
#include "content/headers.h"
#include "realistic_message.h"
#include "store/messages.h"
#include "store/migrations.h"

namespace tavrin::bench {

// Writes `total` messages with their bodies, in transactions of 10,000, into a new store at `path`
// whose schema ends at `version` (WAL, pages of 16 KiB, as the program makes a store). Message
// number `marked` (none when 0) ends with the line `mark`.
inline void build_old_store(const std::filesystem::path& path, int total, std::int64_t version, int marked = 0,
                            std::string_view mark = {}) {
  constexpr int kBatch = 10'000;
  constexpr std::int64_t kStart = 1'600'000'000;
  std::filesystem::create_directories(path.parent_path());
  store::Connection conn = must(store::Connection::open(path));
  must(conn.execute_batch(
      "PRAGMA page_size = 16384; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL"));
  must(store::enable_foreign_keys(conn));
  must(store::migrate_to(conn, version));
  must(insert_bench_account(conn, "acc", "ann@example.test"));
  must(conn.execute(
      "INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('acc', 'INBOX', 'inbox', 'Inbox')"));
  const std::int64_t folder = conn.last_insert_rowid();
  for (int first = 1; first <= total; first += kBatch) {
    auto tx = must(store::Transaction::begin(conn));
    for (int n = first; n < first + kBatch && n <= total; ++n) {
      std::string raw = corpus_message(n);
      // A plain-text message (every fifth is multipart) ends with its text.
      if (n == marked) raw += fmt::format("{}\r\n", mark);
      const auto m = content::parse_fetched_headers(
          "acc", folder, static_cast<std::uint32_t>(n), raw, kStart + n * 300,
          static_cast<std::uint32_t>(raw.size()), true, false, false);
      auto stored = must(store::store_message_in_transaction(conn, m, false));
      if (!stored) continue;
      const auto body = content::extract_body(raw);
      must(store::store_body_in_transaction(conn, stored->message_id, body.html, body.text,
                                            body.snippet, {}, store::BodyIndexing::Now));
    }
    must(tx.commit());
  }
  if (must(store::schema_version(conn)) != version)
    fail(core::AppError::other("bench", fmt::format("the old store is not at {}", version)));
}

}  // namespace tavrin::bench
