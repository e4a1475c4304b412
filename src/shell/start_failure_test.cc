/*
 * Feeds database_failure_text one error per cause and checks the wording the user would see. The
 * errors are built by hand from SQLite and errno codes, so no database is opened.
 */
#include "shell/start_failure.h"

#include <cerrno>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tavrin::shell {
namespace {

TEST(StartFailure, NamesTheFileAndTheReasonAndAdvisesByCause) {
  const std::filesystem::path file = "/home/ann/.local/share/com.tavrin.mail/tavrin.db";
  struct Case {
    const char* name;
    core::AppError error;
    const char* advice;
  };
  // The codes decide the advice, not the messages. SQLITE_READONLY_DBMOVED is an extended code, 8
  // + 4 * 256 = 1032, so it must be recognised as a kind of SQLITE_READONLY (8), and ENOSPC shows
  // that a file error counts as a full disk too.
  const Case kCases[] = {
      {"damaged", core::AppError::db("database disk image is malformed", SQLITE_CORRUPT), "The file is damaged."},
      {"not a database", core::AppError::db("file is not a database", SQLITE_NOTADB), "The file is damaged."},
      {"full disk", core::AppError::db("database or disk is full", SQLITE_FULL),
       "The disk that holds /home/ann/.local/share/com.tavrin.mail is full."},
      {"full disk while writing a file", core::AppError::io("No space left on device", ENOSPC), "is full."},
      {"read-only store", core::AppError::db("attempt to write a readonly database", SQLITE_READONLY_DBMOVED),
       "Tavrin cannot write to this file."},
      {"anything else", core::AppError::other("db", "bundled SQLite is missing FTS5 support"),
       "Tavrin has left the file as it is."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto text = database_failure_text(file, c.error);
    EXPECT_EQ(text.primary, "Tavrin cannot open its mail database");
    EXPECT_TRUE(text.secondary.starts_with("File: " + file.string() + "\nReason: " + c.error.display() + "\n\n"))
        << text.secondary;
    // Only a telling fragment is searched for, so the rest of the advice can be reworded freely.
    EXPECT_NE(text.secondary.find(c.advice), std::string::npos) << text.secondary;
  }
}

}  // namespace
}  // namespace tavrin::shell
