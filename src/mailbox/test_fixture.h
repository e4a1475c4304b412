// Test-only: a dispatcher over the mailbox commands on a fresh store, the desktop fakes installed,
// and helpers that put accounts, folders, messages and bodies into the store and read the queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/test_harness.h"
#include "mailbox/commands.h"
#include "mailbox/desktop.h"
#include "platform/fake/fake_files.h"
#include "store/messages.h"
#include "store/test_support.h"

namespace tavrin::mailbox::testing {

inline ipc::CommandTable mailbox_table() {
  ipc::CommandTable table;
  add_mailbox_commands(table);
  return table;
}

// ok and fails send a command through harness_, while the add_ helpers, queued and scalar go
// straight to the same database, so a test can set up rows, run a command and look at what it left
// behind.
class MailboxTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so the fakes exist when they are installed, and
  // harness_ is already built by then.
  MailboxTest() {
    set_mailbox_desktop(MailboxDesktop{links_, documents_, save_dialog_});
  }
  // The desktop is set outside the fixture and would outlive it. This body runs before the members
  // are destroyed, and puts an empty desktop in place of this test's fakes.
  ~MailboxTest() override { set_mailbox_desktop({}); }

  store::Db& db() { return harness_.shell().state->db; }
  const std::filesystem::path& dir() const { return harness_.dir(); }

  // The command's answer; a failure of the call fails the test.
  nlohmann::json ok(const std::string& name, nlohmann::json args) {
    ipc::Reply reply = harness_.answer(name, std::move(args));
    // EXPECT_EQ records the failure and carries on, so the value is still returned after an error
    // reply and the test body keeps running.
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Value) << name << ": " << reply.json_text();
    return nlohmann::json(reply.value);
  }
  // The compact JSON of the error payload (or of the value when the call succeeded).
  std::string fails(const std::string& name, nlohmann::json args) {
    ipc::Reply reply = harness_.answer(name, std::move(args));
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Error) << name << ": " << reply.json_text();
    return reply.json_text();
  }

  // Runs f on the store's connection and unwraps its result through must, so helpers return plain
  // values and their lambdas report errors as store::Result.
  template <class F>
  auto w(F&& f) {
    return store::testing::must(db().with_conn(std::forward<F>(f)));
  }

  void add_account(const std::string& id, const std::string& email, const std::string& provider = "custom",
                   std::optional<std::string> delimiter = std::nullopt) {
    auto account = store::testing::make_account(id, email);
    account.provider = provider;
    w([&](store::Connection& c) { return store::insert_account(c, account); });
    if (delimiter) {
      // The return type has to be spelled out: TV_TRY may return an error early, and a bare {}
      // gives the compiler nothing to deduce from.
      w([&](store::Connection& c) -> store::Result<void> {
        TV_TRY(c.execute("UPDATE accounts SET folder_delimiter = ?2 WHERE id = ?1", id, *delimiter));
        return {};
      });
    }
  }

  std::int64_t add_folder(const std::string& account, const std::string& imap_name, std::optional<std::string> role,
                          const std::string& display_name, std::int64_t sort_order = 0) {
    return w([&](store::Connection& c) -> store::Result<std::int64_t> {
      TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name, sort_order) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       account, imap_name, role, display_name, sort_order));
      // Read inside the same with_conn call as the INSERT, because the row id belongs to the
      // connection's latest insert.
      return c.last_insert_rowid();
    });
  }

  store::StoredMessage add_message(const store::NewMessage& m) {
    auto stored = w([&](store::Connection& c) { return store::store_message(c, m, false); });
    // An empty result means the store already had the message. Throwing makes an accidental
    // duplicate fail the test instead of handing back a meaningless row.
    if (!stored) throw std::runtime_error("message was already stored");
    return *stored;
  }

  // A message of `from` in the folder; `message_id` without angle brackets.
  store::StoredMessage add_mail(const std::string& account, std::int64_t folder, std::uint32_t uid,
                                std::optional<std::string> message_id, const std::string& subject,
                                std::int64_t date, const std::string& from = "bob@example.org") {
    return add_message(store::testing::make_message(account, folder, uid, std::move(message_id), subject, date, from));
  }

  void add_body(std::int64_t message_id, std::optional<std::string> html, std::optional<std::string> text,
                const std::vector<store::BodyAttachment>& attachments = {}) {
    w([&](store::Connection& c) {
      // The text is passed twice, once as the optional body and once as a plain string that is
      // empty when there is no text.
      return store::store_body(c, message_id, html, text, text.value_or(""), attachments);
    });
  }

  // Writes a file into the test folder and answers its path.
  std::string write_file(const std::string& name, const std::string& bytes) {
    auto path = dir() / name;
    // The temporary stream is closed at the end of this statement, so the bytes are on file before
    // the path is returned. Binary mode keeps line endings as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  struct Queued {
    std::string account_id;
    std::string kind;
    std::string payload;
  };
  std::vector<Queued> queued() {
    return w([](store::Connection& c) -> store::Result<std::vector<Queued>> {
      // Sorted by id, so tests can compare entries by position.
      auto stmt = TV_TRY(c.prepare("SELECT account_id, kind, payload FROM pending_ops ORDER BY id"));
      return stmt.query_all([](const store::Row& r) -> store::Result<Queued> {
        return Queued{TV_TRY(r.text(0)), TV_TRY(r.text(1)), TV_TRY(r.text(2))};
      });
    });
  }

  std::int64_t scalar(const std::string& sql) {
    return w([&](store::Connection& c) -> store::Result<std::int64_t> {
      auto stmt = TV_TRY(c.prepare(sql));
      auto v = TV_TRY(stmt.query_row([](const store::Row& r) -> store::Result<std::int64_t> {
        // A NULL column gives -999 and a query without rows gives -998. For example, MAX over an
        // empty table yields one NULL row, hence -999, while a plain SELECT that matches nothing
        // gives -998.
        return TV_TRY(r.opt_int64(0)).value_or(-999);
      }));
      return v.value_or(-998);
    });
  }

  std::vector<std::string> events(std::string_view name) { return harness_.shell().events.payloads_of(name); }

  // Kept as the concrete fake types so that tests can reach them directly. They are declared
  // before harness_ and so are destroyed after it.
  std::shared_ptr<platform::FakeOpener> links_ = std::make_shared<platform::FakeOpener>();
  std::shared_ptr<platform::FakeDocumentOpener> documents_ = std::make_shared<platform::FakeDocumentOpener>();
  std::shared_ptr<platform::FakeSaveDialog> save_dialog_ = std::make_shared<platform::FakeSaveDialog>();
  ipc::testing::DispatchHarness harness_{mailbox_table()};
};

}  // namespace tavrin::mailbox::testing
