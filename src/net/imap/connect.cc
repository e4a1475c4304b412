/*
 * Connects, secures the connection with TLS, reads the greeting and signs in, turning the failure
 * of a step into an AppError whose code tells the kind of trouble. imap_connect runs the steps in
 * order and returns at the first failure; both of its paths end in sign_in. Each step takes its
 * deadline from step_deadline as it starts, so time left over from one step is not passed on,
 * while the overall end limits them all.
 */
#include "net/imap/connect.h"

#include <fmt/format.h>

namespace tavrin::net::imap {

using core::AppError;

namespace {

// An answer the client cannot read leaves the connection unusable (the session closes it), as a
// lost one does: it is the connection's failure, not the command's.
bool is_connection_class(ImapError::Kind kind) {
  // The switch has no default, so a compiler that warns about unhandled enumerators points here
  // when a kind is added. Until it is listed, such a kind counts as the command's failure.
  switch (kind) {
    case ImapError::Kind::Io:
    case ImapError::Kind::Timeout:
    case ImapError::Kind::Overdue:
    case ImapError::Kind::Cancelled:
    case ImapError::Kind::ConnectionLost:
    case ImapError::Kind::Parse:
      return true;
    case ImapError::Kind::Bad:
    case ImapError::Kind::No:
    case ImapError::Kind::Validate:
    case ImapError::Kind::Append:
      return false;
  }
  return false;
}

AppError tcp_error(std::string_view host, std::uint16_t port, const NetError& e) {
  if (e.kind == NetError::Kind::Timeout) return AppError::other("network", fmt::format("connection to {}:{} timed out", host, port));
  return AppError::other("network", fmt::format("cannot reach {}:{}: {}", host, port, e.text));
}

// The same lost connection reads differently by what came before it: with nothing received it is a
// plain close with code "network", with unread input it falls through to "bad greeting" with code
// "imap".
AppError greeting_error(std::string_view host, const ImapError& e, bool anything_received) {
  if (e.kind == ImapError::Kind::Timeout) return AppError::other("network", fmt::format("{} sent no greeting", host));
  if (e.kind == ImapError::Kind::ConnectionLost && !anything_received)
    return AppError::other("network", fmt::format("{} closed the connection", host));
  if (e.kind == ImapError::Kind::Cancelled) return AppError::other("network", "sign-in cancelled");
  return AppError::other("imap", fmt::format("bad greeting from {}: {}", host, e.text()));
}

// A step's deadline: its own limit from now, cut to the whole sign-in's end.
Deadline step_deadline(std::chrono::milliseconds limit, const std::optional<Deadline>& overall) {
  // With a limit of 30 seconds and an overall end 10 seconds away the step gets 10; without an
  // overall end it gets its 30.
  Deadline own = deadline_after(limit);
  return overall && *overall < own ? *overall : own;
}

// Owns the session while signing in and hands it back on success; on failure it is destroyed with
// the parameter, so the caller gets no half signed-in session. One deadline covers the whole
// exchange.
core::Result<Session> sign_in(Session session, std::string_view host, std::string_view user,
                              const LoginCredential& secret, const ImapTimeouts& timeouts,
                              const std::optional<Deadline>& overall) {
  Deadline deadline = step_deadline(timeouts.sign_in, overall);
  switch (secret.kind) {
    case LoginCredential::Kind::Password: {
      auto r = session.login(user, secret.secret, deadline);
      if (r) return session;
      if (r.error().kind == ImapError::Kind::Timeout)
        return AppError::other("auth", fmt::format("{} did not answer the sign-in", host));
      return AppError::other("auth", fmt::format("sign-in failed: {}", r.error().text()));
    }
    case LoginCredential::Kind::AccessToken: {
      auto r = session.authenticate_xoauth2(user, secret.secret, deadline);
      if (r) return session;
      if (r.error().kind == ImapError::Kind::Timeout)
        return AppError::other("auth", fmt::format("{} did not answer the sign-in", host));
      // The token path goes through map_login_error, which can tell a mailbox with IMAP turned off
      // from a refused token; the password path above has no such case.
      return map_login_error(r.error());
    }
  }
  return AppError::other("auth", "sign-in failed: unknown credential kind");
}

}  // namespace

// The kind alone picks the code: Parse gives "network", because the session is unusable
// afterwards, while No gives "imap".
AppError map_imap_error(const ImapError& error) {
  return AppError::other(is_connection_class(error.kind) ? "network" : "imap", error.text());
}

// Differs from map_imap_error for failures such as Timeout or Parse: there they give "network",
// here "imap".
AppError map_command_error(const ImapError& error) {
  // The connection was made and signed in: whatever becomes of this command's answer is the
  // command's, or a server that fails one command would hold every command after it. Only a call
  // cut short here is not.
  return AppError::other(error.kind == ImapError::Kind::Cancelled ? "network" : "imap", error.text());
}

AppError classify_tls_error(std::string_view host, std::uint16_t port, const NetError& error) {
  switch (error.kind) {
    // The name error's text is passed on as it is, without the handshake wording, since the fault
    // lies in the name and not in the exchange.
    case NetError::Kind::BadName:
      return AppError::other("tls", error.text);
    case NetError::Kind::Timeout:
      return AppError::other("tls", fmt::format("TLS handshake with {} timed out", host));
    case NetError::Kind::NotTls:
      return AppError::other(
          "plaintext_port",
          fmt::format("{}:{} answered without encryption — this doesn't look like a TLS port. Most providers use "
                      "IMAP port 993; some use 143.",
                      host, port));
    case NetError::Kind::Cancelled:
      return AppError::other("network", "sign-in cancelled");
    case NetError::Kind::Closed:
    case NetError::Kind::Io:
    case NetError::Kind::Resolve:
    case NetError::Kind::Tls:
      return AppError::other("tls", fmt::format("TLS handshake with {} failed: {}", host, error.text));
  }
  return AppError::other("tls", fmt::format("TLS handshake with {} failed: {}", host, error.text));
}

AppError classify_starttls_error(std::string_view host, const ImapError& error) {
  // NO or BAD is the server's own answer to STARTTLS, so it is told apart from a broken exchange.
  // There is no fallback to signing in without TLS. The text can name port 143 because
  // imap_connect sends STARTTLS on that port alone.
  if (error.kind == ImapError::Kind::No || error.kind == ImapError::Kind::Bad) {
    return AppError::other(
        "starttls_unsupported",
        fmt::format("{} does not offer encryption (STARTTLS) on port 143, and Vund never signs in over an "
                    "unencrypted connection. Try IMAP port 993.",
                    host));
  }
  if (error.kind == ImapError::Kind::Timeout) return AppError::other("network", fmt::format("{} did not answer STARTTLS", host));
  if (error.kind == ImapError::Kind::Cancelled) return AppError::other("network", "sign-in cancelled");
  return AppError::other("imap", fmt::format("STARTTLS with {} failed: {}", host, error.text()));
}

AppError map_login_error(const ImapError& error) {
  std::string text = error.text();
  // The search is case-sensitive and finds the phrase anywhere in the text; a server that words it
  // differently ends up with the general "auth" code.
  if (text.find("authenticated but not connected") != std::string::npos)
    return AppError::other("imap_disabled", kImapDisabledMessage);
  return AppError::other("auth", fmt::format("sign-in failed: {}", text));
}

core::Result<Session> imap_connect(std::string_view host, std::uint16_t port, std::string_view user,
                                   const LoginCredential& secret, const ConnectOptions& options) {
  const ImapTimeouts& t = options.timeouts;
  auto stream = TlsStream::connect(host, port, step_deadline(t.connect, options.deadline), options.cancel);
  if (!stream) return tcp_error(host, port, stream.error());

  // STARTTLS is chosen by the port alone, so that nothing but the greeting and the STARTTLS
  // command ever passes in the clear.
  if (port == 143) {
    // This session lives for the greeting and STARTTLS alone. The user name and the secret are not
    // handed to it, which keeps them out of the unencrypted part.
    Session plain(std::move(*stream), t, options.cancel);
    auto greeting = plain.read_greeting(step_deadline(t.greeting, options.deadline));
    if (!greeting) return greeting_error(host, greeting.error(), plain.has_buffered_input());
    auto started = plain.starttls(step_deadline(t.starttls, options.deadline));
    if (!started) return classify_starttls_error(host, started.error());
    // The handshake runs on the stream while the session still owns it, and only after the server
    // has accepted STARTTLS; starting it earlier would send TLS bytes to a server still reading
    // commands.
    if (auto tls = plain.stream().start_tls(host, options.tls, step_deadline(t.tls, options.deadline)); !tls)
      return classify_tls_error(host, port, tls.error());
    // A new session takes over the encrypted stream, so whatever else the first one holds, such as
    // input read in the clear, is left behind. No second greeting is read, because the server sent
    // its greeting before TLS.
    Session secured(std::move(plain.stream()), t, options.cancel);
    return sign_in(std::move(secured), host, user, secret, t, options.deadline);
  }

  // Here TLS comes before the greeting, so the server's first words are already encrypted.
  if (auto tls = stream->start_tls(host, options.tls, step_deadline(t.tls, options.deadline)); !tls)
    return classify_tls_error(host, port, tls.error());
  Session session(std::move(*stream), t, options.cancel);
  auto greeting = session.read_greeting(step_deadline(t.greeting, options.deadline));
  if (!greeting) return greeting_error(host, greeting.error(), session.has_buffered_input());
  return sign_in(std::move(session), host, user, secret, t, options.deadline);
}

}  // namespace tavrin::net::imap
