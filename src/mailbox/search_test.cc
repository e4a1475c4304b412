#include "mailbox/search.h"

#include <gtest/gtest.h>

#include "core/unicode.h"
#include "mailbox/test_fixture.h"

namespace tavrin::mailbox {
namespace {

using Json = nlohmann::json;

std::vector<std::u32string> folded(std::initializer_list<const char*> words) {
  std::vector<std::u32string> out;
  for (const char* w : words) out.push_back(fold_text(w));
  return out;
}

TEST(SearchTextTest, QueriesBecomePrefixPhrases) {
  struct Case {
    const char* query;
    std::optional<std::string> all;
    std::optional<std::string> any;
  };
  const Case kCases[] = {
      {"", std::nullopt, std::nullopt},
      {" \t\u3000 ", std::nullopt, std::nullopt},
      {"\"\" \"", std::nullopt, std::nullopt},
      {"in\"voice", "\"invoice\"*", std::nullopt},
      {"ann  report", "\"ann\"* \"report\"*", "\"ann\"* OR \"report\"*"},
      {"a a", "\"a\"* \"a\"*", "\"a\"* OR \"a\"*"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(fts_match_all(c.query), c.all);
    EXPECT_EQ(fts_match_any(c.query), c.any);
  }
}

TEST(SearchTextTest, FoldingKeepsOneCharacterPerCharacter) {
  struct Case {
    char32_t in;
    char32_t out;
  };
  const Case kCases[] = {{U'E', U'e'}, {U'\u00C9', U'e'}, {U'\u00D6', U'o'}, {U'\u00DF', U'\u00DF'},
                         {U'\uD55C', U'\u1112'}, {U'\u0130', U'i'}, {U'7', U'7'}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.in));
    EXPECT_EQ(fold_char(c.in), c.out);
  }
}

TEST(SearchTextTest, TermsAreFoundOnlyAtWordStarts) {
  struct Case {
    const char* text;
    std::vector<std::u32string> words;
    bool found;
    std::size_t position;
  };
  const Case kCases[] = {
      {"Your INVOICES", folded({"invoice"}), true, 5},
      {"an invoice", folded({"voice"}), false, 10},
      {"d'\u00E9lan", folded({"elan"}), true, 2},
      {"x", {}, false, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_term(c.text, c.words), std::make_pair(c.found, c.position));
  }
}

TEST(SearchTextTest, PartyAndPreviewRules) {
  auto bob = folded({"bob"});
  EXPECT_EQ(search_hit_party(std::string("  "), "bob@example.org", bob), "bob@example.org");
  EXPECT_EQ(search_hit_party(std::string("Team"), "bob@example.org", bob), "bob@example.org");
  EXPECT_EQ(search_hit_party(std::string(" Bob Stone "), "bob@example.org", bob), "Bob Stone");
  EXPECT_EQ(search_hit_party(std::string("Team"), "", bob), "Team");

  std::string filler;
  for (int i = 0; i < 20; ++i) filler += "word ";  // 100 characters
  const std::string at100 = filler + "target and the rest";
  auto preview = body_preview(at100, folded({"target"}));
  ASSERT_TRUE(preview);
  EXPECT_EQ(*preview, "\u2026word word word word word word target and the rest");

  EXPECT_EQ(body_preview("012345678 target end", folded({"target"})), "012345678 target end");
  const std::string long_body = "target " + std::string(393, 'x');
  auto head = body_preview(long_body, folded({"target"}));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 140 + std::string("\u2026").size());
  EXPECT_TRUE(head->ends_with("\u2026"));
  EXPECT_FALSE(body_preview("an invoice", folded({"voice"})));
}

// Positions count characters, not bytes, in a body beyond ASCII as in one of ASCII only; words
// fold the same way in both.
TEST(SearchTextTest, PreviewCountsCharactersWhateverTheBodyHolds) {
  std::string ascii_filler;
  std::string filler;
  for (int i = 0; i < 20; ++i) {
    ascii_filler += "word ";
    filler += "w\u00F6rd ";
  }
  struct Case {
    std::string body;
    std::vector<const char*> words;
    std::optional<std::string> preview;
  };
  const Case kCases[] = {
      {ascii_filler + "target", {"target"}, "\u2026word word word word word word target"},
      {filler + "target",
       {"target"},
       "\u2026w\u00F6rd w\u00F6rd w\u00F6rd w\u00F6rd w\u00F6rd w\u00F6rd target"},
      {"\u00DCber \t the TARGET", {"target"}, "\u00DCber the TARGET"},
      {"An elan vital", {"\u00C9LAN"}, "An elan vital"},
      {"uber alles", {"\u00FCber", "stra\u00DFe"}, "uber alles"},
      {"strasse", {"stra\u00DFe"}, std::nullopt},
      {"a-target", {"target"}, "a-target"},
      {"atarget", {"target"}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    std::vector<std::u32string> words;
    for (const char* w : c.words) words.push_back(fold_text(w));
    EXPECT_EQ(body_preview(c.body, words), c.preview);
  }
}

// The preview rule read literally: the collapsed body decoded and folded whole, the first word
// start at which a word begins, and the characters around it encoded again.
std::optional<std::string> plain_preview(std::string_view body,
                                         const std::vector<std::u32string>& words) {
  const std::string collapsed = core::collapse_white_space(body);
  std::u32string text;
  for (std::size_t pos = 0; pos < collapsed.size();)
    text.push_back(core::next_code_point(collapsed, pos));
  std::u32string folded = text;
  for (auto& c : folded) c = fold_char(c);
  std::optional<std::size_t> p;
  for (std::size_t i = 0; i < folded.size() && !p; ++i) {
    if (i > 0 && core::is_alphanumeric(folded[i - 1])) continue;
    for (const auto& word : words) {
      if (!word.empty() && std::u32string_view(folded).substr(i).starts_with(word)) p = i;
    }
  }
  if (!p) return std::nullopt;
  std::size_t s = *p >= 30 ? *p - 30 : 0;
  if (*p > 30) {
    while (s < *p && text[s - 1] != U' ') ++s;
  }
  std::string out = s > 0 ? "\u2026" : "";
  for (std::size_t i = s; i < std::min(s + 140, text.size()); ++i) core::append_utf8(out, text[i]);
  if (s + 140 < text.size()) out += "\u2026";
  return out;
}

// The preview reads a body one character at a time and stops at the word; it finds the word and
// cuts the same characters as the plain rule, wherever the word stands (in the first 30
// characters, on the 30th and 31st, after a space one character further back, near the end) and
// whatever the characters around it are: ASCII, two-byte letters, CJK, emoji, Hangul, invalid
// bytes and cut sequences, white space beyond ASCII, letters that fold to the word's first one.
TEST(SearchTextTest, PreviewAgreesWithThePlainRule) {
  const char* const kFillers[] = {"word ",       "w\u00F6rd ",  "\u4F1A\u8B70 ", "x\xFF ",
                                  "\xE2\x82 y ", "\U0001F600 ", "\u00A0a\u3000", "\uD55C\uAE00 ",
                                  "ab",          "\u2014",      "\xC3",          "\u00E9",
                                  "  \t\r\n ",   "t\u0301 ",    "\u0130x "};
  const std::vector<std::vector<const char*>> kWords = {
      {"target"},          {"T\u00C4RGET"}, {"\u00E9t"}, {"\u4F1A\u8B70"},
      {"nothing", "targ"}, {"\uD55C"},      {"ix"},      {""}};
  const std::string kTargets[] = {"target",       "T\u00E4rget", "\u00C9tage", "\u4F1A\u8B70\u5BA4",
                                  "\u1112\u1161", "ix"};
  for (const char* filler : kFillers) {
    for (int lead : {0, 1, 5, 6, 7, 14, 15, 16, 29, 30, 31, 32, 40}) {
      for (int tail : {0, 1, 27, 28, 29, 30, 60}) {
        for (const auto& target : kTargets) {
          std::string body;
          for (int i = 0; i < lead; ++i) body += filler;
          body += target;
          for (int i = 0; i < tail; ++i) body += filler;
          for (const auto& list : kWords) {
            std::vector<std::u32string> words;
            for (const char* w : list) words.push_back(fold_text(w));
            SCOPED_TRACE(::testing::Message()
                         << "filler '" << filler << "' lead " << lead << " tail " << tail
                         << " target '" << target << "' first word '" << list.front() << "'");
            ASSERT_EQ(body_preview(body, words), plain_preview(body, words));
          }
        }
      }
    }
  }
}

// A long body is collapsed a part at a time, each part cut after the first ASCII white space at or
// past a size (1 KB, then four times as much). Wherever the word stands against the cuts (well
// before, with the preview reaching the cut or not, across the white space of the cut, just after
// it, in a later part, nowhere), and whatever stands at a cut (runs of white space, white space
// beyond ASCII only, none at all), the preview is the plain rule's.
TEST(SearchTextTest, PreviewOfALongBodyAgreesWithThePlainRule) {
  const char* const kFillers[] = {"word ", "w\u00F6rd\u3000", "ab  \t\r\n ", "\u4F1A\u8B70",
                                  "x \xE2\x82 "};
  const std::vector<std::vector<const char*>> kWords = {
      {"target"}, {"nothing", "t\u00C4rg"}, {"nothing"}};
  std::vector<std::size_t> leads;
  for (std::size_t cut : {1024, 1024 + 4096}) {
    for (std::size_t before = 0; before <= 200; before += 11) leads.push_back(cut - before);
    for (std::size_t after : {1, 2, 3, 5, 9, 40}) leads.push_back(cut + after);
  }
  for (const char* filler : kFillers) {
    for (std::size_t lead : leads) {
      for (std::size_t tail : {0, 3, 150, 400, 6'000}) {
        std::string body;
        while (body.size() < lead) body += filler;
        body += "target";
        while (body.size() < lead + 6 + tail) body += filler;
        for (const auto& list : kWords) {
          std::vector<std::u32string> words;
          for (const char* w : list) words.push_back(fold_text(w));
          SCOPED_TRACE(::testing::Message() << "filler '" << filler << "' lead " << lead << " tail "
                                            << tail << " first word '" << list.front() << "'");
          ASSERT_EQ(body_preview(body, words), plain_preview(body, words));
        }
      }
    }
  }
}

class SearchCommandTest : public testing::MailboxTest {
 protected:
  void SetUp() override {
    add_account("a1", "me@example.org");
    add_account("a2", "me@example.net");
    inbox_ = add_folder("a1", "INBOX", "inbox", "Inbox");
    sent_ = add_folder("a1", "Sent", "sent", "Sent");
    other_ = add_folder("a2", "INBOX", "inbox", "Inbox");
  }
  std::int64_t inbox_ = 0, sent_ = 0, other_ = 0;
};

TEST_F(SearchCommandTest, OneHitPerConversationNewestFirst) {
  auto root = add_mail("a1", inbox_, 1, "r1", "Quarterly report", 100);
  auto reply = store::testing::make_message("a1", inbox_, 2, "r2", "Re: Quarterly report", 300);
  reply.in_reply_to = "<r1>";
  reply.references_ids = {"<r1>"};
  add_message(reply);
  add_mail("a1", inbox_, 3, std::nullopt, "report without thread", 200);
  add_mail("a2", other_, 1, "o1", "Other report", 250);

  Json hits = ok("search_messages", Json{{"query", "repo"}, {"limit", 20}, {"accountId", nullptr}});
  ASSERT_EQ(hits.size(), 3u) << hits.dump();
  EXPECT_EQ(hits[0]["subject"], "Re: Quarterly report");
  EXPECT_EQ(hits[0]["threadId"], root.thread_id);
  EXPECT_EQ(hits[0]["folderRole"], "inbox");
  EXPECT_EQ(hits[1]["subject"], "Other report");

  EXPECT_EQ(ok("search_messages", Json{{"query", "repo"}, {"limit", 20}, {"accountId", "a2"}}).size(), 1u);
  EXPECT_EQ(ok("search_messages", Json{{"query", "repo"}, {"limit", 0}, {"accountId", nullptr}}).size(), 1u);
  EXPECT_EQ(ok("search_messages", Json{{"query", " \"\" "}, {"limit", 20}, {"accountId", nullptr}}), Json::array());
}

// While the store fills its index after an upgrade, a search would find only part of the mailbox:
// it says so instead.
TEST_F(SearchCommandTest, SaysItIsNotReadyWhileTheIndexIsFilled) {
  add_mail("a1", inbox_, 1, "r1", "Quarterly report", 100);
  w([](store::Connection& c) {
    return c.execute_batch("INSERT INTO search_index_fill (next_id, last_id) VALUES (5, 9)");
  });
  EXPECT_EQ(fails("search_messages", Json{{"query", "repo"}, {"limit", 20}, {"accountId", nullptr}}),
            R"j({"code":"search_not_ready","message":"Search is not ready yet: the search index is being rebuilt )j"
            R"j((44% done)"})j");
  w([](store::Connection& c) { return c.execute_batch("DELETE FROM search_index_fill"); });
  EXPECT_EQ(ok("search_messages", Json{{"query", "repo"}, {"limit", 20}, {"accountId", nullptr}}).size(), 1u);
}

TEST_F(SearchCommandTest, WhoAndPreviewFollowTheFoundWords) {
  auto sent = store::testing::make_message("a1", sent_, 1, "s1", "Lunch plans", 100, "me@example.org");
  sent.to_addrs = {{std::string("Ann Lee"), "ann@example.org"}};
  sent.cc_addrs = {{std::string("Bob Stone"), "bob@example.org"}};
  add_message(sent);
  auto bob = ok("search_messages", Json{{"query", "bob"}, {"limit", 5}, {"accountId", nullptr}});
  ASSERT_EQ(bob.size(), 1u);
  EXPECT_EQ(bob[0]["who"], "Bob Stone");
  auto lunch = ok("search_messages", Json{{"query", "lunch"}, {"limit", 5}, {"accountId", nullptr}});
  EXPECT_EQ(lunch[0]["who"], "Ann Lee");

  auto body_hit = add_mail("a1", inbox_, 7, "b1", "Hello", 500, "carol@example.org").message_id;
  add_body(body_hit, std::nullopt, std::string("We met with much \u00E9lan   at the fair."));
  auto found = ok("search_messages", Json{{"query", "ELAN"}, {"limit", 5}, {"accountId", nullptr}});
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["preview"], "We met with much \u00E9lan at the fair.");
  auto subject_hit = ok("search_messages", Json{{"query", "hello"}, {"limit", 5}, {"accountId", nullptr}});
  EXPECT_EQ(subject_hit[0]["preview"], "We met with much \u00E9lan at the fair.") << "the snippet, not the body";
  EXPECT_EQ(ok("search_messages", Json{{"query", "plans"}, {"limit", 5}, {"accountId", nullptr}})[0]["preview"], nullptr);
}

TEST_F(SearchCommandTest, ConversationIdsAndPrefetchWithoutEngines) {
  auto root = add_mail("a1", inbox_, 1, "t1", "a", 100);
  auto copy = add_mail("a1", sent_, 9, "t1", "a", 100);
  Json ids = ok("thread_message_ids", Json{{"threadId", root.thread_id}});
  std::vector<std::int64_t> got = ids.get<std::vector<std::int64_t>>();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::int64_t>{root.message_id, copy.message_id}));
  EXPECT_EQ(ok("thread_message_ids_bulk", Json{{"threadIds", Json::array()}}), Json::array());
  EXPECT_EQ(ok("thread_message_ids_bulk", Json{{"threadIds", {root.thread_id, 777}}}).size(), 2u);
  EXPECT_EQ(ok("prefetch_search_bodies", Json{{"messageIds", {root.message_id}}}), nullptr);
}

// The hit query that ranks every matching message, with every column inside the ranking.
constexpr std::string_view kRankEveryMatch =
    "WITH hits AS (SELECT m.id, m.thread_id, m.folder_id, m.subject, m.from_name, m.from_addr, "
    "m.date, m.to_addrs, "
    "m.cc_addrs, m.snippet, ROW_NUMBER() OVER (PARTITION BY COALESCE(m.thread_id, -m.id) "
    "ORDER BY m.date DESC, m.id DESC) AS rn FROM messages m "
    "WHERE m.id IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1) AND (?3 IS NULL OR "
    "m.account_id = ?3)) "
    "SELECT h.id, h.thread_id, h.folder_id, f.role, h.subject, h.from_name, h.from_addr, h.date, "
    "h.to_addrs, "
    "h.cc_addrs, h.snippet FROM hits h LEFT JOIN folders f ON f.id = h.folder_id WHERE h.rn = 1 "
    "ORDER BY h.date DESC, h.id DESC LIMIT ?2";

// 480 messages in three accounts, inserted in an order unrelated to their dates, eight to a date;
// replies chain into conversations (one of 67 messages), and every eleventh message has
// no conversation. The words come with different densities and places: in every message, every
// other one, every seventh, ten of them, only the six oldest or the 24 newest, only the long
// conversation; every tenth message also has one of six tokens that "alpha" begins (alpha0 to
// alpha5), and another tenth one of six tokens that "kappa" begins (kappa0 to kappa5) without
// "kappa" itself, so that the messages of the fifth and sixth are found only through them.
class SearchPlanTest : public testing::MailboxTest {
 protected:
  void SetUp() override {
    const char* const kAccounts[] = {"a1", "a2", "a3"};
    std::int64_t folders[3];
    for (int a = 0; a < 3; ++a) {
      add_account(kAccounts[a], std::string("me@") + kAccounts[a] + ".example");
      folders[a] = add_folder(kAccounts[a], "INBOX", "inbox", "Inbox");
    }
    constexpr int kMessages = 480;
    for (int i = 0; i < kMessages; ++i) {
      const int a = i % 3;
      const int rank = i * 37 % kMessages;  // 0 the oldest
      std::string subject = "alpha";
      if (i % 2 == 1) subject += " beta";
      if (i % 7 == 0) subject += " gamma";
      if (i % 53 == 0) subject += " delta";
      if (rank < 6) subject += " early";
      if (rank >= kMessages - 24) subject += " late";
      if (i % 10 == 0) subject += " alpha" + std::to_string(i / 10 % 6);
      if (i % 10 == 5) subject += " kappa" + std::to_string(i / 10 % 6);
      auto m = store::testing::make_message(kAccounts[a], folders[a], static_cast<std::uint32_t>(i + 1),
                                            "m" + std::to_string(i), subject, 1'700'000'000 + rank / 8 * 60);
      const int parent = a == 1 && i < 200 ? i - 3 : i % 4 == 0 ? i - 6 : -1;
      if (parent >= 0) {
        m.in_reply_to = "<m" + std::to_string(parent) + ">";
        m.references_ids = {*m.in_reply_to};
      }
      if (a == 1 && i < 200) m.subject = *m.subject + " chain";
      add_message(m);
    }
    w([](store::Connection& c) -> store::Result<void> {
      TV_TRY(c.execute("UPDATE messages SET thread_id = NULL WHERE id % 11 = 0"));
      return {};
    });
  }
};

struct PlanHit {
  std::int64_t id;
  std::optional<std::int64_t> thread;
  std::int64_t folder;
  std::int64_t date;
  bool operator==(const PlanHit&) const = default;
};
void PrintTo(const PlanHit& h, std::ostream* os) {
  *os << h.id << "/" << (h.thread ? std::to_string(*h.thread) : "null") << "/" << h.folder << "/" << h.date;
}

// For each query, limit and account: the hits of run_message_search are those of the plain ranking
// statement run with the query's match expression, in the same order.
void expect_ranking_hits(store::Db& db, std::initializer_list<const char*> queries) {
  const std::int64_t kLimits[] = {0, 1, 7, 20, 50, -1};
  const std::optional<std::string> kAccounts[] = {std::nullopt, "a1", "a2"};
  for (const char* query : queries) {
    const std::string match = *fts_match_all(query);
    for (std::int64_t limit : kLimits) {
      for (const auto& account : kAccounts) {
        SCOPED_TRACE(::testing::Message() << query << " limit " << limit << " account " << account.value_or("-"));
        auto [got, expected] = store::testing::must(db.with_read_conn(
            "test",
            [&](store::Connection& c)
                -> store::Result<std::pair<std::vector<PlanHit>, std::vector<PlanHit>>> {
              std::vector<PlanHit> found;
              for (const auto& hit : TV_TRY(run_message_search(c, match, search_words(query), limit, account))) {
                found.push_back({hit.message_id, hit.thread_id, hit.folder_id, hit.date});
              }
              auto stmt = TV_TRY(c.prepare(kRankEveryMatch));
              stmt.bind(1, match).bind(2, limit).bind(3, account);
              auto ranked = TV_TRY(stmt.query_all([](const store::Row& r) -> store::Result<PlanHit> {
                return PlanHit{TV_TRY(r.int64(0)), TV_TRY(r.opt_int64(1)), TV_TRY(r.int64(2)), TV_TRY(r.int64(7))};
              }));
              return std::pair{std::move(found), std::move(ranked)};
            }));
        ASSERT_EQ(got, expected);
      }
    }
  }
}

// The search walks the mail newest first where that is cheaper than ranking every match, reads a
// word through the tokens it begins or probes messages for the other words; whichever way, its
// hits are those of the plain ranking statement, in the same order. The words cover a prefix with
// one longer token (gamm, chai, earl) and one with more than four (alph, kapp, kappa: their
// messages are found only through the fifth and sixth token too), a whole token that begins
// others (alpha) or none (alpha3), letters in upper case, and a word beyond ASCII.
TEST_F(SearchPlanTest, SameHitsAsRankingEveryMatch) {
  expect_ranking_hits(db(), {"alpha",       "beta",           "gamma",         "delta",
                             "early",       "late",           "chain",         "a",
                             "alpha gamma", "late beta",      "nothing",       "delta alpha",
                             "beta beta",   "al be gam",      "alpha nothing", "chain late early",
                             "gamm",        "alph",           "alpha beta",    "beta gamm",
                             "chai late",   "earl alph",      "ALPHA Beta",    "beta alpha3",
                             "alpha3 beta", "gamm b\u00E9ta", "beta nothing",  "kappa",
                             "kapp",        "kappa beta",     "beta kapp",     "kappa4"});
}

// A search's statements are compiled once for the connection and run again from its cache. SQLite
// compiles a statement anew at every run once its plan depends on a bound value (a parameter
// given as the bare LIMIT, for one), which cost more than the rest of a search for a rare word.
// The queries go each way: the walk with and without probes, and the ranking of every match.
TEST_F(SearchPlanTest, StatementsAreCompiledOnce) {
  store::testing::must(db().with_read_conn("test", [](store::Connection& c) -> store::Result<void> {
    for (int round = 0; round < 2; ++round) {
      for (const char* query : {"delta", "early", "alpha", "alpha gamma", "delta alpha", "kapp"}) {
        for (std::int64_t limit : {1, 7, 12}) {
          for (const std::optional<std::string>& account :
               {std::optional<std::string>(), std::optional<std::string>("a2")}) {
            TV_TRY(
                run_message_search(c, *fts_match_all(query), search_words(query), limit, account));
          }
        }
      }
    }
    EXPECT_EQ(store::testing::statements_compiled_again(c), std::vector<std::string>{});
    return {};
  }));
}

// A NUL byte inside a word ends the expression FTS5 reads before the word's closing quote, and
// FTS5 refuses it. The search fails wherever the ranking statement fails, and at limit 0, where
// the statement stops before it reads a match and so succeeds, it answers nothing as well.
TEST_F(SearchPlanTest, RefusedExpressionFailsWhereTheRankingStatementFails) {
  const std::string query("beta al\0pha", 11);
  const std::string match = *fts_match_all(query);
  for (std::int64_t limit : {0, 1, 12, -1}) {
    for (const std::optional<std::string>& account :
         {std::optional<std::string>(), std::optional<std::string>("a2")}) {
      SCOPED_TRACE(::testing::Message()
                   << "limit " << limit << " account " << account.value_or("-"));
      store::testing::must(
          db().with_read_conn("test", [&](store::Connection& c) -> store::Result<void> {
            const auto searched = run_message_search(c, match, search_words(query), limit, account);
            auto stmt = TV_TRY(c.prepare(kRankedHitQuery));
            stmt.bind(1, match).bind(2, limit).bind(3, account);
            const auto ranked = stmt.query_all([](const store::Row& r) { return r.int64(0); });
            EXPECT_EQ(ranked.has_value(), limit == 0);
            EXPECT_EQ(searched.has_value(), ranked.has_value());
            if (searched && ranked) {
              EXPECT_TRUE(searched->empty());
              EXPECT_TRUE(ranked->empty());
            }
            return {};
          }));
    }
  }
}

// The fixture above with messages whose subjects and bodies hold words that users type between
// symbols: "Tom & Jerry", "Q3 - report", a dash, an at sign, an ellipsis, accented letters and
// Japanese.
class SymbolWordSearchTest : public SearchPlanTest {
 protected:
  void SetUp() override {
    SearchPlanTest::SetUp();
    const std::int64_t inbox = scalar("SELECT id FROM folders WHERE account_id = 'a1'");
    const std::pair<const char*, const char*> kMail[] = {
        {"Tom & Jerry", "The cat and the mouse."},
        {"Tom and Jerry, again", "Q3-report attached \u2014 see page 3."},
        {"Q3 - report", "Figures for Q3 ... and the outlook."},
        {"invoice \u2014 March", "Your invoice for March is attached."},
        {"meet @ 3", "Let us meet at 3pm in room @12."},
        {"alp beta", "\u4F1A\u8B70\u306E\u8B70\u4E8B\u9332 \u2026"},
        {"alp beta", "Gr\u00F6\u00DFe und \u00C4rger, caf\u00E9 cr\u00E8me."},
        {"\u4F1A\u8B70 meeting", "e-mail from the \u00E9quipe"},
    };
    std::uint32_t uid = 1000;
    for (const auto& [subject, body] : kMail) {
      const auto stored = add_mail("a1", inbox, uid, "s" + std::to_string(uid), subject,
                                   1'700'000'000 + (uid - 1000) * 431);
      add_body(stored.message_id, std::nullopt, std::string(body));
      ++uid;
    }
  }
};

// A word without a letter or digit gives FTS5 no token, and the ranking statement's terms, joined
// by spaces, pass over it: the search finds what the other words find, however it reads them.
TEST_F(SymbolWordSearchTest, SameHitsAsRankingStatement) {
  expect_ranking_hits(db(), {"&",
                             "- \u2014 ...",
                             "@",
                             "Tom & Jerry",
                             "Q3 - report",
                             "invoice \u2014 March",
                             "meet @ 3",
                             "alp & beta",
                             "alp - beta",
                             "beta \u2014",
                             "alp ...",
                             "beta &",
                             "& beta",
                             "alpha & gamma - late",
                             "\"alp\" & \"beta\"",
                             "\"&\" beta",
                             "al\"p & be\"ta",
                             "\u4F1A\u8B70",
                             "\u4F1A\u8B70 & meeting",
                             "\u00E4rger & caf\u00E9",
                             "grosse",
                             "\u00C9QUIPE \u2026",
                             "beta & beta & beta",
                             "e-mail",
                             "Q3-report -",
                             "kappa & beta",
                             "& & &",
                             "alp"});
}
}  // namespace
}  // namespace tavrin::mailbox
