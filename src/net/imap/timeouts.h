// Time limits of the IMAP client, taken from the program's one time-out value (core::Timeouts);
// tests shrink them there or here.
#pragma once

#include <chrono>

#include "core/timeouts.h"

namespace tavrin::net::imap {

struct ImapTimeouts {
  std::chrono::milliseconds connect{20'000};
  std::chrono::milliseconds greeting{20'000};
  std::chrono::milliseconds starttls{20'000};
  std::chrono::milliseconds tls{20'000};
  std::chrono::milliseconds sign_in{30'000};
  // Longest silence allowed while a command's answer is awaited (each response that answers the
  // command restarts it), so that a server that accepts a command and never answers cannot stall
  // its caller for ever.
  std::chrono::milliseconds command_inactivity{120'000};
};

// The IMAP limits of `timeouts`; the command inactivity limit keeps its default.
inline ImapTimeouts imap_timeouts(const core::Timeouts& timeouts) {
  ImapTimeouts out;
  out.connect = timeouts.imap_connect;
  out.greeting = timeouts.imap_greeting;
  out.starttls = timeouts.imap_starttls;
  out.tls = timeouts.imap_tls;
  out.sign_in = timeouts.imap_sign_in;
  return out;
}

}  // namespace tavrin::net::imap
