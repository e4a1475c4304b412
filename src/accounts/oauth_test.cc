/*
 * Drives the code exchange, the refresh and the account lookup against a fake HTTP server,
 * checking both the requests that go out and the result or error that comes back. Tests are mostly
 * tables: each row builds a fresh Providers, registers its replies, makes one call and then reads
 * the recorded requests, so no request carries over from one row to the next. For Microsoft the
 * address is taken from the ID token, for Google from two further requests, and the identity tests
 * are split along that line.
 */
#include "accounts/oauth.h"
#include "accounts/oauth_signin.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "support/http_fake.h"

namespace tavrin::accounts {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::HttpFake;

// The third segment is fixed text rather than a signature; the claims are read from the middle
// one.
std::string jwt(std::string_view payload) { return core::base64url_encode(R"({"alg":"RS256"})") + "." + core::base64url_encode(payload) + ".sig"; }

// A loopback stand-in for both providers' endpoints.
struct Providers {
  HttpFake fake;
  net::HttpClient http;
  OAuthTransport transport;

  Providers() {
    // The transport keeps the address of the sibling member, so a Providers that is copied or
    // moved would leave its transport pointing at the old object. The tests build it in place.
    transport.http = &http;
    transport.endpoints.google_token = fake.base_url() + "/token";
    transport.endpoints.google_tokeninfo = fake.base_url() + "/oauth2/v3/tokeninfo";
    transport.endpoints.google_userinfo = fake.base_url() + "/v1/userinfo";
    // Microsoft needs only the token endpoint here, because its account address is read from the
    // ID token without a further request.
    transport.endpoints.microsoft_token = fake.base_url() + "/common/oauth2/v2.0/token";
  }
};

const OAuthClientConfig kGoogle{"google-client", "google-secret", OAuthProvider::Google};
const OAuthClientConfig kMicrosoft{"ms-client", "", OAuthProvider::Microsoft};
// The values contain characters that must be escaped in a form body: "/" becomes %2F, "~" becomes
// %7E and ":" becomes %3A, while "-" and "." stay as they are.
const AuthorizationGrant kGrant{"4/0Ab-code", "verifier~86.chars", "http://127.0.0.1:53127"};

TEST(OAuthTokens, CodeExchangePostsTheFormToTheProvidersEndpoint) {
  struct Case {
    const char* name;
    OAuthClientConfig config;
    std::string path;
    // Compared as one string, so the order of the fields and their escaping are part of what is
    // checked.
    std::string body;
  };
  // The provider in the config picks the endpoint. The two bodies have the same field order and
  // differ in client_id and in client_secret, which comes last and is left out entirely for the
  // client without a secret.
  const Case kCases[] = {
      {"google with secret", kGoogle, "/token",
       "client_id=google-client&code=4%2F0Ab-code&code_verifier=verifier%7E86.chars&grant_type=authorization_code"
       "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53127&client_secret=google-secret"},
      {"microsoft without secret", kMicrosoft, "/common/oauth2/v2.0/token",
       "client_id=ms-client&code=4%2F0Ab-code&code_verifier=verifier%7E86.chars&grant_type=authorization_code"
       "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53127"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Providers p;
    // The reply also carries scope and token_type, which shows that extra members do not make the
    // answer unreadable.
    p.fake.route("POST", c.path,
                 FakeReply::http(200, R"({"access_token":"at","refresh_token":"rt","expires_in":3599,)"
                                      R"("id_token":"x.y.z","scope":"ignored","token_type":"Bearer"})"));
    auto tokens = exchange_code(p.transport, c.config, kGrant);
    ASSERT_TRUE(tokens) << tokens.error().debug();
    EXPECT_EQ(tokens->access_token, "at");
    EXPECT_EQ(tokens->refresh_token, "rt");
    EXPECT_EQ(tokens->expires_in, 3599u);
    EXPECT_EQ(tokens->id_token, "x.y.z");
    auto requests = p.fake.requests();
    // Stops the test before requests[0] is read from an empty list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  }
}

TEST(OAuthTokens, RefusalsAndUnreadableAnswers) {
  struct Case {
    const char* name;
    bool refresh;
    FakeReply reply;
    std::string code;
    std::string message;
  };
  // The body of a refusal is copied into the message as received, so an empty body leaves the text
  // ending in ": ". Only a refresh turns invalid_grant into "oauth_expired"; the same error during
  // an exchange stays "oauth", as does the upper-case spelling. The rows with status 200 get past
  // the status and fail on the fields instead: absent, given twice, or negative.
  const Case kCases[] = {
      {"exchange refused", false, FakeReply::http(400, R"({"error":"invalid_grant"})"), "oauth",
       R"(token exchange failed: {"error":"invalid_grant"})"},
      {"refresh with invalid_grant", true, FakeReply::http(400, R"({"error":"invalid_grant","error_description":"Bad"})"),
       "oauth_expired", R"(token refresh failed: {"error":"invalid_grant","error_description":"Bad"})"},
      {"refresh refused otherwise", true, FakeReply::http(401, R"({"error":"invalid_client"})"), "oauth",
       R"(token refresh failed: {"error":"invalid_client"})"},
      {"invalid_grant is case-sensitive", true, FakeReply::http(400, "INVALID_GRANT"), "oauth",
       "token refresh failed: INVALID_GRANT"},
      {"server error with empty body", true, FakeReply::http(500, "", {}), "oauth", "token refresh failed: "},
      {"no access token", true, FakeReply::http(200, R"({"refresh_token":"r"})"), "oauth",
       "missing field `access_token`"},
      {"duplicate access token", true, FakeReply::http(200, R"({"access_token":"a","access_token":"b"})"), "oauth",
       "duplicate field `access_token`"},
      {"negative lifetime", true, FakeReply::http(200, R"({"access_token":"a","expires_in":-5})"), "oauth",
       "invalid type for field `expires_in`: expected an unsigned integer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Providers p;
    p.fake.route("POST", "/token", c.reply);
    // Both calls post to the /token route, so one registered reply and one set of checks serve
    // either.
    auto result = c.refresh ? refresh_access_token(p.transport, kGoogle, "1//refresh")
                            : exchange_code(p.transport, kGoogle, kGrant);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_other(c.code)) << result.error().debug();
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST(OAuthTokens, RequestThatDoesNotCompleteIsANetworkError) {
  OAuthTransport transport;
  net::HttpClient http;
  transport.http = &http;
  {
    // The fake is destroyed at the end of this block, before the refresh is sent, so the transport
    // holds the URL of a server that is gone. That gives the code "network", unlike a refusal that
    // arrives with an HTTP status.
    HttpFake gone;
    transport.endpoints.google_token = gone.base_url() + "/token";
  }
  auto result = refresh_access_token(transport, kGoogle, "1//refresh");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_other("network")) << result.error().debug();
}

TEST(OAuthIdentity, MicrosoftReadsTheIdTokenWithoutARequest) {
  struct Case {
    const char* name;
    std::optional<std::string> id_token;
    std::optional<std::string> address;
  };
  // The claims are tried in the order preferred_username, email, upn. One that is not a string,
  // such as the number 7, is passed over, but a blank string ends the search: the fourth row
  // yields no address although its email could be used. Surrounding spaces are trimmed from the
  // result.
  const Case kCases[] = {
      {"preferred_username", jwt(R"({"preferred_username":" ana@contoso.test ","email":"x@y"})"), "ana@contoso.test"},
      {"email when no preferred_username", jwt(R"({"email":"bo@contoso.test","upn":"u@c"})"), "bo@contoso.test"},
      {"upn last", jwt(R"({"preferred_username":7,"upn":"cy@contoso.test"})"), "cy@contoso.test"},
      {"blank preferred_username stops the search", jwt(R"({"preferred_username":"  ","email":"x@y"})"), std::nullopt},
      {"no id token", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Providers p;
    TokenResponse tokens{"at", std::nullopt, std::nullopt, c.id_token};
    auto address = fetch_oauth_identity(p.transport, tokens, OAuthProvider::Microsoft);
    if (c.address) {
      ASSERT_TRUE(address) << address.error().debug();
      EXPECT_EQ(*address, *c.address);
    } else {
      ASSERT_FALSE(address);
      EXPECT_TRUE(address.error().is_other("oauth"));
      EXPECT_EQ(address.error().message(), "Microsoft did not return an account address");
    }
    // No route was registered either; the empty list proves that nothing was sent, on success or
    // on failure.
    EXPECT_TRUE(p.fake.requests().empty());
  }
}

TEST(OAuthIdentity, GoogleChecksTheMailScopeThenAsksForTheAddress) {
  const std::string kScopeMessage =
      "Google did not grant mail access. Make sure the scope https://mail.google.com/ is added under Data access "
      "in your Google Cloud project, and that you approve it on the consent screen (it may be an unticked "
      "checkbox).";
  struct Case {
    const char* name;
    FakeReply tokeninfo;
    FakeReply userinfo;
    std::string code;  // empty: success
    std::string result;
  };
  // The scope must be a string that lists the mail scope, alone or among others. An array, a
  // missing member and a body that is not JSON all end in the same message. The HTTP status plays
  // no part: replies with 400 and 500 still succeed when their bodies hold the expected members.
  // The address keeps its upper-case letters.
  const Case kCases[] = {
      {"scope among others", FakeReply::http(200, R"({"scope":"openid https://mail.google.com/ email"})"),
       FakeReply::http(200, R"({"email":"Dana@Example.test","sub":"1"})"), "", "Dana@Example.test"},
      {"status not examined", FakeReply::http(400, R"({"scope":"https://mail.google.com/"})"),
       FakeReply::http(500, R"({"email":"e@x.test"})"), "", "e@x.test"},
      {"scope missing", FakeReply::http(200, R"({"email":"e@x.test"})"), FakeReply::http(200, "{}"), "oauth",
       kScopeMessage},
      {"scope not a string", FakeReply::http(200, R"({"scope":["https://mail.google.com/"]})"),
       FakeReply::http(200, "{}"), "oauth", kScopeMessage},
      {"tokeninfo not JSON", FakeReply::http(200, "<html>", {}), FakeReply::http(200, "{}"), "oauth", kScopeMessage},
      {"userinfo without email", FakeReply::http(200, R"({"scope":"https://mail.google.com/"})"),
       FakeReply::http(200, R"({"sub":"1"})"), "oauth", "missing field `email`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Providers p;
    p.fake.route("GET", "/oauth2/v3/tokeninfo", c.tokeninfo);
    p.fake.route("GET", "/v1/userinfo", c.userinfo);
    // Only the access token is set, so the address has to come from the two requests.
    TokenResponse tokens{"ya29.token", std::nullopt, std::nullopt, std::nullopt};
    auto address = fetch_oauth_identity(p.transport, tokens, OAuthProvider::Google);
    if (c.code.empty()) {
      ASSERT_TRUE(address) << address.error().debug();
      EXPECT_EQ(*address, c.result);
      auto requests = p.fake.requests();
      // The order matters: the scope check goes first and carries the token in the query, the
      // address request follows and carries it in the Authorization header.
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[0].target, "/oauth2/v3/tokeninfo?access_token=ya29.token");
      EXPECT_EQ(requests[1].header("Authorization"), "Bearer ya29.token");
    } else {
      ASSERT_FALSE(address);
      EXPECT_TRUE(address.error().is_other(c.code)) << address.error().debug();
      EXPECT_EQ(address.error().message(), c.result);
    }
  }
}

TEST(OAuthIdentity, DecodeJwtPayload) {
  // The order is the priority: email is looked at only when preferred_username is absent or not a
  // string.
  const std::vector<std::string_view> kNames = {"preferred_username", "email"};
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> claim;
  };
  // One dot is enough, so a token without a third segment is still read, while one without a dot
  // is not. The payload must be unpadded and in the URL-safe alphabet, so "=", "+" and "/" make it
  // unreadable. As in the lookup above, an empty first claim gives none rather than falling
  // through to c@d.
  const Case kCases[] = {
      {"first claim", jwt(R"({"preferred_username":"a@b","email":"c@d"})"), "a@b"},
      {"non-string claim skipped", jwt(R"({"preferred_username":null,"email":"c@d"})"), "c@d"},
      {"empty claim stops", jwt(R"({"preferred_username":"","email":"c@d"})"), std::nullopt},
      {"none of the names", jwt(R"({"upn":"u@c"})"), std::nullopt},
      {"two segments only", core::base64url_encode("{}") + "." + core::base64url_encode(R"({"email":"c@d"})"), "c@d"},
      {"no dot", core::base64url_encode(R"({"email":"c@d"})"), std::nullopt},
      {"padded segment", "h." + core::base64url_encode(R"({"email":"c@d"})") + "==.s", std::nullopt},
      {"standard alphabet", "h." + std::string("eyJlbWFpbCI6ImNAZCJ9+/") + ".s", std::nullopt},
      {"not an object", "h." + core::base64url_encode(R"(["c@d"])") + ".s", std::nullopt},
      {"not JSON", "h." + core::base64url_encode("email") + ".s", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_jwt_payload(c.token, kNames), c.claim);
  }
}

}  // namespace
}  // namespace tavrin::accounts
