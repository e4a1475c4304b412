// Every time-out of the program in one value, so that tests can shrink them instead of waiting.
// A plain aggregate: production code passes `Timeouts{}` (the defaults below) to whoever needs it;
// tests set the fields they care about. Immutable once handed out; safe to copy between threads.
#pragma once

#include <array>
#include <chrono>

namespace tavrin::core {

struct Timeouts {
  using ms = std::chrono::milliseconds;

  // IMAP: each connection step, sign-in, and how often an IDLE command is re-issued.
  ms imap_connect = std::chrono::seconds(20);
  ms imap_greeting = std::chrono::seconds(20);
  ms imap_starttls = std::chrono::seconds(20);
  ms imap_tls = std::chrono::seconds(20);
  ms imap_sign_in = std::chrono::seconds(30);
  ms imap_idle_reissue = std::chrono::seconds(1500);

  // SMTP: sending one message (the longest silence of any step), and the connection test of the
  // account dialogs.
  ms smtp_send = std::chrono::seconds(60);
  ms smtp_test = std::chrono::seconds(20);
  // The wait for the server's reply to the end of a message: servers may scan the message before
  // they answer, and mail servers allow each other 10 minutes for it.
  ms smtp_final_reply = std::chrono::minutes(10);

  // How long a caller waits for a synchronisation engine to answer a request.
  ms engine_request = std::chrono::seconds(120);
  // How often the sync worker runs a round when nothing wakes it.
  ms sync_tick = std::chrono::seconds(300);
  // How long a queued mailbox change waits after its first, second, third and fourth counted
  // failure before it is tried again (the fifth gives it up).
  std::array<std::chrono::seconds, 4> op_retry_delays = {std::chrono::seconds(30), std::chrono::minutes(2),
                                                         std::chrono::minutes(10), std::chrono::minutes(30)};
  // On a server without CONDSTORE a flag changed elsewhere (a star) leaves a folder's STATUS as it
  // was: a round synchronises such a folder all the same once this long has passed since the
  // engine last did, so that its flags converge.
  ms unchanged_folder_recheck = std::chrono::minutes(15);

  // AI service clients: connecting (TLS included), each wait for data from the server, and the
  // whole request: long enough for the longest answer the program asks for (16,384 tokens) from a
  // slow model, short enough that a service that never stops sending is given up on.
  ms ai_connect = std::chrono::seconds(15);
  ms ai_read = std::chrono::seconds(120);
  ms ai_total = std::chrono::minutes(10);
  // The ChatGPT account client: connecting, and the whole request.
  ms chatgpt_connect = std::chrono::seconds(12);
  ms chatgpt_total = std::chrono::seconds(110);

  // Connecting to the update portal.
  ms update_connect = std::chrono::seconds(10);
  // One MX lookup during server autoconfiguration.
  ms mx_lookup = std::chrono::seconds(3);
  // Waiting for the browser to come back to the loopback listener during OAuth sign-in.
  ms oauth_browser_sign_in = std::chrono::seconds(600);
  // Reading one message from the server for the managed archive.
  ms archive_message_read = std::chrono::seconds(480);
};

}  // namespace tavrin::core
