// A loopback IMAP proxy in front of a real server's plain port (Dovecot's, which allows sign-in
// from 127.0.0.1) that gives chosen commands a faulty answer of its own. The client side speaks
// implicit TLS with the test CA's server certificate; everything else passes unchanged, line by
// line, both ways. A rule catches a command whose line (tag left out) contains its text:
// - overrun: the command is not passed on and never gets its tagged answer; the proxy sends the
//   rule's `flood` line every 100 ms, without end, until the client closes. The default floods
//   with "* 1 FETCH (UID <u> FLAGS ())" (u: the first UID the command names), as a server answering
//   for the command's own message does; a flood line of the rule's own (e.g. "* OK [COPYUID 1 5 9]",
//   "* 3 EXISTS", FETCH data of another message) has "{uid}" replaced by that UID;
// - garble: the command is not passed on; the proxy answers a line no IMAP parser takes;
// - rewrite: the command is passed on with the text replaced (e.g. a narrower UID set, for a server
//   that keeps a change for some messages only), and the server's answer is passed back.
// Listens on 127.0.0.1, port of its own.
//
// Thread contract: construct, set rules and destroy on one thread; rules may change while clients
// are connected. The destructor closes every connection and joins the proxy's threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_relay.h"

namespace tavrin::testing {

class FaultyImapProxy : public LoopbackRelay {
 public:
  enum class Fault { overrun, garble, rewrite };
  struct Rule {
    Fault fault;
    std::string match;
    std::string replacement;  // rewrite only
    std::string flood;        // overrun only: the line (without CRLF) sent again and again
  };

  explicit FaultyImapProxy(std::uint16_t server_plain_port) : LoopbackRelay(server_plain_port) { start(); }
  ~FaultyImapProxy() override { stop(); }

  void add_rule(Rule rule);
  void clear_rules();
  // Commands caught by a rule so far.
  int caught() const { return caught_.load(); }

 private:
  void relay(int client, int server) override;
  // The rule that catches the command line `line` (tag included), if any.
  bool match(const std::string& line, Rule& out);

  std::atomic<int> caught_{0};
  std::mutex rules_mutex_;
  std::vector<Rule> rules_;  // guarded by rules_mutex_
};

}  // namespace tavrin::testing
