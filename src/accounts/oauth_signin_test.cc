/*
 * Checks the sign-in at two levels: the pure helpers through tables of inputs and expected texts,
 * and the listener through real TCP connections on the loopback address. For the second kind,
 * handle_oauth_redirect mostly runs on a std::async thread while the test thread plays the browser
 * with connect_to and exchange. A test then compares both ends, the bytes the client received and
 * the result the future delivers. The future has to be collected before the listener goes away,
 * because the thread holds references to the test's locals.
 */
#include "accounts/oauth_signin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/log.h"

namespace tavrin::accounts {
namespace {

using namespace std::chrono_literals;

TEST(OAuthSignIn, TokensAndChallenge) {
  const std::string token = random_url_token();
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(token, random_url_token());
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuthSignIn, AuthorizeUrlCarriesTheParametersInOrder) {
  // Default endpoints, so the expected addresses below also pin the defaults of OAuthEndpoints.
  OAuthEndpoints endpoints;
  struct Case {
    const char* name;
    OAuthClientConfig config;
    std::string expected;
  };
  const Case kCases[] = {
      {"google",
       {"id.apps", "secret", OAuthProvider::Google},
       "https://accounts.google.com/o/oauth2/v2/auth?client_id=id.apps&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711"
       "&response_type=code&scope=https%3A%2F%2Fmail.google.com%2F+openid+email&code_challenge=ch-_"
       "&code_challenge_method=S256&state=st&access_type=offline&prompt=consent"},
      {"microsoft",
       {"ms id", "", OAuthProvider::Microsoft},
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=ms+id"
       "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711&response_type=code"
       "&scope=https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+https%3A%2F%2Foutlook.office.com%2FSMTP.Send"
       "+offline_access+openid+email+profile&code_challenge=ch-_&code_challenge_method=S256&state=st"
       "&prompt=select_account"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Compares the whole address, which fixes the order of the parameters and also shows that the
    // client secret of the Google case is not in it.
    EXPECT_EQ(build_authorize_url(endpoints, c.config, "http://127.0.0.1:4711", "ch-_", "st"), c.expected);
  }
}

TEST(OAuthSignIn, RedirectQueryParam) {
  struct Case {
    const char* url;
    const char* name;
    std::optional<std::string> expected;
  };
  // The cases keep an empty value apart from a missing name: "code=" and "code" give "", while
  // "Code=1" gives none because names are case-sensitive. "st%61te" matches since names are
  // decoded before comparing: 6 * 16 + 1 = 97 is "a".
  const Case kCases[] = {
      {"http://localhost/?code=a%2Fb+c&state=s", "code", "a/b c"},
      {"http://localhost/?code=1&code=2", "code", "1"},
      {"http://localhost/?Code=1", "code", std::nullopt},
      {"http://localhost/?code=", "code", ""},
      {"http://localhost/?code", "code", ""},
      {"http://localhost/?st%61te=x", "state", "x"},
      {"http://localhost/?a=1&&code=2#frag", "code", "2"},
      {"http://localhost/?a=%zz", "a", "%zz"},
      {"http://localhost/", "code", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redirect_query_param(c.url, c.name), c.expected);
  }
}

TEST(OAuthSignIn, ClassifyError) {
  struct Case {
    const char* error;
    const char* description;
    const char* expected;
  };
  // The two AADSTS cases differ in the number alone as far as the rule goes: 65004 counts as the
  // user's own refusal, any other text as blocked consent. "Access_denied" shows that the error is
  // compared with its exact case.
  const Case kCases[] = {
      {"access_denied", "", "oauth_cancelled"},
      {"access_denied", "  access_denied ", "oauth_cancelled"},
      {"access_denied", "AADSTS65004: User declined to consent", "oauth_cancelled"},
      {"access_denied", "AADSTS65001: admin approval required", "oauth_consent_blocked"},
      {"server_error", "", "oauth"},
      {"Access_denied", "", "oauth"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.error) + " / " + c.description);
    EXPECT_EQ(classify_oauth_error(c.error, c.description), c.expected);
  }
}

TEST(OAuthSignIn, ResultPageEscapes) {
  // The quotes stay as they are, since both texts stand between tags and not in attributes.
  EXPECT_EQ(oauth_result_page("A & B", "<b>\"x\"</b>"),
            "<html><body style=\"font-family:sans-serif;text-align:center;padding-top:20vh\"><h2>A &amp; B</h2>"
            "<p>&lt;b&gt;\"x\"&lt;/b&gt;</p></body></html>");
}

// A connection to the loopback listener at `port`; -1 when it cannot be made.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client of the loopback listener: connects, sends `request` (nothing when empty) and reads the
// answer until the server closes.
std::string exchange(std::uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  // An empty request shuts the sending side instead. The listener then reads end of stream and
  // answers 404 at once, where a merely silent client would have to wait for its read time-out.
  if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  else ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Ends when the server closes, so a returned answer means that the listener is done with this
    // connection.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The Host value is arbitrary, because the listener takes nothing but the target from the first
// line.
std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// Written out again because the constants of the implementation sit in its unnamed namespace; a
// change to either answer there has to be made here too.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";

// Takes the markup from oauth_result_page, which ResultPageEscapes pins literally, so tests using
// this check the headers, the length and the choice of title and text.
std::string page_response(std::string_view title, std::string_view text) {
  std::string page = oauth_result_page(title, text);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nConnection: close\r\n\r\n" + page;
}

// `answers` has one entry for each request played, in the same order.
struct Served {
  core::Result<std::string> outcome;
  std::vector<std::string> answers;
};

// Runs the listener and plays `requests` against it one after another.
Served serve(const std::vector<std::string>& requests, SignInOptions options = {}) {
  auto listener = LoopbackListener::open();
  EXPECT_TRUE(listener);
  // The lambda captures by reference, so `listener` and `options` must outlive the thread;
  // outcome.get() below makes sure of that.
  auto outcome = std::async(std::launch::async, [&] { return handle_oauth_redirect(*listener, "good-state", options); });
  // The error is a placeholder until the future delivers the real outcome.
  Served served{core::AppError::other("test", "unset"), {}};
  // exchange returns after the server has closed, so one request is fully handled before the next
  // is sent. Connections made before the thread reaches poll wait in the listen backlog.
  for (const auto& r : requests) served.answers.push_back(exchange(listener->port(), r));
  // Blocks until the sign-in is decided, so the last request has to decide it; otherwise this
  // waits for the whole of options.limit.
  served.outcome = outcome.get();
  return served;
}

TEST(OAuthSignIn, RedirectDecides) {
  struct Case {
    const char* name;
    std::vector<std::string> requests;
    std::string code;  // the outcome's code, or the error code
    std::string message;
    std::vector<std::string> answers;
  };
  const std::string connected = page_response("Vund is connected", "You can close this tab and return to the app.");
  const std::string cancelled = page_response("Authorization was cancelled", "You can close this tab.");
  const Case kCases[] = {
      {"code with the state", {get("/?code=4%2F0A&state=good-state")}, "4/0A", "", {connected}},
      {"icon request first", {get("/favicon.ico"), get("/?state=good-state&code=c")}, "c", "", {std::string(kNotFound), connected}},
      {"wrong then missing state",
       {get("/?code=c&state=bad"), get("/?code=c"), get("/?code=d&state=good-state")},
       "d", "", {std::string(kNotFound), std::string(kNotFound), connected}},
      {"empty connection", {"", get("/?code=c&state=good-state")}, "c", "", {std::string(kNotFound), connected}},
      {"code and error with the state", {get("/?code=c&state=good-state&error=access_denied")}, "c", "", {connected}},
      {"cancelled", {get("/?error=access_denied&state=good-state")}, "oauth_cancelled", "access_denied", {cancelled}},
      {"consent blocked",
       {get("/?state=good-state&error=access_denied&error_description=Need+admin+%3Capproval%3E+%26+more")},
       "oauth_consent_blocked", "Need admin <approval> & more",
       {page_response("Authorization failed", "Need admin <approval> & more")}},
      {"other error without description", {get("/?error=server_error&state=good-state")}, "oauth", "server_error",
       {page_response("Authorization failed", "server_error")}},
      // Requests that any local process could send: none of them ends the sign-in.
      {"error without state, then the redirect",
       {get("/?error=access_denied"), get("/?error=server_error&state=bad"), get("/?code=c&state=good-state")},
       "c", "", {std::string(kNotFound), std::string(kNotFound), connected}},
      {"malformed target, then the redirect",
       {"GET @[x HTTP/1.1\r\n\r\n", get("/?code=c&state=good-state")}, "c", "", {std::string(kBadRequest), connected}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a listener of its own, so nothing carries over from one to the next.
    Served served = serve(c.requests);
    if (c.message.empty()) {
      ASSERT_TRUE(served.outcome) << served.outcome.error().debug();
      EXPECT_EQ(*served.outcome, c.code);
    } else {
      ASSERT_FALSE(served.outcome);
      EXPECT_EQ(served.outcome.error().code(), c.code);
      EXPECT_EQ(served.outcome.error().message(), c.message);
    }
    EXPECT_EQ(served.answers, c.answers);
  }
}

// Connections that stay open without a request (more than the listener keeps waiting at once, one
// with half a request) while the browser's redirect arrives: the redirect is served at once,
// long before any of them times out, so a listener serving them one by one would reach its limit.
TEST(OAuthSignIn, IdleConnectionsDoNotHoldTheRealRedirect) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener);
  SignInOptions options;
  // Longer than the limit below, so no idle connection can time out during the test and make room
  // for the redirect.
  options.read_timeout = std::chrono::minutes(10);
  options.limit = std::chrono::seconds(60);
  auto outcome = std::async(std::launch::async, [&] { return handle_oauth_redirect(*listener, "s", options); });
  std::vector<int> idle;
  // The listener keeps 32 waiting, so connections 33 to 40 each push out the oldest one, eight in
  // all, before the redirect is even sent.
  for (int i = 0; i < 40; ++i) {
    idle.push_back(connect_to(listener->port()));
    ASSERT_GE(idle.back(), 0) << std::strerror(errno);
  }
  // Breaks off inside the name "state". The parameter read is then "sta", which matches nothing,
  // so the code "x" must not become the result.
  const std::string partial = "GET /?code=x&sta";
  (void)::send(idle.back(), partial.data(), partial.size(), MSG_NOSIGNAL);
  // Comes last, behind all the idle connections, and still has to be answered with the success
  // page.
  std::string answer = exchange(listener->port(), get("/?code=c&state=s"));
  auto result = outcome.get();
  // The idle ends stay open until the result is in, so that a hang-up does not free their places
  // early.
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(*result, "c");
  EXPECT_NE(answer.find("Vund is connected"), std::string::npos) << answer;
}

// A connection that never sends anything is answered 404 once its read time is up, and the wait
// goes on.
TEST(OAuthSignIn, SilentConnectionIsAnsweredOnceItsTimeIsUp) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener);
  SignInOptions options;
  // Short, so that the test is quick; `limit` keeps its default and cannot be what ends the silent
  // connection.
  options.read_timeout = 50ms;
  auto outcome = std::async(std::launch::async, [&] { return handle_oauth_redirect(*listener, "s", options); });
  // Unlike exchange with an empty request, this leaves the sending side open, so the listener sees
  // no event and only the read time-out can end the connection.
  int silent = connect_to(listener->port());
  ASSERT_GE(silent, 0) << std::strerror(errno);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::recv(silent, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(silent);
  EXPECT_EQ(answer, kNotFound);
  // Succeeds only if the listener is still waiting after the time-out.
  EXPECT_NE(exchange(listener->port(), get("/?code=c&state=s")).find("Vund is connected"), std::string::npos);
  auto result = outcome.get();
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(*result, "c");
}

// The error texts come from the request: a line feed in them must not start a forged log line.
TEST(OAuthSignIn, ErrorTextIsLoggedWithControlCharactersEscaped) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Message text alone, without time or level, so the output can be compared literally.
  sink->set_pattern("%v");
  auto log = core::logger("vund_lib::mail::oauth");
  // Added before serve starts its thread and removed after serve has collected it, because the
  // list of sinks has no lock of its own. The removal also keeps the logger from writing to `out`
  // after the test ends.
  log->sinks().push_back(sink);
  // The control characters are sent as escapes, since a raw line feed would end the request line.
  // They turn into real ones in form_decode: "%0A" becomes a line feed and "%1B" an escape
  // character.
  Served served = serve({get("/?state=good-state&error=bad%0Aerror&error_description=x%0D%0A[vund_lib]+forged%1B")});
  std::erase(log->sinks(), sink);
  ASSERT_FALSE(served.outcome);
  // The error handed to the caller keeps the decoded characters; the escaping belongs to the log
  // line alone.
  EXPECT_EQ(served.outcome.error().message(), "x\r\n[vund_lib] forged\x1b");
  EXPECT_EQ(out.str(),
            "oauth redirect returned an error error=\"bad\\nerror\" detail=\"x\\r\\n[vund_lib] forged\\x1b\"\n");
}

TEST(OAuthSignIn, NoDecidingRequestTimesOut) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener);
  SignInOptions options;
  options.limit = 50ms;
  // Runs on the test's own thread, as no client has to connect meanwhile; the limit alone ends the
  // call.
  auto result = handle_oauth_redirect(*listener, "s", options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "oauth");
  EXPECT_EQ(result.error().message(), "authorization timed out");
}

TEST(OAuthSignIn, BrowserThatCannotOpenFailsAndClosesTheListener) {
  std::string opened;
  auto result = authorize_in_browser(OAuthEndpoints{}, {"id", "", OAuthProvider::Google}, [&](std::string_view url) {
    // Copies the address, because the view points into a string local to authorize_in_browser that
    // is gone when it returns.
    opened = url;
    return core::Result<void>(core::AppError::other("opener", "no browser here"));
  });
  ASSERT_FALSE(result);
  // The opener's own code "opener" is replaced by "oauth"; its message survives behind the prefix.
  EXPECT_EQ(result.error().code(), "oauth");
  EXPECT_EQ(result.error().message(), "cannot open browser: no browser here");
  auto redirect = redirect_query_param(opened, "redirect_uri");
  ASSERT_TRUE(redirect);
  ASSERT_TRUE(redirect->starts_with("http://127.0.0.1:"));
  EXPECT_EQ(exchange(static_cast<std::uint16_t>(std::stoi(redirect->substr(17))), get("/")), "connect failed");
}

}  // namespace
}  // namespace tavrin::accounts
