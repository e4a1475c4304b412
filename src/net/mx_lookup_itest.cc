#include "net/mx_lookup.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/dns_server.h"

namespace tavrin::net {
namespace {

using namespace std::chrono_literals;
using TestDns = testing::DnsServer;
using testing::MxRecord;
using testing::SilentDnsServer;

// A short timeout where the test waits for one to pass; a long one where an answer is expected,
// so that a loaded machine is not taken for a silent server.
MxLookupOptions at(std::uint16_t port, std::chrono::milliseconds timeout) {
  MxLookupOptions options;
  options.server = net::DnsServer{"127.0.0.1", port};
  options.timeout = timeout;
  return options;
}

TEST(MxLookup, AnswersFromTheGivenServer) {
  TestDns dns({{"contoso.test", "contoso-test.mail.protection.outlook.com", 10},
                 {"contoso.test", "backup.contoso.test", 20},
                 {"plain.test", "mx1.plain.test", 5}},
                {"empty.test"});
  struct Case {
    const char* domain;
    std::vector<std::string> hosts;  // compared without order: servers do not sort by preference
  };
  const Case kCases[] = {
      {"contoso.test", {"backup.contoso.test", "contoso-test.mail.protection.outlook.com"}},
      {"plain.test", {"mx1.plain.test"}},
      {"unknown.empty.test", {}},  // NXDOMAIN
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.domain);
    auto hosts = lookup_mx_hosts(c.domain, at(dns.port(), 10s));
    ASSERT_TRUE(hosts) << hosts.error().debug();
    std::sort(hosts->begin(), hosts->end());
    EXPECT_EQ(*hosts, c.hosts);
  }
}

TEST(MxLookup, NoAnswerIsAnErrorNotAnEmptyList) {
  SilentDnsServer silent;
  TestDns dns({{"contoso.test", "mx1.contoso.test", 10}});
  struct Case {
    const char* name;
    std::uint16_t port;
    const char* domain;
  };
  const Case kCases[] = {
      {"silent server", silent.port(), "contoso.test"},
      {"refused: a domain the server does not serve", dns.port(), "outside.example"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto hosts = lookup_mx_hosts(c.domain, at(c.port, 1s));
    ASSERT_FALSE(hosts);
    EXPECT_EQ(hosts.error().code(), "dns");
    EXPECT_EQ(hosts.error().message(), "DNS query timed out or failed");
  }
}

}  // namespace
}  // namespace tavrin::net
