/*
 * Fixes the behaviour of the stored ChatGPT session: the plan check on its scope, its JSON form,
 * the mapping of error answers to codes, the token refresh and the model list. Failures are
 * compared as one "code: message" string, so a changed wording breaks a test just as a changed
 * code does. A refresh test puts a session into the vault of its environment, scripts the token
 * endpoint, calls ensure() and then looks at the result, the requests received and the session
 * left in the vault. Table cases that need an environment build a new one each time, so no case
 * sees the vault or requests of another.
 */
#include "ai/chatgpt_session.h"

#include <gtest/gtest.h>

#include "ai/product_test_env.h"

namespace tavrin::ai {
namespace {

using namespace testing;
using nlohmann::json;

TEST(ChatgptSession, PlanScopeMustBeAWholePiece) {
  // The scope is split at white space and one piece has to equal the plan scope exactly, case
  // included. A substring search would wrongly accept the ".more" case.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"chatgpt.tokens.use.direct", true},
      {"openid email chatgpt.tokens.use.direct", true},
      {"openid\tchatgpt.tokens.use.direct\nemail", true},
      {"\r\n chatgpt.tokens.use.direct\f", true},
      {"chatgpt.tokens.use.direct.more", false},
      {"openid CHATGPT.TOKENS.USE.DIRECT", false},
      {"", false},
  };
  for (const auto& [scope, enabled] : cases) {
    // A session made for time 0 expires at 3600, long ago, and still counts as enabled: the plan
    // status follows the scope and not the expiry.
    ChatgptSession session = linked_session(0);
    session.scope = scope;
    EXPECT_EQ(chatgpt_plan_status(session), (ChatgptStatus{"noor@example.com", enabled})) << "scope '" << scope << "'";
  }
  EXPECT_EQ(chatgpt_plan_status(std::nullopt), ChatgptStatus{});
  // Going through json sorts the keys, so this check does not depend on the order in which the
  // status writes its fields.
  EXPECT_EQ(json(nlohmann::ordered_json(ChatgptStatus{})).dump(), R"({"email":null,"planEnabled":false})");
}

TEST(ChatgptSession, StoredFormRoundTripsAndReadsLeniently) {
  ChatgptSession session = linked_session(1'700'000'000);
  // Compared byte for byte, so the order of the members is part of the written form.
  // linked_session sets the expiry one hour after the time it is given: 1700000000 + 3600 =
  // 1700003600.
  EXPECT_EQ(session_json(session),
            R"({"client_id":"agtapp_client1","subject":"user-1","email":"noor@example.com",)"
            R"("id_token":"header.payload.signature","access_token":"at-old","refresh_token":"rt-old",)"
            R"("expires_at":1700003600,"scope":"openid email chatgpt.tokens.use.direct"})");
  EXPECT_EQ(parse_session_json(session_json(session)), session);

  session.refresh_token.reset();
  EXPECT_NE(session_json(session).find(R"("refresh_token":null)"), std::string::npos);
  // Reading is looser than writing: member order and unknown members do not matter, an absent
  // refresh_token reads as none, and a negative expiry or an empty scope is taken as it is.
  const std::string reordered =
      R"({"scope":"","expires_at":-5,"access_token":"a","id_token":"i","email":"e","subject":"s","client_id":"c","extra":1})";
  EXPECT_EQ(parse_session_json(reordered),
            (ChatgptSession{"c", "s", "e", "i", "a", std::nullopt, -5, ""}));

  // In turn: no expires_at, an expiry as text, a refresh token that is a number, a null scope, a
  // fractional expiry, text that is not JSON, and JSON that is not an object. Only the refresh
  // token may be absent; a wrong type is refused even there.
  for (const std::string bad : {
           R"({"scope":"","access_token":"a","id_token":"i","email":"e","subject":"s","client_id":"c"})",
           R"({"scope":"","expires_at":"5","access_token":"a","id_token":"i","email":"e","subject":"s","client_id":"c"})",
           R"({"scope":"","expires_at":5,"access_token":"a","id_token":"i","email":"e","subject":"s","client_id":"c","refresh_token":7})",
           R"({"scope":null,"expires_at":5,"access_token":"a","id_token":"i","email":"e","subject":"s","client_id":"c"})",
           R"({"scope":"","expires_at":1.5,"access_token":"a","id_token":"i","email":"e","subject":"s","client_id":"c"})",
           "not json", "[]"}) {
    EXPECT_FALSE(parse_session_json(bad)) << bad;
  }
}

TEST(ChatgptSession, UnreadableStoredSessionAsksToReconnect) {
  ProductEnv env;
  // Valid JSON with members missing. Loading must report an error here, not "no session", which
  // would lead to the message for an account that was never connected.
  env.vault.put_raw(std::string(kChatgptSessionSecret), R"({"client_id":"c"})");
  EXPECT_EQ(failure(load_chatgpt_session(env.vault)), "chatgpt_auth: Reconnect ChatGPT");
}

TEST(ChatgptSession, ErrorAnswersMapToCodes) {
  struct Case {
    std::string body;
    long status;
    std::string expected;
  };
  // A known code in the body wins over the HTTP status: the limit code with 401 gives
  // chatgpt_limit, not chatgpt_auth. The code may be the "error" member itself or its "code"
  // member. A code that is unknown, of another type or in other letter case falls back to the
  // status.
  const std::vector<Case> cases = {
      {R"({"error":"invalid_grant"})", 400, "chatgpt_auth: Reconnect ChatGPT to continue"},
      {R"({"error":{"code":"invalid_grant"}})", 400, "chatgpt_auth: Reconnect ChatGPT to continue"},
      {R"({"error":{"code":"subscription_sharing_usage_unavailable"}})", 500,
       "chatgpt_plan: This ChatGPT account or plan cannot power Tavrin right now"},
      {R"({"error":{"code":"subscription_sharing_usage_limit_exceeded"}})", 401,
       "chatgpt_limit: Your ChatGPT plan or app usage limit has been reached"},
      {R"({"error":{"code":42}})", 401, "chatgpt_auth: Reconnect ChatGPT to continue"},
      {R"({"error":{"code":"Invalid_Grant"}})", 500, "chatgpt_response: OpenAI could not complete the request (500)"},
      {"<html>busy</html>", 429, "chatgpt_limit: OpenAI is limiting requests right now"},
      {"", 503, "chatgpt_response: OpenAI could not complete the request (503)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(core::Result<void>(map_chatgpt_error(openai_error_code(c.body), c.status))), c.expected)
        << c.body << " " << c.status;
  }
}

// ---- Keeping the token fresh ----------------------------------------------------------------

struct RefreshEnv : ProductEnv {
  // The base class is constructed before this initializer runs, so services is already set up.
  net::HttpClient client = chatgpt_http_client(services->chatgpt);

  core::Result<std::string> ensure() { return ensure_chatgpt_session(state(), vault, client, services->chatgpt); }
  void answer_refresh(FakeReply reply) { service.route("POST", "/api/accounts/oauth/token", std::move(reply)); }
  std::size_t refreshes() { return requests_to("/api/accounts/oauth/token").size(); }
};

TEST(ChatgptRefresh, TokenIsRefreshedOnceNinetySecondsOrLessRemain) {
  // The limit is inclusive: 91 seconds left keeps the token, 90 refreshes it, and so does an
  // expiry already past.
  for (auto [left, refreshed] : std::vector<std::pair<std::int64_t, bool>>{{91, false}, {90, true}, {-10, true}}) {
    SCOPED_TRACE(left);
    RefreshEnv env;
    auto session = linked_session(env.clock.unix_now());
    session.expires_at = env.clock.unix_now() + left;
    env.put_session(session);
    // Scripted for the 91-second case too, so an unwanted refresh shows up as "at-new" and a count
    // of 1.
    env.answer_refresh(FakeReply::http(200, R"({"access_token":"at-new","expires_in":600})"));
    auto token = env.ensure();
    ASSERT_TRUE(token) << token.error().debug();
    EXPECT_EQ(*token, refreshed ? "at-new" : "at-old");
    EXPECT_EQ(env.refreshes(), refreshed ? 1u : 0u);
  }
}

TEST(ChatgptRefresh, RefreshGrantAndWhatTheAnswerReplaces) {
  RefreshEnv env;
  auto session = linked_session(env.clock.unix_now());
  session.expires_at = 0;
  env.put_session(session);
  // The id_token in the answer must not reach the vault; the comparison of the whole session below
  // would show it.
  env.answer_refresh(FakeReply::http(200, R"({"access_token":"at-new","expires_in":600,"id_token":"ignored"})"));
  ASSERT_TRUE(env.ensure());

  auto sent = env.requests_to("/api/accounts/oauth/token");
  ASSERT_EQ(sent.size(), 1u);
  // The service address varies, so its encoded form is computed: a pair with an empty name encodes
  // as "=value", and substr(1) drops the equals sign.
  EXPECT_EQ(sent[0].body, "grant_type=refresh_token&client_id=agtapp_client1&refresh_token=rt-old&resource=" +
                              form_encode({{"", env.services->chatgpt.api_base_url}}).substr(1));
  EXPECT_EQ(sent[0].header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  auto stored = env.stored_session();
  ASSERT_TRUE(stored);
  session.access_token = "at-new";
  // The vault holds an absolute time: the 600 seconds of expires_in added to the clock.
  session.expires_at = env.clock.unix_now() + 600;
  EXPECT_EQ(*stored, session);  // refresh token, scope and identity kept

  // The refreshed token is fresh: the next call sends nothing.
  EXPECT_EQ(env.ensure().value_or(""), "at-new");
  EXPECT_EQ(env.refreshes(), 1u);
}

TEST(ChatgptRefresh, ScopeLosingThePlanIsStoredThenRefused) {
  RefreshEnv env;
  auto session = linked_session(env.clock.unix_now());
  session.expires_at = 0;
  env.put_session(session);
  env.answer_refresh(FakeReply::http(200, R"({"access_token":"at-new","expires_in":600,"refresh_token":"rt-new","scope":"openid"})"));
  EXPECT_EQ(failure(env.ensure()), "chatgpt_plan: ChatGPT plan permission was removed");
  // The session is written before the call is refused. Otherwise the vault would keep rt-old
  // although the server has already handed out rt-new.
  auto stored = env.stored_session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "rt-new");
  EXPECT_EQ(stored->scope, "openid");
  // The stored scope now lacks the plan, so this call is refused before any request; the different
  // message and the unchanged count show it.
  EXPECT_EQ(failure(env.ensure()), "chatgpt_plan: Allow your ChatGPT plan to be used in Tavrin");
  EXPECT_EQ(env.refreshes(), 1u);
}

TEST(ChatgptRefresh, FailuresLeaveTheStoredSession) {
  struct Case {
    std::string name;
    std::function<void(ChatgptSession&)> adjust;
    // None when the case must fail before a request is sent; the expected count of refreshes
    // follows from it.
    std::optional<FakeReply> reply;
    std::string expected;
  };
  // The first case has both a missing plan and an expired token, and its message shows that the
  // plan is checked first. The 302 is reported as the failure itself, so the refresh token is not
  // carried on to the redirect's target.
  const std::vector<Case> cases = {
      {"plan not enabled, token expired", [](ChatgptSession& s) { s.scope = "openid"; }, std::nullopt,
       "chatgpt_plan: Allow your ChatGPT plan to be used in Tavrin"},
      {"no refresh token", [](ChatgptSession& s) { s.refresh_token.reset(); }, std::nullopt,
       "chatgpt_auth: Reconnect ChatGPT to continue"},
      {"refresh refused", [](ChatgptSession&) {}, FakeReply::http(400, R"({"error":"invalid_grant"})"),
       "chatgpt_auth: Reconnect ChatGPT to continue"},
      {"redirect not followed", [](ChatgptSession&) {},
       FakeReply::http(302, "", {{"Location", "https://example.com/"}}),
       "chatgpt_response: OpenAI could not complete the request (302)"},
      {"answer without expires_in", [](ChatgptSession&) {}, FakeReply::http(200, R"({"access_token":"x"})"),
       "chatgpt_response: Unexpected OpenAI response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefreshEnv env;
    auto session = linked_session(env.clock.unix_now());
    session.expires_at = 0;
    // Runs before the session is stored, so the final comparison is with the adjusted session.
    c.adjust(session);
    env.put_session(session);
    if (c.reply) env.answer_refresh(*c.reply);
    EXPECT_EQ(failure(env.ensure()), c.expected);
    EXPECT_EQ(env.refreshes(), c.reply ? 1u : 0u);
    EXPECT_EQ(env.stored_session(), session);
  }
}

TEST(ChatgptRefresh, NoSessionAndUnreachableServer) {
  RefreshEnv env;
  EXPECT_EQ(failure(env.ensure()), "chatgpt_auth: Connect your ChatGPT account in Tavrin settings");
  auto session = linked_session(env.clock.unix_now());
  session.expires_at = 0;
  env.put_session(session);
  // The fake server lives only inside the lambda, so auth_origin becomes a well-formed address
  // whose server is gone when ensure() calls it.
  env.services->chatgpt.auth_origin = [] {
    HttpFake gone(HttpFake::Mode::Tls);
    return gone.base_url();
  }();
  EXPECT_EQ(failure(env.ensure()), "network: Could not reach OpenAI");
}

TEST(ChatgptModels, CatalogueKeepsListedModelsInOrder) {
  struct Case {
    std::string body;
    std::string expected;  // JSON of the models, or "code: message"
  };
  // Only entries with visibility "list" are kept; "hide" and an absent visibility are both
  // dropped, and a repeated slug stays twice. A listed entry without display_name fails the whole
  // answer, whereas a catalogue with nothing listed is an empty success.
  const std::vector<Case> cases = {
      {R"({"models":[{"slug":"a","display_name":"A","visibility":"list"},{"slug":"h","display_name":"H","visibility":"hide"},)"
       R"({"slug":"n","display_name":"N"},{"slug":"a","display_name":"A again","visibility":"list","extra":1}]})",
       R"([{"slug":"a","display_name":"A"},{"slug":"a","display_name":"A again"}])"},
      {R"({"models":[{"slug":"h","display_name":"H","visibility":"hide"}]})", "[]"},
      {R"({"models":[{"slug":"a","visibility":"list"}]})", "chatgpt_response: Unexpected OpenAI response"},
      {R"({"data":[]})", "chatgpt_response: Unexpected OpenAI response"},
  };
  for (const auto& c : cases) {
    RefreshEnv env;
    env.service.route("GET", "/openai/v1/models", FakeReply::http(200, c.body));
    auto models = fetch_chatgpt_models(env.client, env.services->chatgpt, "at-1");
    EXPECT_EQ(models ? nlohmann::ordered_json(*models).dump() : failure(models), c.expected) << c.body;
    EXPECT_EQ(env.requests_to("/openai/v1/models").at(0).header("Authorization").value_or(""), "Bearer at-1");
  }
}

}  // namespace
}  // namespace tavrin::ai
