/*
 * Turns an account's stored secret into what its next mail sign-in presents. The vault is read
 * first on every call, so a missing secret fails even while an unexpired access token is cached. A
 * password then goes straight out, whereas an OAuth account tries the locked slot, next its client
 * registration, and last a refresh. Slot and vault are written only after a refresh has succeeded.
 */
#include "accounts/login_credentials.h"

#include <limits>

#include <spdlog/spdlog.h>

#include "accounts/secrets.h"
#include "core/log.h"
#include "platform/linux/libsecret_vault.h"

namespace tavrin::accounts {

namespace {

// Tokens are treated as run out this long before the provider says, so that a sign-in never
// starts with a token about to expire.
constexpr std::int64_t kExpiryMargin = 60;
// When the answer names no lifetime: an hour, less the same margin.
constexpr std::int64_t kDefaultLifetime = 3600 - kExpiryMargin;

std::int64_t expiry_after(std::int64_t now, const std::optional<std::uint64_t>& expires_in) {
  if (!expires_in) return now + kDefaultLifetime;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2);
  // Capping before the signed cast keeps a huge lifetime from turning negative or overflowing the
  // sum. A lifetime of 3599 gives now + 3539, while 30 gives now - 30, an entry that has already
  // run out and forces a refresh on the next call.
  return now + static_cast<std::int64_t>(std::min(*expires_in, kMax)) - kExpiryMargin;
}

}  // namespace

std::string account_secret_name(std::string_view account_id) { return "mail:" + std::string(account_id); }

CredentialServices default_credential_services() {
  return CredentialServices{&platform::system_secret_vault(), &default_oauth_transport(), oauth_client_config,
                            &core::system_clock()};
}

core::Result<net::LoginCredential> resolve_login_credentials(const store::Account& account,
                                                             AccessTokenCache::Locked& cache,
                                                             const CredentialServices& services) {
  const std::string name = account_secret_name(account.id);
  std::optional<std::string> secret = TV_TRY(load_secret(*services.vault, name));
  if (!secret) return core::AppError::other("auth", "no stored credentials for this account");
  if (account.auth_kind != "oauth") return net::LoginCredential::password(std::move(*secret));

  const auto& cached = cache.slot();
  if (cached && services.clock->unix_now() < cached->expires_at) {
    return net::LoginCredential::access_token(cached->access_token);
  }

  std::optional<OAuthClientConfig> config;
  if (auto provider = oauth_provider_for_account(account.provider)) config = services.client_config(*provider);
  if (!config) return core::AppError::other("oauth", "OAuth client id is not configured");

  TokenResponse tokens = TV_TRY(refresh_access_token(*services.oauth, *config, *secret));
  const std::int64_t expires_at = expiry_after(services.clock->unix_now(), tokens.expires_in);

  // Comparing with the token just sent saves a vault write when the provider repeats it.
  if (tokens.refresh_token && *tokens.refresh_token != *secret) {
    if (auto stored = store_secret(*services.vault, name, *tokens.refresh_token); !stored) {
      core::logger("vund_lib::mail::sync")
          ->warn("cannot store the rotated refresh token error=\"{}\"", stored.error().message());
    }
  }
  // The token is copied here and moved out below; in the other order the slot could receive a
  // moved-from string.
  cache.slot() = CachedAccessToken{tokens.access_token, expires_at};
  return net::LoginCredential::access_token(std::move(tokens.access_token));
}

}  // namespace tavrin::accounts
