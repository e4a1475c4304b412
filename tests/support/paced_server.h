// A loopback HTTP server that answers every request with the same parts written one by one with a
// pause before each: a slow service that keeps sending (for read time-outs that must restart after
// every piece, and for exchanges that last longer than any single wait). Plain TCP on 127.0.0.1,
// port of its own; one connection at a time. The request is read up to its head and its
// Content-Length body and otherwise ignored. The connection's send buffer is held at
// kSendBuffer: on loopback the kernel would grow it to megabytes, and what the server has written
// would then say little about what the client has read.
//
// Thread contract: construct and destroy on one thread; the destructor stops the server and joins
// its thread (a reply being written is cut short).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

class PacedServer {
 public:
  static constexpr int kSendBuffer = 64 * 1024;

  PacedServer(std::vector<std::string> parts, std::chrono::milliseconds pause);
  ~PacedServer();
  PacedServer(const PacedServer&) = delete;
  PacedServer& operator=(const PacedServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Parts written so far in the reply being written (or the last one).
  std::size_t parts_sent() const { return parts_sent_.load(); }
  // Bytes of those parts: what the client has read, or what waits for it in the connection's
  // buffers (the send buffer, and the client's receive buffer as far as it has not read it).
  std::size_t bytes_sent() const { return bytes_sent_.load(); }
  // True while a reply is being written: its client has not gone and parts are left.
  bool replying() const { return replying_.load(); }

 private:
  void serve();

  std::vector<std::string> parts_;
  std::chrono::milliseconds pause_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> parts_sent_{0};
  std::atomic<std::size_t> bytes_sent_{0};
  std::atomic<bool> replying_{false};
  std::thread thread_;
};

}  // namespace tavrin::testing
