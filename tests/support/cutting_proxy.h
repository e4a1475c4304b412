// A loopback TCP proxy in front of a real server (Dovecot) that can cut a connection in the middle
// of an answer: it passes bytes both ways unchanged (TLS included: it never looks inside), and once
// armed with cut_after(n) it forwards n more bytes from the server and then closes both sides of
// that connection, as a network that fails mid-transfer would. Connections made after the cut pass
// unharmed. Listens on 127.0.0.1, port of its own.
//
// Thread contract: construct, arm and destroy on one thread; the destructor closes every
// connection and joins the proxy's threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/loopback_relay.h"

namespace tavrin::testing {

class CuttingProxy : public LoopbackRelay {
 public:
  explicit CuttingProxy(std::uint16_t server_port) : LoopbackRelay(server_port) { start(); }
  ~CuttingProxy() override { stop(); }

  // The connection that next receives server bytes is cut once `server_bytes` more of them have
  // been forwarded.
  void cut_after(std::int64_t server_bytes) { cut_in_.store(server_bytes); }
  // Whether an armed cut has happened.
  bool cut() const { return cut_in_.load() == 0; }

 private:
  void relay(int client, int server) override;

  // Server bytes left before the cut; negative when no cut is armed, 0 once it happened.
  std::atomic<std::int64_t> cut_in_{-1};
};

}  // namespace tavrin::testing
