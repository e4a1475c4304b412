// Sending one message over SMTP (libcurl): the mailbox and address grammar that outgoing
// messages and SMTP envelopes are checked against, the configured client of one account, the
// envelope taken from a built message, and the mapping of every failure to an AppError with the
// code kSendDeferredCode (time-outs, connection, network and TLS failures, 4xx replies), "network"
// (a cancelled exchange), "send" (5xx replies to the connection or the sign-in, unreadable replies,
// client failures, unusable addresses), kSendRefusedCode (5xx replies to the message) or
// kSendInterruptedCode (no reply to the end of the message).
//
// Every function is thread-safe: a client serves one send on the calling thread and shares
// nothing with other clients. Sends block, with a bound on the time without progress.
// Secrets handed in are never logged nor put into an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/timeouts.h"
#include "net/login_credential.h"

namespace tavrin::net {

// ---- Mailboxes and addresses ------------------------------------------------------------------

// A mailbox: an optional display name (as written, unquoted) and an address (addr-spec).
struct Mailbox {
  std::optional<std::string> name;
  std::string address;
  bool operator==(const Mailbox&) const = default;
};

// Why a text is not a mailbox or address; the texts appear in user-visible errors.
inline constexpr std::string_view kMissingDomainOrUser = "Missing domain or user";
inline constexpr std::string_view kUnbalancedAngleBracket = "Unbalanced angle bracket";
inline constexpr std::string_view kInvalidEmailUser = "Invalid email user";
inline constexpr std::string_view kInvalidEmailDomain = "Invalid email domain";
inline constexpr std::string_view kInvalidInput = "Invalid input";
// Words before an angle address that hold "<", ">" or "@" outside quotes: two mailboxes typed or
// pasted without the comma between them ("Ann <a@x.example> Bob <b@x.example>").
inline constexpr std::string_view kMissingComma = "missing comma between two addresses?";

// An addr-spec ("user@example.com"): an ASCII dot-atom or quoted local part of at most 64 bytes
// and a host name or bracketed IP literal, no control characters; answered with outer white space
// removed and a host name written in Unicode in its ASCII form ("a@münchen.de" gives
// "a@xn--mnchen-3ya.de"). Error: one of the reason texts above.
std::expected<std::string, std::string_view> parse_address(std::string_view text);

// A name-addr ("Name <user@example.com>", the name optionally in double quotes) or an addr-spec.
// The display name may hold any character; writers of headers must clean it, but outside quoted
// strings it holds no "<", ">" or "@" (kMissingComma: such words are another mailbox, and taking
// them as a name would drop it). Error: a reason.
std::expected<Mailbox, std::string_view> parse_mailbox(std::string_view text);

// The display name written before an angle address: outer white space and outer double quotes
// (with their escapes) removed; empty gives none.
std::optional<std::string> display_name_of(std::string_view raw);

// ---- The client -------------------------------------------------------------------------------

// Code of a message the server refused for good: a 5xx reply to MAIL FROM, RCPT TO, DATA or the
// end of the data. Sending it again unchanged cannot succeed.
inline constexpr std::string_view kSendRefusedCode = "send_refused";
// Code of a message whose end went out but whose outcome the server never told (the connection
// broke, the reply did not come in time, the exchange was cancelled): it may have been delivered,
// so it must not be sent again by itself.
inline constexpr std::string_view kSendInterruptedCode = "send_interrupted";
// Code of a message the mail server could not take this time (a 4xx reply, no connection, a
// failed or untrusted TLS handshake, no progress within the bound): nothing was delivered, and
// the same message may go later. A failure of the outgoing server only, which says nothing about
// the IMAP connection.
inline constexpr std::string_view kSendDeferredCode = "send_deferred";

// What sending reads of an account.
struct SmtpAccount {
  std::string email;
  std::optional<std::string> imap_user;  // the sign-in name when it differs from the address
  std::string smtp_host;
  std::uint16_t smtp_port = 587;
  std::string smtp_security = "starttls";  // exactly "tls": implicit TLS; anything else: STARTTLS
};

struct SmtpOptions {
  // The longest time the exchange (connect, TLS, sign-in, transmission) may go without progress
  // (a byte or a reply moving either way), but for the reply to the end of the message; the whole
  // send has no bound of its own, so a large message on a slow link still goes. Sends use
  // Timeouts::smtp_send, the account dialogs' connection test Timeouts::smtp_test.
  std::chrono::milliseconds idle_timeout = core::Timeouts{}.smtp_send;
  // The longest wait for the reply to the end of the message, which comes only once the server
  // has taken the message in (Timeouts::smtp_final_reply).
  std::chrono::milliseconds final_reply_timeout = core::Timeouts{}.smtp_final_reply;
  // A PEM file with one more trusted CA, beside the trust set of every TLS connection
  // (net/trust.h). Tests only; production leaves it empty and never reads it from the environment.
  std::optional<std::filesystem::path> extra_trust_anchor;
  // Cancelling it abandons the exchange at once (the sync engine stopping): Kind::Shutdown.
  std::optional<core::CancelToken> cancel;
  // Called once, when the last bytes of the message are handed over and before the end of the
  // data is signalled: until then the server cannot accept the message, from then on it may at
  // any moment. Answering false abandons the exchange there, so the message is not delivered
  // (Kind::Client). Empty: nothing is called.
  std::function<bool()> before_end_of_data;
};

// The sender and the recipients given to the server in MAIL FROM and RCPT TO.
struct SmtpEnvelope {
  std::string from;
  std::vector<std::string> to;
  bool operator==(const SmtpEnvelope&) const = default;
};

// A failure of the SMTP exchange, by kind.
struct SmtpFailure {
  enum class Kind {
    Transient,   // a 4xx reply
    Permanent,   // a 5xx reply
    Response,    // a reply that could not be read
    Client,      // the client itself failed (no usable sign-in mechanism, bad setting)
    Connection,  // no connection to the server
    Network,     // the connection broke
    Tls,         // TLS failed, or STARTTLS was not offered
    Shutdown,    // the exchange was cancelled
    TimedOut,    // no progress within the idle time-out
    Unconfirmed, // the end of the message went out, but the exchange ended before its reply
  };
  Kind kind;
  int reply_code = 0;  // for Transient and Permanent
  std::string cause;   // the server's reply text, the client's detail, or for Unconfirmed the
                       // description of the failure that ended the exchange; may be empty
  // For Transient and Permanent: the reply refused the message (it answered MAIL FROM, RCPT TO,
  // DATA or the end of the data), not the connection or the sign-in.
  bool refuses_message = false;
  // For Transient and Permanent: the reply refused the sign-in (it answered AUTH).
  bool refuses_sign_in = false;

  // "transient error (451): <cause>", "permanent error (550): <cause>", "response error",
  // "internal client error", "Connection error", "network error", "tls error",
  // "transport has been shut down", "no reply to the end of the message", each followed by
  // ": <cause>" when there is one; TimedOut is "SMTP send timed out".
  std::string description() const;
};

// Permanent refusing the message: kSendRefusedCode, the reply code and the server's text
// ("550 5.1.1 <a@b.example>: Recipient address rejected"). Permanent refusing the sign-in: code
// "send", "the mail server refused the sign-in: 535 <text>"; any other Permanent: code "send",
// "the mail server refused the connection: <code> <text>". Unconfirmed: kSendInterruptedCode, the
// description. Response and Client: code "send", the description. Shutdown: code "network", the
// description. The rest (Transient, Connection, Network, Tls, TimedOut): kSendDeferredCode, the
// description ("SMTP send timed out" for TimedOut).
core::AppError map_smtp_error(const SmtpFailure& failure);

// The configured client of one account: host, port, TLS mode, sign-in. Connects only when used;
// one client serves one send or one connection test. Holds a copy of the secret, wiped on
// destruction.
class SmtpTransport {
 public:
  ~SmtpTransport();
  SmtpTransport(SmtpTransport&&) noexcept;
  SmtpTransport& operator=(SmtpTransport&&) noexcept;

  // Connects, signs in, and transmits `segments` (concatenated: the message bytes to send) with
  // MAIL FROM / RCPT TO from the envelope. A server that offers no sign-in mechanism the client
  // may use fails with Client before anything is transmitted. Blocks.
  std::expected<void, SmtpFailure> send(const SmtpEnvelope& envelope,
                                        const std::vector<std::string_view>& segments) const;

  // Connects, upgrades to TLS, signs in, and quits: the account dialogs' connection test. Blocks.
  std::expected<void, SmtpFailure> verify() const;

 private:
  friend core::Result<SmtpTransport> smtp_transport(const SmtpAccount&, const LoginCredential&,
                                                    const SmtpOptions&);
  SmtpTransport() = default;

  std::string url_;
  std::string user_;
  LoginCredential credential_;
  SmtpOptions options_;
};

// The client for the account: implicit TLS when smtp_security is exactly "tls", else STARTTLS
// (required; no fall-back to plain text); host and port from the account; sign-in name imap_user
// when set and not empty, else email; a password signs in with PLAIN or LOGIN, an access token
// with XOAUTH2 only. Error: code "send", "SMTP setup failed: <reason>" when the host cannot be a
// server name. Opens no connection.
core::Result<SmtpTransport> smtp_transport(const SmtpAccount& account, const LoginCredential& secret,
                                           const SmtpOptions& options = {});

// The envelope of a built message: sender the account's address; recipients the addresses of the
// To, then Cc, then Bcc headers in order (groups give their members, duplicates stay). Errors
// (code "send"): "cannot parse outgoing message"; a reason text for an address that does not
// parse; "missing destination address, invalid envelope" when there is no recipient.
core::Result<SmtpEnvelope> envelope_from_raw(const SmtpAccount& account, std::string_view raw);

// The message without its Bcc header field (and its continuation lines), as pieces of `raw`
// that concatenate to the copy to transmit. Nothing is copied.
std::vector<std::string_view> without_bcc(std::string_view raw);

// Sends a built message: transport, envelope, then the copy without Bcc. Errors: those of
// smtp_transport and envelope_from_raw, then map_smtp_error of the exchange's failure. Blocks.
core::Result<void> send_raw_message(const SmtpAccount& account, const LoginCredential& secret,
                                    std::string_view raw, const SmtpOptions& options = {});

}  // namespace tavrin::net
