// A private DNS server for tests of the MX lookup: dnsmasq on 127.0.0.1 at a free port, run in the
// foreground as a direct child and stopped and waited for in the destructor. It answers only for
// the domains it is given (MX records with named targets); any other name is refused, and names
// below a local domain that it does not know get NXDOMAIN. And SilentDnsServer: a UDP port that
// takes queries and never answers, for time-outs.
// Not thread-safe; one test thread drives each server.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/temp_dir.h"

namespace tavrin::testing {

struct MxRecord {
  std::string domain;
  std::string exchange;
  int preference = 10;
};

class DnsServer {
 public:
  // Serves `records`; every domain in `local_domains` (and every record's domain) is answered
  // locally, so unknown names below them get NXDOMAIN. Fails the test process when dnsmasq does
  // not come up.
  DnsServer(std::vector<MxRecord> records, std::vector<std::string> local_domains = {});
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_{"tavrin-dns"};
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

class SilentDnsServer {
 public:
  SilentDnsServer();
  ~SilentDnsServer();
  SilentDnsServer(const SilentDnsServer&) = delete;
  SilentDnsServer& operator=(const SilentDnsServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tavrin::testing
