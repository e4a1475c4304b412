/*
 * Relays bytes both ways for one connection and, while a cut is armed, counts the server's bytes
 * down in cut_in_ and ends the relay when none are left.
 */
#include "support/cutting_proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace tavrin::testing {

void CuttingProxy::relay(int client, int server) {
  char buffer[16 * 1024];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  bool open = true;
  while (open && !stopping()) {
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        open = false;
        break;
      }
      std::size_t forward = static_cast<std::size_t>(got);
      bool cut_now = false;
      if (fds[i].fd == server) {
        std::int64_t left = cut_in_.load();
        if (left > 0) {
          forward = std::min<std::size_t>(forward, static_cast<std::size_t>(left));
          // fetch_sub returns the value from before: with 100 left and 300 received, 100 are
          // forwarded, the old value equals them, and the relay ends after sending.
          cut_now = cut_in_.fetch_sub(static_cast<std::int64_t>(forward)) == static_cast<std::int64_t>(forward);
        }
      }
      if (!send_all(fds[1 - i].fd, buffer, forward) || cut_now) open = false;
    }
  }
}

}  // namespace tavrin::testing
