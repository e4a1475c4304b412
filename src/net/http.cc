/*
 * Runs one HTTP request at a time on a new curl handle, and either collects the body in a string
 * or passes it on in pieces. HttpClient::send and HttpClient::stream both go through perform,
 * which checks the request, configures curl, blocks until the transfer ends and turns the outcome
 * into a response or an AppError. The header, body and progress callbacks share one Transfer on
 * perform's stack. A callback that stops the transfer first records the reason there, and perform
 * looks at that reason before curl's own result code.
 */
#include "net/http.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/trust.h"

namespace tavrin::net {

namespace {

using core::AppError;

// Folds only ASCII letters, independent of the locale, so "retry-after" matches "Retry-After".
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Line ends are stripped from the back only. That is enough to turn the bare "\r\n" that closes a
// header block into an empty string, which on_header relies on.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A line break inside a method or header value would end that line early and let the rest be sent
// as further header lines, so perform refuses such requests.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void global_init() {
  static std::once_flag once;
  // Global set-up is not thread-safe in every libcurl, so concurrent first requests must wait here
  // for a single call.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// Why a callback stopped the transfer. Curl reports only a general write or callback error in
// these cases, so the reason has to be kept here; None leaves the verdict to curl's result code.
enum class Abort { None, Cancelled, Idle, Total, Handler, TooLarge };

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  const HttpStreamHandlers* handlers = nullptr;
  const core::CancelToken* cancel = nullptr;
  const core::Clock* clock = nullptr;
  // For both limits, zero or less means no limit.
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds total{0};
  std::chrono::steady_clock::time_point started;
  CURL* easy = nullptr;

  HttpResponse head;
  bool head_done = false;
  Abort abort = Abort::None;
  // Below any real byte count, so the first progress call counts as progress.
  curl_off_t last_bytes = -1;
  std::chrono::steady_clock::time_point last_progress;
};

bool deliver_head(Transfer& t) {
  if (t.head_done) return true;
  // Set before the handler runs, so later callers do not offer the same head again.
  t.head_done = true;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.head.status);
  if (t.handlers->on_head && !t.handlers->on_head(t.head)) {
    t.abort = Abort::Handler;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Also resets what an interim answer left behind: after a 103 with its own headers, a 200 starts
  // with an empty list.
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer came before, start over.
    t.head.headers.clear();
    t.head_done = false;
    return line.size();
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // The blank line of a 1xx answer is passed over without telling the handler. Returning 0 for a
    // non-empty line makes curl abort.
    if (status >= 200 && !deliver_head(t)) return 0;
    return line.size();
  }
  // Splits at the first colon, so a value such as "12:30" stays whole. Lines without a colon are
  // ignored.
  auto colon = content.find(':');
  if (colon != std::string_view::npos) {
    t.head.headers.push_back({std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
  }
  return line.size();
}

// The request has run for its total time: checked on every piece of the body as well as in the
// progress callback, so that an answer that keeps arriving is cut off on time too.
bool past_total(Transfer& t) {
  // Measured on the Transfer's clock, which the options can replace, whereas curl's own timeout
  // runs on real time.
  if (t.total.count() <= 0 || t.clock->steady_now() - t.started < t.total) return false;
  t.abort = Abort::Total;
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (past_total(t)) return 0;
  // Makes sure the handler sees the status and headers before the first piece of the body.
  if (!deliver_head(t)) return 0;
  std::string_view chunk(data, size * count);
  if (t.handlers->on_chunk && !t.handlers->on_chunk(chunk)) {
    // The collecting handler may already have recorded TooLarge, which must not be overwritten by
    // the general reason.
    if (t.abort == Abort::None) t.abort = Abort::Handler;
    return 0;
  }
  return chunk.size();
}

// Curl calls this regularly even when no data moves, which is what lets a stalled transfer be
// cancelled or timed out. A non-zero return aborts it.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.cancel && t.cancel->is_cancelled()) {
    t.abort = Abort::Cancelled;
    return 1;
  }
  if (past_total(t)) return 1;
  if (t.idle.count() > 0) {
    auto now = t.clock->steady_now();
    // Both directions count, so a long upload with no answer yet is not taken for idle.
    curl_off_t bytes = dlnow + ulnow;
    if (bytes != t.last_bytes) {
      t.last_bytes = bytes;
      t.last_progress = now;
    } else if (now - t.last_progress >= t.idle) {
      t.abort = Abort::Idle;
      return 1;
    }
  }
  return 0;
}

// Replaces the connection's trust store with one holding only the DER certificate in `user`.
CURLcode use_sole_trust_anchor(CURL*, void* ssl_ctx, void* user) {
  const auto* der = static_cast<const std::string*>(user);
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_X509 moves the pointer it is given, hence the separate p. The store takes its own
  // reference to the certificate, so this one can be released on return.
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())), X509_free);
  if (!cert) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = X509_STORE_new();
  if (!store) return CURLE_OUT_OF_MEMORY;
  if (X509_STORE_add_cert(store, cert.get()) != 1) {
    // Until it is handed to the context, the store belongs to this function and must be freed on
    // failure.
    X509_STORE_free(store);
    return CURLE_SSL_CACERT_BADFILE;
  }
  // The context takes ownership and frees its previous store, so the new one must not be freed
  // here.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

AppError network(std::string_view text) { return AppError::other("network", text); }

// With body_out the body is collected there, up to max_body; without it the pieces go to the
// caller's handlers and max_body has no effect. Request, options and handlers are used by pointer
// and must stay alive until the return.
core::Result<HttpResponse> perform(const HttpClientOptions& options, const HttpRequest& request,
                                   const HttpStreamHandlers& handlers, std::optional<std::size_t> max_body,
                                   std::string* body_out) {
  global_init();
  for (const auto& h : request.headers) {
    if (has_line_break(h.name) || has_line_break(h.value) || h.name.empty()) {
      return network("invalid header in request");
    }
  }
  if (has_line_break(request.method) || request.method.empty()) return network("invalid request method");

  EasyPtr easy(curl_easy_init());
  if (!easy) return network("cannot create an HTTP handle");
  CURL* c = easy.get();
  // Starts empty, so that an empty buffer after a failure shows curl gave no detailed message.
  char error_text[CURL_ERROR_SIZE] = {};

  const HttpTimeouts timeouts = request.timeouts.value_or(options.timeouts);
  Transfer t;
  t.handlers = &handlers;
  t.cancel = request.cancel ? &*request.cancel : nullptr;
  t.clock = options.clock ? options.clock : &core::system_clock();
  t.idle = timeouts.idle;
  t.total = timeouts.total;
  t.easy = c;
  // Idle and total time both count from here, so name lookup and connecting are included.
  t.last_progress = t.clock->steady_now();
  t.started = t.last_progress;

  HttpStreamHandlers collecting;
  if (body_out) {
    collecting.on_head = handlers.on_head;
    collecting.on_chunk = [&](std::string_view chunk) {
      // Checked before appending, so the collected body never passes the limit. With a limit of 10
      // and 8 bytes held, a piece of 2 is accepted and a piece of 3 stops the transfer.
      if (max_body && body_out->size() + chunk.size() > *max_body) {
        t.abort = Abort::TooLarge;
        return false;
      }
      body_out->append(chunk);
      return true;
    };
    t.handlers = &collecting;
  }

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for timeouts, which would be unsound in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back to the caller as an ordinary 3xx response.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // This is a minimum; newer TLS versions may still be negotiated.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (timeouts.connect.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  }
  if (timeouts.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  if (options.sole_trust_anchor_der) {
    // Turns off curl's caching of the CA store, since the callback below replaces the store for
    // this connection.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_sole_trust_anchor);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*options.sole_trust_anchor_der);
  } else {
    use_trust(c, options.extra_trust_anchor);
  }

  ListPtr resolve;
  // Appending returns the head of the list, so ownership is released for the call and taken back
  // from its result.
  for (const auto& entry : options.resolve) resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));
  if (resolve) {
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    // A proxy would resolve the host itself and the pin would mean nothing.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  ListPtr headers;
  auto add_header = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  // Curl reads "Name:" with nothing after it as an order to drop that header; "Name;" is its form
  // for sending one with an empty value.
  for (const auto& h : request.headers) add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // A body is sent straight away, never after a "100 Continue" round trip.
  add_header("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const std::string& method = request.method;
  // POST, PUT and PATCH take this path even with an empty body, so a length of zero is sent. Other
  // methods, such as DELETE, take it only when they carry a body.
  bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    // Tells curl not to wait for a body, which a HEAD answer never has. A body in the request is
    // ignored here.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // The explicit size lets the body contain zero bytes. Curl does not copy the data, so
    // request.body must stay unchanged during the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    // POSTFIELDS selects POST; this changes only the method word that is sent.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default, and without them neither cancellation nor the idle limit
  // would be noticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  // A request cancelled beforehand never reaches the network.
  CURLcode rc = t.cancel && t.cancel->is_cancelled() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(c);
  // Cancellation takes precedence over any other failure, but a transfer that finished
  // successfully keeps its answer.
  if (t.cancel && t.cancel->is_cancelled() && rc != CURLE_OK) t.abort = Abort::Cancelled;
  switch (t.abort) {
    case Abort::Cancelled:
    case Abort::Handler:
      return AppError::other("cancelled", "request cancelled");
    case Abort::Idle:
      return network(fmt::format("Operation timed out: no data for {} ms", timeouts.idle.count()));
    case Abort::Total:
      return network(fmt::format("Operation timed out: the request took longer than {} ms", timeouts.total.count()));
    case Abort::TooLarge:
      return network("response too large");
    case Abort::None:
      break;
  }
  if (rc != CURLE_OK) return network(error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
  // Covers an answer whose head was not delivered by a blank line or a body piece; this also fills
  // in the status.
  if (!deliver_head(t)) return AppError::other("cancelled", "request cancelled");
  return std::move(t.head);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::chrono::seconds> retry_after(const HttpResponse& head, std::int64_t unix_now) {
  const std::optional<std::string> value = head.header("Retry-After");
  // The empty case must go first: all_of is true for an empty string, and stoll would then throw.
  if (!value || value->empty()) return std::nullopt;
  if (std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More digits than a day's worth of seconds needs ask for "much later" all the same.
    if (value->size() > 9) return std::chrono::seconds(999'999'999);
    // At most nine digits get here, so the conversion cannot overflow.
    return std::chrono::seconds(std::stoll(*value));
  }
  const time_t date = curl_getdate(value->c_str(), nullptr);
  if (date == -1) return std::nullopt;
  // A date already past means no wait: with now at 1060, a date of 1000 gives 0 and one of 1090
  // gives 30 seconds.
  return std::chrono::seconds(
      std::max<std::int64_t>(0, static_cast<std::int64_t>(date) - unix_now));
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

core::Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  std::string body;
  // On an error TV_TRY returns at once, and the part of the body collected so far is dropped.
  HttpResponse response = TV_TRY(perform(options_, request, {}, options_.max_body_bytes, &body));
  response.body = std::move(body);
  return response;
}

core::Result<HttpResponse> HttpClient::stream(const HttpRequest& request, const HttpStreamHandlers& handlers) const {
  // No size limit applies here; a handler ends an overlong answer by returning false, which is
  // reported as cancelled.
  return perform(options_, request, handlers, std::nullopt, nullptr);
}

}  // namespace tavrin::net
