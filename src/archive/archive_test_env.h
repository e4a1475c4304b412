// Test-only: the world of the archive tests. A migrated store with a managed state, a device
// policy in a private policy folder pointing at a loopback archive service (TLS with the test CA,
// which the policy names as its gateway certificate), a fake vault, and helpers for accounts,
// folders, messages and jobs. Included only by the archive's *_test.cc and *_itest.cc files.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/archive_worker.h"
#include "archive/policy.h"
#include "platform/fake/fake_secret_vault.h"
#include "state/app_state.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/sqlite.h"
#include "support/http_fake.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavrin::archive::testing {

// The key pair of RFC 7748 section 6.1 ("Bob") as the organisation's recovery key.
inline constexpr std::string_view kRecoveryPublicB64 = "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08";
inline constexpr std::string_view kMailbox = "archive@example.org";
inline constexpr std::string_view kToken = "tok_0123456789abcdef0123456789abcdef";

inline std::string base64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The DER bytes of the test CA's certificate (the body of its PEM file).
inline std::string test_ca_der() {
  std::ifstream in(tavrin::testing::test_ca().ca_cert);
  std::string line, body;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("-----")) body += line;
  }
  std::string der(body.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
  der.resize(static_cast<std::size_t>(n) - std::count(body.end() - 2, body.end(), '='));
  return der;
}

inline store::Db open_store(const std::filesystem::path& dir) {
  store::DbOptions options;
  options.slow_log = [](std::string_view) {};
  auto db = store::Db::open(dir / "tavrin.db", std::move(options));
  if (!db) throw std::runtime_error(db.error().debug());
  return std::move(*db);
}

// The world of one test: store, state, policy folder, archive service, vault. The state is its
// own, or the one given (a command harness's), which must outlive the environment.
class ArchiveEnv {
 public:
  explicit ArchiveEnv(state::AppState* shared_state = nullptr) {
    if (shared_state == nullptr) {
      owned_state_ = state::new_app_state(open_store(dir_.path()), dir_.path() / "data");
      shared_state = owned_state_.get();
    }
    state_ = shared_state;
    services_ = std::make_shared<ArchiveServices>();
    services_->policy_root = dir_.path() / "policy";
    services_->vault = &vault_;
  }

  state::AppState& state() { return *state_; }
  store::Db& db() { return state_->db; }
  tavrin::testing::HttpFake& service() { return service_; }
  platform::FakeSecretVault& vault() { return vault_; }
  ArchiveServices& services() { return *services_; }
  std::shared_ptr<const ArchiveServices> shared_services() { return services_; }

  // The policy JSON that the tests start from: the loopback service under /archive/.
  nlohmann::ordered_json policy_json() const {
    return {{"version", 1},
            {"endpoint", service_.base_url() + "/archive"},
            {"folderId", std::string(archive_folder_id())},
            {"mailbox", std::string(kMailbox)},
            {"token", std::string(kToken)},
            {"recoveryPublicKey", std::string(kRecoveryPublicB64)},
            {"gatewayCa", base64url(test_ca_der())}};
  }
  void install_policy(const nlohmann::ordered_json& json) { install_policy_text(json.dump()); }
  void install_policy() { install_policy(policy_json()); }
  void install_policy_text(std::string_view text) {
    tavrin::testing::write_file(services_->policy_root / "ManagedArchive" / "DevicePolicy", text);
  }
  ArchivePolicy policy() {
    auto loaded = load_archive_policy(services_->policy_root);
    if (!loaded || !*loaded) throw std::runtime_error("no valid policy installed");
    return **loaded;
  }

  // Answers the enrolment check with a confirming receipt.
  void accept_enrolment() {
    service_.route("GET", "/archive/v1/device",
                   tavrin::testing::FakeReply::http(
                       200, nlohmann::json{{"folderId", std::string(archive_folder_id())},
                                           {"mailbox", std::string(kMailbox)},
                                           {"status", "ready"}}
                                .dump()));
  }

  // ---- store rows ----
  template <class F>
  auto write(F&& f) {
    auto result = db().with_conn(std::forward<F>(f));
    if (!result) throw std::runtime_error(result.error().debug());
    if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return std::move(*result);
  }

  void add_account(const std::string& id, const std::string& email, const std::string& auth_kind = "password",
                   const std::string& host = "127.0.0.1", std::uint16_t port = 993) {
    store::Account a;
    a.id = id;
    a.email = email;
    a.provider = "custom";
    a.imap_host = host;
    a.imap_port = port;
    a.smtp_host = "smtp.example.org";
    a.auth_kind = auth_kind;
    write([&](store::Connection& c) { return store::insert_account(c, a); });
  }

  std::int64_t add_folder(const std::string& account_id, const std::string& imap_name,
                          std::optional<std::int64_t> uidvalidity) {
    return write([&](store::Connection& c) -> core::Result<std::int64_t> {
      TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, display_name, uidvalidity) VALUES (?1, ?2, ?2, ?3)",
                       account_id, imap_name, uidvalidity));
      return c.last_insert_rowid();
    });
  }

  std::int64_t add_message(const std::string& account_id, std::int64_t folder_id, std::int64_t uid, std::int64_t date) {
    return write([&](store::Connection& c) -> core::Result<std::int64_t> {
      TV_TRY(c.execute("INSERT INTO messages (account_id, folder_id, uid, date) VALUES (?1, ?2, ?3, ?4)", account_id,
                       folder_id, uid, date));
      return c.last_insert_rowid();
    });
  }

  // One integer from a query (0 for NULL or no row).
  std::int64_t scalar(std::string_view sql) {
    return write([&](store::Connection& c) -> core::Result<std::int64_t> {
      auto stmt = TV_TRY(c.prepare(sql));
      auto v = TV_TRY(stmt.query_row([](const store::Row& r) -> core::Result<std::int64_t> {
        return TV_TRY(r.opt_int64(0)).value_or(0);
      }));
      return v.value_or(0);
    });
  }
  std::optional<std::string> text(std::string_view sql) {
    return write([&](store::Connection& c) -> core::Result<std::optional<std::string>> {
      auto stmt = TV_TRY(c.prepare(sql));
      auto v = TV_TRY(stmt.query_row([](const store::Row& r) { return r.opt_text(0); }));
      return v ? *v : std::nullopt;
    });
  }
  void exec(std::string_view sql) {
    write([&](store::Connection& c) -> core::Result<void> { return c.execute_batch(sql); });
  }

 private:
  tavrin::testing::TempDir dir_{"tavrin-archive"};
  tavrin::testing::HttpFake service_{tavrin::testing::HttpFake::Mode::Tls};
  platform::FakeSecretVault vault_;
  std::unique_ptr<state::AppState> owned_state_;
  state::AppState* state_ = nullptr;
  std::shared_ptr<ArchiveServices> services_;
};

}  // namespace tavrin::archive::testing
