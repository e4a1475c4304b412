// What an IMAP or SMTP sign-in of an account takes (net::LoginCredential): the stored password of
// a password account, or a current access token of an OAuth account, refreshed with the stored
// refresh token when the cached one has run out.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "accounts/oauth.h"
#include "core/clock.h"
#include "core/error.h"
#include "net/login_credential.h"
#include "platform/secret_vault.h"
#include "store/records.h"

namespace tavrin::accounts {

// An access token held in memory until `expires_at` (Unix seconds). Never stored.
struct CachedAccessToken {
  std::string access_token;
  std::int64_t expires_at = 0;
  bool operator==(const CachedAccessToken&) const = default;
};

// One account's token slot, owned by its synchronisation engine and empty when the engine starts.
// Every use goes through lock(), held for the whole of resolve_login_credentials, so one account
// refreshes at most once at a time and callers that waited find the fresh token. Thread-safe;
// lock() blocks while another caller holds the slot. Different accounts never wait for each other.
class AccessTokenCache {
 public:
  // The slot, held locked for as long as this value lives.
  class Locked {
   public:
    std::optional<CachedAccessToken>& slot() { return *slot_; }

   private:
    friend class AccessTokenCache;
    Locked(std::mutex& mutex, std::optional<CachedAccessToken>& slot) : lock_(mutex), slot_(&slot) {}
    std::unique_lock<std::mutex> lock_;
    std::optional<CachedAccessToken>* slot_;
  };

  Locked lock() { return Locked(mutex_, slot_); }

 private:
  std::mutex mutex_;
  std::optional<CachedAccessToken> slot_;
};

// What resolve_login_credentials reaches out to. Everything must outlive the call.
struct CredentialServices {
  platform::SecretVault* vault = nullptr;
  const OAuthTransport* oauth = nullptr;
  // The client registration for a provider; oauth_client_config in production.
  std::function<std::optional<OAuthClientConfig>(OAuthProvider)> client_config;
  const core::Clock* clock = nullptr;
};

// The desktop's vault, the production OAuth transport, the build's client registrations and the
// system clock.
CredentialServices default_credential_services();

// The credential for the account's next sign-in, the caller holding the account's cache locked.
// Reads the secret "mail:" + account id. A password account (auth_kind other than "oauth") gets
// Password with it and nothing else happens. An OAuth account gets the cached token while the time
// is before its expiry; otherwise the secret (its refresh token) is refreshed, the answer cached
// until answer time + expires_in − 60 (3540 s when absent), a rotated refresh token stored (a
// failure there only logs "cannot store the rotated refresh token"), and AccessToken returned.
// Errors: the vault's, unchanged; "auth" "no stored credentials for this account"; "oauth"
// "OAuth client id is not configured" when the account's provider has no registration;
// refresh_access_token's, unchanged (the cache and the stored secret are then left as they were).
// Blocks on the vault and, when refreshing, on the token endpoint.
core::Result<net::LoginCredential> resolve_login_credentials(const store::Account& account,
                                                             AccessTokenCache::Locked& cache,
                                                             const CredentialServices& services);

// The name of an account's secret: "mail:" + account id.
std::string account_secret_name(std::string_view account_id);

}  // namespace tavrin::accounts
