/*
 * Starts the SMTP server script as a child process, learns its ports from one line of JSON on its
 * standard output, steers it with signals and reads accepted messages back from numbered files in
 * dir_. SilentListener is separate and lives inside the test process: a bare listening socket,
 * with a thread that greets and drains clients only when a greeting is given.
 */
#include "support/smtp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "support/harness.h"
#include "support/test_ca.h"

extern char** environ;

namespace tavrin::testing {

namespace {

}  // namespace

SmtpServer::SmtpServer(const Accounts& accounts) {
  const TestCa& ca = test_ca();
  std::filesystem::create_directories(dir_ / "out");
  // The late reply is passed on in seconds: kLateReply, 15000 ms, becomes 15.000000.
  std::vector<std::string> args = {"/usr/bin/python3",
                                   std::string(TAVRIN_SOURCE_DIR) + "/tests/support/smtp_server.py",
                                   "--cert", ca.server_cert.string(),
                                   "--key", ca.server_key.string(),
                                   "--out", (dir_ / "out").string(),
                                   "--late-reply", std::to_string(kLateReply.count() / 1000.0),
                                   "--untrusted-cert", ca.untrusted_cert.string(),
                                   "--untrusted-key", ca.untrusted_key.string()};
  for (const auto& [login, password] : accounts.passwords) {
    args.push_back("--user");
    args.push_back(login + ":" + password);
  }
  for (const auto& [login, token] : accounts.tokens) {
    args.push_back("--token");
    args.push_back(login + ":" + token);
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) harness_failure("smtp test server", "pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Once this end is closed, a server that exits early shows as the end of the pipe in read()
  // below, not as a 20 s wait.
  close(out[1]);
  if (rc != 0) harness_failure("smtp test server", "cannot start /usr/bin/python3");

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) harness_failure("smtp test server", "did not start within 20 s");
    pollfd p{out[0], POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, and the time left is
    // worked out anew.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) harness_failure("smtp test server", "exited before listening");
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // The line holds an object from listener name to port number; port() looks up these names.
  auto ports = nlohmann::json::parse(line.substr(0, line.find('\n')));
  for (auto it = ports.begin(); it != ports.end(); ++it) ports_[it.key()] = it.value().get<std::uint16_t>();
}

SmtpServer::~SmtpServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::uint16_t SmtpServer::port(const std::string& listener) const {
  auto it = ports_.find(listener);
  if (it == ports_.end()) harness_failure("smtp test server", "no listener " + listener);
  return it->second;
}

void SmtpServer::release_held() const {
  if (pid_ > 0) kill(pid_, SIGUSR1);
}

std::vector<ReceivedMail> SmtpServer::received() const {
  std::vector<ReceivedMail> mails;
  for (int n = 1;; ++n) {
    auto json_path = dir_ / "out" / (std::to_string(n) + ".json");
    // Files are numbered from 1, and the first missing number ends the list; the .eml of a message
    // has to be complete by the time its .json appears.
    if (!std::filesystem::exists(json_path)) break;
    auto record = nlohmann::json::parse(read_file(json_path));
    ReceivedMail m;
    m.listener = record.value("listener", "");
    m.mail_from = record.value("mail_from", "");
    m.rcpt_tos = record.value("rcpt_tos", std::vector<std::string>{});
    // A login that is null or absent is not a string, and the field then stays empty; value()
    // would throw on a null.
    if (record["login"].is_string()) m.login = record["login"].get<std::string>();
    if (record["mechanism"].is_string()) m.mechanism = record["mechanism"].get<std::string>();
    m.tls = record.value("tls", false);
    m.raw = read_file(dir_ / "out" / (std::to_string(n) + ".eml"));
    mails.push_back(std::move(m));
  }
  return mails;
}

SilentListener::SilentListener(std::string greeting) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) {
    harness_failure("smtp test server", "silent listener: cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Without a greeting no thread is needed: the kernel completes connections into the backlog and
  // nobody accepts them.
  if (greeting.empty()) return;
  if (pipe2(stop_, O_CLOEXEC) != 0) harness_failure("smtp test server", "silent listener: pipe failed");
  greeter_ = std::thread([this, greeting = std::move(greeting)] {
    std::vector<int> clients;
    while (true) {
      // Built anew each round: entry 0 is the stop pipe, 1 the listener, and clients follow from
      // 2.
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) break;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          (void)!write(c, greeting.data(), greeting.size());
          clients.push_back(c);
        }
      }
      // Walks fds, not clients, so erasing a closed client does not disturb the loop; one accepted
      // in this round is first polled in the next.
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents != 0) {
          char sink[4096];
          if (read(fds[i].fd, sink, sizeof sink) <= 0) {
            close(fds[i].fd);
            clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
          }
        }
      }
    }
    for (int c : clients) close(c);
  });
}

SilentListener::~SilentListener() {
  // The stop pipe is in use only when a greeter was started, and that thread must have ended
  // before the listener it polls is closed.
  if (greeter_.joinable()) {
    (void)!write(stop_[1], "x", 1);
    greeter_.join();
    close(stop_[0]);
    close(stop_[1]);
  }
  if (fd_ >= 0) close(fd_);
}

}  // namespace tavrin::testing
