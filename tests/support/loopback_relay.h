// The part that loopback proxies in front of a real server share: a listener on 127.0.0.1 (port of
// its own), one connection to the server (127.0.0.1:<server port>) per accepted client, and a
// thread per pair that runs the proxy's relay(); both sockets are closed when it returns.
//
// Thread contract: a derived proxy calls start() at the end of its constructor and stop() at the
// start of its destructor (relay() runs on the proxy's threads until then); stop() closes every
// connection and joins the threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::testing {

class LoopbackRelay {
 public:
  explicit LoopbackRelay(std::uint16_t server_port);
  virtual ~LoopbackRelay();
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  std::uint16_t port() const { return port_; }

  // Stops listening and cuts every open connection, as a server gone away does: connecting to
  // port() is refused until allow_connections() listens on it again.
  void refuse_connections();
  void allow_connections();

 protected:
  void start();
  void stop();
  bool stopping() const { return stopping_.load(); }
  // Passes bytes between the client and the server until either side ends or the proxy stops.
  virtual void relay(int client, int server) = 0;
  static bool send_all(int fd, const char* data, std::size_t size);

 private:
  void accept_loop();

  // Binds a listener to `port` (0: a port of its own); aborts when it cannot.
  static int listen_on(std::uint16_t port);

  std::uint16_t server_port_;
  // The accept thread holds it while it waits for and takes a connection.
  std::mutex listen_mutex_;
  int listen_fd_ = -1;  // guarded by listen_mutex_; -1 while connections are refused
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> open_fds_;        // guarded by mutex_
  std::vector<std::thread> relays_;  // accept thread only, joined by stop()
  std::thread accept_thread_;
};

}  // namespace tavrin::testing
