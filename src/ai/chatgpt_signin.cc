/*
 * Links a ChatGPT account through the user's browser. chatgpt_connect opens a loopback listener,
 * sends the browser to the authorization page and waits in serve_chatgpt_callback for the
 * redirect; it then trades the returned code for tokens, has verify_chatgpt_id_token check the
 * identity and stores the session. Three random values made for each attempt hold the steps
 * together: state marks the redirect, nonce the ID token and the PKCE verifier the code exchange.
 * Before the identity is verified only the host id is written to the vault, so an attempt that
 * fails earlier leaves the stored session as it was.
 */
#include "ai/chatgpt_signin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "accounts/oauth.h"
#include "accounts/oauth_signin.h"
#include "accounts/secrets.h"
#include "ai/product_commands.h"
#include "core/base64.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/unicode.h"

namespace tavrin::ai {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- Callback listener ----------------------------------------------------------------------

constexpr std::size_t kRequestLineLimit = 12288;

// Never negative, because poll takes a negative timeout as "wait for ever". The cast cuts
// fractions, so 0.9 ms left already counts as 0 and ends the wait.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Closes the connection on every path out.
struct Connection {
  // Owned by this object. Do not copy a Connection: each copy would close the same descriptor
  // number.
  int fd;
  ~Connection() { ::close(fd); }
};

// The request line: bytes up to and including the first line feed, read within `limit`; none when
// the time runs out, the read fails, nothing arrives or the limit of bytes is used up first.
std::optional<std::string> read_request_line(int fd, std::chrono::milliseconds limit) {
  // One deadline for the whole line and not for each read, so a client that sends a byte now and
  // then cannot stretch the wait.
  const auto deadline = Clock::now() + limit;
  std::string line;
  char chunk[4096];
  while (line.size() < kRequestLineLimit) {
    pollfd p{fd, POLLIN, 0};
    int wait = remaining_ms(deadline);
    if (wait == 0) return std::nullopt;
    int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    // Caps the total and not just this read: three full chunks use up the limit (3 × 4096 =
    // 12288), and the line never grows past it.
    std::size_t room = std::min(sizeof chunk, kRequestLineLimit - line.size());
    ssize_t got = ::recv(fd, chunk, room, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that the peer closed its side before a line feed came; the partial line is
    // dropped.
    if (got <= 0) return std::nullopt;
    line.append(chunk, static_cast<std::size_t>(got));
    if (auto end = line.find('\n'); end != std::string::npos) {
      // A line that filled the whole read limit is refused even when its line feed came last.
      if (end + 1 >= kRequestLineLimit) return std::nullopt;
      // Bytes after the line feed (the rest of the request) are not needed.
      line.resize(end + 1);
      return line;
    }
  }
  // Reached when the limit is used up without a line feed.
  return std::nullopt;
}

// The socket is made non-blocking so that a browser that does not read cannot hold the thread in
// send; waiting happens only in poll, which the deadline bounds.
void write_page(int fd, std::chrono::milliseconds limit) {
  const std::string page = chatgpt_result_page();
  const auto deadline = Clock::now() + limit;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t sent = 0;
  while (sent < page.size()) {
    // Sending to a connection the browser has closed would raise SIGPIPE and by default end the
    // process; with MSG_NOSIGNAL it is a plain error. A send may take only part of the page, hence
    // the offset.
    ssize_t n = ::send(fd, page.data() + sent, page.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int wait = remaining_ms(deadline);
      if (wait > 0 && ::poll(&p, 1, wait) > 0) continue;
    }
    return;  // a failed or slow write is given up: the sign-in goes on regardless
  }
}

// ASCII white space splitting of the request line.
std::vector<std::string_view> split_words(std::string_view line) {
  // The words are views into the line, so the caller must keep its text alive while using them.
  std::vector<std::string_view> words;
  std::size_t at = 0;
  // A fixed list instead of isspace, which depends on the locale and is undefined for negative
  // char values such as bytes of UTF-8 text.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (at < line.size()) {
    while (at < line.size() && space(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !space(line[end])) ++end;
    // White space at the end of the line leaves an empty range here, which is not a word: "GET /x
    // HTTP/1.1\r\n" gives three words.
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// The query parameters of the callback target, or none when the target is not the callback path
// with at least one parameter.
std::optional<std::map<std::string, std::string>> callback_params(std::string_view target) {
  // The fragment goes first, so a question mark inside it cannot start a query.
  // "/auth/callback?#x" is cut to "/auth/callback?", has no parameters and yields none.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  auto question = target.find('?');
  if (question == std::string_view::npos || target.substr(0, question) != "/auth/callback") return std::nullopt;
  std::string_view query = target.substr(question + 1);
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Names and values are decoded only after the split, so an encoded "&" or "=" (%26, %3D) stays
    // inside its value. Without "=" the whole piece is the name: "a=1&&b&a=2" gives a = "2" and b
    // = "".
    std::string name = accounts::form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : accounts::form_decode(pair.substr(eq + 1));
    params.insert_or_assign(std::move(name), std::move(value));
  }
  if (params.empty()) return std::nullopt;
  return params;
}

// ---- ID token -------------------------------------------------------------------------------

core::AppError unverified() {
  // Every failed check of the token gives this same error, which does not tell which one failed.
  // Failures of the key-set request keep their own errors.
  return core::AppError::other("chatgpt_auth", "OpenAI sign-in identity could not be verified");
}

// Any JSON value passes, even a number or null, so the callers must check for an object:
// string_member does it for the header, verify_chatgpt_id_token for the claims.
std::optional<json> decode_json_part(std::string_view part) {
  auto bytes = core::base64url_decode(part);
  if (!bytes) return std::nullopt;
  json parsed = core::parse_json_lenient(*bytes).value_or(json::value_t::discarded);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// None covers a value that is not an object, an absent member and a member of another type.
// Comparing the result with a wanted text therefore refuses all three, since an empty optional
// equals no text.
std::optional<std::string> string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// An RSA public key from big-endian modulus and exponent bytes.
Pkey rsa_public_key(const std::string& n, const std::string& e) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr), BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr), BN_free);
  if (!bn_n || !bn_e) return nullptr;
  // Counted from the highest set bit, so leading zero bytes add nothing: 256 bytes starting with
  // 0x80 make 2048 bits and pass, starting with 0x7f they make 2047 and fail. The upper bound
  // limits the work a fetched key can cause.
  const int bits = BN_num_bits(bn_n.get());
  if (bits < 2048 || bits > 8192) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The builder only refers to the two numbers, so bn_n and bn_e must stay alive until
  // OSSL_PARAM_BLD_to_param has copied them.
  if (!build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Must start as null: EVP_PKEY_fromdata then creates a new key, which the returned Pkey takes
  // over.
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  return Pkey(key);
}

// RSASSA-PKCS1-v1_5 with SHA-256.
bool rs256_valid(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest is fixed here and an RSA key uses PKCS #1 v1.5 padding by default, so nothing from
  // the token picks the algorithm. The comparisons with 1 matter: OpenSSL may also return negative
  // values for errors, which would count as true in a plain test.
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The audience may be a text or an array, but an array must hold this client alone: ["c"] passes
// for client "c", ["c","d"] does not.
bool audience_matches(const json& claims, std::string_view client_id) {
  auto it = claims.find("aud");
  if (it == claims.end()) return false;
  if (it->is_string()) return it->get<std::string>() == client_id;
  return it->is_array() && it->size() == 1 && (*it)[0].is_string() && (*it)[0].get<std::string>() == client_id;
}

}  // namespace

std::string chatgpt_result_page() {
  constexpr std::string_view body = "Return to Tavrin to see the result. يمكنك الرجوع إلى تافرين.";
  // Content-Length counts bytes, which is what size() gives; the Arabic letters take two bytes
  // each in UTF-8, so a count of characters would cut the page short.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
}

core::Result<std::map<std::string, std::string>> serve_chatgpt_callback(int listen_fd, std::string_view expected_state,
                                                                        const ChatgptListenerLimits& limits) {
  // Covers all connections together, so refused requests do not extend the wait. It is checked
  // only between connections: one accepted at the last moment still gets its own limits, with the
  // defaults up to 3 + 2 seconds beyond the 240.
  const auto deadline = Clock::now() + limits.browser;
  for (;;) {
    pollfd p{listen_fd, POLLIN, 0};
    int wait = remaining_ms(deadline);
    if (wait == 0) return core::AppError::other("chatgpt_auth", "ChatGPT sign-in timed out");
    int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return core::AppError::from_errno(errno, "loopback listener");
    if (ready == 0) continue;  // the deadline check above ends the wait
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that gave up before being accepted is no fault of the listener, so the wait goes
      // on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return core::AppError::from_errno(errno, "loopback listener");
    }
    Connection connection{fd};
    auto line = read_request_line(fd, limits.request_line);
    if (!line) continue;
    // The words below are views into this string, so it has to be a named variable that outlives
    // them.
    const std::string text = core::decode_utf8_lossy(*line);
    auto words = split_words(text);
    // Other requests, such as a browser asking for a site icon, are passed over and the wait
    // continues.
    if (words.size() < 2 || words[0] != "GET" || !words[1].starts_with("/auth/callback?")) continue;
    auto params = callback_params(words[1]);
    if (!params) continue;
    auto state = params->find("state");
    // A redirect with another state, for instance from a page left open by an earlier attempt,
    // ends only its own connection and not this sign-in.
    if (state == params->end() || state->second != expected_state) continue;
    // Sent before anyone has looked for a code, so a declined sign-in gets the same page; that is
    // why its text promises no success.
    write_page(fd, limits.page_write);
    return std::move(*params);
  }
}

core::Result<ChatgptIdentity> verify_chatgpt_id_token(const net::HttpClient& client, const ChatgptEndpoints& endpoints,
                                                      std::string_view id_token, std::string_view client_id,
                                                      std::string_view nonce) {
  const auto first_dot = id_token.find('.');
  // A missing first dot is passed on as npos; searching from npos + 1 would wrap round to 0.
  // Exactly two dots are accepted, so there are always three parts after this check.
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : id_token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || id_token.find('.', second_dot + 1) != std::string_view::npos) {
    return unverified();
  }
  const std::string_view header_part = id_token.substr(0, first_dot);
  const std::string_view payload_part = id_token.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature_part = id_token.substr(second_dot + 1);

  auto header = decode_json_part(header_part);
  // The algorithm is pinned before a key is chosen. A token naming another one, or none, stops
  // here and costs no request.
  if (!header || string_member(*header, "alg") != "RS256") return unverified();
  auto kid = string_member(*header, "kid");
  if (!kid) return unverified();

  net::HttpRequest request;
  // The key set is requested for each verification and not kept, so a key the server has newly
  // published is found.
  request.url = endpoints.auth_origin + "/.well-known/jwks.json";
  auto answer = TV_TRY(send_to_openai(client, request));
  const json key_set = TV_TRY(openai_success_json(answer));
  auto keys = key_set.is_object() ? key_set.find("keys") : key_set.end();
  if (!key_set.is_object() || keys == key_set.end() || !keys->is_array() || keys->empty()) return unverified();
  const json* key = nullptr;
  for (const json& candidate : *keys) {
    // The type is compared along with the id, so a key of another type under the same id is
    // skipped. The first match is used, and the pointer stays valid as long as key_set does.
    if (string_member(candidate, "kid") == *kid && string_member(candidate, "kty") == "RSA") {
      key = &candidate;
      break;
    }
  }
  if (!key) return unverified();
  auto n_text = string_member(*key, "n");
  auto e_text = string_member(*key, "e");
  auto n = n_text ? core::base64url_decode(*n_text) : std::nullopt;
  auto e = e_text ? core::base64url_decode(*e_text) : std::nullopt;
  if (!n || !e) return unverified();
  Pkey public_key = rsa_public_key(*n, *e);
  auto signature = core::base64url_decode(signature_part);
  if (!public_key || !signature) return unverified();
  // The signature covers the first two encoded parts with the dot between them, exactly as
  // received: for "aaa.bbb.ccc" that is "aaa.bbb". Decoded and rewritten JSON would not match.
  const std::string_view signed_message = id_token.substr(0, second_dot);
  if (!rs256_valid(public_key.get(), signed_message, *signature)) return unverified();

  // The claims are read only once the signature holds, so nothing below acts on unsigned content.
  auto claims = decode_json_part(payload_part);
  if (!claims || !claims->is_object()) return unverified();
  auto iss = string_member(*claims, "iss");
  auto claim_nonce = string_member(*claims, "nonce");
  auto sub = string_member(*claims, "sub");
  auto email = string_member(*claims, "email");
  auto exp = claims->find("exp");
  // The issuer must equal auth_origin to the letter, so even a trailing slash fails. An absent
  // nonce or issuer fails as well, and an exp written with a fraction is not an integer and is
  // refused.
  if (iss != endpoints.auth_origin || !audience_matches(*claims, client_id) || exp == claims->end() ||
      !exp->is_number_integer() || claim_nonce != nonce || !sub || sub->empty() || !email || email->empty()) {
    return unverified();
  }
  // An unsigned value above the signed range is far in the future; a negative one long past.
  const bool unexpired = exp->is_number_unsigned()
                             ? exp->get<std::uint64_t>() > static_cast<std::uint64_t>(std::max<std::int64_t>(endpoints.unix_now(), 0))
                             : exp->get<std::int64_t>() > endpoints.unix_now();
  if (!unexpired) return unverified();
  return ChatgptIdentity{.subject = std::move(*sub), .email = std::move(*email)};
}

core::Result<ChatgptStatus> chatgpt_connect(ipc::CommandContext& ctx, const ProductAiServices& services,
                                            bool new_account) {
  platform::SecretVault& vault = *services.vault;
  const ChatgptEndpoints& endpoints = services.chatgpt;
  // This lock is waited for, while chatgpt_lock is only tried: if another thread holds that one,
  // the call fails at once and does not queue up behind a sign-in that may take minutes.
  std::lock_guard provider_lock(ctx.state.provider_lock);
  std::unique_lock chatgpt_lock(ctx.state.chatgpt_lock, std::try_to_lock);
  if (!chatgpt_lock.owns_lock()) {
    return core::AppError::other("chatgpt_auth", "A ChatGPT connection is already in progress");
  }

  const auto stored = TV_TRY(load_chatgpt_session(vault));
  // `previous` steers the sign-in and is empty when a new account is asked for. `stored` is kept
  // beside it because the check for a changed account at the end needs the old session in either
  // case.
  const std::optional<ChatgptSession> previous = new_account ? std::nullopt : stored;

  auto host_id = TV_TRY(accounts::load_secret(vault, kChatgptHostSecret));
  // Made once and stored before its first use, so later sign-ins send the same id.
  if (!host_id) {
    host_id = "urn:uuid:" + core::new_uuid_v4();
    TV_TRY(accounts::store_secret(vault, kChatgptHostSecret, *host_id));
  }

  auto listener = accounts::LoopbackListener::open();
  if (!listener) return core::AppError::io(listener.error().message());
  // The port is the one the listener got. The same text goes into the token request below, because
  // OAuth requires both redirect URIs to be identical.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/auth/callback", listener->port());

  const std::string verifier = accounts::random_url_token();
  const std::string nonce = accounts::random_url_token();
  const std::string state = accounts::random_url_token();
  // Only this hash of the verifier travels through the browser. The verifier itself is first sent
  // with the code, so a code picked up on the way is of no use without it.
  const std::string challenge = accounts::pkce_challenge(verifier);

  std::vector<std::pair<std::string, std::string>> query = {
      {"client_id", previous ? previous->client_id : std::string(kChatgptPublicClientId)},
      {"ext_agent_host_id", *host_id},
      {"response_type", "code"},
      {"redirect_uri", redirect_uri},
      {"scope", std::string(kChatgptScopes)},
      {"resource", endpoints.api_base_url},
      {"state", state},
      {"nonce", nonce},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
  };
  // The hint tells the server which account is expected but does not force it, so the subject is
  // compared again after the exchange.
  if (previous) {
    query.emplace_back("id_token_hint", previous->id_token);
  } else {
    query.emplace_back("agent_name_hint", "Tavrin");
  }
  const std::string authorize_url = endpoints.auth_origin + "/api/accounts/authorize?" + form_encode(query);
  // The listener is already open, so even a very fast redirect finds it. An unset open_browser
  // counts as a failure to open the page.
  if (!services.open_browser || !services.open_browser(authorize_url)) {
    return core::AppError::other("chatgpt_auth", "Could not open the sign-in page");
  }

  auto params = serve_chatgpt_callback(listener->fd(), state, services.sign_in);
  { auto closed = std::move(*listener); }  // the listener is closed once the wait is over
  if (!params) return params.error();

  auto code = params->find("code");
  // The state matched but there is no code, which is how a refusal arrives, for example with
  // error=access_denied.
  if (code == params->end()) return core::AppError::other("chatgpt_auth", "ChatGPT sign-in was cancelled or declined");

  auto returned_client = params->find("client_id");
  std::optional<std::string> client_id;
  // On a reconnect the server may leave out client_id or repeat the known one; a different one is
  // refused. On a first link it must name a new registration: "agtapp_client1" is taken, while an
  // absent id or the public id sent in the request is not.
  if (previous) {
    if (returned_client == params->end() || returned_client->second == previous->client_id) {
      client_id = previous->client_id;
    }
  } else if (returned_client != params->end() && returned_client->second.starts_with(kChatgptRegistrationPrefix)) {
    client_id = returned_client->second;
  }
  if (!client_id) {
    return core::AppError::other("chatgpt_auth", "The returned OpenAI registration does not match this sign-in");
  }

  const net::HttpClient client = chatgpt_http_client(endpoints);
  auto tokens = TV_TRY(chatgpt_token_request(client, endpoints,
                                             {{"grant_type", "authorization_code"},
                                              {"client_id", *client_id},
                                              {"code", code->second},
                                              {"code_verifier", verifier},
                                              {"redirect_uri", redirect_uri},
                                              {"resource", endpoints.api_base_url}}));
  // The ID token is optional in a token answer, but without it there is no identity to store.
  if (!tokens.id_token) return core::AppError::other("chatgpt_auth", "OpenAI did not return a verified identity");
  auto identity = TV_TRY(verify_chatgpt_id_token(client, endpoints, *tokens.id_token, *client_id, nonce));
  // Must come before the session is built, which moves the subject out of identity.
  if (previous && previous->subject != identity.subject) {
    return core::AppError::other("chatgpt_auth", "The connected ChatGPT account changed during sign-in");
  }

  // The lifetime becomes an absolute time: 600 seconds received at 1700000000 are stored as
  // 1700000600. An answer without a scope is stored as an empty one, which counts as plan not
  // enabled.
  ChatgptSession session{.client_id = *client_id,
                         .subject = std::move(identity.subject),
                         .email = std::move(identity.email),
                         .id_token = std::move(*tokens.id_token),
                         .access_token = std::move(tokens.access_token),
                         .refresh_token = std::move(tokens.refresh_token),
                         .expires_at = endpoints.unix_now() + tokens.expires_in,
                         .scope = tokens.scope.value_or("")};
  const ChatgptStatus status = chatgpt_plan_status(session);
  // Compared with `stored`, so asking for a new account and ending with the same subject and
  // client id is no change. A first link has nothing to differ from.
  const bool account_changed =
      stored && (stored->subject != session.subject || stored->client_id != session.client_id);
  if (account_changed || !status.plan_enabled) {
    // Runs before the session is stored, so if it fails the vault still holds the earlier session.
    TV_TRY(reset_product_triage(ctx.state, services, kChatgptProvider));
  }
  TV_TRY(store_chatgpt_session(vault, session));
  // Sent only after the session is stored, so whoever reads it in response finds the new one. An
  // account without the plan gets this far too: it is linked, and the status says that the plan is
  // not enabled.
  ipc::emit(ctx.events, ipc::TavrinChanged{});
  return status;
}

}  // namespace tavrin::ai
