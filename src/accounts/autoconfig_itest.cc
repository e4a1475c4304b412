#include "accounts/autoconfig.h"

#include <atomic>

#include <gtest/gtest.h>

#include "net/mx_lookup.h"
#include "support/dns_server.h"

namespace tavrin::accounts {
namespace {

using namespace std::chrono_literals;

// A short timeout for the silent server; a longer one (within the lookup's own 5 s) where an
// answer is expected, so that a loaded machine is not taken for a silent server.
MxResolver resolver_at(std::uint16_t port, std::shared_ptr<std::atomic<int>> queries,
                       std::chrono::milliseconds timeout = 4s) {
  return [port, queries, timeout](std::string_view domain) {
    ++*queries;
    net::MxLookupOptions options;
    options.server = net::DnsServer{"127.0.0.1", port};
    options.timeout = timeout;
    return net::lookup_mx_hosts(domain, options);
  };
}

TEST(AutoconfigOverDns, MicrosoftHostedDomainsAreRecognised) {
  tavrin::testing::DnsServer dns({{"contoso.test", "contoso-test.mail.protection.outlook.com", 10},
                                  {"fabrikam.test", "fabrikam-test.olc.protection.outlook.com", 10},
                                  {"plain.test", "mx1.plain.test", 10}},
                                 {"gone.test"});
  auto queries = std::make_shared<std::atomic<int>>(0);
  MxCache cache;
  AutoconfigOptions options{resolver_at(dns.port(), queries), 5s, &cache};
  struct Case {
    const char* email;
    std::optional<AutoconfigResult> expected;
  };
  const Case kCases[] = {
      {"ann@Contoso.test", microsoft_365_preset()},
      {"ann@fabrikam.test", microsoft_consumer_domain_preset()},
      {"ann@plain.test", std::nullopt},
      {"ann@nobody.gone.test", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(autoconfig_lookup(c.email, options), c.expected);
  }
  EXPECT_EQ(queries->load(), 4);
  // Answers, including the empty ones, are kept for the life of the process.
  for (const auto& c : kCases) EXPECT_EQ(autoconfig_lookup(c.email, options), c.expected);
  EXPECT_EQ(queries->load(), 4);
}

TEST(AutoconfigOverDns, TimedOutQueryIsAskedAgainLater) {
  tavrin::testing::SilentDnsServer silent;
  tavrin::testing::DnsServer dns({{"contoso.test", "contoso-test.mail.protection.outlook.com", 10}});
  auto queries = std::make_shared<std::atomic<int>>(0);
  MxCache cache;
  AutoconfigOptions options{resolver_at(silent.port(), queries, 1s), 5s, &cache};
  EXPECT_EQ(autoconfig_lookup("ann@contoso.test", options), std::nullopt);
  EXPECT_FALSE(cache.find("contoso.test"));
  options.resolve = resolver_at(dns.port(), queries);
  EXPECT_EQ(autoconfig_lookup("ann@contoso.test", options), microsoft_365_preset());
  EXPECT_EQ(queries->load(), 2);
}

}  // namespace
}  // namespace tavrin::accounts
