// A private SMTP server for integration tests: tests/support/smtp_server.py (aiosmtpd) run with
// /usr/bin/python3 as a direct child, listening on 127.0.0.1 with the test CA's certificate.
// Listeners: "starttls", "tls" (implicit), "starttls_plain" (no XOAUTH2), "tls_noauth" (no AUTH),
// "plain" (no TLS), "slow" (like "tls", every MAIL, RCPT and DATA answered after 0.5 s), "defer"
// (like "tls", every MAIL answered 451), "untrusted" (like "tls", with a self-signed certificate
// that the test CA did not sign: TestCa::untrusted_cert).
// Recipients "reject…@" get 550, "tempfail…@" get 451. The end of a message to "spam…@" gets 554
// (not delivered); a message to "cut…@" is delivered and the connection closed without a reply to
// its end; one to "late…@" is delivered and answered kLateReply after its end; one to "noquit…@"
// is accepted and QUIT is then never answered; one to "hold…@" is delivered and its end answered
// only after release_held() ("holdcut…@": the connection then closed without a reply). Accepted
// messages are read back with received().
// One thread uses a server at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tavrin::testing {

// How long the server waits before it answers the end of a message to "late…@": longer than
// kShortAnsweredStep, so that the reply comes after an idle bound that every other step meets.
inline constexpr std::chrono::milliseconds kLateReply{15'000};

struct ReceivedMail {
  std::string listener;
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string login;      // the sign-in name, empty when none
  std::string mechanism;  // "PLAIN", "LOGIN", "XOAUTH2" or empty
  bool tls = false;
  std::string raw;        // the DATA bytes as the server received them
};

class SmtpServer {
 public:
  struct Accounts {
    std::vector<std::pair<std::string, std::string>> passwords;  // login, password
    std::vector<std::pair<std::string, std::string>> tokens;     // login, OAuth access token
  };

  // Starts the server and waits (at most 20 s) until it listens; a failure fails the test
  // process with a message.
  explicit SmtpServer(const Accounts& accounts);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  std::uint16_t port(const std::string& listener) const;
  // Every message accepted so far, in the order of arrival.
  std::vector<ReceivedMail> received() const;
  // Answers the end of every message to "hold…@", those waiting and those still to come.
  void release_held() const;

 private:
  TempDir dir_{"tavrin-smtp"};
  pid_t pid_ = -1;
  std::map<std::string, std::uint16_t> ports_;
};

// A TCP listener on 127.0.0.1 that completes connections and then never says a word, or only
// sends `greeting` (say "220 ready\r\n") and then falls silent, reading whatever comes.
class SilentListener {
 public:
  explicit SilentListener(std::string greeting = {});
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread greeter_;
};

}  // namespace tavrin::testing
