// Opening a signed-in IMAP session (`imap_connect`) and the mapping of IMAP client failures to
// AppError codes that the rest of the program and the front end understand. Blocking; no state;
// any number of connections may be opened at once from any threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "net/imap/session.h"
#include "net/imap/timeouts.h"
#include "net/login_credential.h"
#include "net/tls_stream.h"

namespace tavrin::net::imap {

struct ConnectOptions {
  ImapTimeouts timeouts;
  TlsClientOptions tls;                  // extra trust anchor: tests only
  std::optional<core::CancelToken> cancel;  // fired from another thread to abandon the attempt
  // End of the whole sign-in: no step waits past it, whatever its own limit (a step cut short
  // fails as that step's time-out).
  std::optional<Deadline> deadline;
};

// TCP connect, then implicit TLS and the greeting (any port but 143), or the greeting in the
// clear, STARTTLS and TLS (port 143 only), then LOGIN (password) or AUTHENTICATE XOAUTH2 (access
// token). Each step has its own limit from `options.timeouts`. Nothing is ever signed in without
// TLS. Codes: network, tls, plaintext_port, starttls_unsupported, imap, auth, imap_disabled (see
// connect.cc for every message). The secret never appears in an error.
core::Result<Session> imap_connect(std::string_view host, std::uint16_t port, std::string_view user,
                                   const LoginCredential& secret, const ConnectOptions& options = {});

// A failed IMAP command as AppError: an input/output failure, a lost connection, a silent server
// (the inactivity limit), an answer that cannot be read (the session is closed then) or a
// cancelled call give code "network"; anything else "imap". The message is the client's error
// text.
core::AppError map_imap_error(const ImapError& error);

// A failed command whose own answer decides whether a change was made (a queued operation's
// STORE, MOVE, FETCH read-back…), sent on a connection that was made and signed in: code "imap"
// with the client's error text, whether the server refused it, its answer overran its bound
// (Overdue), could not be read (Parse) or never came (Timeout), or the connection broke under it;
// only a cancelled call gives "network". The session cannot be used further after a failure of
// the connection.
core::AppError map_command_error(const ImapError& error);

// Failures of the connection steps.
core::AppError classify_tls_error(std::string_view host, std::uint16_t port, const NetError& error);
core::AppError classify_starttls_error(std::string_view host, const ImapError& error);
// An XOAUTH2 failure: "imap_disabled" when the server's text says "authenticated but not
// connected", else "auth" with "sign-in failed: <text>".
core::AppError map_login_error(const ImapError& error);

// Texts of the codes the front end localises, for tests and callers that compare.
inline constexpr std::string_view kImapDisabledMessage =
    "IMAP is turned off for this mailbox. Enable it in your Outlook account settings, then try again.";

}  // namespace tavrin::net::imap
