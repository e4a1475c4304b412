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

// A fresh WAL database with one table of blobs, on pages of `page_size` bytes; the connection
// waits for locks as the store's writer does (another connection's checkpoint can hold one for a
// moment).
Connection open_wal_database(const std::filesystem::path& path, int page_size) {
  Connection conn = must(Connection::open(path));
  must(conn.execute_batch("PRAGMA busy_timeout = 5000"));
  must(conn.execute_batch(fmt::format("PRAGMA page_size = {}", page_size)));
  must(conn.execute_batch("PRAGMA journal_mode = WAL"));
  must(conn.execute_batch("CREATE TABLE blobs (data BLOB NOT NULL)"));
  return conn;
}

// One commit of `pages` pages' worth of new rows.
void commit_pages(Connection& conn, int pages, int page_size) {
  must(conn.execute_batch("BEGIN"));
  for (int i = 0; i < pages; ++i)
    must(conn.execute("INSERT INTO blobs (data) VALUES (randomblob(?1))", page_size - 100));
  must(conn.execute_batch("COMMIT"));
}

TEST(WalCheckpointer, ALogPastTheThresholdIsCheckpointedOnTheThread) {
  constexpr int kPageSize = 4096;
  constexpr int kThresholdPages = kBackgroundCheckpointBytes / kPageSize;
  tavrin::testing::TempDir dir;
  Connection writer = open_wal_database(dir / "t.db", kPageSize);
  auto checkpointer = must(WalCheckpointer::start(dir / "t.db"));
  must(checkpointer->attach(writer));
  commit_pages(writer, kThresholdPages / 2, kPageSize);
  EXPECT_EQ(checkpointer->background_checkpoints(), 0);
  commit_pages(writer, kThresholdPages, kPageSize);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (checkpointer->background_checkpoints() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(checkpointer->background_checkpoints(), 1);
}

// A writer that commits small transactions without pause (and without waiting for the disk) never
// lets the thread's checkpoint, which does wait for the disk, catch up with it; the writer's own
// checkpoint must keep the log from growing with everything it writes, to the same number of
// bytes whatever the page size. Nothing written is lost.
TEST(WalCheckpointer, TheLogStaysBoundedUnderUninterruptedCommits) {
  for (int page_size : {4096, 16384}) {
    SCOPED_TRACE(fmt::format("pages of {} bytes", page_size));
    tavrin::testing::TempDir dir;
    const auto path = dir / "t.db";
    const int commits = 3 * kWriterCheckpointBytes / page_size;
    {
      Connection writer = open_wal_database(path, page_size);
      must(writer.execute_batch("PRAGMA synchronous = OFF"));
      auto checkpointer = must(WalCheckpointer::start(path));
      must(checkpointer->attach(writer));
      for (int i = 0; i < commits; ++i) commit_pages(writer, 1, page_size);
      const auto frames = static_cast<std::uintmax_t>(kWriterCheckpointBytes / page_size);
      EXPECT_LE(std::filesystem::file_size(dir / "t.db-wal"), 2 * frames * (page_size + 24))
          << "the log holds every commit";
    }
    Connection reopened = must(Connection::open(path));
    auto stmt = must(reopened.prepare("SELECT count(*) FROM blobs"));
    EXPECT_EQ(must(stmt.query_row([](const Row& r) { return r.int64(0); })), std::optional<std::int64_t>(commits));
  }
}

}  // namespace
}  // namespace tavrin::store
