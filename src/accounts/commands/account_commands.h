// The account commands: registering a verified account (register_account, shared by the password
// and OAuth sign-ins), add_account, reconnect_password_account, remove_account,
// update_account_identity, list_accounts, open_credential_manager, autoconfig_lookup,
// test_password_mail_connection, the two OAuth sign-ins and their availability, and
// add_account_commands, which puts them into the command table.
//
// An account is its row, its secret "mail:" + id and, while the program runs, its engine in
// AppState::engines; these commands keep the three in step. What the commands reach outside the
// store (the secret vault, the IMAP and SMTP connection options, the engine starter, the browser,
// the OAuth endpoints, the DNS) comes in AccountServices, so that tests hand in their own peers.
//
// Thread contract: every command runs on the calling thread (a command-pool thread, or the UI
// thread for the three in-place ones) and blocks on the network, the vault and the store.
// install_account_services is called once at set-up, before the dispatcher takes calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/autoconfig.h"
#include "accounts/oauth.h"
#include "accounts/oauth_signin.h"
#include "core/error.h"
#include "core/timeouts.h"
#include "ipc/args.h"
#include "ipc/command.h"
#include "net/imap/connect.h"
#include "net/smtp.h"
#include "platform/secret_vault.h"
#include "state/app_state.h"
#include "store/records.h"

namespace tavrin::accounts {

// Starts the synchronisation engine of a registered account; null when none can run for it.
using EngineStarter = std::function<std::shared_ptr<sync::EngineHandle>(state::AppState& state,
                                                                        ipc::EventSink& events,
                                                                        const store::Account& account)>;

// The mail servers the OAuth sign-ins prove access on and store (production: the providers'
// published hosts on port 993).
struct OAuthMailServers {
  std::string google_imap_host = std::string(kGmailImapHost);
  std::string microsoft_imap_host = std::string(kOffice365ImapHost);
  std::uint16_t imap_port = 993;
};

struct AccountServices {
  platform::SecretVault* vault = nullptr;
  // IMAP sign-ins of the commands (trust anchor and step limits; tests shrink them).
  net::imap::ConnectOptions imap{};
  // SMTP connection test (trust anchor).
  net::SmtpOptions smtp{};
  // smtp_test bounds the SMTP side of the connection test.
  core::Timeouts timeouts{};
  // The IMAP side of the connection test, as a whole.
  std::chrono::milliseconds imap_test_limit{std::chrono::seconds(20)};
  EngineStarter start_engine{};
  // OAuth.
  const OAuthTransport* oauth = nullptr;
  std::function<std::optional<OAuthClientConfig>(OAuthProvider)> client_config{};
  BrowserOpener open_browser{};
  SignInOptions sign_in{};
  OAuthMailServers oauth_servers{};
  // Autoconfiguration.
  AutoconfigOptions autoconfig{};
  // The desktop's credential manager, started by open_credential_manager.
  std::string credential_manager = "seahorse";
};

// Production services: the desktop's vault, system trust, the default time-outs, engines started
// with the store, the command's event sink and no desktop host, the production OAuth endpoints
// and the build's client registrations, the desktop's default browser, the system resolver.
AccountServices default_account_services();
// Replaces the services the registered commands use (the shell installs its engine starter, which
// carries its EngineHost, and its opener). Call before the dispatcher takes calls.
void install_account_services(AccountServices services);
// The services the registered commands use: the installed ones, else default_account_services().
std::shared_ptr<const AccountServices> account_services();

// ---- Records -----------------------------------------------------------------------------------

// The answer of test_password_mail_connection.
struct ConnectionTest {
  bool imap = false;
  bool smtp = false;
  std::optional<std::string> imap_error;
  std::optional<std::string> smtp_error;
  bool operator==(const ConnectionTest&) const = default;
};
// {"imap","smtp","imapError","smtpError"} in this order.
nlohmann::ordered_json to_json(const ConnectionTest& test);

// The answer of google_oauth_available and microsoft_oauth_available.
struct OauthAvailability {
  bool available = false;
  bool verified = false;
};
// {"available","verified"}.
nlohmann::ordered_json to_json(const OauthAvailability& availability);

// ---- Registration ------------------------------------------------------------------------------

// Duplicate check (ASCII case-insensitive address: "account_exists" "this account is already
// connected"), the secret under "mail:" + id, the row (a failed insert removes the secret again
// and returns the insert's error), then the engine, put into state.engines under the id.
// Errors: Db, the vault's codes, account_exists.
core::Result<store::Account> register_account(state::AppState& state, ipc::EventSink& events,
                                              const AccountServices& services, const store::Account& account,
                                              std::string_view secret);

// ---- Commands ----------------------------------------------------------------------------------

// Signs in once with the password (imap_connect's errors unchanged, nothing stored), then
// registers a password account with a fresh id. The sign-in name is imapUser trimmed, else the
// address; imap_user is stored only when it is not empty and differs from the address.
core::Result<store::Account> add_account(ipc::CommandContext& ctx, const AccountServices& services,
                                         const store::AddAccountInput& input, const std::string& password);

// A new password for a password account: "account" "Mail account not found"; "account"
// "Reconnect this account with its original provider" for an OAuth account (no network); the
// sign-in's error (secret and engine untouched); the vault's error (engine untouched). Then the
// engine is replaced by a new one.
core::Result<void> reconnect_password_account(ipc::CommandContext& ctx, const AccountServices& services,
                                              const std::string& account_id, const std::string& password);

// Stops the engine, deletes the secret (its failure is returned and the rows stay), then deletes
// the rows. An unknown id succeeds.
core::Result<void> remove_account(ipc::CommandContext& ctx, const AccountServices& services,
                                  const std::string& account_id);

// Stores the trimmed display name and signature (empty: none) and answers the re-read account;
// "account" "account not found" for an unknown id.
core::Result<store::Account> update_account_identity(ipc::CommandContext& ctx, const std::string& account_id,
                                                     const std::optional<std::string>& display_name,
                                                     const std::optional<std::string>& signature);

// Every account, oldest first.
core::Result<std::vector<store::Account>> list_accounts(ipc::CommandContext& ctx);

// Starts services.credential_manager (found on PATH) without waiting. Error: Io when it cannot be
// started (not installed).
core::Result<void> open_credential_manager(const AccountServices& services);

// The proposed settings for an address, or none.
std::optional<AutoconfigResult> autoconfig_lookup_command(const AccountServices& services, const std::string& email);

// Signs in to IMAP (limit services.imap_test_limit: "network" "IMAP connection timed out") and
// tests the SMTP session (limit timeouts.smtp_test: "network" "SMTP connection timed out") at the
// same time with the stored password. Errors of the command: "account" "Mail account not found",
// "account" "Select a password-based mailbox", "auth" "Reconnect this mailbox first", Db and the
// vault's codes; every other failure fills its side's error text.
core::Result<ConnectionTest> test_password_mail_connection(ipc::CommandContext& ctx, const AccountServices& services,
                                                           const std::string& account_id);

// Browser sign-in, code exchange (a refresh token is required), identity, an IMAP sign-in with
// XOAUTH2 to prove access, then register_account with the refresh token as the secret. Without a
// client registration: "oauth_unconfigured" at once.
core::Result<store::Account> start_oauth_sign_in(ipc::CommandContext& ctx, const AccountServices& services,
                                                 OAuthProvider provider);

// {available: a registration exists, verified: false}.
OauthAvailability oauth_available(const AccountServices& services, OAuthProvider provider);

// Registers every command above under its IPC name, with the installed services.
void add_account_commands(ipc::CommandTable& table);

}  // namespace tavrin::accounts

template <>
struct tavrin::ipc::ArgType<tavrin::store::AddAccountInput> {
  // AddAccountInput with both ports required.
  static ArgResult<store::AddAccountInput> read(const nlohmann::json& value);
};
