// Helpers shared by the benchmarks that synchronise a realistic inbox on the local Dovecot (first
// synchronisation, body download): a filled fixture, the first synchronisation itself, and the raw
// UID FETCH that anchors them.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bench_support.h"
#include "net/imap/connect.h"
#include "realistic_message.h"
#include "support/dovecot.h"
#include "sync/folder_sync.h"
#include "sync/session_slot.h"
#include "sync/sync_test_support.h"

namespace tavrin::bench {

using SyncClock = std::chrono::steady_clock;

inline double seconds_since(SyncClock::time_point start) {
  return std::chrono::duration<double>(SyncClock::now() - start).count();
}

// Every timed run, the product's and the anchors' alike, is made kSyncRuns times, the product's
// each time on a new store; each figure is the best of its runs. The machine is shared: the best
// run is the one least disturbed by what else ran beside it.
inline constexpr int kSyncRuns = 3;

// A fixture whose inbox holds `count` messages made by `make` (by default the corpus messages).
inline std::unique_ptr<sync::testing::MailFixture> filled_fixture(int count,
                                                                  tavrin::testing::DovecotOptions options = {},
                                                                  std::string (*make)(int) = corpus_message) {
  auto f = std::make_unique<sync::testing::MailFixture>(std::move(options));
  if (!f->dovecot) std::exit(1);
  sync::testing::import_messages(*f->dovecot, "INBOX", count, 1, "", make);
  return f;
}

// Where the clock of a raw fetch starts.
enum class RawFrom {
  Fetch,    // after the sign-in and the SELECT
  Connect,  // before the TCP connection: connect, TLS, LOGIN and SELECT are timed too
};

// Seconds of one UID FETCH 1:* of `items` on a fresh session of the fixture's account; -1 when
// the SELECT or the fetch failed. `count` gets the number of answers.
inline double raw_fetch_seconds(sync::testing::MailFixture& f, std::string_view items, std::size_t& count,
                                RawFrom from = RawFrom::Fetch) {
  auto start = SyncClock::now();
  auto session = net::imap::imap_connect("127.0.0.1", f.dovecot->tls_port(), sync::testing::kUser,
                                         net::LoginCredential::password(std::string(sync::testing::kPassword)),
                                         sync::testing::fast_connect());
  if (!session) fail(session.error());
  if (!session->select("INBOX")) return -1;
  count = 0;
  if (from == RawFrom::Fetch) start = SyncClock::now();
  auto fetched = session->fetch("1:*", items, true, [&](net::imap::FetchData&&) { ++count; });
  double took = seconds_since(start);
  (void)session->logout();
  return fetched ? took : -1;
}

// The first synchronisation of the inbox: sync_folder until the backfill is done. Seconds. The
// account's session is signed in before the clock starts, as the anchors' are: the sign-in
// belongs to the engine's round, not to the folder.
inline double first_sync_seconds(sync::EngineContext& ctx, std::int64_t inbox) {
  must(sync::open_account_session(ctx.slot));
  auto start = SyncClock::now();
  for (;;) {
    must(sync::sync_folder(ctx, inbox, "INBOX"));
    auto done = must(ctx.db.with_conn([&](store::Connection& c) -> core::Result<std::optional<std::int64_t>> {
      auto stmt = TV_TRY(c.prepare("SELECT backfill_done FROM folders WHERE id = ?1"));
      stmt.bind_all(inbox);
      return stmt.query_row([](const store::Row& r) { return r.int64(0); });
    }));
    if (done == std::optional<std::int64_t>(1)) break;
  }
  return seconds_since(start);
}
inline double first_sync_seconds(sync::testing::MailFixture&, sync::EngineContext& ctx, std::int64_t inbox) {
  return first_sync_seconds(ctx, inbox);
}

}  // namespace tavrin::bench
