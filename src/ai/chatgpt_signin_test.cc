/*
 * Tests the ChatGPT sign-in from the inside out: the ID token check against a fake key set, the
 * loopback listener that takes the browser's redirect, and then the whole chatgpt_connect command.
 * One RSA key shared by the tests signs the tokens, and its public half is published on the fake
 * service. In the command tests SignInEnv plays both the browser and the token endpoint: it takes
 * state and nonce from the opened authorize address, sends the redirect from a thread, and answers
 * the exchange with a token for that nonce. What a test scripts must therefore be set before it
 * calls connect.
 */
#include "ai/chatgpt_signin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "accounts/oauth_signin.h"
#include "accounts/secrets.h"
#include "ai/product_test_env.h"
#include "core/base64.h"
#include "support/answer_limits.h"

namespace tavrin::ai {
namespace {

using namespace testing;
using nlohmann::json;

// ---- A signing key and ID tokens ------------------------------------------------------------

class SigningKey {
 public:
  // The default size passes verification; the case of a key that is too short asks for 1024 bits.
  explicit SigningKey(unsigned bits = 2048) : key_(EVP_RSA_gen(bits)) {}
  ~SigningKey() { EVP_PKEY_free(key_); }

  // The key as one entry of a key set.
  json jwk(const std::string& kid) const {
    return {{"kid", kid}, {"kty", "RSA"}, {"alg", "RS256"}, {"n", number(OSSL_PKEY_PARAM_RSA_N)},
            {"e", number(OSSL_PKEY_PARAM_RSA_E)}};
  }

  // Builds header.payload.signature, each part in base64url, with the signature made over the
  // first two parts and the dot between them. The digest is SHA-256 whatever `header` says, so a
  // header naming RS512 still carries an RS256 signature.
  std::string sign(const json& header, const json& claims) const {
    const std::string signed_part =
        core::base64url_encode(header.dump()) + "." + core::base64url_encode(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    // With no buffer this call only asks for the largest signature size; the second call writes
    // the signature and sets the length really used, to which the string is then cut.
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
    std::string signature(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size());
    EVP_MD_CTX_free(ctx);
    signature.resize(length);
    return signed_part + "." + core::base64url_encode(signature);
  }

 private:
  // A key set holds the modulus and exponent as unsigned big-endian bytes without leading zeros,
  // in base64url. The usual exponent 65537 is the bytes 01 00 01 and comes out as "AQAB".
  std::string number(const char* name) const {
    BIGNUM* value = nullptr;
    // Given a null pointer, OpenSSL allocates the number, so it has to be freed here.
    EVP_PKEY_get_bn_param(key_, name, &value);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(value);
    return core::base64url_encode(bytes);
  }

  // Owned: made in the constructor and freed in the destructor.
  EVP_PKEY* key_;
};

// Made on first use and then shared, because generating an RSA key is slow and the published half
// must belong to the key that signs.
const SigningKey& server_key() {
  static const SigningKey key;
  return key;
}

// Claims that pass verification for this client and nonce. The expiry lies 600 seconds ahead of
// the environment's clock, not the system's.
json claims_for(const ProductEnv& env, const std::string& client_id, const std::string& nonce,
                const std::string& subject = "user-1", const std::string& email = "noor@example.com") {
  return {{"iss", env.services->chatgpt.auth_origin}, {"aud", client_id}, {"exp", env.clock.unix_now() + 600},
          {"nonce", nonce}, {"sub", subject}, {"email", email}};
}

// The kid must be one that the test publishes, or the token is refused as signed by an unknown
// key.
const json kHeader = {{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}};

void publish_keys(ProductEnv& env, json keys) {
  env.service.route("GET", "/.well-known/jwks.json", FakeReply::http(200, json{{"keys", std::move(keys)}}.dump()));
}

// ---- ID token verification ------------------------------------------------------------------

TEST(ChatgptIdToken, SignatureAndClaimsDecide) {
  ProductEnv env;
  const SigningKey small(1024);
  // The short key is published too, so its case finds the kid and is refused for the key and not
  // for a missing entry. The server's key stands under two kids.
  publish_keys(env, json::array({server_key().jwk("other"), server_key().jwk("k1"), small.jwk("small")}));
  const auto good = claims_for(env, "agtapp_1", "n-1");
  // The refusals share one text, so a failing case can't show which check turned it down; the
  // cases therefore stay close to the valid token.
  const std::string kRefused = "chatgpt_auth: OpenAI sign-in identity could not be verified";
  const std::string token = server_key().sign(kHeader, good);
  // `signed_token` with the payload part of `other`.
  const auto swap_payload = [](const std::string& signed_token, const std::string& other) {
    // Keeps the leading dot: "H.P.S" gives ".P", so the result is joined as "H" + ".P2" + ".S".
    const auto payload = [](const std::string& t) { return t.substr(t.find('.'), t.rfind('.') - t.find('.')); };
    return signed_token.substr(0, signed_token.find('.')) + payload(other) + signed_token.substr(signed_token.rfind('.'));
  };
  // Signs again after the change, so the signature is right and the changed claim alone decides.
  const auto with = [&](const char* key, json value) {
    json changed = good;
    changed[key] = std::move(value);
    return server_key().sign(kHeader, changed);
  };
  struct Case {
    std::string name;
    std::string token;
    std::string expected;
  };
  // The accepted and refused cases mark the edges. An audience array passes with one entry but not
  // with two, even equal ones; an expiry equal to the clock's now is already too late; and the
  // issuer must match exactly, so one added slash is enough to refuse it.
  const std::vector<Case> cases = {
      {"valid", token, "user-1 noor@example.com"},
      {"audience as a one-element array", with("aud", json::array({"agtapp_1"})), "user-1 noor@example.com"},
      {"two parts", token.substr(0, token.rfind('.')), kRefused},
      {"four parts", token + ".x", kRefused},
      {"another algorithm", server_key().sign({{"alg", "RS512"}, {"kid", "k1"}}, good), kRefused},
      {"kid not a string", server_key().sign({{"alg", "RS256"}, {"kid", 1}}, good), kRefused},
      {"unknown kid", server_key().sign({{"alg", "RS256"}, {"kid", "nope"}}, good), kRefused},
      {"padded signature", token + "=", kRefused},
      {"signature of other claims", swap_payload(token, with("sub", "user-2")), kRefused},
      {"key below 2048 bits", small.sign({{"alg", "RS256"}, {"kid", "small"}}, good), kRefused},
      {"audience array of two", with("aud", json::array({"agtapp_1", "agtapp_1"})), kRefused},
      {"another audience", with("aud", "agtapp_2"), kRefused},
      {"expired this second", with("exp", env.clock.unix_now()), kRefused},
      {"expiry as text", with("exp", std::to_string(env.clock.unix_now() + 60)), kRefused},
      {"another nonce", with("nonce", "n-2"), kRefused},
      {"issuer with a slash", with("iss", env.services->chatgpt.auth_origin + "/"), kRefused},
      {"empty email", with("email", ""), kRefused},
      {"empty subject", with("sub", ""), kRefused},
  };
  const net::HttpClient client = chatgpt_http_client(env.services->chatgpt);
  for (const auto& c : cases) {
    auto identity = verify_chatgpt_id_token(client, env.services->chatgpt, c.token, "agtapp_1", "n-1");
    // Joins subject and email with a space, so that one string can hold either the accepted
    // identity or the refusal.
    EXPECT_EQ(identity ? identity->subject + " " + identity->email : failure(identity), c.expected) << c.name;
  }
}

TEST(ChatgptIdToken, KeySetFailures) {
  struct Case {
    std::optional<FakeReply> reply;
    std::string expected;
  };
  // A body that is not JSON counts as a bad response, while a well-formed set without the wanted
  // key counts as a failed verification. A 503 is reported with its status.
  const std::vector<Case> cases = {
      {FakeReply::http(200, "not json"), "chatgpt_response: Unexpected OpenAI response"},
      {FakeReply::http(200, R"({"keys":[]})"), "chatgpt_auth: OpenAI sign-in identity could not be verified"},
      {FakeReply::http(503, ""), "chatgpt_response: OpenAI could not complete the request (503)"},
  };
  for (const auto& c : cases) {
    ProductEnv env;
    env.service.route("GET", "/.well-known/jwks.json", *c.reply);
    const net::HttpClient client = chatgpt_http_client(env.services->chatgpt);
    // The token would pass against the right key set, so the scripted reply is the sole cause of
    // the failure.
    auto identity = verify_chatgpt_id_token(client, env.services->chatgpt,
                                            server_key().sign(kHeader, claims_for(env, "c", "n")), "c", "n");
    EXPECT_EQ(failure(identity), c.expected);
  }
}

// ---- The callback listener ------------------------------------------------------------------

// Connects to the listener, sends `bytes` (optionally holding the connection quiet first) and
// answers everything received until the listener closes the connection.
std::string send_to_listener(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Differs from the empty answer of an ignored request, so a listener that is gone can't pass
    // for one that closed quietly.
    return "<no connection>";
  }
  // Empty `bytes` leave the connection open and silent. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would end the test program.
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string received;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Ten seconds without data end the wait, so a listener that stalls fails the comparison
    // instead of hanging the test.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is an orderly close. An error, such as a reset from a listener that closed with input
    // unread, ends the answer too and keeps what came before it.
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return received;
}

// `start`, padding and " HTTP/1.1\r\n" making a request line of `length` bytes, line feed included.
std::string padded_line(const std::string& start, std::size_t length) {
  const std::string end = " HTTP/1.1\r\n";
  // `length` must be at least the sizes of `start` and `end` together, as the subtraction is
  // unsigned. For the refused line it is 12288 - 32 - 11 = 12245 letters.
  return start + std::string(length - start.size() - end.size(), 'a') + end;
}

TEST(ChatgptCallback, OnlyTheRightRedirectIsAnswered) {
  auto listener = accounts::LoopbackListener::open();
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();
  // The short request_line limit gets rid of the silent client soon, while the browser limit
  // leaves time for the ignored connections and the right one after them.
  const ChatgptListenerLimits limits{.browser = 20s, .request_line = 300ms, .page_write = 2s};
  std::map<std::string, std::string> received;
  // A single call serves the whole series, so it has to outlast the ignored requests. A failed
  // ASSERT leaves just this lambda; `received` then stays empty and the comparison below fails.
  std::thread server([&] {
    auto params = serve_chatgpt_callback(listener->fd(), "st-1", limits);
    ASSERT_TRUE(params) << params.error().debug();
    received = *params;
  });

  const std::vector<std::pair<std::string, std::string>> ignored = {
      {"site icon", "GET /favicon.ico HTTP/1.1\r\n\r\n"},
      {"another method", "POST /auth/callback?code=c&state=st-1 HTTP/1.1\r\n\r\n"},
      {"no query", "GET /auth/callback HTTP/1.1\r\n\r\n"},
      {"empty query", "GET /auth/callback? HTTP/1.1\r\n\r\n"},
      {"wrong state", "GET /auth/callback?code=c&state=st-2 HTTP/1.1\r\n\r\n"},
      {"longer path", "GET /auth/callback/x?code=c&state=st-1 HTTP/1.1\r\n\r\n"},
      {"silent client", ""},
      {"line of 12,288 bytes", padded_line("GET /auth/callback?state=st-1&x=", 12288) + "\r\n"},
  };
  // An empty answer means that the listener closed the connection without sending a byte. The
  // requests go one after another, so the silent client holds up those behind it until its limit.
  for (const auto& [name, bytes] : ignored) EXPECT_EQ(send_to_listener(port, bytes), "") << name;

  // The longest line served: 12,287 bytes, line feed included.
  const std::string page = send_to_listener(
      port, padded_line("GET /auth/callback?code=a%2Bb+c&state=st-1&client_id=one&client_id=two&pad=", 12287) + "Host: x\r\n\r\n");
  // Joining first makes it sound to read `received`, which the thread writes without a lock.
  server.join();
  EXPECT_EQ(page, chatgpt_result_page());
  received.erase("pad");
  // "a%2Bb+c" decodes to "a+b c": the escaped plus stays a plus and the bare one becomes a space.
  // Of the two client_id values the last one wins.
  EXPECT_EQ(received, (std::map<std::string, std::string>{{"code", "a+b c"}, {"state", "st-1"}, {"client_id", "two"}}));
  const std::string body = "Return to Tavrin to see the result. يمكنك الرجوع إلى تافرين.";
  // Content-Length counts bytes, not characters: the Arabic letters take two bytes each in UTF-8,
  // which body.size() includes.
  EXPECT_EQ(page, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
                  "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(ChatgptCallback, GivesUpAfterTheBrowserLimit) {
  auto listener = accounts::LoopbackListener::open();
  ASSERT_TRUE(listener);
  // Nobody connects, so the browser limit alone ends the wait; the limits not named here keep
  // their defaults.
  EXPECT_EQ(failure(serve_chatgpt_callback(listener->fd(), "st", {.browser = 200ms})),
            "chatgpt_auth: ChatGPT sign-in timed out");
}

// ---- The whole sign-in ----------------------------------------------------------------------

// The user's browser and OpenAI's authorization server, scripted: the browser follows the
// authorize address to the consent (here: straight to the redirect with the test's parameters);
// the token endpoint answers with an ID token for the nonce the browser saw.
struct SignInEnv : ProductEnv {
  std::string redirect_client_id = "agtapp_new";  // empty: no client_id in the redirect
  std::string subject = "user-1";
  // None leaves the scope member out of the token answer altogether.
  std::optional<std::string> scope = "openid email chatgpt.tokens.use.direct";
  bool decline = false;

  std::mutex mutex;
  std::vector<std::string> opened;  // authorize addresses, guarded by mutex
  std::string nonce;                // of the last authorize address, guarded by mutex
  std::vector<std::string> pages;   // what the browser was shown, guarded by mutex
  std::vector<std::thread> browsers;

  SignInEnv() {
    services->sign_in = {.browser = tavrin::testing::kAnsweredStep,
                         .request_line = tavrin::testing::kAnsweredStep,
                         .page_write = tavrin::testing::kAnsweredStep};
    // Hands the address to a thread and returns at once, so that the sign-in can go on to serve
    // the page browse waits for. The address is copied because the view need not outlive the call.
    services->open_browser = [this](std::string_view url) -> core::Result<void> {
      browsers.emplace_back([this, url = std::string(url)] { browse(url); });
      return core::ok();
    };
    publish_keys(*this, json::array({server_key().jwk("k1")}));
    // The form body gets a "?" in front so that the query reader can take it apart. The token's
    // audience is the client_id sent in the exchange, so it fits a new registration as well as a
    // stored one.
    service.route("POST", "/api/accounts/oauth/token", [this](const FakeRequest& request) {
      std::lock_guard lock(mutex);
      auto client_id = accounts::redirect_query_param("?" + request.body, "client_id").value_or("");
      json answer = {{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 3600},
                     {"id_token", server_key().sign(kHeader, claims_for(*this, client_id, nonce, subject))}};
      if (scope) answer["scope"] = *scope;
      return FakeReply::http(200, answer.dump());
    });
  }
  // The threads use this object's members, so they must end before those are destroyed.
  ~SignInEnv() {
    for (auto& browser : browsers) browser.join();
  }

  std::string param(const std::string& url, const std::string& name) {
    return accounts::redirect_query_param(url, name).value_or("<none>");
  }

  void browse(const std::string& url) {
    std::string redirect;
    {
      // The nonce is stored before the redirect goes out, so the token endpoint finds it. The lock
      // is released before sending, because that endpoint takes the same mutex and may be called
      // while this thread still waits for its page.
      std::lock_guard lock(mutex);
      opened.push_back(url);
      nonce = param(url, "nonce");
      redirect = param(url, "redirect_uri") + "?state=" + param(url, "state");
    }
    redirect += decline ? "&error=access_denied" : "&code=auth-code-1";
    if (!redirect_client_id.empty()) redirect += "&client_id=" + redirect_client_id;
    net::HttpRequest request;
    request.url = redirect;
    auto answer = net::HttpClient().send(request);
    std::lock_guard lock(mutex);
    // A failed request is kept as its message in angle brackets, which can't be mistaken for the
    // page.
    pages.push_back(answer ? answer->body : "<" + answer.error().message() + ">");
  }

  // With `new_account` true the authorize address carries the general client id even when a
  // session is stored; with false a stored registration is used again.
  ipc::Reply connect(bool new_account) { return call("chatgpt_connect", {{"newAccount", new_account}}); }
  std::string last_opened() {
    std::lock_guard lock(mutex);
    return opened.empty() ? "" : opened.back();
  }
};

TEST(ChatgptSignIn, FirstRegistrationLinksTheAccount) {
  SignInEnv env;
  EXPECT_EQ(env.connect(false).json_text(), R"({"email":"noor@example.com","planEnabled":true})");

  const std::string url = env.last_opened();
  const std::string redirect_uri = env.param(url, "redirect_uri");
  EXPECT_TRUE(url.starts_with(env.services->chatgpt.auth_origin + "/api/accounts/authorize?client_id=tavrin_desktop_agent&"
                                                                  "ext_agent_host_id=urn%3Auuid%3A"))
      << url;
  // The search stops before the port, which the listener gets at run time.
  EXPECT_NE(url.find("&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
  EXPECT_NE(url.find("%2Fauth%2Fcallback&scope=openid+profile+email+offline_access+resource.invoke+"
                     "chatgpt.tokens.use.direct&resource="),
            std::string::npos);
  EXPECT_NE(url.find("&code_challenge_method=S256&agent_name_hint=Tavrin"), std::string::npos);
  EXPECT_EQ(url.find("id_token_hint"), std::string::npos);
  // A failed read and a missing secret both become an empty string, which the length check then
  // catches.
  auto host = accounts::load_secret(env.vault, kChatgptHostSecret).value_or(std::nullopt).value_or("");
  // "urn:uuid:" has 9 characters and a UUID in text form 36, which makes 45.
  EXPECT_EQ(host.size(), 45u);
  EXPECT_EQ(env.param(url, "ext_agent_host_id"), host);

  auto exchanges = env.requests_to("/api/accounts/oauth/token");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(env.param("?" + exchanges[0].body, "grant_type"), "authorization_code");
  // The exchange uses the id that came back in the redirect, not the general one from the
  // authorize address.
  EXPECT_EQ(env.param("?" + exchanges[0].body, "client_id"), "agtapp_new");
  EXPECT_EQ(env.param("?" + exchanges[0].body, "redirect_uri"), redirect_uri);
  // The verifier is first sent in the exchange; hashing it must give the challenge already sent in
  // the authorize address.
  EXPECT_EQ(accounts::pkce_challenge(env.param("?" + exchanges[0].body, "code_verifier")),
            env.param(url, "code_challenge"));

  auto stored = env.stored_session();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->client_id, "agtapp_new");
  EXPECT_EQ(stored->subject, "user-1");
  EXPECT_EQ(stored->access_token, "at-1");
  EXPECT_EQ(stored->refresh_token, "rt-1");
  // The 3600 seconds of expires_in, counted from the environment's clock.
  EXPECT_EQ(stored->expires_at, env.clock.unix_now() + 3600);
  EXPECT_TRUE(env.reset_log().empty());
  EXPECT_EQ(env.changed_events(), 1u);
  EXPECT_EQ(env.pages, std::vector<std::string>{chatgpt_result_page().substr(chatgpt_result_page().find("Return"))});
}

TEST(ChatgptSignIn, RefusedRedirectsLeaveNothingLinked) {
  struct Case {
    std::string name;
    std::function<void(SignInEnv&)> script;
    std::string expected;
  };
  // A redirect without client_id is refused here because no session is stored to fall back on; the
  // reconnect test accepts the same redirect.
  const std::vector<Case> cases = {
      {"declined", [](SignInEnv& e) { e.decline = true; },
       R"({"code":"chatgpt_auth","message":"ChatGPT sign-in was cancelled or declined"})"},
      {"no registration returned", [](SignInEnv& e) { e.redirect_client_id.clear(); },
       R"({"code":"chatgpt_auth","message":"The returned OpenAI registration does not match this sign-in"})"},
      {"foreign registration", [](SignInEnv& e) { e.redirect_client_id = "other_1"; },
       R"({"code":"chatgpt_auth","message":"The returned OpenAI registration does not match this sign-in"})"},
      {"browser cannot open",
       [](SignInEnv& e) {
         e.services->open_browser = [](std::string_view) -> core::Result<void> {
           // The opener's own error does not reach the answer, which has a fixed text.
           return core::AppError::other("opener", "no handler");
         };
       },
       R"({"code":"chatgpt_auth","message":"Could not open the sign-in page"})"},
      {"browser never comes back",
       [](SignInEnv& e) {
         e.services->sign_in.browser = 300ms;
         // Reports success but starts no thread, so the callback is left to run into the 300 ms
         // limit.
         e.services->open_browser = [](std::string_view) { return core::ok(); };
       },
       R"({"code":"chatgpt_auth","message":"ChatGPT sign-in timed out"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInEnv env;
    c.script(env);
    EXPECT_EQ(env.connect(false).json_text(), c.expected);
    EXPECT_FALSE(env.stored_session());
    EXPECT_EQ(env.changed_events(), 0u);
  }
}

TEST(ChatgptSignIn, ReconnectKeepsTheRegistrationAndTheAccount) {
  SignInEnv env;
  ChatgptSession linked = linked_session(env.clock.unix_now());
  env.put_session(linked);
  env.redirect_client_id.clear();  // the server hands nothing back: the stored registration stays
  EXPECT_EQ(env.connect(false).json_text(), R"({"email":"noor@example.com","planEnabled":true})");
  const std::string url = env.last_opened();
  EXPECT_EQ(env.param(url, "client_id"), "agtapp_client1");
  // The ID token of the stored session goes out unchanged as the hint.
  EXPECT_EQ(env.param(url, "id_token_hint"), "header.payload.signature");
  EXPECT_EQ(env.param(url, "agent_name_hint"), "<none>");
  EXPECT_EQ(env.stored_session()->client_id, "agtapp_client1");
  // The registration stays, but the tokens are replaced by those of the new exchange.
  EXPECT_EQ(env.stored_session()->access_token, "at-1");
  EXPECT_TRUE(env.reset_log().empty());

  // Signing into another account is refused and changes nothing.
  env.subject = "user-2";
  // Taken after the first reconnect, so the comparison covers the fresh tokens and not the session
  // put in at the start.
  auto before = env.stored_session();
  EXPECT_EQ(env.connect(false).json_text(),
            R"({"code":"chatgpt_auth","message":"The connected ChatGPT account changed during sign-in"})");
  EXPECT_EQ(env.stored_session(), before);
  EXPECT_TRUE(env.reset_log().empty());
  // The host id was made once and sent both times.
  std::lock_guard lock(env.mutex);
  // The refused sign-in opened a page too, since the account is known only after the exchange. The
  // guard above is declared after `env`, so it lets go of the mutex before the destructor joins
  // threads that may need it.
  ASSERT_EQ(env.opened.size(), 2u);
  EXPECT_EQ(env.param(env.opened[0], "ext_agent_host_id"), env.param(env.opened[1], "ext_agent_host_id"));
}

TEST(ChatgptSignIn, TriageIsResetWhenTheLinkChangesOrLacksThePlan) {
  struct Case {
    std::string name;
    bool stored;
    std::string redirect_client_id;
    std::optional<std::string> scope;
    bool reset;
    std::string answer;
  };
  // The stored session has registration agtapp_client1. Coming back with agtapp_new resets triage
  // although the account is the same, and coming back with agtapp_client1 does not. A first link
  // is reset here for want of the plan's scope; with that scope, the first-registration test sees
  // no reset.
  const std::vector<Case> cases = {
      {"switch into the same account, new registration", true, "agtapp_new", "chatgpt.tokens.use.direct", true,
       R"({"email":"noor@example.com","planEnabled":true})"},
      {"switch into the same account and registration", true, "agtapp_client1", "chatgpt.tokens.use.direct", false,
       R"({"email":"noor@example.com","planEnabled":true})"},
      {"first link without a scope", false, "agtapp_new", std::nullopt, true,
       R"({"email":"noor@example.com","planEnabled":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInEnv env;
    if (c.stored) env.put_session(linked_session(env.clock.unix_now()));
    env.redirect_client_id = c.redirect_client_id;
    env.scope = c.scope;
    EXPECT_EQ(env.connect(true).json_text(), c.answer);
    EXPECT_EQ(env.reset_log(), c.reset ? std::vector<std::string>{"chatgpt"} : std::vector<std::string>{});
    // An answer without a scope is stored as empty text.
    EXPECT_EQ(env.stored_session()->scope, c.scope.value_or(""));
    EXPECT_EQ(env.param(env.last_opened(), "client_id"), "tavrin_desktop_agent");
  }
}

TEST(ChatgptSignIn, FailedTriageResetKeepsTheOldSession) {
  SignInEnv env;
  auto linked = linked_session(env.clock.unix_now());
  env.put_session(linked);
  // The redirect's default agtapp_new differs from the stored registration, so a reset is due and
  // meets this error. The new session must not be stored unless the reset succeeds.
  env.reset_failure = core::AppError::db("locked");
  EXPECT_EQ(env.connect(true).error.code, "db");
  EXPECT_EQ(env.stored_session(), linked);
}

TEST(ChatgptSignIn, BusyLinkRefusesASecondSignIn) {
  SignInEnv env;
  // Held for the whole call, so the command has to answer at once instead of waiting for the lock.
  std::lock_guard held(env.state().chatgpt_lock);  // a model listing refreshing the token
  EXPECT_EQ(env.connect(false).json_text(),
            R"({"code":"chatgpt_auth","message":"A ChatGPT connection is already in progress"})");
  // The refusal comes before a browser is opened.
  EXPECT_TRUE(env.last_opened().empty());
}

}  // namespace
}  // namespace tavrin::ai
