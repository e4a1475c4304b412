/*
 * Accepts clients on a loopback port, connects to the real server for each and hands the pair to a
 * thread that runs the derived relay(). listen_mutex_ guards the listener, which
 * refuse_connections() takes away and allow_connections() puts back on the same port. mutex_
 * guards the list of open sockets, through which another thread can shut them down and so wake a
 * relay blocked on them.
 */
#include "support/loopback_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tavrin::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

int LoopbackRelay::listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is bound again after refuse_connections() while connections made to it may linger.
  const int on = 1;
  sockaddr_in addr = loopback(port);
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::perror("loopback proxy: listen");
    std::abort();
  }
  return fd;
}

LoopbackRelay::LoopbackRelay(std::uint16_t server_port) : server_port_(server_port) {
  // Port 0 lets the kernel choose; the choice is read back below and kept in port_, so that
  // allow_connections() can bind the same one again.
  listen_fd_ = listen_on(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

LoopbackRelay::~LoopbackRelay() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void LoopbackRelay::refuse_connections() {
  {
    std::lock_guard lock(listen_mutex_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
  std::lock_guard lock(mutex_);
  // Shutdown wakes the relay threads, but closing is left to them, so a descriptor number is not
  // reused while relay() still holds it.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackRelay::allow_connections() {
  std::lock_guard lock(listen_mutex_);
  if (listen_fd_ < 0) listen_fd_ = listen_on(port_);
}

void LoopbackRelay::start() { accept_thread_ = std::thread([this] { accept_loop(); }); }

void LoopbackRelay::stop() {
  // A derived destructor calls this before the base destructor does; the second call ends here.
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard lock(listen_mutex_);
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  }
  // Joined first: after it no thread adds to open_fds_ or relays_, so the shutdowns and joins
  // below miss none.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& relay : relays_) relay.join();
}

bool LoopbackRelay::send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void LoopbackRelay::accept_loop() {
  while (!stopping_) {
    int client = -1;
    {
      std::unique_lock lock(listen_mutex_);
      if (listen_fd_ < 0) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p{listen_fd_, POLLIN, 0};
      // The time-out makes the loop give up the lock and look at stopping_ again even when nobody
      // connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(server_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      open_fds_.push_back(client);
      open_fds_.push_back(server);
    }
    relays_.emplace_back([this, client, server] {
      relay(client, server);
      // Closing and erasing under one lock keeps refuse_connections() and stop() from shutting
      // down a number that now belongs to another socket.
      std::lock_guard lock(mutex_);
      for (int fd : {client, server}) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        std::erase(open_fds_, fd);
      }
    });
  }
}

}  // namespace tavrin::testing
