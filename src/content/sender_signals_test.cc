/*
 * Runs the sender checks against rows in a test store. Each table case stores earlier mail, then
 * the message in question, and compares the complete signal list, so a missing, extra or reordered
 * signal fails. The checked message is stored as well and counts in its own history, which matters
 * when choosing the numbers of a case. The later tests call the history and frequent-domain
 * queries directly, where wildcards, letter case and count limits decide the result.
 */
#include <gtest/gtest.h>

#include "content/sender.h"
#include "store/test_support.h"

// Senders and expected records name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavrin::content {
namespace {

using store::Connection;
using store::NewMessage;
using Opt = std::optional<std::string>;

// The cases use designated initializers, which must follow the order of these fields. A field left
// out stays absent and is stored that way by `put`.
struct Sender {
  Opt from_name;
  std::string from_addr;
  Opt reply_to;
  Opt spf, dkim, dmarc;
};

class SenderSignalsTest : public store::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    add_account("acc", "Me@Own.example");
    folder_ = add_folder("acc", "INBOX", "inbox", "Inbox");
  }

  // Stores the message and returns its id. The uid keeps rising across the cases of a test, even
  // though the table test deletes the messages between them.
  std::int64_t put(const Sender& s) {
    ++uid_;
    NewMessage m = store::testing::make_message("acc", folder_, uid_, std::nullopt, "s",
                                                1000 + uid_, s.from_addr);
    m.from_name = s.from_name;
    m.reply_to_addr = s.reply_to;
    m.auth_spf = s.spf;
    m.auth_dkim = s.dkim;
    m.auth_dmarc = s.dmarc;
    return store(m).message_id;
  }

  // `count` earlier messages from the address.
  void history(const std::string& from_addr, int count) {
    for (int i = 0; i < count; ++i) put(Sender{.from_addr = from_addr});
  }

  std::vector<Signal> signals(std::int64_t id) {
    return w([&](Connection& c) { return sender_signals(c, id); });
  }

  std::int64_t folder_ = 0;
  std::uint32_t uid_ = 0;
};

Signal sig(const char* code, Opt param = std::nullopt) { return Signal{code, std::move(param)}; }

TEST_F(SenderSignalsTest, Cases) {
  struct Case {
    const char* name;
    // Does not include the message under test, which is stored after these and raises its own
    // domain's count by one.
    std::vector<std::pair<std::string, int>> earlier;  // address, message count
    Sender sender;
    std::vector<Signal> want;
  };
  // An entry of 3 earlier messages makes a domain frequent enough for the look-alike check. Where
  // those 3 come from the sender's own domain, the message under test brings the count to 4, above
  // the limit for a known domain. One earlier message already makes 2, which ends the look-alike
  // check for that domain and, if it came from the same address, the Reply-To check.
  const Case kCases[] = {
      {"dmarc fail with spf and dkim passing raises nothing",
       {},
       {.from_addr = "a@bank.example", .spf = "pass", .dkim = "pass", .dmarc = "fail"},
       {}},
      {"dmarc fail with dkim missing",
       {},
       {.from_addr = "a@bank.example", .spf = "pass", .dmarc = "fail"},
       {sig("auth_dmarc_fail")}},
      {"spf and dkim fail with dmarc pass",
       {},
       {.from_addr = "a@bank.example", .spf = "fail", .dkim = "fail", .dmarc = "pass"},
       {sig("auth_fail")}},
      {"spf fail alone", {}, {.from_addr = "a@bank.example", .spf = "fail"}, {}},
      {"display name holding another domain's address",
       {},
       {.from_name = "service@paypal.com", .from_addr = "x@evil.example"},
       {sig("name_addr_mismatch", "service@paypal.com")}},
      {"display name address equal to Reply-To in other case",
       {},
       {.from_name = "service@paypal.com",
        .from_addr = "x@evil.example",
        .reply_to = "SERVICE@PayPal.com"},
       {}},
      {"display name mismatch from a known clean domain",
       {{"old@evil.example", 3}},
       {.from_name = "service@paypal.com", .from_addr = "x@evil.example"},
       {}},
      {"display name mismatch from a known domain with failed authentication",
       {{"old@evil.example", 3}},
       {.from_name = "service@paypal.com",
        .from_addr = "x@evil.example",
        .spf = "fail",
        .dkim = "fail"},
       {sig("auth_fail"), sig("name_addr_mismatch", "service@paypal.com")}},
      {"same registrable domain in the name is fine",
       {},
       {.from_name = "billing@mail.shop.example", .from_addr = "noreply@shop.example"},
       {}},
      {"look-alike of a frequent domain",
       {{"news@kestrel.example", 3}},
       {.from_addr = "news@kestre1.example"},
       {sig("lookalike_domain", "kestrel.example")}},
      {"look-alike with another suffix is no look-alike",
       {{"news@kestrel.example", 3}},
       {.from_addr = "news@kestre1.other"},
       {}},
      {"domain with an earlier message is not checked for look-alikes",
       {{"news@kestrel.example", 3}, {"old@kestre1.example", 1}},
       {.from_addr = "news@kestre1.example"},
       {}},
      {"Reply-To mismatch alone is dropped",
       {},
       {.from_addr = "a@shop.example", .reply_to = "x@elsewhere.example"},
       {}},
      {"Reply-To mismatch joins another signal at the end",
       {},
       {.from_addr = "a@shop.example",
        .reply_to = "x@Elsewhere.example",
        .spf = "fail",
        .dkim = "fail"},
       {sig("auth_fail"), sig("reply_to_mismatch", "elsewhere.example")}},
      {"Reply-To mismatch not raised for a known address",
       {{"a@shop.example", 1}},
       {.from_addr = "a@shop.example",
        .reply_to = "x@elsewhere.example",
        .spf = "fail",
        .dkim = "fail"},
       {sig("auth_fail")}},
      {"all four in order",
       {{"n@kestrel.example", 3}},
       {.from_name = "help@kestrel.example",
        .from_addr = "x@kestre1.example",
        .reply_to = "y@collector.example",
        .spf = "pass",
        .dmarc = "fail"},
       {sig("auth_dmarc_fail"), sig("name_addr_mismatch", "help@kestrel.example"),
        sig("lookalike_domain", "kestrel.example"), sig("reply_to_mismatch", "collector.example")}},
      {"mail from an own account is never flagged",
       {},
       {.from_addr = "me@OWN.example", .spf = "fail", .dkim = "fail"},
       {}},
      {"sender without a usable domain",
       {},
       {.from_addr = "postmaster", .spf = "fail", .dkim = "fail"},
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and reuse domains such as evil.example. Mail left from earlier
    // cases would raise the counts and turn a first-time sender into a known one.
    w([](Connection& conn) -> core::Result<void> {
      TV_TRY(conn.execute("DELETE FROM messages"));
      return core::ok();
    });
    for (const auto& [address, count] : c.earlier) history(address, count);
    // `put` runs last, after the history, and its id selects the message to check.
    EXPECT_EQ(signals(put(c.sender)), c.want);
  }
}

TEST_F(SenderSignalsTest, UnknownMessageGivesNoSignals) {
  // A missing row is an empty list, not an error.
  EXPECT_EQ(signals(987654), std::vector<Signal>{});
}

TEST_F(SenderSignalsTest, WildcardsInTheDomainMatchOnlyThemselves) {
  history("a@shop.example", 3);
  history("b@xx.example", 2);
  // Passes the domain straight to the query without `address_domain`, so that even a bare "%" can
  // be tried as a domain.
  const auto counts = [&](const std::string& address, const std::string& domain) {
    return w([&](Connection& c) { return sender_history(c, address, domain); });
  };
  // With LIKE, "%" would count every message and "_" any one character.
  EXPECT_EQ(counts("a@%", "%").domain_count, 0);
  // As a LIKE pattern this would match the three shop.example messages.
  EXPECT_EQ(counts("a@sh_p.example", "sh_p.example").domain_count, 0);
  // As a LIKE pattern "x_" would match the two messages from xx.example.
  EXPECT_EQ(counts("a@x_.example", "x_.example").domain_count, 0);
  // The address is given in upper case because the query folds both sides of that comparison. The
  // domain is in lower case, as `sender_history` expects.
  const SenderHistory shop = counts("A@SHOP.example", "shop.example");
  EXPECT_EQ(shop.address_count, 3);
  EXPECT_EQ(shop.domain_count, 3);
  // A longer domain that merely ends the same way is another domain.
  EXPECT_EQ(counts("z@op.example", "op.example").domain_count, 0);

  // So a first message from "%estrel.example" is checked as a first-time domain (as a LIKE
  // pattern it would have matched the three kestrel.example messages and escaped the check).
  history("n@kestrel.example", 3);
  // Only this message has the domain "%estrel.example", so its count is 1 and the look-alike check
  // runs. "%estrel" and "kestrel" differ in one character and share the rest "example".
  const std::int64_t id = put(Sender{.from_addr = "x@%estrel.example"});
  EXPECT_EQ(signals(id), (std::vector<Signal>{sig("lookalike_domain", "kestrel.example")}));
}

TEST_F(SenderSignalsTest, FrequentDomains) {
  // Two messages in one spelling and one in another reach the limit of 3 only when they are
  // counted together in lower case.
  history("a@One.example", 2);
  history("b@one.example", 1);
  // One message short of the limit, so two.example must be missing from the result.
  history("c@two.example", 2);
  // Five messages would be enough, but a domain without a dot does not match the query's pattern.
  history("nodot@localhost", 5);
  EXPECT_EQ(w([](Connection& c) { return frequent_sender_domains(c); }),
            std::vector<std::string>{"one.example"});
}

}  // namespace
}  // namespace tavrin::content
