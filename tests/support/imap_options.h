// Connection options for tests against local IMAP servers (Dovecot, the scripted peer): the test
// CA as the extra trust anchor, and every step limited to `step` so that a silent server shows in
// milliseconds. TCP connect and the TLS handshake keep at least 2 s (a loaded machine is slow at
// them, and nothing a test checks waits on them).
#pragma once

#include <algorithm>
#include <chrono>

#include "net/imap/connect.h"
#include "support/test_ca.h"

namespace tavrin::testing {

inline net::imap::ConnectOptions imap_test_options(std::chrono::milliseconds step) {
  net::imap::ConnectOptions o;
  o.tls.extra_trust_anchor = test_ca().ca_cert;
  o.timeouts.connect = std::max<std::chrono::milliseconds>(step, std::chrono::seconds(2));
  o.timeouts.tls = o.timeouts.connect;
  o.timeouts.greeting = step;
  o.timeouts.starttls = step;
  o.timeouts.sign_in = step;
  o.timeouts.command_inactivity = step;
  return o;
}

}  // namespace tavrin::testing
