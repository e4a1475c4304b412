/*
 * Checks that a security report comes into being only through a sender signal or a flagged link,
 * and pins the JSON and plain-text forms made from it. The first tests hand ready-made signals and
 * HTML straight to the pure functions, so no sender check runs there. The store fixture then
 * inserts messages and calls the connection functions, so signals, authentication results and the
 * first-message line come from real rows and counts. JSON and complete blocks are compared as
 * whole strings, so a change in key order, wording or line feeds fails here.
 */
#include "content/security_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content/sanitize.h"
#include "store/test_support.h"

namespace tavrin::content {
namespace {

// Link texts such as "item 1" name no host and the addresses use https, so none of these links is
// flagged. Tests can therefore raise the number of links without adding findings.
std::string links_html(std::size_t count) {
  std::string html = "<p>";
  for (std::size_t i = 1; i <= count; ++i) {
    html += "<a href=\"https://shop.example.com/item/" + std::to_string(i) + "\">item " +
            std::to_string(i) + "</a> ";
  }
  return html + "</p>";
}

TEST(BuildSecurityReport, NothingFoundGivesNothing) {
  EXPECT_FALSE(build_security_report({}, links_html(20)));
  // Sender facts that are present do not bring about a block on their own; without a report the
  // result stays empty, even with 20 links to list.
  EXPECT_FALSE(security_block_text(build_security_report({}, links_html(20)), SenderFacts{},
                                   links_html(20)));
}

TEST(BuildSecurityReport, JsonForms) {
  // The first link occurs twice and must be reported twice. The third one's text names the host it
  // leads to, so it does not appear in the JSON.
  const std::string html =
      "<a href=\"https://evil.example.net/a\">paypal.com</a>"
      "<a href=\"https://evil.example.net/a\">paypal.com</a>"
      "<a href=\"https://fine.example.org/\">fine.example.org</a>";
  // No sender signal is given, so the report exists through its links alone, and "sender" is still
  // written as an empty array.
  auto clean_sender = build_security_report({}, html);
  ASSERT_TRUE(clean_sender);
  EXPECT_EQ(security_report_json(*clean_sender).dump(),
            R"({"sender":[],"links":[)"
            R"({"href":"https://evil.example.net/a","host":"evil.example.net","reasons":[{"code":"mismatch","param":"paypal.com"}]},)"
            R"({"href":"https://evil.example.net/a","host":"evil.example.net","reasons":[{"code":"mismatch","param":"paypal.com"}]}]})");

  // One link can carry several reasons, and their order is part of the expected text: shortener
  // before http. A reason without a parameter keeps its "param" key with null.
  auto flagged = build_security_report({{"auth_fail", std::nullopt}},
                                       "<a href=\"http://bit.ly/x\">here</a>");
  ASSERT_TRUE(flagged);
  EXPECT_EQ(security_report_json(*flagged).dump(),
            R"({"sender":[{"code":"auth_fail","param":null}],"links":[)"
            R"({"href":"http://bit.ly/x","host":"bit.ly","reasons":[{"code":"shortener","param":null},{"code":"http","param":null}]}]})");

  // The reverse case: empty HTML has no links, so the sender signal alone carries the report and
  // "links" is an empty array.
  auto sender_only = build_security_report({{"lookalike_domain", "paypal.com"}}, "");
  ASSERT_TRUE(sender_only);
  EXPECT_EQ(security_report_json(*sender_only).dump(),
            R"({"sender":[{"code":"lookalike_domain","param":"paypal.com"}],"links":[]})");
}

TEST(SecurityBlockText, ExampleWithSeventeenLinks) {
  // Only this first link is flagged. Its text names paypal.com while it leads to bit.ly, and
  // because it uses https the http reason is absent. With numbers 2 to 17 after it, the message
  // has 1 + 16 = 17 links.
  std::string html = "<p><a href=\"https://bit.ly/pay\">paypal.com</a> ";
  for (int i = 2; i <= 17; ++i) html += "<a href=\"https://a.example/" + std::to_string(i) + "\">x</a>";
  html += "</p>";
  auto report = build_security_report({{"name_addr_mismatch", "support@paypal.com"}}, html);
  // The values are positional: spf, dkim, dmarc, Reply-To, first message. The absent dmarc is
  // printed as "not present", while the absent Reply-To has no line at all.
  SenderFacts facts{"pass", "pass", std::nullopt, std::nullopt, true};
  auto block = security_block_text(report, facts, html);
  ASSERT_TRUE(block);
  std::string expected =
      "- signal: name_addr_mismatch (support@paypal.com)\n"
      "- authentication: spf=pass, dkim=pass, dmarc=not present\n"
      "- first message ever received from this sender\n"
      "- flagged link: https://bit.ly/pay [mismatch, shortener]\n"
      "- all links in the message:\n"
      "  https://bit.ly/pay\n";
  // The flagged link already takes the first of the 15 places, so numbers 2 to 15 fill the rest
  // and 17 - 15 = 2 links are only counted.
  for (int i = 2; i <= 15; ++i) expected += "  https://a.example/" + std::to_string(i) + "\n";
  expected += "  \u2026 and 2 more\n";
  EXPECT_EQ(*block, expected);
}

TEST(SecurityBlockText, FifteenAndSixteenLinks) {
  struct Case {
    std::size_t links;
    bool more_line;
    std::size_t listed;
  } const kCases[] = {{15, false, 15}, {16, true, 15}, {1, false, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.links);
    std::string html = links_html(c.links);
    // The auth_fail signal is needed to get a block at all, because the links of `links_html`
    // raise nothing.
    auto block = security_block_text(build_security_report({{"auth_fail", std::nullopt}}, html),
                                     std::nullopt, html);
    ASSERT_TRUE(block);
    std::size_t listed = 0;
    // A listed link stands on its own line after two spaces. Starting the pattern with the line
    // feed keeps addresses elsewhere in a line out of the count.
    for (std::size_t at = block->find("\n  https://"); at != std::string::npos;
         at = block->find("\n  https://", at + 1)) {
      ++listed;
    }
    EXPECT_EQ(listed, c.listed);
    // With 16 links one is left over, 16 - 15 = 1. With 15 or 1 nothing is left, so the closing
    // line must be missing.
    EXPECT_EQ(block->find("\u2026 and 1 more\n") != std::string::npos, c.more_line);
    // No sender row is passed, so the authentication, Reply-To and first-message lines are absent
    // and the link list follows the signal directly.
    EXPECT_TRUE(block->starts_with("- signal: auth_fail\n- all links in the message:\n"));
  }
}

TEST(SecurityBlockText, CleanSenderWithFlaggedLinkStartsWithAuthentication) {
  // The assistant passes the sanitised body: the block reads the links the user sees.
  std::string html = sanitize_html(
      "<a href=\"https://evil.example.net/\" onclick=\"x()\">www.paypal.com</a>", 3, true).html;
  SenderFacts facts{"fail", std::nullopt, "fail", "billing@other.example", false};
  auto block = security_block_text(build_security_report({}, html), facts, html);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block,
            "- authentication: spf=fail, dkim=not present, dmarc=fail\n"
            "- reply-to: billing@other.example\n"
            "- flagged link: https://evil.example.net/ [mismatch]\n"
            "- all links in the message:\n"
            "  https://evil.example.net/\n");
}

// The same block read from a stored message, as the assistant builds it.
class SecurityReportStoreTest : public store::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // This address differs from every sender used below. `sender_signals` returns early for mail
    // from an own account, which would empty the expected lists.
    add_account("acc", "me@own.example");
    folder_ = add_folder("acc", "INBOX", "inbox", "Inbox");
  }

  // Stores a message with spf "pass" and no dkim result, and returns its id. Each call takes the
  // next uid, so repeated calls for one sender give separate messages that count in its history.
  std::int64_t put(std::string from_addr, std::optional<std::string> from_name,
                   std::optional<std::string> reply_to, std::optional<std::string> dmarc) {
    ++uid_;
    store::NewMessage m = store::testing::make_message("acc", folder_, uid_, std::nullopt, "s",
                                                       1000 + uid_, std::move(from_addr));
    m.from_name = std::move(from_name);
    m.reply_to_addr = std::move(reply_to);
    m.auth_spf = "pass";
    m.auth_dmarc = std::move(dmarc);
    return store(m).message_id;
  }

  std::int64_t folder_ = 0;
  std::uint32_t uid_ = 0;
};

TEST_F(SecurityReportStoreTest, ReportAndBlockOfStoredMessages) {
  const std::string html = "<p><a href=\"http://bit.ly/pay\">paypal.com</a></p>";
  // The display name holds an address at paypal.com while the mail comes from evil.example, which
  // gives the one sender signal. Reply-To shares the sender's domain, so it raises nothing, yet
  // the block still shows it.
  std::int64_t suspicious =
      put("x@evil.example", std::string("service@paypal.com"), std::string("help@evil.example"),
          std::nullopt);
  auto report = w([&](store::Connection& c) { return analyze_security(c, suspicious, html); });
  ASSERT_TRUE(report);
  EXPECT_EQ(security_report_json(*report).dump(),
            R"({"sender":[{"code":"name_addr_mismatch","param":"service@paypal.com"}],"links":[)"
            R"({"href":"http://bit.ly/pay","host":"bit.ly","reasons":[{"code":"mismatch","param":"paypal.com"},)"
            R"({"code":"shortener","param":null},{"code":"http","param":null}]}]})");
  // The stored message counts itself: one message from evil.example is fewer than 2, so the
  // first-message line appears.
  auto block = w([&](store::Connection& c) { return security_signals_block(c, suspicious, html); });
  ASSERT_TRUE(block);
  EXPECT_EQ(*block,
            "- signal: name_addr_mismatch (service@paypal.com)\n"
            "- authentication: spf=pass, dkim=not present, dmarc=not present\n"
            "- reply-to: help@evil.example\n"
            "- first message ever received from this sender\n"
            "- flagged link: http://bit.ly/pay [mismatch, shortener, http]\n"
            "- all links in the message:\n"
            "  http://bit.ly/pay\n");

  // A known sender with a clean record and ordinary links: no report, no block.
  put("news@shop.example", std::nullopt, std::nullopt, "pass");
  // This is the second message from shop.example. The missing dkim result raises nothing, because
  // both authentication signals need a "fail".
  std::int64_t known = put("news@shop.example", std::nullopt, std::nullopt, "pass");
  const std::string plain = "<a href=\"https://shop.example/sale\">shop.example</a>";
  EXPECT_FALSE(w([&](store::Connection& c) { return analyze_security(c, known, plain); }));
  EXPECT_FALSE(w([&](store::Connection& c) { return security_signals_block(c, known, plain); }));
  // An unknown id gives an empty signal list instead of an error, and empty HTML has no links, so
  // the result is no block.
  EXPECT_FALSE(w([&](store::Connection& c) { return security_signals_block(c, 999999, ""); }));
}

}  // namespace
}  // namespace tavrin::content
