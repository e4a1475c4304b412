/*
 * Ends the client's TLS here and relays to the server over a plain socket, deciding for each
 * complete client line whether to forward it, alter it or answer it. relay drives one connection
 * pair in a poll loop and hands each line to match, whose copied rule then picks the fault. Rules
 * are read per line under rules_mutex_, so a change also reaches connections already open. Server
 * bytes go back unparsed.
 */
#include "support/faulty_imap_proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include <chrono>

#include "support/test_ca.h"

namespace tavrin::testing {

namespace {

// The first UID of a "UID <command> <set> …" line, "1" when there is none.
std::string first_uid(const std::string& line) {
  // For "a7 UID FETCH 12:15 (FLAGS)", the search from index 7 finds the space at 12, the digits
  // stop at the colon at 15, and the 2 characters between are "12".
  auto at = line.find("UID ");
  if (at == std::string::npos) return "1";
  at = line.find(' ', at + 4);
  if (at == std::string::npos) return "1";
  auto end = line.find_first_not_of("0123456789", at + 1);
  auto uid = line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  // Empty when the argument does not start with a digit, as in "UID SEARCH ALL".
  return uid.empty() ? "1" : uid;
}

}  // namespace

void FaultyImapProxy::add_rule(Rule rule) {
  std::lock_guard lock(rules_mutex_);
  rules_.push_back(std::move(rule));
}

void FaultyImapProxy::clear_rules() {
  std::lock_guard lock(rules_mutex_);
  rules_.clear();
}

// The first rule added wins, and its text is compared case-sensitively. The rule is copied out so
// that the caller can use it after the lock is released, even if clear_rules runs meanwhile. A
// line without a space, such as the DONE that ends IDLE, is not caught.
bool FaultyImapProxy::match(const std::string& line, Rule& out) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return false;
  const auto command = line.substr(space + 1);
  std::lock_guard lock(rules_mutex_);
  for (const auto& rule : rules_) {
    if (command.find(rule.match) == std::string::npos) continue;
    out = rule;
    return true;
  }
  return false;
}

void FaultyImapProxy::relay(int client, int server) {
  const auto& ca = test_ca();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL* ssl = nullptr;
  bool open = ctx != nullptr && SSL_CTX_use_certificate_chain_file(ctx, ca.server_cert.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, ca.server_key.c_str(), SSL_FILETYPE_PEM) == 1;
  if (open) {
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client);
    open = SSL_accept(ssl) == 1;
  }
  auto to_client = [&](const std::string& data) {
    return SSL_write(ssl, data.data(), static_cast<int>(data.size())) > 0;
  };
  std::string from_client;  // bytes of a command line not yet complete
  // While a command is answered by the proxy: the line it floods the client with.
  std::string flood;
  auto next_flood = std::chrono::steady_clock::now();
  char buffer[16 * 1024];
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  while (open && !stopping()) {
    if (!flood.empty() && std::chrono::steady_clock::now() >= next_flood) {
      if (!to_client(flood)) break;
      next_flood = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    }
    // Bytes OpenSSL has already decrypted do not show up in poll, so a command among them would
    // wait for new traffic. The short timeouts let the loop notice stopping() and keep the flood's
    // pace.
    if (SSL_pending(ssl) == 0 && ::poll(fds, 2, flood.empty() ? 50 : 20) <= 0) continue;
    if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) break;
      from_client.append(buffer, static_cast<std::size_t>(got));
      // One read may bring several commands or part of one; an unfinished tail stays in
      // from_client.
      for (auto nl = from_client.find('\n'); nl != std::string::npos; nl = from_client.find('\n')) {
        std::string line = from_client.substr(0, nl + 1);
        from_client.erase(0, nl + 1);
        Rule rule;
        if (!match(line, rule)) {
          if (!send_all(server, line.data(), line.size())) open = false;
          continue;
        }
        ++caught_;
        const std::string tag = line.substr(0, line.find(' '));
        switch (rule.fault) {
          case Fault::overrun: {
            const std::string uid = first_uid(line);
            flood = rule.flood.empty() ? "* 1 FETCH (UID {uid} FLAGS ())" : rule.flood;
            for (auto at = flood.find("{uid}"); at != std::string::npos; at = flood.find("{uid}"))
              flood.replace(at, 5, uid);
            flood += "\r\n";
            // Due at once, so the first flood line goes out on the next pass.
            next_flood = std::chrono::steady_clock::now();
            break;
          }
          case Fault::garble:
            // The tagged OK still completes the command after the unparsable line.
            if (!to_client("* 1 FETCH (UID ((( \x01\r\n" + tag + " OK done\r\n")) open = false;
            break;
          case Fault::rewrite: {
            std::string rewritten = line;
            // match found this text in the line, so find has a hit; only the first occurrence
            // changes.
            rewritten.replace(rewritten.find(rule.match), rule.match.size(), rule.replacement);
            if (!send_all(server, rewritten.data(), rewritten.size())) open = false;
            break;
          }
        }
      }
      // Waiting server data is not lost: the next poll reports it again.
      continue;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
      if (got <= 0 || !to_client(std::string(buffer, static_cast<std::size_t>(got)))) break;
    }
  }
  if (ssl != nullptr) SSL_free(ssl);
  if (ctx != nullptr) SSL_CTX_free(ctx);
}

}  // namespace tavrin::testing
