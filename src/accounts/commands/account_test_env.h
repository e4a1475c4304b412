// What the account commands' tests share: a private Dovecot with one user (when asked for), a migrated store with
// the shell's stand-ins, a fake vault, and AccountServices whose engine starter starts the real
// engine against that Dovecot (counting the starts). Test-only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/commands/account_commands.h"
#include "accounts/login_credentials.h"
#include "ipc/fakes.h"
#include "ipc/test_harness.h"
#include "platform/fake/fake_secret_vault.h"
#include "store/accounts.h"
#include "store/queries.h"
#include "support/dovecot.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "sync/engine.h"
#include "sync/sync_test_support.h"

namespace tavrin::accounts::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kUser = "ann@example.test";
inline constexpr std::string_view kPassword = "correct horse";

// The engine tests' short connection limits with the test CA.
inline net::imap::ConnectOptions test_imap_options() { return sync::testing::fast_connect(); }

struct AccountEnv {
  // Without options no Dovecot is started (tests that sign in nowhere).
  explicit AccountEnv(std::optional<tavrin::testing::DovecotOptions> options = tavrin::testing::DovecotOptions{})
      : dovecot(options ? tavrin::testing::Dovecot::start(*options) : nullptr),
        shell(ipc::testing::open_test_store(dir.path()), dir.path()) {
    if (dovecot) dovecot->add_user(kUser, kPassword);
    services.vault = &vault;
    services.imap = test_imap_options();
    services.smtp.extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
    services.client_config = [](OAuthProvider) { return std::optional<OAuthClientConfig>(); };
    services.start_engine = [this](state::AppState& state, ipc::EventSink& events, const store::Account& account) {
      ++engines_started;
      sync::EngineServices engine{.db = state.db, .events = &events, .host = nullptr, .data_dir = state.data_dir};
      engine.connect = test_imap_options();
      engine.credentials = [this](const store::Account& a, AccessTokenCache::Locked& cache) {
        CredentialServices cs{&vault, oauth_transport, services.client_config, &core::system_clock()};
        return resolve_login_credentials(a, cache, cs);
      };
      return sync::start_sync_engine(std::move(engine), account);
    };
  }

  // The engines end before the event sink they emit to (the shell's stand-ins go before its state).
  ~AccountEnv() {
    sync::EngineMap engines;
    {
      std::lock_guard lock(shell.state->engines_mutex);
      engines.swap(shell.state->engines);
    }
  }
  AccountEnv(const AccountEnv&) = delete;
  AccountEnv& operator=(const AccountEnv&) = delete;

  ipc::CommandContext ctx() { return shell.context(); }

  store::AddAccountInput input(std::string email = std::string(kUser)) const {
    store::AddAccountInput in;
    in.email = std::move(email);
    in.provider = "custom";
    in.imap_host = "localhost";
    in.imap_port = dovecot->tls_port();
    in.smtp_host = "localhost";
    in.smtp_port = 465;
    in.smtp_security = "tls";
    return in;
  }

  std::vector<store::Account> accounts() {
    auto all = shell.state->db.with_conn([](store::Connection& c) { return store::load_accounts(c); });
    EXPECT_TRUE(all);
    return all ? *all : std::vector<store::Account>{};
  }

  std::shared_ptr<sync::EngineHandle> engine_of(const std::string& id) {
    std::lock_guard lock(shell.state->engines_mutex);
    auto it = shell.state->engines.find(id);
    return it == shell.state->engines.end() ? nullptr : it->second;
  }

  // Waits until the account's inbox holds `unread` unread messages (the engine has synced).
  bool inbox_reaches(const std::string& id, std::int64_t unread) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto folders = shell.state->db.with_conn([&](store::Connection& c) { return store::load_folders(c, id); });
      if (folders) {
        for (const auto& f : *folders) {
          if (f.role == "inbox" && f.unread_count == unread) return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Inserts an account row directly (no sign-in, no secret, no engine).
  store::Account insert(std::string id, std::string email, std::string auth_kind) {
    store::Account a;
    a.id = std::move(id);
    a.email = std::move(email);
    a.provider = "custom";
    a.imap_host = "localhost";
    a.imap_port = dovecot ? dovecot->tls_port() : 993;
    a.smtp_host = "localhost";
    a.auth_kind = std::move(auth_kind);
    EXPECT_TRUE(shell.state->db.with_conn([&](store::Connection& c) { return store::insert_account(c, a); }));
    return a;
  }

  std::unique_ptr<tavrin::testing::Dovecot> dovecot;
  tavrin::testing::TempDir dir{"tavrin-accounts"};
  ipc::FakeShell shell;
  platform::FakeSecretVault vault;
  std::atomic<int> engines_started{0};
  const OAuthTransport* oauth_transport = &default_oauth_transport();
  AccountServices services;
};

inline std::string test_message(std::string_view subject) {
  return "From: Bob <bob@example.test>\r\nTo: ann@example.test\r\nSubject: " + std::string(subject) +
         "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + std::string(subject) +
         "@example.test>\r\n\r\nHello.\r\n";
}

}  // namespace tavrin::accounts::testing
