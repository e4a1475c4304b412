// tavrin_backup and tavrin_restore through the dispatcher, on a migrated store, with a stand-in
// for the native file dialog.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/backup.h"
#include "archive/restore.h"
#include "platform/file_chooser.h"
#include "ipc/test_harness.h"
#include "support/temp_dir.h"

namespace tavrin::archive {
namespace {

namespace fs = std::filesystem;

// Exactly 12 characters, the shortest passphrase that is accepted.
constexpr std::string_view kPassphrase = "twelve chars";

// Answers every dialog with the path set by `answer` (nothing: the user closed it) and records
// what each dialog was asked.
class FakeChooser final : public platform::FileChooser {
 public:
  struct Asked {
    std::string default_name;
    std::string extension;
    bool open_mode;
  };
  // The commands are registered as Pooled, so this may be called from another thread than the
  // test's; the mutex guards both the answer and the record.
  core::Result<std::optional<fs::path>> choose_file_path(std::string_view default_name, std::string_view extension,
                                                         bool open_mode) override {
    std::lock_guard lock(mutex_);
    asked_.push_back({std::string(default_name), std::string(extension), open_mode});
    // The answer is not used up. One call to answer() serves the backup dialog and the restore
    // dialog after it.
    return answer_;
  }
  void answer(std::optional<fs::path> path) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(path);
  }
  // Hands out a copy, so a test can inspect the record without holding the lock.
  std::vector<Asked> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::optional<fs::path> answer_;
  std::vector<Asked> asked_;
};

// Uses the real registration, so the tests also cover the command names and the "password"
// argument.
ipc::CommandTable backup_table() {
  ipc::CommandTable table;
  add_backup_commands(table);
  return table;
}

class BackupCommands : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_file_chooser(chooser_); }
  // The installed chooser is global state, so it is cleared to keep one test's fake from reaching
  // the next.
  void TearDown() override { platform::set_file_chooser(nullptr); }

  ipc::Reply call(const std::string& name, std::string_view password) {
    return harness_.answer(name, {{"password", password}});
  }
  // Writes a marker into the live database. Changing it between backup and restore shows which
  // version of the data a file holds.
  void set_locale(std::string_view value) {
    auto done = harness_.shell().state->db.with_conn([&](store::Connection& c) -> core::Result<void> {
      TV_TRY(c.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('locale', ?1)", value));
      return core::ok();
    });
    ASSERT_TRUE(done);
  }
  // Names in a folder, sorted.
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted to make lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<FakeChooser> chooser_ = std::make_shared<FakeChooser>();
  ipc::testing::DispatchHarness harness_{backup_table()};
  tavrin::testing::TempDir out_{"tavrin-backup-out"};
};

// Backs up with locale "en", switches the live store to "ar", then restores from the same path.
// The staged database must still say "en", which shows it came from the backup file and not from
// the live store.
TEST_F(BackupCommands, BacksUpAndStagesTheDatabaseThroughTheDialogs) {
  set_locale("en");
  fs::path chosen = out_ / "mine.tavrin";
  chooser_->answer(chosen);
  auto saved = call("tavrin_backup", kPassphrase);
  ASSERT_EQ(saved.json_text(), "true");
  // A single name means the temporary .part output was renamed and not left beside the backup.
  EXPECT_EQ(names(out_.path()), std::vector<std::string>{"mine.tavrin"});
  // Taken after the backup, so the one name the restore may add is tavrin-restore.db.
  auto data_before = names(harness_.dir());

  set_locale("ar");
  auto staged = call("tavrin_restore", kPassphrase);
  ASSERT_EQ(staged.json_text(), "true");

  auto asked = chooser_->asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].default_name.starts_with("tavrin-") && asked[0].default_name.ends_with(".tavrin"));
  // The time varies from run to run, so only the length is compared: 7 for the prefix, 15 for the
  // timestamp and 7 for the extension make 29.
  EXPECT_EQ(asked[0].default_name.size(), std::string("tavrin-20260101-000000.tavrin").size());
  EXPECT_EQ(asked[0].extension, "tavrin");
  EXPECT_FALSE(asked[0].open_mode);
  EXPECT_EQ(asked[1].default_name, "");
  EXPECT_EQ(asked[1].extension, "tavrin");
  EXPECT_TRUE(asked[1].open_mode);

  // The snapshot is gone; the staged copy holds the backed-up setting, the live store its own.
  auto data_after = names(harness_.dir());
  data_before.push_back("tavrin-restore.db");
  std::sort(data_before.begin(), data_before.end());
  EXPECT_EQ(data_after, data_before);
  auto conn = store::Connection::open(harness_.dir() / "tavrin-restore.db").value();
  auto stmt = conn.prepare("SELECT value FROM settings WHERE key = 'locale'").value();
  EXPECT_EQ(stmt.query_row([](const store::Row& r) { return r.text(0); }).value(), "en");
}

// Each row must give the exact reply and leave both folders as they were. The dialog count tells
// when a refusal came: backup rejects a short passphrase with 0 dialogs, while restore asks for
// the file first and so counts 1.
TEST_F(BackupCommands, AnswersAndRefusals) {
  tavrin::testing::TempDir inputs{"tavrin-backup-in"};
  fs::path sealed = inputs / "sealed.tavrin";
  // A properly sealed file, so the short-passphrase row cannot fail on the size or magic check
  // instead.
  tavrin::testing::write_file(sealed, encrypt_backup("x", kPassphrase).value());
  struct Case {
    const char* name;
    std::string command;
    std::string password;
    std::optional<fs::path> choice;
    std::string answer;
    std::size_t dialogs;
  };
  const Case cases[] = {
      {"backup, 11 characters", "tavrin_backup", "elevenchars", out_ / "x.tavrin",
       R"({"code":"tavrin","message":"Use a backup passphrase of at least 12 characters"})", 0},
      {"backup, dialog closed", "tavrin_backup", std::string(kPassphrase), std::nullopt, "false", 1},
      {"restore, dialog closed", "tavrin_restore", "short", std::nullopt, "false", 1},
      {"restore, short passphrase after the dialog", "tavrin_restore", "short", sealed,
       R"({"code":"tavrin","message":"Use a backup passphrase of at least 12 characters"})", 1},
  };
  auto data_before = names(harness_.dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row starts the dialog count at zero. It takes the place of the one
    // installed by SetUp.
    auto local = std::make_shared<FakeChooser>();
    platform::set_file_chooser(local);
    local->answer(c.choice);
    auto reply = call(c.command, c.password);
    EXPECT_EQ(reply.json_text(), c.answer);
    EXPECT_EQ(local->asked().size(), c.dialogs);
    // The first row does offer a path in this folder, so an empty folder shows that nothing was
    // written to it.
    EXPECT_TRUE(names(out_.path()).empty());
    EXPECT_EQ(names(harness_.dir()), data_before);
  }
}

}  // namespace
}  // namespace tavrin::archive
