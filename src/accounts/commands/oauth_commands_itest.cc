/*
 * Drives start_oauth_sign_in from the browser launch to a syncing account, with local fakes for
 * the providers. FakeProvider answers the authorization, token and user information requests,
 * ScriptedBrowser carries the redirect back to the waiting sign-in, and OAuthEnv connects both to
 * AccountServices and to a Dovecot that accepts the issued access tokens. The authorization
 * request must come first, because it records the PKCE challenge and redirect address that the
 * token request is compared with. The tests then look at the account, vault and engine after a
 * success, and check that failures leave neither account nor secret.
 */
#include "accounts/commands/account_commands.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/commands/account_test_env.h"
#include "core/base64.h"
#include "core/json.h"
#include "support/answer_limits.h"
#include "support/http_fake.h"

namespace tavrin::accounts {
namespace {

using namespace std::chrono_literals;
using tavrin::testing::FakeReply;
using tavrin::testing::FakeRequest;
using tavrin::testing::HttpFake;
using testing::AccountEnv;
using testing::kUser;

// A form body has the same name=value syntax as a query string, so a leading "?" lets the URL
// parser read it: grant_type=refresh_token is parsed as ?grant_type=refresh_token. An absent field
// gives an empty string.
std::string form_value(std::string_view body, std::string_view name) {
  return redirect_query_param("?" + std::string(body), name).value_or("");
}

// Joins the three dot-separated parts of a JWT. The last is a fixed filler, since the tests only
// need the claims in the payload.
std::string jwt(std::string_view payload) {
  return core::base64url_encode(R"({"alg":"RS256"})") + "." + core::base64url_encode(payload) + ".sig";
}

// Both providers' endpoints on one loopback HTTPS fake. The authorization endpoint sends the
// browser straight back to the redirect address (the user "consents"); the token endpoint checks
// the code, the redirect address and the PKCE verifier against what the authorization saw.
class FakeProvider {
 public:
  enum class Consent { Granted, Denied };

  FakeProvider() : http_(client_options()) {
    // The transport points at a member and the route handlers capture this, so the object has to
    // stay where it was built. The mutex member already rules out copying and moving.
    transport.http = &http_;
    const std::string base = fake_.base_url();
    transport.endpoints.google_authorize = base + "/o/oauth2/v2/auth";
    transport.endpoints.google_token = base + "/token";
    transport.endpoints.google_tokeninfo = base + "/oauth2/v3/tokeninfo";
    transport.endpoints.google_userinfo = base + "/v1/userinfo";
    transport.endpoints.microsoft_authorize = base + "/common/oauth2/v2.0/authorize";
    transport.endpoints.microsoft_token = base + "/common/oauth2/v2.0/token";
    for (const char* path : {"/o/oauth2/v2/auth", "/common/oauth2/v2.0/authorize"}) {
      fake_.route("GET", path, [this](const FakeRequest& r) { return authorize(r); });
    }
    for (const char* path : {"/token", "/common/oauth2/v2.0/token"}) {
      fake_.route("POST", path, [this](const FakeRequest& r) { return token(r); });
    }
    fake_.route("GET", "/oauth2/v3/tokeninfo",
                FakeReply::http(200, R"({"scope":"openid https://mail.google.com/ email","expires_in":3599})"));
    fake_.route("GET", "/v1/userinfo", FakeReply::http(200, R"({"email":"ann@example.test","sub":"1"})"));
  }

  // Static because the constructor calls it while the members are still being initialized. The
  // test CA is added as a trust anchor so that the client accepts the fake's TLS certificate.
  static net::HttpClientOptions client_options() {
    net::HttpClientOptions o;
    o.extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
    o.timeouts.total = tavrin::testing::kAnsweredStep;
    return o;
  }

  std::vector<FakeRequest> requests() const { return fake_.requests(); }

  OAuthTransport transport;
  Consent consent = Consent::Granted;
  // When false, the code exchange still succeeds but its answer has no refresh token.
  bool issue_refresh_token = true;

 private:
  FakeReply authorize(const FakeRequest& r) {
    // The request target holds only the path and query, so a dummy scheme and host are put in
    // front to make a full URL for the parser.
    std::string url = "http://x" + r.target;
    std::lock_guard lock(mutex_);
    challenge_ = redirect_query_param(url, "code_challenge").value_or("");
    redirect_uri_ = redirect_query_param(url, "redirect_uri").value_or("");
    const std::string state = redirect_query_param(url, "state").value_or("");
    // The state goes back unchanged in both outcomes, so that the listener can match the redirect
    // to its sign-in. A refusal carries error=access_denied in place of a code, and that text is
    // the message the sign-in is expected to report.
    std::string location = consent == Consent::Granted
                               ? redirect_uri_ + "/?code=the-code&state=" + state
                               : redirect_uri_ + "/?error=access_denied&state=" + state;
    return FakeReply::http(302, "", {{"Location", location}});
  }

  FakeReply token(const FakeRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string grant = form_value(r.body, "grant_type");
    // The refresh answer brings a different access token, at-2, so a login after a refresh can be
    // told from one with the at-1 of the code exchange.
    if (grant == "refresh_token" && form_value(r.body, "refresh_token") == "rt-1") {
      return FakeReply::http(200, R"({"access_token":"at-2","expires_in":3600,"token_type":"Bearer"})");
    }
    // The verifier sent now must produce the challenge seen at authorization. If no challenge was
    // recorded, the exchange is refused whatever the verifier is.
    const bool pkce_ok = !challenge_.empty() && pkce_challenge(form_value(r.body, "code_verifier")) == challenge_;
    if (grant != "authorization_code" || form_value(r.body, "code") != "the-code" || !pkce_ok ||
        form_value(r.body, "redirect_uri") != redirect_uri_) {
      return FakeReply::http(400, R"({"error":"invalid_grant"})");
    }
    // The name claim in the id_token is the only source of "Ann Example", which the sign-in test
    // expects as the display name.
    nlohmann::json answer = {{"access_token", "at-1"}, {"expires_in", 3600}, {"token_type", "Bearer"},
                             {"id_token", jwt(R"({"preferred_username":"ann@example.test","name":"Ann Example"})")}};
    if (issue_refresh_token) answer["refresh_token"] = "rt-1";
    return FakeReply::http(200, answer.dump());
  }

  HttpFake fake_{HttpFake::Mode::Tls};
  net::HttpClient http_;
  std::mutex mutex_;
  std::string challenge_;     // guarded by mutex_
  std::string redirect_uri_;  // guarded by mutex_
};

// The user's browser, scripted: follows the authorization address to the provider, then the
// provider's redirect to the loopback listener, optionally after a stray request with a wrong
// state. Runs on its own thread, as a browser would, while the sign-in waits.
class ScriptedBrowser {
 public:
  explicit ScriptedBrowser(const net::HttpClient& provider_client) : provider_(provider_client) {}
  ~ScriptedBrowser() {
    // The threads use this object's members, so they have to finish before those members are
    // destroyed.
    for (auto& t : threads_) t.join();
  }

  BrowserOpener opener() {
    return [this](std::string_view url) -> core::Result<void> {
      ++opened;
      // The browsing runs on its own thread so that the callback returns at once and the sign-in
      // can go on to wait for the redirect. The address is copied into a string because the view
      // may not outlive the call.
      threads_.emplace_back([this, url = std::string(url)] { browse(url); });
      return core::ok();
    };
  }

  bool stray_wrong_state_first = false;
  std::atomic<int> opened{0};
  std::mutex mutex;
  std::vector<long> loopback_statuses;  // guarded by mutex

 private:
  void browse(const std::string& url) {
    net::HttpRequest request;
    request.url = url;
    auto consent = provider_.send(request);
    if (!consent) return;
    // The provider's 302 is read here rather than followed, which leaves room to send the stray
    // request first. Without an answer or a Location the thread just ends, and the listener gets
    // no request.
    auto location = consent->header("Location");
    if (!location) return;
    if (stray_wrong_state_first) {
      auto state = redirect_query_param(*location, "state").value_or("");
      std::string stray = *location;
      // The 6 is the length of "state=", so name and value are replaced together: state=abc
      // becomes state=not-the-state. The search needs the state to stand in the address exactly as
      // the parser returned it.
      stray.replace(stray.find("state=" + state), 6 + state.size(), "state=not-the-state");
      visit(stray);
    }
    // Both visits run one after the other on this thread, so the recorded statuses keep the order
    // stray, then genuine.
    visit(*location);
  }

  void visit(const std::string& url) {
    net::HttpRequest request;
    request.url = url;
    auto answer = loopback_.send(request);
    // The lock is taken only after the request has finished, so it is not held while waiting for
    // the listener. A request without an answer is recorded as -1.
    std::lock_guard lock(mutex);
    loopback_statuses.push_back(answer ? answer->status : -1);
  }

  // This is the provider's own client, which trusts the test CA. Visits to the listener use a
  // separate client with default options.
  const net::HttpClient& provider_;
  net::HttpClient loopback_;
  std::vector<std::thread> threads_;
};

struct OAuthEnv : AccountEnv {
  OAuthEnv() : AccountEnv(dovecot_options()), browser(*provider.transport.http) {
    // Two users need the fake transport: the engine's credential lookup reads oauth_transport, and
    // the sign-in gets services.oauth. Setting only one would leave the other on its default.
    oauth_transport = &provider.transport;
    services.oauth = &provider.transport;
    services.client_config = [](OAuthProvider p) {
      return std::optional<OAuthClientConfig>(OAuthClientConfig{"test-client", "", p});
    };
    services.open_browser = browser.opener();
    services.sign_in.limit = 30s;
    if (dovecot) {
      services.oauth_servers = {"localhost", "localhost", dovecot->tls_port()};
      // Both tokens are registered because the sign-in proves its access with at-1 from the code
      // exchange, while the engine later logs in with at-2 from the refresh.
      dovecot->add_token("at-1", kUser);
      dovecot->add_token("at-2", kUser);
    }
  }
  static tavrin::testing::DovecotOptions dovecot_options() {
    tavrin::testing::DovecotOptions o;
    o.oauth2 = true;
    return o;
  }

  // Must stay declared before browser, which keeps a reference to this provider's client. Members
  // are destroyed in reverse order, so the browser joins its threads while the client still
  // exists.
  FakeProvider provider;
  ScriptedBrowser browser;
};

TEST(OAuthCommands, SignInCreatesAnAccountThatSyncsWithXoauth2) {
  struct Case {
    const char* name;
    OAuthProvider provider;
    std::string account_provider;
    std::string smtp_host;
  };
  const Case kCases[] = {
      {"microsoft", OAuthProvider::Microsoft, "microsoft", "smtp.office365.com"},
      {"google workspace address", OAuthProvider::Google, "gmail", "smtp.gmail.com"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OAuthEnv env;
    ASSERT_TRUE(env.dovecot);
    // The message is stored before the sign-in, so one unread message in the inbox later proves
    // that the engine has synced.
    ASSERT_TRUE(env.dovecot->save(kUser, "INBOX", testing::test_message("welcome")));
    env.browser.stray_wrong_state_first = true;
    auto ctx = env.ctx();
    auto account = start_oauth_sign_in(ctx, env.services, c.provider);
    ASSERT_TRUE(account) << account.error().debug();
    EXPECT_EQ(account->email, kUser);
    EXPECT_EQ(account->display_name, "Ann Example");
    EXPECT_EQ(account->provider, c.account_provider);
    EXPECT_EQ(account->auth_kind, "oauth");
    EXPECT_EQ(account->imap_user, std::nullopt);
    EXPECT_EQ(account->smtp_host, c.smtp_host);
    EXPECT_EQ(account->smtp_port, 587);
    EXPECT_EQ(account->smtp_security, "starttls");
    // The vault must hold the long-lived refresh token, not the access token at-1.
    EXPECT_EQ(env.vault.entries().at("mail:" + account->id), "rt-1");
    EXPECT_EQ(env.accounts(), std::vector<store::Account>{*account});
    {
      std::lock_guard lock(env.browser.mutex);
      // The stray request gets 404 and must not end the wait, since the genuine redirect after it
      // still gets 200 and completes the sign-in.
      EXPECT_EQ(env.browser.loopback_statuses, (std::vector<long>{404, 200}));
    }
    // The engine refreshes with the stored token and signs in with the new access token.
    EXPECT_TRUE(env.inbox_reaches(account->id, 1));
  }
}

TEST(OAuthCommands, FailuresBeforeRegistrationLeaveNothing) {
  struct Case {
    const char* name;
    OAuthProvider provider;
    FakeProvider::Consent consent;
    bool refresh_token;
    std::string code;
    std::string message;
  };
  // In the refused case no code is ever issued, so its refresh token flag has no effect. The other
  // two get through the exchange and fail on the missing token, each with advice fitting its
  // provider.
  const Case kCases[] = {
      {"consent refused", OAuthProvider::Microsoft, FakeProvider::Consent::Denied, true, "oauth_cancelled",
       "access_denied"},
      {"no refresh token from google", OAuthProvider::Google, FakeProvider::Consent::Granted, false, "oauth",
       "Google did not return a refresh token; remove Vund from your Google account's third-party access list and "
       "try again"},
      {"no refresh token from microsoft", OAuthProvider::Microsoft, FakeProvider::Consent::Granted, false, "oauth",
       "Microsoft did not return a refresh token; make sure the offline_access scope is granted and try again"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OAuthEnv env;
    ASSERT_TRUE(env.dovecot);
    env.provider.consent = c.consent;
    env.provider.issue_refresh_token = c.refresh_token;
    auto ctx = env.ctx();
    auto account = start_oauth_sign_in(ctx, env.services, c.provider);
    ASSERT_FALSE(account);
    EXPECT_EQ(account.error().code(), c.code);
    EXPECT_EQ(account.error().message(), c.message);
    // Row, secret and engine are checked separately, because a sign-in that stopped halfway could
    // leave one without the others.
    EXPECT_TRUE(env.accounts().empty());
    EXPECT_TRUE(env.vault.entries().empty());
    EXPECT_EQ(env.engines_started.load(), 0);
  }
}

TEST(OAuthCommands, TokenTheServerRefusesFailsTheProofOfAccess) {
  OAuthEnv env;
  ASSERT_TRUE(env.dovecot);
  env.dovecot.reset();
  // The replacement server lacks the tokens that the OAuthEnv constructor registered. The provider
  // still issues at-1, so the failure comes from the IMAP login and has the code "auth" instead of
  // "oauth".
  env.dovecot = tavrin::testing::Dovecot::start(OAuthEnv::dovecot_options());  // knows no token
  ASSERT_TRUE(env.dovecot);
  // The constructor copied the first server's port, so the new one has to be set here or the
  // sign-in would go to a server that has stopped.
  env.services.oauth_servers.imap_port = env.dovecot->tls_port();
  auto ctx = env.ctx();
  auto account = start_oauth_sign_in(ctx, env.services, OAuthProvider::Microsoft);
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().code(), "auth");
  EXPECT_TRUE(env.accounts().empty());
  EXPECT_TRUE(env.vault.entries().empty());
}

}  // namespace
}  // namespace tavrin::accounts
