/*
 * Runs HttpClient against a local HttpFake server: a test scripts replies by method and path with
 * route, sends a request through send or stream, then checks the answer and often what the fake
 * recorded. Failures are told apart by the error's kind through is_other and by its message text.
 * Time-outs are mostly driven by a test clock handed in through HttpClientOptions, so that minutes
 * pass without waiting. The client keeps only a pointer to that clock, which is why the tests
 * declare the clock before the client.
 */
#include "net/http.h"

#include <atomic>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/http_fake.h"
#include "support/test_ca.h"

namespace tavrin::net {
namespace {

using testing::FakeReply;
using testing::FakeRequest;
using testing::HttpFake;

// Leaves the method at its default "GET" and sets no time-outs of its own, so the client's options
// apply; a test that needs POST changes the method afterwards.
HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// The entry has the form "host:port:address". Having one also turns proxies off, so the request
// goes straight to the pinned address.
HttpClientOptions pinned(std::string entry) {
  HttpClientOptions options;
  options.resolve = {std::move(entry)};
  return options;
}

// Takes the options by value so that the test CA can be combined with others, such as those from
// pinned(). An extra_trust_anchor already set is replaced.
HttpClient trusting_client(HttpClientOptions options = {}) {
  options.extra_trust_anchor = testing::test_ca().ca_cert;
  return HttpClient(std::move(options));
}

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheAnswer) {
  HttpFake fake;
  // Written out raw so that the blank after "a b" reaches the client; Content-Length 5 matches
  // "hello".
  fake.route("POST", "/token", FakeReply::raw("HTTP/1.1 201 Created\r\nX-Trace: a b \r\nContent-Type: text/plain\r\n"
                                                  "Content-Length: 5\r\nConnection: close\r\n\r\nhello"));
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = fake.base_url() + "/token?x=1";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Second", "2"}};
  request.body = "grant_type=refresh_token&refresh_token=r1";
  auto response = client.send(request);
  ASSERT_TRUE(response) << response.error().debug();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "hello");
  // The lookup ignores case, and the trailing blank of the raw header line must be gone.
  EXPECT_EQ(response->header("x-trace"), "a b");
  EXPECT_EQ(response->header("content-type"), "text/plain");

  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/token?x=1");
  EXPECT_EQ(seen[0].body, "grant_type=refresh_token&refresh_token=r1");
  // 24 bytes for the first field, 1 for the ampersand and 16 for the second field make 41.
  EXPECT_EQ(seen[0].header("Content-Length"), "41");
  EXPECT_EQ(seen[0].header("X-Second"), "2");
  // libcurl can add "Expect: 100-continue" to a request with a body by itself and then wait for an
  // interim answer, so the test makes sure none is sent.
  EXPECT_FALSE(seen[0].header("Expect").has_value());
  // Searched in the raw request because a lookup by name would not show the order.
  auto content_type = seen[0].raw.find("Content-Type: application/x-www-form-urlencoded\r\n");
  auto second = seen[0].raw.find("X-Second: 2\r\n");
  EXPECT_LT(content_type, second) << "headers keep their order";
}

TEST(HttpClient, AnswersOfEveryStatusAreReturnedAndRedirectsNotFollowed) {
  struct Case {
    const char* name;
    FakeReply reply;
    long status;
    std::string body;
  };
  // The 204 reply has neither a body nor a Content-Length, so the client must know from the status
  // that nothing follows.
  const Case kCases[] = {
      {"client error", FakeReply::http(400, R"({"error":"invalid_grant"})"), 400, R"({"error":"invalid_grant"})"},
      {"server error", FakeReply::http(503, "busy", {}), 503, "busy"},
      {"redirect", FakeReply::http(302, "", {{"Location", "/elsewhere"}}), 302, ""},
      {"no content", FakeReply::raw("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"), 204, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpFake fake;
    fake.route("GET", "/r", c.reply);
    auto response = HttpClient().send(get(fake.base_url() + "/r"));
    ASSERT_TRUE(response) << response.error().debug();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    // Following the 302 to /elsewhere would show up here as a second request.
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST(HttpClient, TlsTrustsOnlyTheGivenAnchorAndChecksTheName) {
  HttpFake fake(HttpFake::Mode::Tls);
  fake.route("GET", "/ok", FakeReply::http(200, "secure"));
  const std::string port = std::to_string(fake.port());

  auto trusted = trusting_client().send(get(fake.base_url() + "/ok"));
  ASSERT_TRUE(trusted) << trusted.error().debug();
  EXPECT_EQ(trusted->body, "secure");

  // Default options leave only the system trust store, which does not hold the test CA, so the
  // same server is now refused.
  auto untrusted = HttpClient().send(get(fake.base_url() + "/ok"));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().is_other("network")) << untrusted.error().debug();
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos) << untrusted.error().message();

  // Pinned to the fake's address, but the certificate does not name this host.
  auto wrong_name = trusting_client(pinned("mail.example.test:" + port + ":127.0.0.1"))
                        .send(get("https://mail.example.test:" + port + "/ok"));
  // The CA is trusted in this client, so the refusal has to come from the host name check, and the
  // message must show the name that was asked for.
  ASSERT_FALSE(wrong_name);
  EXPECT_TRUE(wrong_name.error().is_other("network")) << wrong_name.error().debug();
  EXPECT_NE(wrong_name.error().message().find("mail.example.test"), std::string::npos) << wrong_name.error().message();
}

// Names under .test are reserved and do not resolve in public DNS, so an answer shows that the pin
// was used.
TEST(HttpClient, ResolvePinsAHostToAnAddress) {
  HttpFake fake;
  fake.route("GET", "/pinned", FakeReply::http(200, "here"));
  const std::string port = std::to_string(fake.port());
  HttpClient client(pinned("api.example.test:" + port + ":127.0.0.1"));
  auto response = client.send(get("http://api.example.test:" + port + "/pinned"));
  ASSERT_TRUE(response) << response.error().debug();
  EXPECT_EQ(response->body, "here");
  // The pin changes only where the connection goes; the Host header keeps the name and the
  // non-default port.
  EXPECT_EQ(fake.requests().at(0).header("Host"), "api.example.test:" + port);
}

TEST(HttpClient, RefusesHeadersWithLineBreaks) {
  HttpFake fake;
  const std::vector<HttpHeader> kCases[] = {
      {{"X-Value", "a\r\nInjected: yes"}},
      {{"X-Name\r\nInjected", "v"}},
      {{"X-Value", "a\nb"}},
  };
  for (const auto& headers : kCases) {
    SCOPED_TRACE(headers[0].name + "=" + headers[0].value);
    auto request = get(fake.base_url() + "/");
    request.headers = headers;
    auto response = HttpClient().send(request);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is_other("network"));
  }
  // The refusal must come before anything is sent: no case may leave a request at the server.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpClient, NetworkFailuresCarryCurlsText) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // sin_port stays 0, so the kernel picks a free port; getsockname then reads back which one it
  // was, in network byte order.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nobody listens there now
  auto response = HttpClient().send(get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is_other("network"));
  EXPECT_NE(response.error().message().find("Failed to connect"), std::string::npos) << response.error().message();
}

TEST(HttpClient, StreamsTheBodyInPiecesAfterTheHead) {
  HttpFake fake;
  fake.route("POST", "/events",
             FakeReply::streamed(200, {{"Content-Type", "text/event-stream"}},
                                 {"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"}));
  std::vector<std::string> order;
  std::string joined;
  HttpStreamHandlers handlers{
      .on_head = [&](const HttpResponse& head) {
        order.push_back("head " + std::to_string(head.status) + " " + head.header("content-type").value_or(""));
        return true;
      },
      .on_chunk = [&](std::string_view chunk) {
        // Transport may merge or split the three pieces, so neighbouring chunks are folded into
        // one "body" entry and only the joined text is compared. Calling back() needs a non-empty
        // vector, which holds because on_head runs before any chunk.
        if (order.back() != "body") order.push_back("body");
        joined += chunk;
        return true;
      }};
  auto request = get(fake.base_url() + "/events");
  request.method = "POST";
  request.body = "{}";
  auto head = HttpClient().stream(request, handlers);
  ASSERT_TRUE(head) << head.error().debug();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(order, (std::vector<std::string>{"head 200 text/event-stream", "body"}));
  EXPECT_EQ(joined, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
}

TEST(HttpClient, EndedTransfersReportWhy) {
  HttpFake fake;
  fake.route("GET", "/big", FakeReply::http(200, std::string(5000, 'b')));
  fake.route("GET", "/stream", FakeReply::streamed(200, {}, {"part one", "part two"}, true));

  HttpClientOptions small;
  // The 5000-byte answer is above this limit of 4096.
  small.max_body_bytes = 4096;
  auto too_large = HttpClient(small).send(get(fake.base_url() + "/big"));
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().is_other("network"));
  EXPECT_EQ(too_large.error().message(), "response too large");

  // on_head stays unset, so the client must skip an empty handler: calling an empty std::function
  // throws.
  HttpStreamHandlers stop_at_first;
  stop_at_first.on_chunk = [](std::string_view) { return false; };
  auto stopped = HttpClient().stream(get(fake.base_url() + "/stream"), stop_at_first);
  ASSERT_FALSE(stopped);
  // A handler that returns false gives "cancelled", whereas the size limit above gives "network".
  EXPECT_TRUE(stopped.error().is_other("cancelled"));
  fake.release_held();
}

TEST(HttpClient, CancelTokenEndsARequestInFlight) {
  HttpFake fake;
  core::CancelToken cancel;
  // The server cancels the token itself once the request has arrived, then never answers.
  fake.route("GET", "/slow", [&](const FakeRequest&) {
    cancel.cancel();
    return FakeReply::streamed(200, {}, {}, true);
  });
  auto request = get(fake.base_url() + "/slow");
  // The request holds a copy while the route handler cancels the local token, so copies must share
  // their state for the call to end.
  request.cancel = cancel;
  auto response = HttpClient().send(request);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is_other("cancelled"));
  EXPECT_EQ(response.error().message(), "request cancelled");
}

// A clock that moves a minute each time it is read: every progress report without new bytes then
// counts as a minute of silence.
class TickingClock final : public core::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    // The first read gives minute 1 and the next minute 2, so two reads are never less than a
    // minute apart.
    return std::chrono::steady_clock::time_point(std::chrono::minutes(++ticks_));
  }
  // Reads the counter without moving it; only steady_now makes time pass.
  std::int64_t unix_now() const override { return 1'700'000'000 + 60 * ticks_.load(); }

 private:
  // Mutable because steady_now is const in the Clock interface yet has to count its calls.
  mutable std::atomic<std::int64_t> ticks_{0};
};

TEST(HttpClient, IdleWatchdogEndsAStalledAnswer) {
  HttpFake fake;
  fake.route("GET", "/stall", FakeReply::streamed(200, {}, {"first bytes"}, true));
  TickingClock clock;
  HttpClientOptions options;
  // One clock step of 60 s stays under this limit and two, 120 s, exceed it, so the watchdog fires
  // without a real wait of 90 seconds. The total time stays at zero, no limit, so it cannot end
  // the request first.
  options.timeouts.idle = std::chrono::seconds(90);
  options.clock = &clock;
  HttpClient client(options);
  auto response = client.send(get(fake.base_url() + "/stall"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is_other("network"));
  EXPECT_EQ(response.error().message(), "Operation timed out: no data for 90000 ms");
}

// An answer that never stops arriving ends at the total time, measured on the client's clock,
// although no wait for data ever comes near the idle limit.
TEST(HttpClient, TotalTimeEndsAnAnswerThatKeepsArriving) {
  HttpFake fake;
  fake.route("GET", "/endless", FakeReply::repeating(200, {}, {}, std::string(4096, 'x')));
  // Stands still unless advanced, so the chunk handler below alone decides how much time passes.
  core::FakeClock clock;
  HttpClientOptions options;
  options.timeouts.idle = std::chrono::hours(1);
  options.timeouts.total = std::chrono::minutes(10);
  options.clock = &clock;
  HttpClient client(options);
  int chunks = 0;
  auto response = client.stream(get(fake.base_url() + "/endless"),
                                {.on_head = {}, .on_chunk = [&](std::string_view) {
                                   ++chunks;
                                   clock.advance(std::chrono::minutes(1));
                                   return true;
                                 }});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is_other("network"));
  EXPECT_EQ(response.error().message(), "Operation timed out: the request took longer than 600000 ms");
  // Each chunk adds a minute, so the tenth brings the clock to exactly 10 minutes, or 600000 ms.
  // An eleventh must not be delivered: reaching the limit already counts as exceeding it.
  EXPECT_EQ(chunks, 10);
}

TEST(HttpClient, TotalTimeoutEndsASlowAnswer) {
  HttpFake fake;
  fake.route("GET", "/stall", FakeReply::streamed(200, {}, {"first bytes"}, true));
  HttpClientOptions options;
  // No clock is set, so these are 150 real milliseconds; idle stays at zero, which leaves the
  // total time as the only limit that can end the stalled answer.
  options.timeouts.total = std::chrono::milliseconds(150);
  HttpClient client(options);
  auto response = client.send(get(fake.base_url() + "/stall"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is_other("network"));
  // Looks only for the words "timed out", since either the client's own check or curl's limit may
  // end the transfer and their full texts can differ.
  EXPECT_NE(response.error().message().find("timed out"), std::string::npos) << response.error().message();
}

}  // namespace
}  // namespace tavrin::net
