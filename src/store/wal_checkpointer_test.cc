#include "store/wal_checkpointer.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "store/test_support.h"
#include "support/temp_dir.h"

namespace tavrin::store {
namespace {

using testing::must;

constexpr int kPageSize = 512;  // small pages: the thresholds are reached with little data

// A fresh WAL database with one table of blobs, on small pages; the connection waits for locks as
// the store's writer does (another connection's checkpoint can hold one for a moment).
Connection open_wal_database(const std::filesystem::path& path) {
  Connection conn = must(Connection::open(path));
  must(conn.execute_batch("PRAGMA busy_timeout = 5000"));
  must(conn.execute_batch(fmt::format("PRAGMA page_size = {}", kPageSize)));
  must(conn.execute_batch("PRAGMA journal_mode = WAL"));
  must(conn.execute_batch("CREATE TABLE blobs (data BLOB NOT NULL)"));
  return conn;
}

// One commit of `pages` pages' worth of new rows.
void commit_pages(Connection& conn, int pages) {
  must(conn.execute_batch("BEGIN"));
  for (int i = 0; i < pages; ++i)
    must(conn.execute("INSERT INTO blobs (data) VALUES (randomblob(?1))", kPageSize - 100));
  must(conn.execute_batch("COMMIT"));
}

TEST(WalCheckpointer, ALogPastTheThresholdIsCheckpointedOnTheThread) {
  tavrin::testing::TempDir dir;
  Connection writer = open_wal_database(dir / "t.db");
  auto checkpointer = must(WalCheckpointer::start(dir / "t.db"));
  checkpointer->attach(writer);
  commit_pages(writer, kBackgroundCheckpointPages / 2);
  EXPECT_EQ(checkpointer->background_checkpoints(), 0);
  commit_pages(writer, kBackgroundCheckpointPages);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (checkpointer->background_checkpoints() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(checkpointer->background_checkpoints(), 1);
}

// A writer that commits small transactions without pause (and without waiting for the disk) never
// lets the thread's checkpoint, which does wait for the disk, catch up with it; the writer's own
// checkpoint must keep the log from growing with everything it writes. Nothing written is lost.
TEST(WalCheckpointer, TheLogStaysBoundedUnderUninterruptedCommits) {
  tavrin::testing::TempDir dir;
  const auto path = dir / "t.db";
  constexpr int kCommits = 3 * kWriterCheckpointPages;
  constexpr int kPagesPerCommit = 1;
  {
    Connection writer = open_wal_database(path);
    must(writer.execute_batch("PRAGMA synchronous = OFF"));
    auto checkpointer = must(WalCheckpointer::start(path));
    checkpointer->attach(writer);
    for (int i = 0; i < kCommits; ++i) commit_pages(writer, kPagesPerCommit);
    const auto frame = static_cast<std::uintmax_t>(kPageSize + 24);
    EXPECT_LE(std::filesystem::file_size(dir / "t.db-wal"), 2 * kWriterCheckpointPages * frame)
        << "the log holds every commit";
  }
  Connection reopened = must(Connection::open(path));
  auto stmt = must(reopened.prepare("SELECT count(*) FROM blobs"));
  EXPECT_EQ(must(stmt.query_row([](const Row& r) { return r.int64(0); })),
            std::optional<std::int64_t>(kCommits * kPagesPerCommit));
}

}  // namespace
}  // namespace tavrin::store
