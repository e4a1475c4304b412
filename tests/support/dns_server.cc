#include "support/dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "support/harness.h"

extern char** environ;

namespace tavrin::testing {

namespace {

int bound_udp_socket(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) harness_failure("dns harness", "cannot make a UDP socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) harness_failure("dns harness", "cannot bind UDP");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Sends one DNS query over UDP and waits briefly for any answer to it. Only a running dnsmasq
// that holds the port answers: a TCP probe could be answered by another process's listener that
// took the port while dnsmasq was failing to bind it.
bool udp_answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Header (id 0x7476, recursion desired, one question), then "probe." MX IN.
  const unsigned char query[] = {0x74, 0x76, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                 5, 'p', 'r', 'o', 'b', 'e', 0, 0, 15, 0, 1};
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
    pollfd wait{fd, POLLIN, 0};
    unsigned char reply[512];
    if (::poll(&wait, 1, 100) == 1) {
      ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      answered = n >= 12 && reply[0] == query[0] && reply[1] == query[1];
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace

DnsServer::DnsServer(std::vector<MxRecord> records, std::vector<std::string> local_domains) {
  std::set<std::string> locals(local_domains.begin(), local_domains.end());
  for (const auto& r : records) locals.insert(r.domain);
  // The port is found free over UDP and then handed to dnsmasq; another process may take it in
  // between, so a start that fails is retried on a new port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int probe = bound_udp_socket(port_);
    ::close(probe);
    std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                                     "--no-resolv", "--no-hosts", "--no-poll", "--listen-address=127.0.0.1",
                                     "--bind-interfaces", "--port=" + std::to_string(port_), "--user=dnsmasq"};
    for (const auto& domain : locals) args.push_back("--local=/" + domain + "/");
    for (const auto& r : records) {
      args.push_back("--mx-host=" + r.domain + "," + r.exchange + "," + std::to_string(r.preference));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = (dir_ / "dnsmasq.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) harness_failure("dns harness", "cannot start dnsmasq");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      if (udp_answers(port_)) {
        pid_ = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  harness_failure("dns harness", "dnsmasq did not start: " + read_file(dir_ / "dnsmasq.log"));
}

DnsServer::~DnsServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

SilentDnsServer::SilentDnsServer() { fd_ = bound_udp_socket(port_); }

SilentDnsServer::~SilentDnsServer() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavrin::testing
