#include "store/search_tokens.h"

#include <gtest/gtest.h>

#include "store/migrations.h"
#include "store/test_support.h"
#include "support/temp_dir.h"

namespace tavrin::store {
namespace {

using testing::must;

// The tokens are those the index holds for the same text: each word the tokenizer makes of a
// stored subject is found by a prefix phrase of itself, and words of symbols have none.
TEST(SearchTokenizer, MakesTheIndexsTokens) {
  struct Case {
    const char* word;
    std::vector<std::string> tokens;
  };
  const Case kCases[] = {
      {"&", {}},
      {"\u2014...@-", {}},
      {"Invoice", {"invoice"}},
      {"\u00C9LAN", {"elan"}},
      {"stra\u00DFe", {"stra\u00DFe"}},
      {"Q3-report", {"q3", "report"}},
      {"\u4F1A\u8B70", {"\u4F1A\u8B70"}},
      {"(alp)", {"alp"}},
  };
  tavrin::testing::TempDir dir;
  auto conn = must(Connection::open(dir / "tavrin.db"));
  must(run_migrations(conn));
  const auto tokenizer = must(SearchTokenizer::open(conn));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    const auto tokens = must(tokenizer.tokens(c.word));
    EXPECT_EQ(tokens, c.tokens);
    must(
        conn.execute("INSERT INTO messages_fts (rowid, subject, from_text, to_text, body) VALUES "
                     "(1, ?1, '', '', '')",
                     c.word));
    for (const auto& token : tokens) {
      auto stmt =
          must(conn.prepare("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1"));
      stmt.bind(1, "\"" + token + "\"");
      EXPECT_EQ(must(stmt.query_row([](const Row& r) { return r.int64(0); })), 1) << token;
    }
    must(conn.execute("DELETE FROM messages_fts WHERE rowid = 1"));
  }
}

// A connection keeps the tokenizer it made for its first search and hands the same one out after
// it; another connection has its own. The kept one makes the same tokens as a new one.
TEST(SearchTokenizer, KeptWithItsConnection) {
  tavrin::testing::TempDir dir;
  auto conn = must(Connection::open(dir / "tavrin.db"));
  must(run_migrations(conn));
  auto other = must(Connection::open(dir / "tavrin.db"));
  const SearchTokenizer* kept = must(SearchTokenizer::of(conn));
  EXPECT_EQ(must(SearchTokenizer::of(conn)), kept);
  EXPECT_NE(must(SearchTokenizer::of(other)), kept);
  EXPECT_EQ(must(kept->tokens("\u00C9LAN Q3-report")),
            must(must(SearchTokenizer::open(conn)).tokens("\u00C9LAN Q3-report")));
}

}  // namespace
}  // namespace tavrin::store
