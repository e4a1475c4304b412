// Test-only: a dispatcher over the composing commands on a fresh migrated store, with helpers that
// put accounts, drafts, messages and attachments into the store and read rows back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compose/commands.h"
#include "ipc/test_harness.h"
#include "store/accounts.h"
#include "store/messages.h"
#include "store/test_support.h"

namespace tavrin::compose::testing {

inline ipc::CommandTable compose_table() {
  ipc::CommandTable table;
  add_compose_commands(table);
  return table;
}

class ComposeTest : public ::testing::Test {
 protected:
  store::Db& db() { return harness_.shell().state->db; }
  const std::filesystem::path& dir() const { return harness_.dir(); }
  ipc::CommandContext context() { return harness_.shell().context(); }

  // The command's answer; a failure of the call fails the test.
  nlohmann::json ok(const std::string& name, nlohmann::json args) {
    ipc::Reply reply = harness_.answer(name, std::move(args));
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Value) << name << ": " << reply.json_text();
    return nlohmann::json(reply.value);
  }
  // The compact JSON text of the reply (an error payload, an argument error's text, or a value).
  std::string reply_text(const std::string& name, nlohmann::json args) {
    return harness_.answer(name, std::move(args)).json_text();
  }

  template <class F>
  auto w(F&& f) {
    return store::testing::must(db().with_conn(std::forward<F>(f)));
  }

  // An account created at `created_at` (Unix seconds) with an optional signature.
  void add_account(const std::string& id, std::optional<std::string> signature = std::nullopt,
                   std::int64_t created_at = 1'700'000'000) {
    auto account = store::testing::make_account(id, id + "@example.org");
    account.signature = std::move(signature);
    w([&](store::Connection& c) -> store::Result<void> {
      TV_TRY(store::insert_account(c, account));
      TV_TRY(c.execute("UPDATE accounts SET created_at = ?2 WHERE id = ?1", id, created_at));
      return core::ok();
    });
  }

  std::int64_t add_folder(const std::string& account, const std::string& imap_name) {
    return w([&](store::Connection& c) -> store::Result<std::int64_t> {
      TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name, sort_order) "
                       "VALUES (?1, ?2, NULL, ?2, 0)",
                       account, imap_name));
      return c.last_insert_rowid();
    });
  }

  std::int64_t add_message(const std::string& account, std::int64_t folder, std::uint32_t uid) {
    auto m = store::testing::make_message(account, folder, uid, "m" + std::to_string(uid) + "@example.org",
                                          "Subject " + std::to_string(uid), 1'700'000'000 + uid);
    auto stored = w([&](store::Connection& c) { return store::store_message(c, m, false); });
    if (!stored) throw std::runtime_error("message was already stored");
    return stored->message_id;
  }

  // The new draft's id.
  std::int64_t create_draft(const std::optional<std::string>& account_id) {
    auto draft = ok("create_draft", {{"accountId", account_id ? nlohmann::json(*account_id) : nullptr}});
    return draft.at("id").get<std::int64_t>();
  }

  // The first column of the first row as an integer; -1 for NULL or no row.
  template <class... A>
  std::int64_t scalar(std::string_view sql, const A&... args) {
    return w([&](store::Connection& c) -> store::Result<std::int64_t> {
      auto stmt = TV_TRY(c.prepare(sql));
      stmt.bind_all(args...);
      auto v = TV_TRY(stmt.query_row([](const store::Row& r) -> store::Result<std::int64_t> {
        return TV_TRY(r.opt_int64(0)).value_or(-1);
      }));
      return v.value_or(-1);
    });
  }

  std::vector<std::string> events(std::string_view name) { return harness_.shell().events.payloads_of(name); }

  ipc::testing::DispatchHarness harness_{compose_table()};
};

}  // namespace tavrin::compose::testing
