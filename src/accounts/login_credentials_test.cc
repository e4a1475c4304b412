/*
 * Runs credential resolution against a fake vault, a loopback HTTP server and a hand-moved clock,
 * so that expiry, rotation and request counts can be checked exactly. The fixture starts as an
 * OAuth account with a stored refresh token and an empty slot; a test changes some of that,
 * resolves, and inspects the result, slot, vault or requests. Helpers that read the slot take its
 * lock themselves, so they must not run while the same thread holds it. Table-driven tests build a
 * fixture per row, which keeps one row's cached token out of the next.
 */
#include "accounts/login_credentials.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/secrets.h"
#include "platform/fake/fake_secret_vault.h"
#include "support/http_fake.h"
#include "support/test_ca.h"

namespace tavrin::accounts {
namespace {

using platform::FakeSecretVault;
using platform::VaultFailure;
using testing::FakeReply;
using testing::FakeRequest;
using testing::HttpFake;

constexpr std::int64_t kStart = 1'700'000'000;

// An account, its stored secret, a loopback token endpoint and a hand-moved clock.
struct Fixture {
  // Declaration order matters: the server exists before the client and outlives it. The transport
  // and services below hold pointers to these members, so a fixture has to stay where it was
  // built.
  HttpFake fake;
  net::HttpClient http;
  OAuthTransport transport;
  FakeSecretVault vault;
  core::FakeClock clock{kStart};
  std::optional<OAuthClientConfig> config = OAuthClientConfig{"cid", "", OAuthProvider::Google};
  CredentialServices services;
  AccessTokenCache cache;
  store::Account account;

  explicit Fixture(std::string auth_kind = "oauth", HttpFake::Mode mode = HttpFake::Mode::Plain)
      : fake(mode), http(client_options(mode)) {
    transport.http = &http;
    transport.endpoints.google_token = fake.base_url() + "/token";
    transport.endpoints.microsoft_token = fake.base_url() + "/common/oauth2/v2.0/token";
    // The lookup reads config at call time, so a test can replace or reset it after construction.
    // It also compares the provider, which means a test that switches the account's provider must
    // switch the registration too or it gets none.
    services = {&vault, &transport, [this](OAuthProvider p) -> std::optional<OAuthClientConfig> {
                  if (config && config->provider == p) return config;
                  return std::nullopt;
                },
                &clock};
    account.id = "acc-1";
    account.email = "dana@example.test";
    account.provider = "gmail";
    account.auth_kind = std::move(auth_kind);
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(store_secret(vault, "mail:acc-1", "1//refresh-one"));
  }

  // Static because it runs in the constructor's initializer list, before http exists. Only the TLS
  // mode needs the test certificate authority as an extra trust anchor.
  static net::HttpClientOptions client_options(HttpFake::Mode mode) {
    net::HttpClientOptions options;
    if (mode == HttpFake::Mode::Tls) options.extra_trust_anchor = testing::test_ca().ca_cert;
    return options;
  }

  // The lock lives in a local and is released on return, so cached() can take it right afterwards.
  // Two threads calling this are serialised here, before the vault is read.
  core::Result<net::LoginCredential> resolve() {
    auto locked = cache.lock();
    return resolve_login_credentials(account, locked, services);
  }
  // The temporary lock lasts until the return value has been copied, so the copy is taken under
  // the lock.
  std::optional<CachedAccessToken> cached() { return cache.lock().slot(); }
  // The placeholder makes a missing secret show up as a plain mismatch in a comparison.
  std::string stored() { return load_secret(vault, "mail:acc-1").value().value_or("<none>"); }
  // Counts every request the server received, whatever its path, so zero means that no HTTP
  // traffic reached it at all.
  std::size_t refreshes() { return fake.requests().size(); }
  // Calling this again changes the answer for later requests, which the tests with two successive
  // tokens rely on.
  void answer(std::string json) { fake.route("POST", "/token", FakeReply::http(200, std::move(json))); }
};

// A failed ASSERT leaves only this helper, not the calling test, but it does prevent the lines
// below from reading a value out of an error.
void expect_token(const core::Result<net::LoginCredential>& result, const std::string& token) {
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->kind, net::LoginCredential::Kind::AccessToken);
  EXPECT_EQ(result->secret, token);
}

TEST(LoginCredentials, PasswordAccountUsesTheStoredSecretAndNothingElse) {
  Fixture f("password");
  // An unexpired token is planted to show that the password branch is taken before the slot is
  // consulted.
  f.cache.lock().slot() = CachedAccessToken{"cached", kStart + 1000};
  auto result = f.resolve();
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(result->kind, net::LoginCredential::Kind::Password);
  EXPECT_EQ(result->secret, "1//refresh-one");
  EXPECT_EQ(f.refreshes(), 0u);
}

TEST(LoginCredentials, MissingSecretOrClientConfiguration) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string code;
    std::string message;
  };
  // The rows follow the order of the early exits: an absent secret is reported for both kinds of
  // account, a missing registration only after the secret was found. An unknown label yields no
  // provider, so it ends in the same error as a missing registration.
  const Case kCases[] = {
      {"no stored secret", [](Fixture& f) { ASSERT_TRUE(delete_secret(f.vault, "mail:acc-1")); }, "auth",
       "no stored credentials for this account"},
      {"password account without secret",
       [](Fixture& f) {
         f.account.auth_kind = "password";
         ASSERT_TRUE(delete_secret(f.vault, "mail:acc-1"));
       },
       "auth", "no stored credentials for this account"},
      {"no registration for the provider", [](Fixture& f) { f.config.reset(); }, "oauth",
       "OAuth client id is not configured"},
      {"unknown provider label", [](Fixture& f) { f.account.provider = "yahoo"; }, "oauth",
       "OAuth client id is not configured"},
      {"vault unavailable",
       [](Fixture& f) {
         // The fault applies to every vault operation, so the first read fails and its error has
         // to come through with code and text unchanged.
         f.vault.set_fault([](FakeSecretVault::Op, std::string_view) { return VaultFailure::Unavailable; });
       },
       "secrets_unavailable",
       "credential store: Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A working answer is routed on purpose: if an early exit were lost, the refresh would succeed
    // and the checks for an error and for zero requests would both fail.
    f.answer(R"({"access_token":"at"})");
    c.arrange(f);
    auto result = f.resolve();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_other(c.code)) << result.error().debug();
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(f.refreshes(), 0u);
  }
}

TEST(LoginCredentials, RefreshSendsTheStoredTokenToTheAccountsProvider) {
  struct Case {
    const char* name;
    std::string provider;
    OAuthClientConfig config;
    std::string path;
    std::string body;
  };
  // Bodies are compared as whole strings, so field order and escaping are both fixed: each slash
  // of the stored token becomes %2F, and client_secret comes last or is left out when empty.
  const Case kCases[] = {
      {"gmail with a client secret", "gmail", {"gid", "gsecret", OAuthProvider::Google}, "/token",
       "client_id=gid&refresh_token=1%2F%2Frefresh-one&grant_type=refresh_token&client_secret=gsecret"},
      {"microsoft", "microsoft", {"mid", "", OAuthProvider::Microsoft}, "/common/oauth2/v2.0/token",
       "client_id=mid&refresh_token=1%2F%2Frefresh-one&grant_type=refresh_token"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.account.provider = c.provider;
    // Replaces the fixture's Google registration; the Microsoft row would otherwise stop at the
    // missing-registration error.
    f.config = c.config;
    f.fake.route("POST", c.path, FakeReply::http(200, R"({"access_token":"fresh","expires_in":3599})"));
    expect_token(f.resolve(), "fresh");
    auto requests = f.fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.body);
  }
}

TEST(LoginCredentials, RefreshOverTls) {
  Fixture f("oauth", HttpFake::Mode::Tls);
  f.answer(R"({"access_token":"over-tls","expires_in":3600})");
  expect_token(f.resolve(), "over-tls");
  EXPECT_EQ(f.refreshes(), 1u);
}

TEST(LoginCredentials, ExpiryFollowsTheAnswersLifetime) {
  struct Case {
    const char* name;
    std::string answer;
    std::int64_t expires_after;
  };
  // Each figure is the lifetime less the 60-second margin: 3600 - 60 = 3540 by default, 3599 - 60
  // = 3539, and 30 - 60 = -30. In the last row the token is still returned and cached, though its
  // entry has already run out.
  const Case kCases[] = {
      {"no expires_in", R"({"access_token":"at"})", 3540},
      {"expires_in null", R"({"access_token":"at","expires_in":null})", 3540},
      {"expires_in 3599", R"({"access_token":"at","expires_in":3599})", 3539},
      {"expires_in 30", R"({"access_token":"at","expires_in":30})", -30},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.answer(c.answer);
    expect_token(f.resolve(), "at");
    EXPECT_EQ(f.cached(), (CachedAccessToken{"at", kStart + c.expires_after}));
  }
}

TEST(LoginCredentials, CachedTokenIsUsedUntilItsExpiry) {
  Fixture f;
  f.answer(R"({"access_token":"first","expires_in":160})");  // cached until kStart + 100
  expect_token(f.resolve(), "first");
  // The clock now reads kStart + 99, one second below the cached expiry, so this is the last
  // second in which the slot still serves the token.
  f.clock.advance(std::chrono::seconds(99));
  expect_token(f.resolve(), "first");
  EXPECT_EQ(f.refreshes(), 1u);

  f.answer(R"({"access_token":"second","expires_in":3600})");
  f.clock.advance(std::chrono::seconds(1));  // now == expires_at
  expect_token(f.resolve(), "second");
  EXPECT_EQ(f.refreshes(), 2u);
  // The new expiry counts from the moved clock, not from the first token: kStart + 100 + 3600 -
  // 60.
  EXPECT_EQ(f.cached(), (CachedAccessToken{"second", kStart + 100 + 3540}));
}

TEST(LoginCredentials, ShortLivedTokenIsRefreshedOnEveryCall) {
  Fixture f;
  f.answer(R"({"access_token":"brief","expires_in":30})");
  expect_token(f.resolve(), "brief");
  // The first call cached an expiry of kStart - 30, so this one finds a filled but outdated slot
  // and asks again although the clock has not moved.
  expect_token(f.resolve(), "brief");
  EXPECT_EQ(f.refreshes(), 2u);
}

TEST(LoginCredentials, RotatedRefreshTokenIsStoredOnlyWhenItChanged) {
  struct Case {
    const char* name;
    std::string answer;
    std::string stored_after;
    bool writes;
  };
  const Case kCases[] = {
      {"rotated", R"({"access_token":"at","refresh_token":"1//refresh-two"})", "1//refresh-two", true},
      {"repeated", R"({"access_token":"at","refresh_token":"1//refresh-one"})", "1//refresh-one", false},
      {"absent", R"({"access_token":"at"})", "1//refresh-one", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.answer(c.answer);
    // The fixture's own store_secret call is a write as well; unless it is dropped here, rows that
    // expect no write would find one.
    f.vault.clear_log();
    expect_token(f.resolve(), "at");
    EXPECT_EQ(f.stored(), c.stored_after);
    bool wrote = false;
    for (const auto& op : f.vault.log()) wrote |= op.starts_with("write ");
    EXPECT_EQ(wrote, c.writes);
  }
}

TEST(LoginCredentials, RotatedTokenThatCannotBeStoredDoesNotFailTheSignIn) {
  Fixture f;
  f.answer(R"({"access_token":"at","refresh_token":"1//refresh-two"})");
  f.vault.set_fault([](FakeSecretVault::Op op, std::string_view) -> std::optional<VaultFailure> {
    // Only writes fail. Failing reads too would end the call at loading the secret, before any
    // refresh.
    if (op == FakeSecretVault::Op::Write) return VaultFailure::Full;
    return std::nullopt;
  });
  expect_token(f.resolve(), "at");
  f.vault.set_fault(nullptr);
  // The old refresh token stays in the vault, while the new access token is cached and can serve
  // until it runs out.
  EXPECT_EQ(f.stored(), "1//refresh-one");
  EXPECT_TRUE(f.cached().has_value());
}

TEST(LoginCredentials, RefusedRefreshLeavesCacheAndSecretAsTheyWere) {
  struct Case {
    const char* name;
    std::string body;
    std::string code;
  };
  const Case kCases[] = {
      {"revoked", R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       "oauth_expired"},
      {"other refusal", R"({"error":"unauthorized_client"})", "oauth"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // One second past expiry, so a refresh is attempted; an unexpired entry would be returned
    // without a request and the refusal never seen.
    f.cache.lock().slot() = CachedAccessToken{"stale", kStart - 1};
    f.fake.route("POST", "/token", FakeReply::http(400, c.body));
    auto result = f.resolve();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_other(c.code)) << result.error().debug();
    EXPECT_EQ(result.error().message(), "token refresh failed: " + c.body);
    EXPECT_EQ(f.cached(), (CachedAccessToken{"stale", kStart - 1}));
    EXPECT_EQ(f.stored(), "1//refresh-one");
  }
}

// While one caller refreshes, another waits for the slot and then finds the fresh token: one
// request in all.
TEST(LoginCredentials, OneRefreshAtATimePerAccount) {
  Fixture f;
  std::promise<void> arrived;
  std::promise<void> go_on;
  auto go_on_future = go_on.get_future().share();
  // The handler stops the first request midway. A promise can be set only once, so a second
  // request would throw here instead of passing unnoticed.
  f.fake.route("POST", "/token", [&](const FakeRequest&) {
    arrived.set_value();
    go_on_future.wait();
    return FakeReply::http(200, R"({"access_token":"shared","expires_in":3600})");
  });
  std::optional<core::Result<net::LoginCredential>> first;
  std::optional<core::Result<net::LoginCredential>> second;
  std::jthread a([&] { first = f.resolve(); });
  arrived.get_future().wait();  // a holds the slot and its request is in flight
  // It does not matter whether b reaches the lock before or after the release below: it either
  // waits for a or arrives later, and in both cases finds the filled slot.
  std::jthread b([&] { second = f.resolve(); });
  go_on.set_value();
  // Both threads must have finished before their results are read, since the two optionals have no
  // lock of their own.
  a.join();
  b.join();
  expect_token(*first, "shared");
  expect_token(*second, "shared");
  EXPECT_EQ(f.refreshes(), 1u);
}

TEST(LoginCredentials, AccountsDoNotShareTheirCaches) {
  Fixture f;
  f.answer(R"({"access_token":"for-one","expires_in":3600})");
  expect_token(f.resolve(), "for-one");

  AccessTokenCache other_cache;
  store::Account other = f.account;
  other.id = "acc-2";
  ASSERT_TRUE(store_secret(f.vault, "mail:acc-2", "1//refresh-other"));
  f.answer(R"({"access_token":"for-two","expires_in":3600})");
  // Kept in a named variable because the function takes the lock by non-const reference. The first
  // account's slot still holds an unexpired token, so a shared slot would return "for-one".
  auto locked = other_cache.lock();
  expect_token(resolve_login_credentials(other, locked, f.services), "for-two");
  EXPECT_EQ(f.fake.requests().back().body, "client_id=cid&refresh_token=1%2F%2Frefresh-other&grant_type=refresh_token");
}

}  // namespace
}  // namespace tavrin::accounts
