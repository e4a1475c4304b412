/*
 * Connects mail accounts to the program, repairs them and takes them away. The password and OAuth
 * paths differ in how they obtain a credential, but both prove it with an IMAP sign-in before
 * anything is stored and then meet in register_account, which writes the secret, then the row,
 * then starts the engine. Command threads share two things: state.engines, touched under
 * engines_mutex, and the installed services, handed out as a shared_ptr snapshot. Engine handles
 * are taken out of the map under the lock but released after it, because releasing one can block.
 * The last part binds the functions to their IPC names and argument keys.
 */
#include "accounts/commands/account_commands.h"

#include <glib.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "accounts/login_credentials.h"
#include "accounts/secrets.h"
#include "compose/builder/outgoing.h"
#include "core/cancel.h"
#include "core/ids.h"
#include "core/unicode.h"
#include "platform/linux/libnotify_notifier.h"
#include "platform/linux/libsecret_vault.h"
#include "store/accounts.h"
#include "store/json_forms.h"
#include "sync/engine.h"

namespace tavrin::accounts {

namespace {

using core::AppError;
using core::Result;

// Guards the pointer only. The services behind it are const, so a command that holds a snapshot
// reads them without this lock.
std::mutex installed_mutex;
std::shared_ptr<const AccountServices> installed;  // guarded by installed_mutex

// Puts `engine` under the account id (none: removes the entry) and hands back the handle it
// replaced, so that the caller drops it, and with it joins that engine's threads, after the lock.
std::shared_ptr<sync::EngineHandle> swap_engine(state::AppState& state, const std::string& id,
                                                std::shared_ptr<sync::EngineHandle> engine) {
  std::lock_guard lock(state.engines_mutex);
  std::shared_ptr<sync::EngineHandle> old;
  if (auto it = state.engines.find(id); it != state.engines.end()) {
    old = std::move(it->second);
    // The old entry has to go first: emplace leaves an existing key as it is, so the new engine
    // would be dropped and the old one kept.
    state.engines.erase(it);
  }
  // With a null engine the id ends up without an entry, so the map never gets a null handle from
  // here.
  if (engine) state.engines.emplace(id, std::move(engine));
  return old;
}

// Only asks the engine to stop and does not wait; waiting happens when the last handle is dropped.
// A caller that moves its handle in gives it up at the end of this call, while one that passes a
// copy still decides when the drop happens.
void stop(std::shared_ptr<sync::EngineHandle> engine) {
  if (engine) sync::request_stop(*engine);
}

// Runs `side` on a thread of its own with a cancel token; `finish` waits for it until the
// deadline and, past it, cancels the side and answers the time-out error.
class LimitedSide {
 public:
  // The thread gets its own token copy and a share of the promise, so it does not touch this
  // object's members. The side must report failures as a Result, since an exception leaving the
  // thread function would terminate the program.
  LimitedSide(std::function<Result<void>(const core::CancelToken&)> side) {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    answer_ = promise->get_future();
    thread_ = std::jthread([promise, side = std::move(side), cancel = cancel_] { promise->set_value(side(cancel)); });
  }

  Result<void> finish(std::chrono::steady_clock::time_point deadline, std::string_view timeout_message) {
    // A deadline that has already passed does not discard an answer that is there: wait_until then
    // still reports ready and the answer is used.
    if (answer_.wait_until(deadline) != std::future_status::ready) {
      cancel_.cancel();
      // Waits for the side to notice the cancel and return, so finish can overrun the deadline by
      // that much. It cannot return earlier, because the side may hold references to the caller's
      // locals. A late answer is dropped in favour of the time-out error.
      thread_.join();
      return AppError::other("network", timeout_message);
    }
    thread_.join();
    return answer_.get();
  }

 private:
  // The order of the members matters: the token exists before the thread that copies it, and on
  // destruction the jthread goes first and joins, even if finish was not called.
  core::CancelToken cancel_;
  std::future<Result<void>> answer_;
  std::jthread thread_;
};

// No text stands for success, which to_json later writes as null.
std::optional<std::string> error_text(const Result<void>& result) {
  if (result) return std::nullopt;
  return result.error().display();
}

}  // namespace

nlohmann::ordered_json to_json(const ConnectionTest& test) {
  // ordered_json keeps the order of insertion, so the order of these assignments is the order of
  // the keys. A side without an error is written as null rather than left out.
  nlohmann::ordered_json out;
  out["imap"] = test.imap;
  out["smtp"] = test.smtp;
  out["imapError"] = test.imap_error ? nlohmann::ordered_json(*test.imap_error) : nlohmann::ordered_json(nullptr);
  out["smtpError"] = test.smtp_error ? nlohmann::ordered_json(*test.smtp_error) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json to_json(const OauthAvailability& availability) {
  nlohmann::ordered_json out;
  out["available"] = availability.available;
  out["verified"] = availability.verified;
  return out;
}

AccountServices default_account_services() {
  AccountServices services;
  // The vault and the OAuth transport are held as plain pointers that AccountServices does not
  // own, so both objects must outlive every snapshot of the services.
  services.vault = &platform::system_secret_vault();
  services.start_engine = [](state::AppState& state, ipc::EventSink& events, const store::Account& account) {
    // The engine receives the address of the event sink, so the sink has to live at least as long
    // as the engine.
    sync::EngineServices engine{.db = state.db, .events = &events, .host = nullptr, .data_dir = state.data_dir};
    return sync::start_sync_engine(std::move(engine), account);
  };
  services.oauth = &default_oauth_transport();
  services.client_config = oauth_client_config;
  services.open_browser = [](std::string_view url) {
    platform::GioOpener opener;
    return opener.open_url(url);
  };
  services.autoconfig = default_autoconfig_options();
  return services;
}

void install_account_services(AccountServices services) {
  std::lock_guard lock(installed_mutex);
  // Swaps the pointer instead of changing the services in place: a command already running keeps
  // the set it started with, and later calls see the new one.
  installed = std::make_shared<const AccountServices>(std::move(services));
}

std::shared_ptr<const AccountServices> account_services() {
  std::lock_guard lock(installed_mutex);
  // The defaults are built on first use and under the lock, so two first callers share one set.
  // Once services have been installed, this branch is not taken.
  if (!installed) installed = std::make_shared<const AccountServices>(default_account_services());
  return installed;
}

// Expects a complete account with its id set and a credential the caller has already proved. The
// secret is a password or a refresh token, matching auth_kind. It is written before the row, so a
// failing vault leaves no account that lacks its secret.
Result<store::Account> register_account(state::AppState& state, ipc::EventSink& events,
                                        const AccountServices& services, const store::Account& account,
                                        std::string_view secret) {
  auto accounts = TV_TRY(state.db.with_conn([](store::Connection& conn) { return store::load_accounts(conn); }));
  for (const auto& existing : accounts) {
    if (core::ascii_iequals(existing.email, account.email)) {
      return AppError::other("account_exists", "this account is already connected");
    }
  }
  const std::string name = account_secret_name(account.id);
  TV_TRY(store_secret(*services.vault, name, secret));
  auto inserted = state.db.with_conn([&](store::Connection& conn) { return store::insert_account(conn, account); });
  // Takes back the secret stored just above. The result of that delete is ignored so that the
  // caller gets the insert's error, which is the cause.
  if (!inserted) {
    (void)delete_secret(*services.vault, name);
    return inserted.error();
  }
  std::shared_ptr<sync::EngineHandle> engine;
  // An unset starter or a null engine is not a failure: the account is registered all the same and
  // simply has no entry in state.engines.
  if (services.start_engine) engine = services.start_engine(state, events, account);
  // The starter has run before swap_engine takes the lock. For a fresh id nothing is replaced, and
  // stop accepts the null handle.
  auto replaced = swap_engine(state, account.id, std::move(engine));
  stop(std::move(replaced));
  return account;
}

Result<store::Account> add_account(ipc::CommandContext& ctx, const AccountServices& services,
                                   const store::AddAccountInput& input, const std::string& password) {
  const std::string trimmed(input.imap_user ? core::trim(*input.imap_user) : std::string_view{});
  // A blank name counts as none: "  " trims to "" and the address is used, while "  login-ann "
  // signs in as "login-ann".
  const std::string& sign_in_name = trimmed.empty() ? input.email : trimmed;
  {
    // Proves the password before any id, secret or row exists; on failure TV_TRY returns with
    // nothing to undo. The block ends the session before the engine is started.
    auto session = TV_TRY(net::imap::imap_connect(input.imap_host, input.imap_port.value_or(993), sign_in_name,
                                                  net::LoginCredential::password(password), services.imap));
  }
  store::Account account;
  account.id = core::new_uuid_v4();
  account.email = input.email;
  // The comparison is exact, so a sign-in name that differs from the address only in case is
  // stored.
  if (!trimmed.empty() && trimmed != input.email) account.imap_user = trimmed;
  account.display_name = input.display_name;
  account.provider = input.provider;
  account.imap_host = input.imap_host;
  // Uses the same fallback as the sign-in above, so the row holds the port that was just proved.
  // The SMTP settings below are stored as given, without a connection.
  account.imap_port = input.imap_port.value_or(993);
  account.smtp_host = input.smtp_host;
  account.smtp_port = input.smtp_port.value_or(587);
  account.smtp_security = input.smtp_security;
  account.auth_kind = "password";
  return register_account(ctx.state, ctx.events, services, account, password);
}

Result<void> reconnect_password_account(ipc::CommandContext& ctx, const AccountServices& services,
                                        const std::string& account_id, const std::string& password) {
  auto account = TV_TRY(ctx.state.db.with_read_conn(
      "restored mail account", [&](store::Connection& conn) { return store::load_account(conn, account_id); }));
  if (!account) return AppError::other("account", "Mail account not found");
  if (account->auth_kind != "password") {
    return AppError::other("account", "Reconnect this account with its original provider");
  }
  // An empty stored name falls back to the address just like a missing one, so such a row never
  // signs in with an empty user.
  const std::string& user = account->imap_user && !account->imap_user->empty() ? *account->imap_user : account->email;
  auto session = TV_TRY(net::imap::imap_connect(account->imap_host, account->imap_port, user,
                                                net::LoginCredential::password(password), services.imap));
  (void)session.logout();
  // Reached only after the server has accepted the password, so a mistyped one cannot overwrite
  // the stored secret.
  TV_TRY(store_secret(*services.vault, account_secret_name(account->id), password));
  std::shared_ptr<sync::EngineHandle> replaced;
  {
    // The old engine is stopped and the new one started under one hold of the lock, so no other
    // command sees the account without an engine in between.
    std::lock_guard lock(ctx.state.engines_mutex);
    if (auto it = ctx.state.engines.find(account->id); it != ctx.state.engines.end()) {
      // The handle moves into a variable declared outside the locked block, and stop gets a copy.
      // The last drop, which joins the engine's threads, therefore comes when the function returns
      // and not while other commands wait for the lock.
      replaced = std::move(it->second);
      ctx.state.engines.erase(it);
      stop(replaced);
    }
    if (services.start_engine) {
      // Unlike in register_account, the starter runs here with engines_mutex held. If it yields no
      // engine, the account is left without an entry.
      if (auto engine = services.start_engine(ctx.state, ctx.events, *account)) {
        ctx.state.engines.emplace(account->id, std::move(engine));
      }
    }
  }
  return core::ok();
}

Result<void> remove_account(ipc::CommandContext& ctx, const AccountServices& services, const std::string& account_id) {
  auto engine = swap_engine(ctx.state, account_id, nullptr);
  // The stop request goes out on a copy, and the reset then drops this handle, before the secret
  // and the rows the engine works with are deleted.
  stop(engine);
  engine.reset();
  // Comes before the rows so that a failure leaves the account listed and the removal can be
  // repeated. The engine is already gone by then.
  TV_TRY(delete_secret(*services.vault, account_secret_name(account_id)));
  return ctx.state.db.with_conn([&](store::Connection& conn) { return store::delete_account_rows(conn, account_id); });
}

Result<store::Account> update_account_identity(ipc::CommandContext& ctx, const std::string& account_id,
                                               const std::optional<std::string>& display_name,
                                               const std::optional<std::string>& signature) {
  // Writes and reads back on the same connection within one with_conn call, so the answer shows
  // the values as stored, for example " Ann A. " as "Ann A.".
  auto account = TV_TRY(ctx.state.db.with_conn([&](store::Connection& conn) -> Result<std::optional<store::Account>> {
    TV_TRY(store::set_account_identity(conn, account_id, display_name, signature));
    return store::load_account(conn, account_id);
  }));
  // An unknown id shows up here, when the re-read finds no row.
  if (!account) return AppError::other("account", "account not found");
  return std::move(*account);
}

Result<std::vector<store::Account>> list_accounts(ipc::CommandContext& ctx) {
  return ctx.state.db.with_read_conn("list_accounts", [](store::Connection& conn) { return store::load_accounts(conn); });
}

Result<void> open_credential_manager(const AccountServices& services) {
  // GLib takes an array of writable char pointers ending in null, so the name is copied out of the
  // const services first.
  std::string program = services.credential_manager;
  gchar* argv[] = {program.data(), nullptr};
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib starts the program through an intermediate child, so it is
  // never left as a zombie of ours and nothing waits for it.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    // The message is copied before the GError that owns its text is freed.
    std::string message = error != nullptr ? error->message : "cannot start " + program;
    if (error != nullptr) g_error_free(error);
    return AppError::io(message);
  }
  return core::ok();
}

std::optional<AutoconfigResult> autoconfig_lookup_command(const AccountServices& services, const std::string& email) {
  return autoconfig_lookup(email, services.autoconfig);
}

Result<ConnectionTest> test_password_mail_connection(ipc::CommandContext& ctx, const AccountServices& services,
                                                     const std::string& account_id) {
  auto loaded = TV_TRY(ctx.state.db.with_read_conn(
      "test mail connection", [&](store::Connection& conn) { return store::load_account(conn, account_id); }));
  if (!loaded) return AppError::other("account", "Mail account not found");
  if (loaded->auth_kind != "password") return AppError::other("account", "Select a password-based mailbox");
  auto secret = TV_TRY(load_secret(*services.vault, account_secret_name(account_id)));
  // The row exists but the vault has no password for it, which is a different answer from an
  // unknown account.
  if (!secret) return AppError::other("auth", "Reconnect this mailbox first");

  // The account and the credential are const and shared by reference with both threads, which can
  // read them without a lock. They are declared before the two sides, so they are destroyed after
  // the threads have been joined.
  const store::Account account = std::move(*loaded);
  const net::LoginCredential credential = net::LoginCredential::password(std::move(*secret));
  // One start time for both limits, so waiting for IMAP first does not push back the SMTP
  // deadline.
  const auto start = std::chrono::steady_clock::now();

  LimitedSide imap([&](const core::CancelToken& cancel) -> Result<void> {
    // Each side works on its own copy of the options, because each needs its own cancel token.
    net::imap::ConnectOptions options = services.imap;
    options.cancel = cancel;
    const std::string& user = account.imap_user && !account.imap_user->empty() ? *account.imap_user : account.email;
    auto session = TV_TRY(net::imap::imap_connect(account.imap_host, account.imap_port, user, credential, options));
    return core::ok();
  });
  LimitedSide smtp([&](const core::CancelToken& cancel) -> Result<void> {
    net::SmtpOptions options = services.smtp;
    options.idle_timeout = services.timeouts.smtp_test;
    options.cancel = cancel;
    auto transport = TV_TRY(compose::smtp_transport(account, credential, options));
    auto verified = transport.verify();
    if (verified) return core::ok();
    // The transport's own time-out gets the same words as the deadline in finish, so the user
    // reads one message whichever limit strikes first.
    if (verified.error().kind == net::SmtpFailure::Kind::TimedOut) {
      return AppError::other("network", "SMTP connection timed out");
    }
    return net::map_smtp_error(verified.error());
  });
  // Both sides are already running, so finishing them in turn costs about the longer wait and not
  // the sum. If IMAP uses up its default 20 seconds, an SMTP answer that arrived meanwhile is
  // waiting in its future and still counts.
  auto imap_result = imap.finish(start + services.imap_test_limit, "IMAP connection timed out");
  auto smtp_result = smtp.finish(start + services.timeouts.smtp_test, "SMTP connection timed out");
  return ConnectionTest{imap_result.has_value(), smtp_result.has_value(), error_text(imap_result),
                        error_text(smtp_result)};
}

Result<store::Account> start_oauth_sign_in(ipc::CommandContext& ctx, const AccountServices& services,
                                           OAuthProvider provider) {
  const bool google = provider == OAuthProvider::Google;
  std::optional<OAuthClientConfig> config;
  // An unset client_config counts as no registration; calling an empty std::function would throw.
  // The check precedes the browser, so nobody signs in for nothing.
  if (services.client_config) config = services.client_config(provider);
  if (!config) {
    return AppError::other("oauth_unconfigured", google ? "Google OAuth client id is not configured"
                                                        : "Microsoft OAuth client id is not configured");
  }
  const OAuthTransport& transport = services.oauth != nullptr ? *services.oauth : default_oauth_transport();
  AuthorizationGrant grant =
      TV_TRY(authorize_in_browser(transport.endpoints, *config, services.open_browser, services.sign_in));
  TokenResponse tokens = TV_TRY(exchange_code(transport, *config, grant));
  // The refresh token is what gets stored. The access token serves only for the identity and the
  // IMAP proof below, so without a refresh token the sign-in ends here with nothing saved.
  if (!tokens.refresh_token) {
    return AppError::other(
        "oauth", google ? "Google did not return a refresh token; remove Vund from your Google account's third-party "
                          "access list and try again"
                        : "Microsoft did not return a refresh token; make sure the offline_access scope is granted "
                          "and try again");
  }
  std::string email = TV_TRY(fetch_oauth_identity(transport, tokens, provider));
  std::optional<std::string> display_name;
  // The display name is a courtesy: without an id token the account is registered with none.
  if (tokens.id_token) display_name = decode_jwt_payload(*tokens.id_token, {"name"});

  const std::string& imap_host = google ? services.oauth_servers.google_imap_host
                                        : services.oauth_servers.microsoft_imap_host;
  {
    // Shows that the access token opens this mailbox before anything is stored, as add_account
    // does with a password.
    auto session = TV_TRY(net::imap::imap_connect(imap_host, services.oauth_servers.imap_port, email,
                                                  net::LoginCredential::access_token(tokens.access_token),
                                                  services.imap));
  }

  store::Account account;
  account.id = core::new_uuid_v4();
  account.email = email;
  account.display_name = std::move(display_name);
  account.provider = google ? "gmail" : "microsoft";
  account.imap_host = imap_host;
  account.imap_port = services.oauth_servers.imap_port;
  if (google) {
    // An address without a preset still gets a complete SMTP setting: the Gmail host and port 587.
    auto preset = preset_for_address(email);
    account.smtp_host = preset ? preset->smtp_host : std::string(kGmailSmtpHost);
    account.smtp_port = preset ? preset->smtp_port : 587;
  } else {
    account.smtp_host = std::string(kOffice365SmtpHost);
    account.smtp_port = 587;
  }
  account.smtp_security = "starttls";
  account.auth_kind = "oauth";
  return register_account(ctx.state, ctx.events, services, account, *tokens.refresh_token);
}

OauthAvailability oauth_available(const AccountServices& services, OAuthProvider provider) {
  // Looks only for a registration and contacts no server; the function is tested for being set
  // before it is called.
  return OauthAvailability{services.client_config && services.client_config(provider).has_value(), false};
}

void add_account_commands(ipc::CommandTable& table) {
  using ipc::CommandContext;
  using ipc::Placement;
  using Json = nlohmann::ordered_json;
  // Turns an account answer into JSON and passes an error through. Handlers capture it by value
  // because they outlive this function.
  auto account_json = [](Result<store::Account> account) -> Result<Json> {
    if (!account) return account.error();
    return store::to_json(*account);
  };
  // The keys in braces name the JSON arguments in the order of the handler's parameters after the
  // context, so the two lists have to change together.
  table.add("add_account", Placement::Pooled, {"input", "password"},
            [account_json](CommandContext& ctx, store::AddAccountInput input, std::string password) {
              // The snapshot from account_services() is a temporary that lives until the whole
              // call has returned, so the reference stays valid even if other services are
              // installed meanwhile.
              return account_json(add_account(ctx, *account_services(), input, password));
            });
  table.add("reconnect_password_account", Placement::Pooled, {"accountId", "password"},
            [](CommandContext& ctx, std::string account_id, std::string password) {
              return reconnect_password_account(ctx, *account_services(), account_id, password);
            });
  table.add("remove_account", Placement::Pooled, {"accountId"}, [](CommandContext& ctx, std::string account_id) {
    return remove_account(ctx, *account_services(), account_id);
  });
  table.add("update_account_identity", Placement::Pooled, {"accountId", "displayName", "signature"},
            [account_json](CommandContext& ctx, std::string account_id, std::optional<std::string> display_name,
                           std::optional<std::string> signature) {
              return account_json(update_account_identity(ctx, account_id, display_name, signature));
            });
  table.add("list_accounts", Placement::Pooled, [](CommandContext& ctx) -> Result<Json> {
    auto accounts = TV_TRY(list_accounts(ctx));
    return store::to_json(accounts);
  });
  // The commands placed InPlace are those that use neither the network nor the store; the others
  // are pooled because they may block.
  table.add("open_credential_manager", Placement::InPlace,
            [](CommandContext&) { return open_credential_manager(*account_services()); });
  table.add("autoconfig_lookup", Placement::Pooled, {"email"},
            [](CommandContext&, std::string email) -> Result<Json> {
              auto found = autoconfig_lookup_command(*account_services(), email);
              // Finding no settings is an ordinary answer, sent as JSON null and not as an error.
              if (!found) return Json(nullptr);
              return to_json(*found);
            });
  table.add("test_password_mail_connection", Placement::Pooled, {"accountId"},
            [](CommandContext& ctx, std::string account_id) -> Result<Json> {
              auto test = TV_TRY(test_password_mail_connection(ctx, *account_services(), account_id));
              return to_json(test);
            });
  table.add("start_google_oauth", Placement::Pooled, [account_json](CommandContext& ctx) {
    return account_json(start_oauth_sign_in(ctx, *account_services(), OAuthProvider::Google));
  });
  table.add("start_microsoft_oauth", Placement::Pooled, [account_json](CommandContext& ctx) {
    return account_json(start_oauth_sign_in(ctx, *account_services(), OAuthProvider::Microsoft));
  });
  table.add("google_oauth_available", Placement::InPlace, [](CommandContext&) -> Result<Json> {
    return to_json(oauth_available(*account_services(), OAuthProvider::Google));
  });
  table.add("microsoft_oauth_available", Placement::InPlace, [](CommandContext&) -> Result<Json> {
    return to_json(oauth_available(*account_services(), OAuthProvider::Microsoft));
  });
}

}  // namespace tavrin::accounts

tavrin::ipc::ArgResult<tavrin::store::AddAccountInput> tavrin::ipc::ArgType<tavrin::store::AddAccountInput>::read(
    const nlohmann::json& value) {
  // Tested first so that a wrong type is reported as such and not as a missing port.
  if (!value.is_object()) return std::unexpected(type_reason("an object", value));
  for (std::string_view key : {"imapPort", "smtpPort"}) {
    // A null port counts as missing: {"imapPort":null} gives "missing field `imapPort`", and when
    // both are absent imapPort is the one named. The fallbacks 993 and 587 in add_account
    // therefore serve only callers that bypass this reader.
    if (!value.contains(std::string(key)) || value.at(std::string(key)).is_null()) {
      return std::unexpected(fmt::format("missing field `{}`", key));
    }
  }
  return arg_result(store::add_account_input_from_json(value));
}
