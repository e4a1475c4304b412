/*
 * Carries an OAuth sign-in from a fresh local port to an authorization code. authorize_in_browser
 * binds the listener first, since the port is part of the redirect address, then has the address
 * opened and passes listener and state to handle_oauth_redirect. That is a single-threaded poll
 * loop which owns the accepted descriptors; serve answers and closes one, and decide judges its
 * request without touching a socket. The result travels back as an optional, where empty means
 * answered but not decisive, so the loop goes on.
 */
#include "accounts/oauth_signin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "content/calendar_links.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/unicode.h"
#include "net/url_guard.h"

namespace tavrin::accounts {

namespace {

using core::AppError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGoogleScopes = "https://mail.google.com/ openid email";
// offline_access does for Microsoft what access_type=offline does for Google: it asks for a
// refresh token.
constexpr std::string_view kMicrosoftScopes =
    "https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send offline_access openid "
    "email profile";
constexpr std::size_t kMaxRequestBytes = 8192;
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
// Connections waiting for their request at once; a further one ends the oldest, so a local
// process that opens many and sends nothing cannot use up the listener's descriptors.
constexpr std::size_t kMaxWaitingConnections = 32;

// The -1 doubles as the "not a hex digit" test, so form_decode checks both digits before doing
// arithmetic with them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte of "/".
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Runs once over the joined bytes, because one character can span several escapes: "%C3%A9" is
  // two bytes but a single letter.
  return core::decode_utf8_lossy(out);
}

namespace {

// Builds a new string character by character, so the "&" of an entity just written is not escaped
// again. Quotes pass unchanged, which suits text between tags but not an attribute value.
std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into an error return instead of a SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Gives up without a report: whether the page arrives does not change the outcome decide has
    // reached.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Milliseconds from now until `deadline`, for poll (0 when passed).
int remaining_ms(Clock::time_point now, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  // The conversion above drops fractions, so 0.4 ms left becomes 0 and poll returns at once. The
  // cap keeps the value within int.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

// One read of at most kMaxRequestBytes; a failure reads as nothing.
std::string read_request(int fd) {
  std::string buffer(kMaxRequestBytes, '\0');
  ssize_t n = 0;
  do {
    // MSG_DONTWAIT keeps one connection from blocking the whole loop if poll's readiness proves
    // spurious.
    n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::string request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  auto fields = core::split_white_space(line);
  // An empty or one-word request becomes "/", a valid URL without a state, so decide answers it
  // 404 and not 400.
  if (fields.size() < 2) return "/";
  return std::string(fields[1]);
}

struct Decision {
  std::optional<core::Result<std::string>> outcome;  // none: answered 404, keep waiting
  std::string response;
};

// A code wins when a request carries both a code and an error. A matching state with neither is
// answered 404 and leaves the sign-in open.
Decision decide(std::string_view request, std::string_view expected_state) {
  const std::string url = "http://localhost" + request_target(request);
  // Only the browser coming back from the provider knows the state: a request without it, or
  // one that is no URL at all, is some other local client and must not end the sign-in.
  if (!net::parse_url(url)) return {std::nullopt, std::string(kBadRequest)};
  auto state = redirect_query_param(url, "state");
  if (!state || *state != expected_state) return {std::nullopt, std::string(kNotFound)};
  auto code = redirect_query_param(url, "code");
  auto error = redirect_query_param(url, "error");
  auto description = redirect_query_param(url, "error_description");

  auto page_response = [](const std::string& page) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        page.size(), page);
  };
  if (code) {
    return {core::Result<std::string>(std::move(*code)),
            page_response(oauth_result_page("Vund is connected", "You can close this tab and return to the app."))};
  }
  if (error) {
    // Without a description the error code stands in, which is why classify_oauth_error treats the
    // text "access_denied" as no explanation.
    std::string detail = description ? *description : *error;
    std::string classified = classify_oauth_error(*error, detail);
    std::string page;
    if (classified == "oauth_cancelled") {
      page = oauth_result_page("Authorization was cancelled", "You can close this tab.");
    } else {
      // Quoted with control characters escaped: the texts come from the request.
      core::logger("vund_lib::mail::oauth")->warn("oauth redirect returned an error error={:?} detail={:?}", *error, detail);
      page = oauth_result_page("Authorization failed", detail);
    }
    return {core::Result<std::string>(AppError::other(classified, detail)), page_response(page)};
  }
  return {std::nullopt, std::string(kNotFound)};
}

// A connection accepted by the listener, waiting for its request until `read_by`.
struct Waiting {
  int fd;
  Clock::time_point read_by;
};

// Answers the request read from `fd` (empty: nothing arrived in time) and closes it; the outcome
// when the request decided the sign-in.
std::optional<core::Result<std::string>> serve(int fd, std::string_view request, std::string_view expected_state) {
  Decision decision = decide(core::decode_utf8_lossy(request), expected_state);
  write_all(fd, decision.response);
  if (decision.outcome) ::shutdown(fd, SHUT_WR);
  ::close(fd);
  // A member of a local object is not moved implicitly on return. The descriptor is closed by now,
  // so the caller must drop it and not close it again.
  return std::move(decision.outcome);
}

}  // namespace

std::string random_url_token() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes reports success with 1 alone; going on after a failure could encode the zeros of
  // the initialiser as a guessable token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) core::fatal("no source of random bytes");
  return core::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string pkce_challenge(std::string_view verifier) {
  // Sized for the largest digest OpenSSL has; SHA-256 fills 32 bytes, so only `length` bytes are
  // encoded.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    core::fatal("SHA-256 failed");
  }
  return core::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string build_authorize_url(const OAuthEndpoints& endpoints, const OAuthClientConfig& config,
                                std::string_view redirect_uri, std::string_view code_challenge,
                                std::string_view state) {
  const bool google = config.provider == OAuthProvider::Google;
  // The pairs are views into the arguments and constants, so they must not outlive this call.
  std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"client_id", config.client_id},
      {"redirect_uri", redirect_uri},
      {"response_type", "code"},
      {"scope", google ? kGoogleScopes : kMicrosoftScopes},
      {"code_challenge", code_challenge},
      {"code_challenge_method", "S256"},
      {"state", state}};
  if (google) pairs.emplace_back("access_type", "offline");
  pairs.emplace_back("prompt", google ? "consent" : "select_account");
  std::string url = google ? endpoints.google_authorize : endpoints.microsoft_authorize;
  // The first separator is "?", so the endpoint has to come without a query of its own.
  char sep = '?';
  for (const auto& [name, value] : pairs) {
    url.push_back(sep);
    url += content::form_urlencode(name);
    url.push_back('=');
    url += content::form_urlencode(value);
    sep = '&';
  }
  return url;
}

// Splits at the raw separators before decoding, so an escaped "%26" inside a value does not cut
// it. In "?a=1&&code=2#frag" the fragment goes first, "a=1" and the empty pair are passed over,
// and "code" gives "2".
std::optional<std::string> redirect_query_param(std::string_view url, std::string_view name) {
  auto question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string classify_oauth_error(std::string_view error, std::string_view description) {
  if (error != "access_denied") return "oauth";
  std::string_view trimmed = core::trim(description);
  if (trimmed.empty() || trimmed == "access_denied" || trimmed.find("AADSTS65004") != std::string_view::npos) {
    return "oauth_cancelled";
  }
  return "oauth_consent_blocked";
}

std::string oauth_result_page(std::string_view title, std::string_view text) {
  return "<html><body style=\"font-family:sans-serif;text-align:center;padding-top:20vh\"><h2>" + escape_html(title) +
         "</h2><p>" + escape_html(text) + "</p></body></html>";
}

core::Result<LoopbackListener> LoopbackListener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return AppError::other("oauth", std::string("cannot bind loopback port: ") + std::strerror(errno));
  // The zeroed struct leaves the port at 0, which makes the system choose a free one; getsockname
  // below reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    // Saved because close may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    return AppError::other("oauth", std::string("cannot bind loopback port: ") + std::strerror(e));
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int e = errno;
    ::close(fd);
    return AppError::other("oauth", std::strerror(e));
  }
  return LoopbackListener(fd, ntohs(address.sin_port));
}

// Leaves -1 behind, so the source's destructor closes nothing and the descriptor keeps a single
// owner.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::string> handle_oauth_redirect(const LoopbackListener& listener, std::string_view expected_state,
                                                const SignInOptions& options) {
  // Fixed once, so requests that decide nothing do not extend the wait.
  const auto deadline = Clock::now() + options.limit;
  // Connections are served side by side: one that stays silent (a browser's speculative
  // connection, or another local client) neither holds up the redirect nor ends the wait.
  std::vector<Waiting> waiting;
  // Each return below calls this first, as a Waiting does not close its descriptor itself.
  auto close_waiting = [&] {
    for (const Waiting& w : waiting) ::close(w.fd);
  };
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) {
      close_waiting();
      return AppError::other("oauth", "authorization timed out");
    }
    // Silent connections whose time is up count as empty requests.
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (it->read_by > now) {
        ++it;
        continue;
      }
      (void)serve(it->fd, {}, expected_state);
      it = waiting.erase(it);
    }
    // poll sleeps until the nearest due time: with 600 s left overall and a connection due in 5 s,
    // at most 5 s.
    Clock::time_point wake = deadline;
    // Index 0 is the listener and polled[i] belongs to waiting[i - 1], so `waiting` must stay
    // unchanged until the loop over `polled` is done.
    std::vector<pollfd> polled{{listener.fd(), POLLIN, 0}};
    for (const Waiting& w : waiting) {
      polled.push_back({w.fd, POLLIN, 0});
      wake = std::min(wake, w.read_by);
    }
    int ready = ::poll(polled.data(), polled.size(), remaining_ms(now, wake));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      int e = errno;
      close_waiting();
      return AppError::other("oauth", std::strerror(e));
    }
    if (ready == 0) continue;
    std::vector<Waiting> still;
    for (std::size_t i = 1; i < polled.size(); ++i) {
      const Waiting& w = waiting[i - 1];
      // Other events than data count too, such as a hang-up; if the read then yields nothing, the
      // connection is answered 404 and dropped.
      if (polled[i].revents == 0) {
        still.push_back(w);
        continue;
      }
      if (auto outcome = serve(w.fd, read_request(w.fd), expected_state)) {
        // With three waiting and the redirect on the second (i = 2), `still` holds the first and
        // gains the third here. The second is left out because serve has closed it.
        for (std::size_t j = i + 1; j < polled.size(); ++j) still.push_back(waiting[j - 1]);
        waiting = std::move(still);
        close_waiting();
        return std::move(*outcome);
      }
    }
    waiting = std::move(still);
    // Comes after the waiting connections, as a new descriptor has no entry in this round's
    // `polled`. One is accepted per round; if more are queued, the next poll returns at once.
    if (polled[0].revents != 0) {
      int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        int e = errno;
        close_waiting();
        return AppError::other("oauth", std::strerror(e));
      }
      // Connections are appended on arrival and removals keep their order, so the front is the
      // oldest.
      if (waiting.size() >= kMaxWaitingConnections) {
        (void)serve(waiting.front().fd, {}, expected_state);
        waiting.erase(waiting.begin());
      }
      // Reads the clock again, because poll may have slept long since `now` was taken and that
      // would cut the read time short.
      waiting.push_back({fd, Clock::now() + options.read_timeout});
    }
  }
}

core::Result<AuthorizationGrant> authorize_in_browser(const OAuthEndpoints& endpoints, const OAuthClientConfig& config,
                                                      const BrowserOpener& open_browser,
                                                      const SignInOptions& options) {
  // Listening starts before the browser opens, so a redirect that comes back quickly waits in the
  // backlog.
  LoopbackListener listener = TV_TRY(LoopbackListener::open());
  AuthorizationGrant grant;
  // Kept in the grant because the token request has to repeat the same redirect address.
  grant.redirect_uri = "http://127.0.0.1:" + std::to_string(listener.port());
  // Two tokens make 86 characters, within the 43 to 128 that PKCE allows. Only the hash of the
  // verifier goes into the address.
  grant.code_verifier = random_url_token() + random_url_token();
  const std::string state = random_url_token();
  const std::string url = build_authorize_url(endpoints, config, grant.redirect_uri, pkce_challenge(grant.code_verifier), state);
  // Calling an empty std::function would throw instead of returning an error.
  if (!open_browser) return AppError::other("oauth", "cannot open browser: no browser opener");
  if (auto opened = open_browser(url); !opened) {
    return AppError::other("oauth", "cannot open browser: " + opened.error().message());
  }
  // The limit starts counting here, so time spent inside open_browser is not part of it.
  grant.code = TV_TRY(handle_oauth_redirect(listener, state, options));
  return grant;
}

}  // namespace tavrin::accounts
