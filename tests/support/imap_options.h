// Connection options for tests against local IMAP servers (Dovecot, the scripted peer), with the
// test CA as the extra trust anchor.
//
// A loaded machine (a parallel test run under the sanitizers) can take seconds to schedule a peer,
// finish a TLS handshake or answer a command, so a step that a test expects to be answered gets a
// generous limit. Only the one step that a test leaves unanswered is short, so that the silence
// shows in a fraction of a second.
#pragma once

#include <algorithm>
#include <chrono>

#include "net/imap/connect.h"
#include "support/answer_limits.h"
#include "support/test_ca.h"

namespace tavrin::testing {

inline constexpr std::chrono::milliseconds kImapAnsweredStep = kAnsweredStep;

// Every step limited to `step`, except TCP connect and the TLS handshake, which keep the generous
// limit (no test checks them, and they are what a loaded machine is slowest at).
inline net::imap::ConnectOptions imap_test_options(std::chrono::milliseconds step) {
  net::imap::ConnectOptions o;
  o.tls.extra_trust_anchor = test_ca().ca_cert;
  o.timeouts.connect = std::max(step, kImapAnsweredStep);
  o.timeouts.tls = o.timeouts.connect;
  o.timeouts.greeting = step;
  o.timeouts.starttls = step;
  o.timeouts.sign_in = step;
  o.timeouts.command_inactivity = step;
  return o;
}

// Every step generous but `silent`, the one a test leaves unanswered, limited to `limit`.
inline net::imap::ConnectOptions imap_test_options_silent(std::chrono::milliseconds net::imap::ImapTimeouts::*silent,
                                                          std::chrono::milliseconds limit) {
  auto o = imap_test_options(kImapAnsweredStep);
  o.timeouts.*silent = limit;
  return o;
}

}  // namespace tavrin::testing
