#include "net/smtp.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gmime/gmime.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "net/idna.h"
#include "net/trust.h"

namespace tavrin::net {

namespace {

using core::AppError;
using Clock = std::chrono::steady_clock;

// ---- Address grammar --------------------------------------------------------------------------

bool is_atext(unsigned char c) {
  if (std::isalnum(c) != 0) return true;
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0;
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char ch : s) {
    if (ch == '.') {
      if (prev == '.') return false;
    } else if (!is_atext(static_cast<unsigned char>(ch))) {
      return false;
    }
    prev = ch;
  }
  return true;
}

bool valid_quoted_local(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (++i + 1 >= s.size()) return false;
      continue;
    }
    if (c == '"' || c > 0x7E || c < 0x20) return false;
  }
  return true;
}

bool valid_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 4 && std::isdigit(static_cast<unsigned char>(s[n])) != 0) {
      value = value * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || value > 255) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) return parts == 4;
    if (s.front() != '.') return false;
    s.remove_prefix(1);
  }
}

bool valid_domain(std::string_view d) {
  if (d.size() >= 2 && d.front() == '[' && d.back() == ']') {
    std::string_view inner = d.substr(1, d.size() - 2);
    if (inner.starts_with("IPv6:")) {
      inner.remove_prefix(5);
      return !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
      });
    }
    return valid_ipv4(inner);
  }
  if (d.empty() || d.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = d.find('.', start);
    std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      if (std::isalnum(static_cast<unsigned char>(ch)) == 0 && ch != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Whether the words before a name-addr's "<" hold "<", ">" or "@" outside quoted strings.
bool name_holds_address(std::string_view name) {
  bool quoted = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '<' || c == '>' || c == '@')) {
      return true;
    }
  }
  return false;
}

// ---- libcurl ----------------------------------------------------------------------------------

void init_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_mime_init();
  });
}

struct CurlEasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one exchange observed, filled in by libcurl's callbacks on the calling thread.
struct Exchange {
  const SmtpOptions* options = nullptr;
  Clock::time_point last_progress = Clock::now();

  // The server's replies, read from the debug stream line by line.
  std::string partial_line;
  std::string reply_text;  // the current (possibly multi-line) reply, lines joined by spaces
  // The first refusal (4xx or 5xx) of a command other than EHLO (answered by falling back to
  // HELO) and QUIT: the client stops at it, and QUIT's reply must not hide it.
  int error_code = 0;
  std::string error_text;
  bool error_refuses_message = false;
  bool error_refuses_sign_in = false;
  bool last_command_ignorable = false;
  bool auth_sent = false;
  bool auth_succeeded = false;
  bool mail_sent_unauthenticated = false;
  bool wants_auth = true;
  bool mail_from_sent = false;  // from MAIL FROM on, a refusal is one of the message

  // The connection's socket, shut down to abandon the exchange: otherwise removing the handle
  // would wait for the server to answer QUIT.
  curl_socket_t socket = CURL_SOCKET_BAD;
  bool cancelled = false;
  bool timed_out = false;

  // The data to upload.
  const std::vector<std::string_view>* segments = nullptr;
  std::size_t segment = 0;
  std::size_t offset = 0;
  std::size_t data_total = 0;  // the message's bytes
  std::size_t data_out = 0;    // the data bytes written so far (with the dots SMTP doubles)
  bool end_of_data_refused = false;
  // The last bytes of the message are handed over and its end follows them: from here on the
  // server may accept it, so a failure before its reply leaves the outcome unknown.
  bool end_handed_over = false;
  bool final_reply_seen = false;

  void on_reply_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
      return;
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view{};
    if (!reply_text.empty() && !text.empty()) reply_text += ' ';
    reply_text.append(text);
    if (line.size() > 3 && line[3] == '-') return;  // more lines of the same reply follow
    if (end_handed_over) final_reply_seen = true;
    if (code >= 400 && error_code == 0 && !last_command_ignorable) {
      error_code = code;
      error_text = reply_text;
      error_refuses_message = mail_from_sent;
      error_refuses_sign_in = auth_sent && !mail_from_sent;
    }
    reply_text.clear();
    if (auth_sent && code == 235) auth_succeeded = true;
  }

  void on_command(std::string_view command) {
    auto starts = [&](std::string_view word) {
      if (command.size() < word.size()) return false;
      for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(command[i])) != word[i]) return false;
      }
      return true;
    };
    last_command_ignorable = starts("EHLO") || starts("QUIT");
    if (starts("AUTH ")) auth_sent = true;
    if (starts("MAIL FROM")) {
      mail_from_sent = true;
      if (wants_auth && !auth_succeeded) mail_sent_unauthenticated = true;
    }
  }

  // How long the exchange may now go without progress: once every byte of the message is out,
  // the reply to its end may take as long as the server needs to take the message in; every
  // other step gets the idle bound.
  std::chrono::milliseconds quiet_limit() const {
    const bool awaiting_final_reply = end_handed_over && data_out >= data_total && !final_reply_seen;
    return awaiting_final_reply ? options->final_reply_timeout : options->idle_timeout;
  }

  // True once the exchange is to be abandoned (cancelled, or silent past quiet_limit()); the first
  // time, the socket is shut down so that nothing waits on the server any more.
  bool must_abandon() {
    if (!cancelled && !timed_out) {
      if (options->cancel && options->cancel->is_cancelled()) {
        cancelled = true;
      } else if (Clock::now() - last_progress >= quiet_limit()) {
        timed_out = true;
      } else {
        return false;
      }
      if (socket != CURL_SOCKET_BAD) ::shutdown(socket, SHUT_RDWR);
    }
    return true;
  }
};

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  switch (type) {
    case CURLINFO_TEXT:
      return 0;
    case CURLINFO_HEADER_IN: {
      ex->last_progress = Clock::now();
      ex->partial_line.append(data, size);
      std::size_t nl;
      while ((nl = ex->partial_line.find('\n')) != std::string::npos) {
        ex->on_reply_line(std::string_view(ex->partial_line).substr(0, nl));
        ex->partial_line.erase(0, nl + 1);
      }
      return 0;
    }
    case CURLINFO_HEADER_OUT:
      ex->last_progress = Clock::now();
      ex->on_command(std::string_view(data, size));
      return 0;
    case CURLINFO_DATA_OUT:
      ex->data_out += size;
      ex->last_progress = Clock::now();
      return 0;
    case CURLINFO_DATA_IN:
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
      ex->last_progress = Clock::now();
      return 0;
    case CURLINFO_END:
      return 0;
  }
  return 0;
}

int on_socket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Exchange*>(user)->socket = fd;
  return CURL_SOCKOPT_OK;
}

// libcurl calls it between steps and, while it blocks for the reply to the end of the data or to
// QUIT, once a second: the only place where the exchange can be abandoned during those waits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->must_abandon() ? 1 : 0;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // The data only flows once the server has accepted the sign-in: a server that offered no
  // mechanism must never receive the message unauthenticated.
  if (ex->mail_sent_unauthenticated) return CURL_READFUNC_ABORT;
  ex->last_progress = Clock::now();
  std::size_t room = size * count;
  std::size_t written = 0;
  const auto& segments = *ex->segments;
  while (room > 0 && ex->segment < segments.size()) {
    std::string_view seg = segments[ex->segment];
    std::size_t n = std::min(room, seg.size() - ex->offset);
    std::memcpy(buffer + written, seg.data() + ex->offset, n);
    written += n;
    room -= n;
    ex->offset += n;
    if (ex->offset == seg.size()) {
      ++ex->segment;
      ex->offset = 0;
      // The last bytes are in the buffer; the end of the data follows once they are sent.
      if (ex->segment == segments.size()) {
        const auto& before_end = ex->options->before_end_of_data;
        if (before_end && !before_end()) {
          ex->end_of_data_refused = true;
          return CURL_READFUNC_ABORT;
        }
        ex->end_handed_over = true;
      }
    }
  }
  return written;
}

SmtpFailure classify(CURLcode rc, const Exchange& ex, const char* error_buffer) {
  std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
  using K = SmtpFailure::Kind;
  if (rc == CURLE_OPERATION_TIMEDOUT) return {K::TimedOut, 0, {}};
  if (ex.mail_sent_unauthenticated) {
    return {K::Client, 0, "the server offers no sign-in mechanism"};
  }
  if (ex.end_of_data_refused) return {K::Client, 0, "the message was held back before its end"};
  if (rc == CURLE_LOGIN_DENIED && !ex.auth_sent) {
    return {K::Client, 0, "the server offers no sign-in mechanism this account can use"};
  }
  if (ex.error_code >= 500) {
    return {K::Permanent, ex.error_code, ex.error_text, ex.error_refuses_message, ex.error_refuses_sign_in};
  }
  if (ex.error_code >= 400) {
    return {K::Transient, ex.error_code, ex.error_text, ex.error_refuses_message, ex.error_refuses_sign_in};
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return {K::Connection, 0, detail};
    case CURLE_USE_SSL_FAILED:
      return {K::Tls, 0, "the server does not offer STARTTLS"};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return {K::Tls, 0, detail};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return {K::Network, 0, detail};
    case CURLE_WEIRD_SERVER_REPLY:
      return {K::Response, 0, detail};
    default:
      return {K::Client, 0, detail};
  }
}

}  // namespace

// The display name of a name-addr: outer quotes removed with their escapes, empty → none.
std::optional<std::string> display_name_of(std::string_view raw) {
  raw = trim_ascii(raw);
  if (raw.empty()) return std::nullopt;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    std::string name;
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
      name.push_back(raw[i]);
    }
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::string(raw);
}

// ---- Addresses ----------------------------------------------------------------------------------

std::expected<std::string, std::string_view> parse_address(std::string_view text) {
  text = trim_ascii(text);
  if (has_control(text)) return std::unexpected(kInvalidInput);
  std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) {
    return std::unexpected(kMissingDomainOrUser);
  }
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  if (local.size() > 64 || !(valid_dot_atom(local) || valid_quoted_local(local))) {
    return std::unexpected(kInvalidEmailUser);
  }
  // A domain in Unicode, typed so or an "xn--" one that the MIME parser shows decoded, travels in
  // its ASCII form: neither the envelope nor a header without SMTPUTF8 may carry anything else.
  auto ascii = host_to_ascii(domain);
  if (!ascii || !valid_domain(*ascii)) return std::unexpected(kInvalidEmailDomain);
  return std::string(local) + "@" + *ascii;
}

std::expected<Mailbox, std::string_view> parse_mailbox(std::string_view text) {
  text = trim_ascii(text);
  if (text.empty()) return std::unexpected(kInvalidInput);
  std::size_t lt = text.rfind('<');
  bool has_gt = text.find('>') != std::string_view::npos;
  if (lt == std::string_view::npos && !has_gt) {
    auto address = parse_address(text);
    if (!address) return std::unexpected(address.error());
    return Mailbox{std::nullopt, std::move(*address)};
  }
  if (lt == std::string_view::npos || text.back() != '>') return std::unexpected(kUnbalancedAngleBracket);
  std::string_view inner = text.substr(lt + 1, text.size() - lt - 2);
  if (inner.find('>') != std::string_view::npos) return std::unexpected(kUnbalancedAngleBracket);
  if (name_holds_address(text.substr(0, lt))) return std::unexpected(kMissingComma);
  auto address = parse_address(inner);
  if (!address) return std::unexpected(address.error());
  return Mailbox{display_name_of(text.substr(0, lt)), std::move(*address)};
}

// ---- Failures -----------------------------------------------------------------------------------

std::string SmtpFailure::description() const {
  std::string head;
  switch (kind) {
    case Kind::Transient: head = fmt::format("transient error ({})", reply_code); break;
    case Kind::Permanent: head = fmt::format("permanent error ({})", reply_code); break;
    case Kind::Response: head = "response error"; break;
    case Kind::Client: head = "internal client error"; break;
    case Kind::Connection: head = "Connection error"; break;
    case Kind::Network: head = "network error"; break;
    case Kind::Tls: head = "tls error"; break;
    case Kind::Shutdown: head = "transport has been shut down"; break;
    case Kind::TimedOut: return "SMTP send timed out";
    case Kind::Unconfirmed: head = "no reply to the end of the message"; break;
  }
  if (!cause.empty()) head += ": " + cause;
  return head;
}

AppError map_smtp_error(const SmtpFailure& failure) {
  // The server's own words: its reply code and text.
  const std::string reply = failure.cause.empty() ? fmt::format("{}", failure.reply_code)
                                                  : fmt::format("{} {}", failure.reply_code, failure.cause);
  switch (failure.kind) {
    case SmtpFailure::Kind::Permanent:
      if (failure.refuses_message) return AppError::other(kSendRefusedCode, reply);
      // Not the message: the server turned the account or the connection away. The message
      // itself still waits to be sent, and the text must not say it was rejected.
      if (failure.refuses_sign_in) return AppError::other("send", "the mail server refused the sign-in: " + reply);
      return AppError::other("send", "the mail server refused the connection: " + reply);
    case SmtpFailure::Kind::Unconfirmed:
      return AppError::other(kSendInterruptedCode, failure.description());
    case SmtpFailure::Kind::Response:
    case SmtpFailure::Kind::Client:
      return AppError::other("send", failure.description());
    case SmtpFailure::Kind::Shutdown:
      return AppError::other("network", failure.description());
    case SmtpFailure::Kind::Transient:
    case SmtpFailure::Kind::Connection:
    case SmtpFailure::Kind::Network:
    case SmtpFailure::Kind::Tls:
    case SmtpFailure::Kind::TimedOut:
      return AppError::other(kSendDeferredCode, failure.description());
  }
  return AppError::other(kSendDeferredCode, failure.description());
}

// ---- Transport ----------------------------------------------------------------------------------

SmtpTransport::~SmtpTransport() {
  if (!credential_.secret.empty()) OPENSSL_cleanse(credential_.secret.data(), credential_.secret.size());
}
SmtpTransport::SmtpTransport(SmtpTransport&&) noexcept = default;
SmtpTransport& SmtpTransport::operator=(SmtpTransport&&) noexcept = default;

namespace {

bool valid_server_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.find(':') != std::string_view::npos) {
    // An IPv6 literal, with or without brackets.
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    });
  }
  return valid_domain(host);
}

}  // namespace

core::Result<SmtpTransport> smtp_transport(const SmtpAccount& account, const LoginCredential& secret,
                                           const SmtpOptions& options) {
  init_libraries();
  if (!valid_server_name(account.smtp_host)) {
    return AppError::other("send", "SMTP setup failed: invalid server name");
  }
  bool implicit_tls = account.smtp_security == "tls";
  std::string host = account.smtp_host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  SmtpTransport t;
  t.url_ = fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", host, account.smtp_port);
  t.user_ = account.imap_user && !account.imap_user->empty() ? *account.imap_user : account.email;
  t.credential_ = secret;
  t.options_ = options;
  return t;
}

namespace {

// Runs one configured exchange on a private multi handle so that the idle bound can be checked
// between waits with millisecond precision.
std::expected<void, SmtpFailure> run_exchange(CURL* easy, Exchange& ex, const SmtpOptions& options,
                                              const char* error_buffer) {
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!multi) return std::unexpected(SmtpFailure{SmtpFailure::Kind::Client, 0, "cannot start the client"});
  core::CancelRegistration wake;
  if (options.cancel) {
    CURLM* m = multi.get();
    wake = options.cancel->on_cancel([m] { curl_multi_wakeup(m); });
  }
  curl_multi_add_handle(multi.get(), easy);
  ex.last_progress = Clock::now();
  int running = 1;
  while (!ex.must_abandon()) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    auto left = ex.quiet_limit() - (Clock::now() - ex.last_progress);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 200)), nullptr);
  }
  CURLcode rc = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      rc = msg->data.result;
      finished = true;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  // Once the server has accepted the message, nothing after (QUIT, a cancellation) undoes that.
  if (ex.final_reply_seen && ex.error_code == 0) return {};
  std::optional<SmtpFailure> failure;
  if (ex.timed_out) {
    failure = SmtpFailure{SmtpFailure::Kind::TimedOut, 0, {}};
  } else if (ex.cancelled || !finished) {
    failure = SmtpFailure{SmtpFailure::Kind::Shutdown, 0, {}};
  } else if (rc != CURLE_OK || ex.mail_sent_unauthenticated) {
    failure = classify(rc, ex, error_buffer);
  }
  if (!failure) return {};
  if (ex.end_handed_over && !ex.final_reply_seen) {
    return std::unexpected(SmtpFailure{SmtpFailure::Kind::Unconfirmed, 0, failure->description()});
  }
  return std::unexpected(std::move(*failure));
}

struct Configured {
  std::unique_ptr<CURL, CurlEasyDeleter> easy;
  std::array<char, CURL_ERROR_SIZE> error{};
};

}  // namespace

namespace {

// Settings shared by a send and a connection test.
void configure(CURL* e, Exchange& ex, Configured& c, const std::string& url, const std::string& user,
               const LoginCredential& credential, const SmtpOptions& options) {
  const char* login_options =
      credential.kind == LoginCredential::Kind::AccessToken ? "AUTH=XOAUTH2" : "AUTH=PLAIN;AUTH=LOGIN";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c.error.data());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.idle_timeout.count()));
  // The bounds of each step are the Exchange's (quiet_limit); libcurl's own is only a backstop.
  const auto longest = std::max(options.idle_timeout, options.final_reply_timeout);
  curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   static_cast<long>(std::chrono::ceil<std::chrono::seconds>(longest).count()));
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  // Closed at the end of this exchange with these callbacks (and bounds), not later by libcurl's
  // internal handle, which would wait for QUIT's reply as long as the longest bound.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, on_socket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &ex);
  use_trust(e, options.extra_trust_anchor);
  curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
  if (credential.kind == LoginCredential::Kind::AccessToken) {
    curl_easy_setopt(e, CURLOPT_XOAUTH2_BEARER, credential.secret.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_PASSWORD, credential.secret.c_str());
  }
  curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, login_options);
  // The debug stream is how the server's reply codes and texts, and progress, are seen.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, on_debug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &ex);
}

}  // namespace

std::expected<void, SmtpFailure> SmtpTransport::send(const SmtpEnvelope& envelope,
                                                     const std::vector<std::string_view>& segments) const {
  Configured c;
  c.easy.reset(curl_easy_init());
  if (!c.easy) return std::unexpected(SmtpFailure{SmtpFailure::Kind::Client, 0, "cannot start the client"});
  CURL* e = c.easy.get();
  Exchange ex;
  ex.options = &options_;
  ex.segments = &segments;
  configure(e, ex, c, url_, user_, credential_, options_);

  for (auto s : segments) ex.data_total += s.size();
  const auto total = static_cast<curl_off_t>(ex.data_total);
  std::string from = "<" + envelope.from + ">";
  curl_slist* raw_rcpt = nullptr;
  for (const auto& r : envelope.to) raw_rcpt = curl_slist_append(raw_rcpt, ("<" + r + ">").c_str());
  std::unique_ptr<curl_slist, CurlSlistDeleter> rcpt(raw_rcpt);
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, total);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(e, CURLOPT_READDATA, &ex);
  return run_exchange(e, ex, options_, c.error.data());
}

std::expected<void, SmtpFailure> SmtpTransport::verify() const {
  Configured c;
  c.easy.reset(curl_easy_init());
  if (!c.easy) return std::unexpected(SmtpFailure{SmtpFailure::Kind::Client, 0, "cannot start the client"});
  CURL* e = c.easy.get();
  Exchange ex;
  ex.options = &options_;
  configure(e, ex, c, url_, user_, credential_, options_);
  // Without a transfer, the connect phase covers greeting, EHLO, STARTTLS and the sign-in.
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  auto result = run_exchange(e, ex, options_, c.error.data());
  if (result && !ex.auth_succeeded) {
    return std::unexpected(SmtpFailure{SmtpFailure::Kind::Client, 0, "the server offers no sign-in mechanism"});
  }
  return result;
}

// ---- Envelope -----------------------------------------------------------------------------------

namespace {

// Where the header section ends (the offset of the empty line's first byte, or the size).
std::size_t header_end(std::string_view raw) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t nl = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.empty() || line == "\r") return pos;
    if (nl == std::string_view::npos) return raw.size();
    pos = nl + 1;
  }
  return raw.size();
}

struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};

void collect(InternetAddressList* list, std::vector<InternetAddressMailbox*>& out) {
  if (list == nullptr) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      out.push_back(INTERNET_ADDRESS_MAILBOX(ia));
    }
  }
}

}  // namespace

core::Result<SmtpEnvelope> envelope_from_raw(const SmtpAccount& account, std::string_view raw) {
  init_libraries();
  // Only the header section matters for the envelope; parsing it alone keeps large
  // attachments out of a second copy.
  std::string head(raw.substr(0, header_end(raw)));
  head += "\r\n";
  std::unique_ptr<GMimeStream, GObjectUnref> stream(g_mime_stream_mem_new_with_buffer(head.data(), head.size()));
  std::unique_ptr<GMimeParser, GObjectUnref> parser(g_mime_parser_new_with_stream(stream.get()));
  GMimeMessage* parsed = g_mime_parser_construct_message(parser.get(), nullptr);
  if (parsed == nullptr) return AppError::other("send", "cannot parse outgoing message");
  std::unique_ptr<GMimeMessage, GObjectUnref> message(parsed);

  std::vector<InternetAddressMailbox*> boxes;
  for (auto type : {GMIME_ADDRESS_TYPE_TO, GMIME_ADDRESS_TYPE_CC, GMIME_ADDRESS_TYPE_BCC}) {
    collect(g_mime_message_get_addresses(message.get(), type), boxes);
  }
  SmtpEnvelope envelope;
  for (InternetAddressMailbox* box : boxes) {
    const char* addr = internet_address_mailbox_get_addr(box);
    if (addr == nullptr || *addr == '\0') continue;
    auto checked = parse_address(addr);
    if (!checked) return AppError::other("send", checked.error());
    envelope.to.push_back(std::move(*checked));
  }
  auto sender = parse_address(account.email);
  if (!sender) return AppError::other("send", sender.error());
  envelope.from = std::move(*sender);
  if (envelope.to.empty()) return AppError::other("send", "missing destination address, invalid envelope");
  return envelope;
}

std::vector<std::string_view> without_bcc(std::string_view raw) {
  std::size_t end = header_end(raw);
  std::vector<std::string_view> pieces;
  std::size_t kept_from = 0;
  std::size_t pos = 0;
  auto is_bcc = [](std::string_view line) {
    if (line.size() < 3) return false;
    if (std::tolower(static_cast<unsigned char>(line[0])) != 'b' ||
        std::tolower(static_cast<unsigned char>(line[1])) != 'c' ||
        std::tolower(static_cast<unsigned char>(line[2])) != 'c') {
      return false;
    }
    std::size_t i = 3;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i < line.size() && line[i] == ':';
  };
  auto line_end = [&](std::size_t from) {
    std::size_t nl = raw.find('\n', from);
    return nl == std::string_view::npos || nl >= end ? end : nl + 1;
  };
  while (pos < end) {
    std::size_t next = line_end(pos);
    if (is_bcc(raw.substr(pos, next - pos))) {
      if (pos > kept_from) pieces.push_back(raw.substr(kept_from, pos - kept_from));
      while (next < end && (raw[next] == ' ' || raw[next] == '\t')) next = line_end(next);
      kept_from = next;
    }
    pos = next;
  }
  if (kept_from < raw.size()) pieces.push_back(raw.substr(kept_from));
  return pieces;
}

core::Result<void> send_raw_message(const SmtpAccount& account, const LoginCredential& secret,
                                    std::string_view raw, const SmtpOptions& options) {
  SmtpTransport transport = TV_TRY(smtp_transport(account, secret, options));
  SmtpEnvelope envelope = TV_TRY(envelope_from_raw(account, raw));
  auto sent = transport.send(envelope, without_bcc(raw));
  if (!sent) {
    AppError error = map_smtp_error(sent.error());
    core::logger("vund_lib::mail::smtp")->warn("send failed: {}", error.message());
    return error;
  }
  return core::ok();
}

}  // namespace tavrin::net
