#include "compose/suggestions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compose/template_test_fixture.h"

namespace tavrin::compose {
namespace {

using nlohmann::json;

class Suggestions : public testing::TemplateTest {
 protected:
  void SetUp() override {
    add_account("me");
    sent_ = add_role_folder("me", "Sent", "sent");
    inbox_ = add_role_folder("me", "INBOX", "inbox");
    junk_ = add_role_folder("me", "Junk", "junk");
    user_ = add_role_folder("me", "Projects", std::nullopt);
  }

  // A message in `folder` from `from`, to `to`, cc `cc`, at `date`.
  void add(std::int64_t folder, store::Address from, std::vector<store::Address> to,
           std::vector<store::Address> cc, std::int64_t date) {
    store::NewMessage m = mail(folder, ++uid_);
    m.from_name = from.name;
    m.from_addr = from.addr;
    m.to_addrs = std::move(to);
    m.cc_addrs = std::move(cc);
    m.date = date;
    store(m);
  }

  json suggest(const std::string& query) { return ok("suggest_addresses", {{"query", query}}); }

  std::int64_t sent_ = 0, inbox_ = 0, junk_ = 0, user_ = 0;
  std::uint32_t uid_ = 0;
};

const store::Address kMe{std::string("Me"), "me@example.org"};

TEST_F(Suggestions, RankedByUseThenRecency) {
  // Sent to once: 3. Cc'd once: 2, but more recent than a sender of two mails (1 + 1).
  add(sent_, kMe, {{std::string("Sam Sent"), "sam@team.org"}}, {{std::nullopt, "cory@team.org"}},
      100);
  add(inbox_, {std::string("Wanda"), "wanda@team.org"}, {kMe}, {}, 50);
  add(user_, {std::nullopt, "wanda@team.org"}, {kMe}, {}, 60);
  // The same address in two letter cases counts as one, its weights added (1 + 1 + 3).
  add(inbox_, {std::string("Al"), "Al@Team.org"}, {kMe}, {}, 10);
  add(inbox_, {std::string(""), "al@team.org"}, {kMe}, {}, 20);
  add(sent_, kMe, {{std::nullopt, "al@team.org"}}, {}, 5);
  // Senders in the junk folder are no candidates; recipients of received mail are none either.
  add(junk_, {std::string("Spam"), "spam@team.org"}, {{std::nullopt, "victim@team.org"}}, {}, 500);
  // A name that is empty everywhere answers null.
  add(inbox_, {std::string(""), "noname@team.org"}, {kMe}, {}, 1);

  const json expected = json::parse(R"([
    {"name":"Al","addr":"Al@Team.org"},
    {"name":"Sam Sent","addr":"sam@team.org"},
    {"name":null,"addr":"cory@team.org"},
    {"name":"Wanda","addr":"wanda@team.org"},
    {"name":null,"addr":"noname@team.org"}
  ])");
  EXPECT_EQ(suggest("team.org"), expected);
  // Names match too, without regard to ASCII case; the query is trimmed.
  EXPECT_EQ(suggest("  sAm SENT "), json::parse(R"([{"name":"Sam Sent","addr":"sam@team.org"}])"));
  EXPECT_EQ(suggest(" \t "), json::array());
  EXPECT_EQ(suggest("spam"), json::array());
}

TEST_F(Suggestions, StoredRecipientListsInEveryForm) {
  add(sent_, kMe, {}, {}, 3);
  add(sent_, kMe, {}, {}, 2);
  add(sent_, kMe, {}, {}, 1);
  w([](store::Connection& c) -> store::Result<void> {
    TV_TRY(c.execute("UPDATE messages SET to_addrs = ?1 WHERE date = 3",
                     R"([["Pat Pair","pat@pairs.org"],7])"));
    TV_TRY(c.execute("UPDATE messages SET to_addrs = ?1, cc_addrs = ?2 WHERE date = 2", "not json",
                     R"([{"name":"Cy","addr":"cy@pairs.org"},["a","b@pairs.org","c"]])"));
    TV_TRY(c.execute("UPDATE messages SET to_addrs = NULL WHERE date = 1"));
    return core::ok();
  });
  EXPECT_EQ(suggest("pairs.org"), json::parse(R"([{"name":"Pat Pair","addr":"pat@pairs.org"},
                                                  {"name":"Cy","addr":"cy@pairs.org"}])"));
  // Characters that JSON escapes in the stored text are found in the names all the same.
  add(sent_, kMe, {{std::string("Quote \"Q\" Back\\slash"), "q@odd.org"}}, {}, 4);
  for (const char* query : {"\"Q\"", "\\s", "e \"Q"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(suggest(query),
              json::parse(R"([{"name":"Quote \"Q\" Back\\slash","addr":"q@odd.org"}])"));
  }
}

TEST_F(Suggestions, AtMostEightAndTheGreatestName) {
  for (int i = 0; i < 10; ++i)
    add(inbox_, {std::nullopt, fmt::format("p{}@many.org", i)}, {kMe}, {}, i);
  add(inbox_, {std::string("Zed"), "p9@many.org"}, {kMe}, {}, 1);
  add(inbox_, {std::string("Amy"), "p9@many.org"}, {kMe}, {}, 1);
  auto found = suggest("many.org");
  ASSERT_EQ(found.size(), 8u);
  EXPECT_EQ(found[0], json::parse(R"({"name":"Zed","addr":"p9@many.org"})"));
  EXPECT_EQ(found[1].at("addr"), "p8@many.org");
  EXPECT_EQ(found[7].at("addr"), "p2@many.org");
}

TEST_F(Suggestions, WildcardsMatchOnlyThemselves) {
  add(inbox_, {std::string("Percy 100%"), "percy@x.org"}, {kMe}, {}, 4);
  add(inbox_, {std::nullopt, "under_score@x.org"}, {kMe}, {}, 3);
  add(inbox_, {std::string("Back\\slash"), "back@x.org"}, {kMe}, {}, 2);
  add(inbox_, {std::string("Plain"), "plain@x.org"}, {kMe}, {}, 1);
  struct Case {
    std::string query;
    std::vector<std::string> addrs;
  };
  const Case cases[] = {
      {"%", {"percy@x.org"}},
      {"_", {"under_score@x.org"}},
      {"\\", {"back@x.org"}},
      {"e_c", {}},  // as a wildcard it would find "Percy"
      {"x.org", {"percy@x.org", "under_score@x.org", "back@x.org", "plain@x.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> addrs;
    for (const auto& a : suggest(c.query)) addrs.push_back(a.at("addr"));
    EXPECT_EQ(addrs, c.addrs);
  }
  EXPECT_EQ(contains_pattern(R"(a\b%c_d)"), R"(%a\\b\%c\_d%)");
}

}  // namespace
}  // namespace tavrin::compose
