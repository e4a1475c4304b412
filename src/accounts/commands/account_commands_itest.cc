/*
 * Checks the account functions against a Dovecot server, a fake vault and a real store, all held
 * by AccountEnv. The tests look at the three places an account lives in, the row, the secret and
 * the engine, and after each failure check which of them changed. Tests that need no sign-in
 * construct the environment with std::nullopt and either put rows in directly or call
 * register_account. Most call the functions with env.services; the listing test goes through the
 * command table to check the JSON as well.
 */
#include "accounts/commands/account_commands.h"

#include <gtest/gtest.h>

#include "accounts/commands/account_test_env.h"
#include "core/json.h"
#include "ipc/table/command_table.h"

namespace tavrin::accounts {
namespace {

using testing::AccountEnv;
using testing::kPassword;
using testing::kUser;
using platform::FakeSecretVault;

TEST(AccountCommands, AddAccountRegistersRowSecretAndASyncingEngine) {
  AccountEnv env;
  ASSERT_TRUE(env.dovecot);
  ASSERT_TRUE(env.dovecot->save(kUser, "INBOX", testing::test_message("first")));
  auto ctx = env.ctx();
  auto input = env.input();
  input.display_name = "Ann";
  input.imap_user = "  ";  // blank: signs in with the address, stores nothing
  auto account = add_account(ctx, env.services, input, std::string(kPassword));
  ASSERT_TRUE(account) << account.error().debug();
  EXPECT_EQ(account->email, kUser);
  EXPECT_EQ(account->imap_user, std::nullopt);
  EXPECT_EQ(account->display_name, "Ann");
  EXPECT_EQ(account->auth_kind, "password");
  EXPECT_EQ(account->id.size(), 36u);
  // The store must hold exactly the account that was returned, field by field, so the answer and
  // the row cannot drift apart.
  EXPECT_EQ(env.accounts(), std::vector<store::Account>{*account});
  EXPECT_EQ(env.vault.entries(), (std::map<std::string, std::string>{{"mail:" + account->id, std::string(kPassword)}}));
  EXPECT_EQ(env.engines_started.load(), 1);
  ASSERT_NE(env.engine_of(account->id), nullptr);
  // Goes beyond the handle being there: the engine has to bring in the one message saved on the
  // server above.
  EXPECT_TRUE(env.inbox_reaches(account->id, 1));
}

TEST(AccountCommands, ListAccountsAnswersTheAccountJsonOldestFirst) {
  AccountEnv env;
  ASSERT_TRUE(env.dovecot);
  auto ctx = env.ctx();
  // Runs the registered command rather than the function, so the wrapper and the JSON are covered
  // too. list_accounts uses no services, so nothing has to be installed first.
  auto table = ipc::build_command_table();
  const auto* list = table.find("list_accounts");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->run(ctx, nlohmann::json::object(), {}).json_text(), "[]");

  auto first = env.insert("id-1", "ann@example.test", "password");
  auto second = env.insert("id-2", "bob@example.test", "oauth");
  (void)first;
  (void)second;
  // The spaces around "  Bob  " are trimmed on storing, and the line break inside the signature
  // survives, as the expected JSON shows.
  ASSERT_TRUE(update_account_identity(ctx, "id-2", std::string("  Bob  "), std::string("--\nBob")));
  EXPECT_EQ(list->run(ctx, nlohmann::json::object(), {}).json_text(),
            fmt::format(R"([{{"id":"id-1","email":"ann@example.test","imapUser":null,"displayName":null,)"
                        R"("provider":"custom","imapHost":"localhost","imapPort":{0},"smtpHost":"localhost",)"
                        R"("smtpPort":587,"smtpSecurity":"starttls","authKind":"password","signature":null}},)"
                        R"({{"id":"id-2","email":"bob@example.test","imapUser":null,"displayName":"Bob",)"
                        R"("provider":"custom","imapHost":"localhost","imapPort":{0},"smtpHost":"localhost",)"
                        R"("smtpPort":587,"smtpSecurity":"starttls","authKind":"oauth","signature":"--\nBob"}}])",
                        env.dovecot->tls_port()));
}

TEST(AccountCommands, FailedSignInLeavesNothingBehind) {
  AccountEnv env;
  ASSERT_TRUE(env.dovecot);
  auto ctx = env.ctx();
  // The sign-in is the first step of add_account, so a wrong password must leave vault, store and
  // engine map as they were.
  auto account = add_account(ctx, env.services, env.input(), "wrong password");
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().code(), "auth");
  EXPECT_TRUE(env.accounts().empty());
  EXPECT_TRUE(env.vault.entries().empty());
  EXPECT_EQ(env.engines_started.load(), 0);
  EXPECT_TRUE(env.shell.state->engines.empty());
}

TEST(AccountCommands, SameAddressInAnotherCaseIsAlreadyConnected) {
  AccountEnv env;
  ASSERT_TRUE(env.dovecot);
  auto ctx = env.ctx();
  auto first = add_account(ctx, env.services, env.input(), std::string(kPassword));
  ASSERT_TRUE(first) << first.error().debug();
  // Signs in as the same user, so the server check passes and the duplicate check decides.
  auto input = env.input("ANN@Example.TEST");
  input.imap_user = std::string(kUser);
  auto second = add_account(ctx, env.services, input, std::string(kPassword));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), "account_exists");
  EXPECT_EQ(second.error().message(), "this account is already connected");
  EXPECT_EQ(env.accounts().size(), 1u);
  // One secret and one engine start, both from the first account: the duplicate is refused before
  // the vault is written.
  EXPECT_EQ(env.vault.entries().size(), 1u);
  EXPECT_EQ(env.engines_started.load(), 1);
}

TEST(AccountCommands, ImapUserIsStoredOnlyWhenItDiffersFromTheAddress) {
  AccountEnv env;
  ASSERT_TRUE(env.dovecot);
  env.dovecot->add_user("login-ann", "pw2");
  // An empty starter is allowed; register_account then skips the engine, which this test does not
  // need.
  env.services.start_engine = nullptr;
  auto ctx = env.ctx();
  struct Case {
    const char* name;
    std::string email;
    std::optional<std::string> imap_user;
    std::string password;
    std::optional<std::string> stored;
  };
  // The first case stores nothing because the name equals the address. The second has to sign in
  // as "login-ann" with "pw2", so it also proves that the trimmed name is what the server sees.
  const Case kCases[] = {
      {"same as the address", std::string(kUser), std::string(kUser), std::string(kPassword), std::nullopt},
      {"a login of its own, trimmed", "other@example.test", "  login-ann ", "pw2", "login-ann"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto input = env.input(c.email);
    input.imap_user = c.imap_user;
    auto account = add_account(ctx, env.services, input, c.password);
    ASSERT_TRUE(account) << account.error().debug();
    EXPECT_EQ(account->imap_user, c.stored);
  }
}

TEST(AccountCommands, RegistrationChecksDuplicatesByAsciiCaseOnly) {
  AccountEnv env(std::nullopt);
  env.services.start_engine = nullptr;
  auto ctx = env.ctx();
  env.insert("existing", "Ärger@Example.test", "password");
  struct Case {
    const char* email;
    bool duplicate;
  };
  // Only A to Z are folded. In the first case just the domain differs in ASCII case, so it is a
  // duplicate; in the second Ä and ä are different bytes in UTF-8 and count as different
  // addresses.
  const Case kCases[] = {{"Ärger@EXAMPLE.TEST", true}, {"ärger@example.test", false}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.email);
    store::Account account;
    account.id = "new-" + std::to_string(++n);
    account.email = c.email;
    account.provider = "custom";
    // Calls the shared step directly, so no server has to accept these addresses.
    auto registered = register_account(*env.shell.state, env.shell.events, env.services, account, "pw");
    EXPECT_EQ(!registered && registered.error().code() == "account_exists", c.duplicate);
  }
}

TEST(AccountCommands, FailedInsertRemovesTheSecretAgain) {
  AccountEnv env(std::nullopt);
  env.services.start_engine = nullptr;
  env.insert("same-id", "first@example.test", "password");
  store::Account clash;
  clash.id = "same-id";  // the primary key refuses it
  // The address differs from the stored one, so the duplicate check passes and the failure comes
  // from the insert, after the secret was written.
  clash.email = "second@example.test";
  clash.provider = "custom";
  auto registered = register_account(*env.shell.state, env.shell.events, env.services, clash, "pw");
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().code(), "db");
  // The secret was stored under "mail:same-id" before the insert, so an empty vault shows that it
  // was taken back.
  EXPECT_TRUE(env.vault.entries().empty());
}

TEST(AccountCommands, FullVaultFailsAfterTheSignInWithNoRow) {
  AccountEnv env;
  ASSERT_TRUE(env.dovecot);
  // With no room in the vault the sign-in still succeeds and storing the secret fails, which comes
  // before the row and the engine.
  env.vault.set_capacity(0);
  auto ctx = env.ctx();
  auto account = add_account(ctx, env.services, env.input(), std::string(kPassword));
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().code(), "secrets_full");
  EXPECT_TRUE(env.accounts().empty());
  EXPECT_EQ(env.engines_started.load(), 0);
}

TEST(AccountCommands, RemoveAccountStopsTheEngineAndDeletesSecretAndRows) {
  AccountEnv env;
  ASSERT_TRUE(env.dovecot);
  ASSERT_TRUE(env.dovecot->save(kUser, "INBOX", testing::test_message("one")));
  auto ctx = env.ctx();
  auto account = add_account(ctx, env.services, env.input(), std::string(kPassword));
  ASSERT_TRUE(account) << account.error().debug();
  ASSERT_TRUE(env.inbox_reaches(account->id, 1));
  // A weak pointer watches the engine without owning it. A shared one kept here would hold the
  // engine alive and the check after the removal could not pass.
  std::weak_ptr<sync::EngineHandle> engine = env.engine_of(account->id);
  ASSERT_FALSE(engine.expired());

  ASSERT_TRUE(remove_account(ctx, env.services, account->id));
  // The handle must be gone by the time remove_account returns, not just asked to stop.
  EXPECT_TRUE(engine.expired());
  EXPECT_TRUE(env.vault.entries().empty());
  EXPECT_TRUE(env.accounts().empty());
  // Looks past the account row: the folders stored for the account have to disappear with it.
  auto folders = env.shell.state->db.with_conn([&](store::Connection& c) { return store::load_folders(c, account->id); });
  ASSERT_TRUE(folders);
  EXPECT_TRUE(folders->empty());

  // With an unknown id there is no engine to stop, and neither the missing secret nor the missing
  // rows count as an error.
  EXPECT_TRUE(remove_account(ctx, env.services, "no-such-account"));
}

TEST(AccountCommands, RemoveAccountWhoseSecretCannotBeDeletedKeepsTheRows) {
  AccountEnv env;
  ASSERT_TRUE(env.dovecot);
  auto ctx = env.ctx();
  auto account = add_account(ctx, env.services, env.input(), std::string(kPassword));
  ASSERT_TRUE(account) << account.error().debug();
  // Only removals fail; every other vault operation gets nullopt and goes ahead.
  env.vault.set_fault([](FakeSecretVault::Op op, std::string_view) -> std::optional<platform::VaultFailure> {
    if (op == FakeSecretVault::Op::Remove) return platform::VaultFailure::Unavailable;
    return std::nullopt;
  });
  auto removed = remove_account(ctx, env.services, account->id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code(), "secrets_unavailable");
  EXPECT_EQ(env.accounts().size(), 1u);
  // The engine is stopped before the vault is asked, so it is gone although the removal failed and
  // the row is still listed.
  EXPECT_EQ(env.engine_of(account->id), nullptr);
}

TEST(AccountCommands, ReconnectReplacesSecretAndEngine) {
  AccountEnv env;
  ASSERT_TRUE(env.dovecot);
  auto ctx = env.ctx();
  auto account = add_account(ctx, env.services, env.input(), std::string(kPassword));
  ASSERT_TRUE(account) << account.error().debug();
  // Held weakly so that the test can see both that a failed attempt leaves the engine alive and
  // that a successful one releases it.
  std::weak_ptr<sync::EngineHandle> old_engine = env.engine_of(account->id);
  env.dovecot->add_user(kUser, "new password");

  // The sign-in fails before the vault and the engine are touched, so the first password must
  // still be stored.
  auto wrong = reconnect_password_account(ctx, env.services, account->id, "not it");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), "auth");
  EXPECT_EQ(env.vault.entries().at("mail:" + account->id), kPassword);
  EXPECT_FALSE(old_engine.expired());

  auto right = reconnect_password_account(ctx, env.services, account->id, "new password");
  ASSERT_TRUE(right) << right.error().debug();
  EXPECT_EQ(env.vault.entries().at("mail:" + account->id), "new password");
  EXPECT_TRUE(old_engine.expired());
  EXPECT_NE(env.engine_of(account->id), nullptr);
  // One start from add_account and one from the successful reconnect; the refused attempt started
  // none.
  EXPECT_EQ(env.engines_started.load(), 2);
}

TEST(AccountCommands, ReconnectRefusals) {
  AccountEnv env(std::nullopt);
  env.insert("oauth-id", "o@example.test", "oauth");
  auto ctx = env.ctx();
  struct Case {
    const char* id;
    const char* message;
  };
  // Both refusals are decided from the stored row, or its absence, before any connection is made.
  // They share the code "account", so the message is what tells them apart.
  const Case kCases[] = {{"oauth-id", "Reconnect this account with its original provider"},
                         {"missing", "Mail account not found"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    auto result = reconnect_password_account(ctx, env.services, c.id, "pw");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), "account");
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_EQ(env.engines_started.load(), 0);
}

TEST(AccountCommands, UpdateAccountIdentity) {
  AccountEnv env(std::nullopt);
  env.insert("id-1", "ann@example.test", "password");
  auto ctx = env.ctx();
  // Covers both rules of storing: " Ann A. " is trimmed to "Ann A.", and an empty signature is
  // stored as none.
  auto updated = update_account_identity(ctx, "id-1", std::string(" Ann A. "), std::string(""));
  ASSERT_TRUE(updated) << updated.error().debug();
  EXPECT_EQ(updated->display_name, "Ann A.");
  EXPECT_EQ(updated->signature, std::nullopt);
  // The answer has to equal the stored row, which shows that it was read back and not put together
  // from the arguments.
  EXPECT_EQ(env.accounts().at(0), *updated);

  auto missing = update_account_identity(ctx, "nope", std::string("x"), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "account");
  EXPECT_EQ(missing.error().message(), "account not found");
}

}  // namespace
}  // namespace tavrin::accounts
