/*
 * One thread serves connections in turn: it reads a request, sends the parts with a pause before
 * each, updates the atomic counters and closes the connection. The waits for input and the pauses
 * also poll stop_pipe_, so a single byte from the destructor ends them.
 */
#include "support/paced_server.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

namespace tavrin::testing {

namespace {

[[noreturn]] void server_failure(const char* what) {
  std::perror(what);
  std::abort();
}

// Waits until `fd` is readable; false when `stop_fd` became readable first (or on error).
bool wait_readable(int fd, int stop_fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  int n = ::poll(fds, 2, -1);
  return n > 0 && (fds[1].revents & POLLIN) == 0;
}

std::size_t content_length(std::string_view head) {
  for (std::string_view name : {"Content-Length:", "content-length:"}) {
    if (auto at = head.find(name); at != std::string_view::npos) {
      // strtoul needs a terminated string, hence the copy; it skips the blank and stops at the end
      // of the digits, so "Content-Length: 12" gives 12.
      return std::strtoul(std::string(head.substr(at + name.size())).c_str(), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

PacedServer::PacedServer(std::vector<std::string> parts, std::chrono::milliseconds pause)
    : parts_(std::move(parts)), pause_(pause) {
  if (::pipe(stop_pipe_) != 0) server_failure("pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) server_failure("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    server_failure("bind");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PacedServer::~PacedServer() {
  char byte = 1;
  // The byte is never read, so the pipe stays readable and every later poll sees the stop too.
  if (::write(stop_pipe_[1], &byte, 1) != 1) server_failure("write");
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string PacedServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void PacedServer::serve() {
  while (wait_readable(listen_fd_, stop_pipe_[0])) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer) != 0) server_failure("setsockopt");
    std::string request;
    // With the blank line found at offset 40 and a body of 5 bytes, the request is complete at 40
    // + 4 + 5 = 49 bytes.
    auto complete = [&] {
      std::size_t head_end = request.find("\r\n\r\n");
      return head_end != std::string::npos &&
             request.size() >= head_end + 4 + content_length(std::string_view(request).substr(0, head_end));
    };
    bool open = true;
    while (open && !complete()) {
      char chunk[4096];
      // A stop counts as a closed connection: 0 bytes, so no reply is sent.
      long n = wait_readable(fd, stop_pipe_[0]) ? ::read(fd, chunk, sizeof chunk) : 0;
      open = n > 0;
      if (open) request.append(chunk, static_cast<std::size_t>(n));
    }
    parts_sent_ = 0;
    bytes_sent_ = 0;
    replying_ = open;
    for (const auto& part : parts_) {
      if (!open) break;
      pollfd stop{stop_pipe_[0], POLLIN, 0};
      // The poll doubles as the pause: 0 means that the time passed without a stop.
      if (::poll(&stop, 1, static_cast<int>(pause_.count())) != 0) break;  // stopping, or poll failed
      // The send blocks while the connection's buffers are full, so with a client that does not
      // read, the counters below stand still; a short count is taken as a lost connection.
      open = ::send(fd, part.data(), part.size(), MSG_NOSIGNAL) == static_cast<long>(part.size());
      if (open) {
        bytes_sent_ += part.size();
        ++parts_sent_;
      }
    }
    replying_ = false;
    ::close(fd);
  }
}

}  // namespace tavrin::testing
