/*
 * Exercises the presets, the domain check, the classification of exchanger names and the whole
 * lookup without a network. The lookup tests pass a stub resolver and a local cache through the
 * options, so no outcome leaks into the process-wide cache or between tests. Query counts show
 * whether an answer came from the cache, and a gated resolver shows what happens to an answer that
 * arrives too late.
 */
#include "accounts/autoconfig.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/json.h"

namespace tavrin::accounts {
namespace {

using namespace std::chrono_literals;

TEST(Autoconfig, PresetsByDomain) {
  struct Case {
    const char* address;
    std::optional<std::string> provider;
  };
  // The less obvious rows: text without "@" is taken whole as the domain, the last "@" decides
  // when there are two, a subdomain of a listed domain does not match, and an empty domain must
  // not match the table's unused slots.
  const Case kCases[] = {
      {"ann@gmail.com", "gmail"},         {"ANN@GMAIL.COM", "gmail"},       {"x@googlemail.com", "gmail"},
      {"x@yahoo.com", "yahoo"},           {"x@icloud.com", "icloud"},       {"x@me.com", "icloud"},
      {"x@mac.com", "icloud"},            {"x@outlook.com", "outlook"},     {"x@hotmail.com", "outlook"},
      {"x@live.com", "outlook"},          {"x@msn.com", "outlook"},         {"gmail.com", "gmail"},
      {"a@b@Gmail.Com", "gmail"},         {"x@mail.gmail.com", std::nullopt}, {"x@example.com", std::nullopt},
      {"x@", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    auto preset = preset_for_address(c.address);
    // Stops the test on a mismatch, so the dereference of the expected provider below is reached
    // only when both sides hold a value.
    ASSERT_EQ(preset.has_value(), c.provider.has_value());
    if (preset) {
      EXPECT_EQ(preset->provider, *c.provider);
    }
  }
}

// Compares the dumped text rather than JSON values, so a change in the order of assignments in
// to_json fails here.
TEST(Autoconfig, PresetJsonKeepsItsKeyOrder) {
  EXPECT_EQ(core::dump_json(to_json(*preset_for_address("a@yahoo.com"))),
            R"({"provider":"yahoo","imapHost":"imap.mail.yahoo.com","imapPort":993,"smtpHost":"smtp.mail.yahoo.com",)"
            R"("smtpPort":465,"smtpSecurity":"tls","needsAppPassword":true,"supportsOauth":false})");
  EXPECT_EQ(core::dump_json(to_json(microsoft_365_preset())),
            R"({"provider":"outlook","imapHost":"outlook.office365.com","imapPort":993,"smtpHost":"smtp.office365.com",)"
            R"("smtpPort":587,"smtpSecurity":"starttls","needsAppPassword":false,"supportsOauth":true})");
}

TEST(Autoconfig, DomainValidity) {
  struct Case {
    const char* name;
    std::string domain;
    bool valid;
  };
  // The length limit counts bytes: 249 letters plus ".com" make 253 and pass, while 250 make 254
  // and fail. The no-break space is two bytes in UTF-8, so its row depends on the check decoding
  // code points.
  const Case kCases[] = {
      {"plain", "example.com", true},
      {"one byte short of the limit", std::string(249, 'a') + ".com", true},
      {"254 bytes", std::string(250, 'a') + ".com", false},
      {"empty", "", false},
      {"no dot", "localhost", false},
      {"leading dot", ".example.com", false},
      {"trailing dot", "example.com.", false},
      {"double dot", "example..com", false},
      {"space", "exa mple.com", false},
      {"no-break space", "exa\u00a0mple.com", false},
      {"comma", "example.com,x.org", false},
      {"at sign", "a@example.com", false},
      {"non-ASCII", "bücher.de", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_domain(c.domain), c.valid);
  }
}

TEST(Autoconfig, MicrosoftHostingFromExchangers) {
  struct Case {
    const char* name;
    std::vector<std::string> hosts;
    MicrosoftHosting expected;
  };
  // Both orders of a mixed list are tried because the scan returns at a business host but goes on
  // after a consumer one. The bare zone fails since the compared suffix begins with a dot, and the
  // look-alike fails since the zone is not at its end.
  const Case kCases[] = {
      {"business", {"contoso-com.mail.protection.outlook.com"}, MicrosoftHosting::Microsoft365},
      {"consumer", {"contoso-com.olc.protection.outlook.com"}, MicrosoftHosting::Consumer},
      {"consumer then business", {"a.olc.protection.outlook.com", "a.mail.protection.outlook.com"},
       MicrosoftHosting::Microsoft365},
      {"business then consumer", {"a.mail.protection.outlook.com", "a.olc.protection.outlook.com"},
       MicrosoftHosting::Microsoft365},
      {"trailing dot and capitals", {"A.MAIL.Protection.Outlook.COM."}, MicrosoftHosting::Microsoft365},
      {"other host", {"mx1.example.test"}, MicrosoftHosting::NotMicrosoft},
      {"zone itself without a label", {"protection.outlook.com"}, MicrosoftHosting::NotMicrosoft},
      {"look-alike", {"a.protection.outlook.com.evil.test"}, MicrosoftHosting::NotMicrosoft},
      {"none", {}, MicrosoftHosting::NotMicrosoft},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_microsoft_hosted(c.hosts), c.expected);
  }
}

// A resolver that counts its queries and answers from a table.
struct CountingResolver {
  std::map<std::string, core::Result<std::vector<std::string>>> answers;
  // Shared with the resolver's copies, so the test sees their count; atomic because the lookup
  // calls the resolver on another thread.
  std::shared_ptr<std::atomic<int>> queries = std::make_shared<std::atomic<int>>(0);

  // The table is copied into the returned function, so answers must be added before this call;
  // later ones are not seen.
  MxResolver resolver() const {
    return [answers = answers, queries = queries](std::string_view domain) -> core::Result<std::vector<std::string>> {
      ++*queries;
      auto it = answers.find(std::string(domain));
      // An unlisted domain gets a successful empty list, which the lookup treats as NotMicrosoft
      // and caches, unlike an error.
      if (it == answers.end()) return std::vector<std::string>{};
      return it->second;
    };
  }
};

// Gmail is settled by the preset table; the empty, dotless and double-dotted domains are rejected
// before the cache or resolver is reached. The count of 0 proves it, as the missing results alone
// could also come from an empty answer.
TEST(Autoconfig, PresetsAndInvalidDomainsNeverAskTheDns) {
  CountingResolver dns;
  MxCache cache;
  AutoconfigOptions options{dns.resolver(), 5s, &cache};
  EXPECT_EQ(autoconfig_lookup("ANN@GMAIL.COM", options)->provider, "gmail");
  EXPECT_FALSE(autoconfig_lookup("ann@", options));
  EXPECT_FALSE(autoconfig_lookup("ann@localhost", options));
  EXPECT_FALSE(autoconfig_lookup("ann@a..b", options));
  EXPECT_EQ(dns.queries->load(), 0);
}

TEST(Autoconfig, OutcomesAreCachedByLowerCasedDomain) {
  CountingResolver dns;
  dns.answers.emplace("contoso.test", std::vector<std::string>{"contoso-test.mail.protection.outlook.com"});
  dns.answers.emplace("fabrikam.test", std::vector<std::string>{"fabrikam-test.olc.protection.outlook.com"});
  MxCache cache;
  AutoconfigOptions options{dns.resolver(), 5s, &cache};
  EXPECT_EQ(autoconfig_lookup("a@contoso.test", options), microsoft_365_preset());
  EXPECT_EQ(autoconfig_lookup("b@CONTOSO.test", options), microsoft_365_preset());
  EXPECT_EQ(autoconfig_lookup("a@fabrikam.test", options), microsoft_consumer_domain_preset());
  EXPECT_FALSE(autoconfig_lookup("a@elsewhere.test", options));
  EXPECT_FALSE(autoconfig_lookup("b@elsewhere.test", options));
  // Five lookups make three queries, one per domain: the capitalised contoso address and the
  // second elsewhere address are served from the cache. The latter shows that a negative outcome
  // is stored too.
  EXPECT_EQ(dns.queries->load(), 3);
}

TEST(Autoconfig, UnansweredQueryIsNotCached) {
  CountingResolver dns;
  // An error in place of a host list stands for a query without an answer, so the outcome stays
  // unknown and the second lookup must ask again, giving two queries.
  dns.answers.emplace("contoso.test", core::AppError::other("dns", "DNS query timed out or failed"));
  MxCache cache;
  AutoconfigOptions options{dns.resolver(), 5s, &cache};
  EXPECT_FALSE(autoconfig_lookup("a@contoso.test", options));
  EXPECT_FALSE(cache.find("contoso.test"));
  EXPECT_FALSE(autoconfig_lookup("a@contoso.test", options));
  EXPECT_EQ(dns.queries->load(), 2);
}

TEST(Autoconfig, CheckPastTheLimitAnswersNullAndIsDropped) {
  // The resolver holds its answer until the test releases it, well after the lookup gave up.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool done = false;
  };
  // Held by shared pointer because the resolver runs on a detached thread that may outlast this
  // test body.
  auto gate = std::make_shared<Gate>();
  MxCache cache;
  AutoconfigOptions options;
  options.cache = &cache;
  options.limit = 50ms;
  // Answers with a business host, which would be cached as Microsoft365 if a late answer counted.
  options.resolve = [gate](std::string_view) -> core::Result<std::vector<std::string>> {
    std::unique_lock lock(gate->mutex);
    gate->cv.wait(lock, [&] { return gate->open; });
    gate->done = true;
    gate->cv.notify_all();
    return std::vector<std::string>{"x.mail.protection.outlook.com"};
  };
  // The gate is still closed, so this can return only by running out the 50 ms limit.
  EXPECT_FALSE(autoconfig_lookup("a@slow.test", options));
  {
    std::unique_lock lock(gate->mutex);
    gate->open = true;
    gate->cv.notify_all();
    // Waiting releases the mutex, which lets the resolver wake, see the open gate and set done.
    // The cache is then examined after the resolver has really got past its block, not while it is
    // still held.
    gate->cv.wait(lock, [&] { return gate->done; });
  }
  EXPECT_FALSE(cache.find("slow.test"));
}

}  // namespace
}  // namespace tavrin::accounts
