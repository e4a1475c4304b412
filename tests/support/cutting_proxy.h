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
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::testing {

class CuttingProxy {
 public:
  explicit CuttingProxy(std::uint16_t server_port);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The connection that next receives server bytes is cut once `server_bytes` more of them have
  // been forwarded.
  void cut_after(std::int64_t server_bytes) { cut_in_.store(server_bytes); }
  // Whether an armed cut has happened.
  bool cut() const { return cut_in_.load() == 0; }

 private:
  void accept_loop();
  void relay(int client, int server);

  std::uint16_t server_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Server bytes left before the cut; negative when no cut is armed, 0 once it happened.
  std::atomic<std::int64_t> cut_in_{-1};
  std::mutex mutex_;
  std::vector<int> open_fds_;  // guarded by mutex_
  std::vector<std::thread> relays_;  // accept thread only, joined by the destructor
  std::thread accept_thread_;
};

}  // namespace tavrin::testing
