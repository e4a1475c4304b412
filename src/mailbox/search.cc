#include "mailbox/search.h"

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>

#include "core/unicode.h"
#include "mailbox/desktop.h"
#include "store/queries.h"
#include "store/search_index.h"
#include "store/search_tokens.h"
#include "sync/engine.h"

namespace tavrin::mailbox {

namespace {

using nlohmann::ordered_json;
using store::Connection;

constexpr std::size_t kPreviewLead = 30;
constexpr std::size_t kPreviewLength = 140;

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(core::next_code_point(text, pos));
  return out;
}

// A search word as an FTS5 prefix phrase: "word"*. Words hold no double quote.
std::string prefix_term(std::string_view word) { return fmt::format("\"{}\"*", word); }

// The words' prefix terms joined by `separator`.
std::string join_terms(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += separator;
    out += prefix_term(word);
  }
  return out;
}

bool is_word_char(char32_t c) { return core::is_alphanumeric(c); }

// fold_char, and whether a folded character is a word character, for the characters of one and
// two UTF-8 bytes: a table lookup where ICU's normaliser and properties cost most of the time of
// reading a body for a preview.
constexpr char32_t kTabledChars = 0x800;
struct FoldTable {
  std::array<char32_t, kTabledChars> folded_chars{};
  std::array<bool, kTabledChars> word_chars{};

  char32_t fold(char32_t c) const { return c < kTabledChars ? folded_chars[c] : fold_char(c); }
  bool is_word(char32_t c) const { return c < kTabledChars ? word_chars[c] : is_word_char(c); }
};

const FoldTable& fold_table() {
  static const FoldTable table = [] {
    FoldTable t;
    for (char32_t c = 0; c < kTabledChars; ++c) {
      t.folded_chars[c] = fold_char(c);
      t.word_chars[c] = is_word_char(c);
    }
    return t;
  }();
  return table;
}

// The code point at byte `pos` of UTF-8 text, as core::next_code_point reads it.
char32_t next_char(std::string_view text, std::size_t& pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    ++pos;
    return byte;
  }
  return core::next_code_point(text, pos);
}

// Whether the folded characters of `text` from byte `pos` on continue with `word` after its first.
bool rest_matches(const FoldTable& table, std::string_view text, std::size_t pos,
                  std::u32string_view word) {
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos >= text.size() || table.fold(next_char(text, pos)) != word[k]) return false;
  }
  return true;
}

// Where find_term finds a word in UTF-8 text: `index` counts characters (the length of the text
// when nothing is found) and `byte` is the found character's first byte.
struct TermAt {
  bool found = false;
  std::size_t index = 0;
  std::size_t byte = 0;
};

// find_term over the text's characters as they are read, folded one at a time: nothing is decoded
// or folded past the first word found. `seen(index, byte)` is called for each character read
// before the one found, and for that one.
template <class Seen>
TermAt find_in_text(std::string_view text, const std::vector<std::u32string>& words, Seen&& seen) {
  const FoldTable& table = fold_table();
  std::size_t pos = 0;
  std::size_t index = 0;
  bool after_word_char = false;
  for (; pos < text.size(); ++index) {
    const std::size_t at = pos;
    const char32_t folded = table.fold(next_char(text, pos));
    seen(index, at);
    if (!after_word_char) {
      for (const auto& word : words) {
        if (!word.empty() && word.front() == folded && rest_matches(table, text, pos, word))
          return {true, index, at};
      }
    }
    after_word_char = table.is_word(folded);
  }
  return {false, index, pos};
}

bool contains_word(std::string_view text, const std::vector<std::u32string>& words) {
  return find_term(text, words).first;
}

std::optional<std::string> snippet_rule(const std::optional<std::string>& snippet) {
  if (!snippet) return std::nullopt;
  auto collapsed = core::collapse_white_space(*snippet);
  if (collapsed.empty()) return std::nullopt;
  return collapsed;
}

// The eleven columns of the hit query.
struct HitRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> thread_id;
  std::int64_t folder_id = 0;
  std::optional<std::string> role;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_addr;
  std::int64_t date = 0;
  std::optional<std::string> to_addrs;
  std::optional<std::string> cc_addrs;
  std::optional<std::string> snippet;
};

core::Result<HitRow> search_hit_from_row(const store::Row& r) {
  HitRow row;
  row.id = TV_TRY(r.int64(0));
  row.thread_id = TV_TRY(r.opt_int64(1));
  row.folder_id = TV_TRY(r.int64(2));
  row.role = TV_TRY(r.opt_text(3));
  row.subject = TV_TRY(r.opt_text(4));
  row.from_name = TV_TRY(r.opt_text(5));
  row.from_addr = TV_TRY(r.opt_text(6));
  row.date = TV_TRY(r.int64(7));
  row.to_addrs = TV_TRY(r.opt_text(8));
  row.cc_addrs = TV_TRY(r.opt_text(9));
  row.snippet = TV_TRY(r.opt_text(10));
  return row;
}

std::string hit_who(const HitRow& row, const std::vector<std::u32string>& words) {
  if (row.role && (*row.role == "sent" || *row.role == "drafts")) {
    auto recipients = store::addresses_from_json(row.to_addrs);
    auto cc = store::addresses_from_json(row.cc_addrs);
    recipients.insert(recipients.end(), cc.begin(), cc.end());
    if (!recipients.empty()) {
      std::optional<std::string> first;
      for (const auto& r : recipients) {
        auto party = search_hit_party(r.name, r.addr, words);
        if (contains_word(party, words)) return party;
        if (!first) first = std::move(party);
      }
      return *first;
    }
  }
  return search_hit_party(row.from_name, row.from_addr.value_or(""), words);
}

// The statement comes from the connection's cache, so it is compiled once and reused for every
// hit (the cache resets it when it goes back).
core::Result<std::optional<std::string>> load_preview_body(Connection& conn, std::int64_t message_id) {
  auto stmt = TV_TRY(conn.prepare_cached("SELECT body_text FROM message_bodies WHERE message_id = ?1"));
  stmt.bind(1, message_id);
  auto body = TV_TRY(stmt.query_row([](const store::Row& r) { return r.opt_text(0); }));
  if (!body) return std::optional<std::string>();
  return std::move(*body);
}

// Finding the hits: the newest matching message of each conversation (a message without one is a
// group of its own), newest first by date and then id, at most `limit`. Both plans below start
// from the ids of every match, read out of the full-text index once (match_ids), and give that
// answer.
//  - The walk: go through the messages newest first on a date index, keep the first match of each
//    group and stop at `limit` groups or once every match has been passed. Only the matches it
//    passes are read from the table, so a word found in every message costs the index read and a
//    few dozen rows.
//  - kRankedHitQuery ranks every match inside its conversation in SQL. It reads the table row of
//    every match, which makes it slow for common words and cheap for rare ones, where the walk
//    would go through the whole mailbox to find them.
// The walk goes first and gives way to the ranking once it has passed more than kWalkRowsPerMatch
// messages per match: stepping through the date index is dozens of times cheaper per row than a
// table read per match, so either plan stays within a small factor of the better one.
constexpr std::size_t kWalkRowsPerMatch = 32;

constexpr std::string_view kMatchIds = "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid";
// Messages of equal date come in index order and the walk puts them in descending id order itself:
// asking SQL for that order adds a sorter step per row that costs several times the index walk.
constexpr std::string_view kNewest = "SELECT id, date FROM messages ORDER BY date DESC";
constexpr std::string_view kNewestOfAccount = "SELECT id, date FROM messages WHERE account_id = ?1 ORDER BY date DESC";
constexpr std::string_view kThreadOf = "SELECT thread_id FROM messages WHERE id = ?1";
// The wide columns, read for the hits only, in the order of the id list.
constexpr std::string_view kHitRows =
    "SELECT h.id, h.thread_id, h.folder_id, f.role, h.subject, h.from_name, h.from_addr, h.date, "
    "h.to_addrs, h.cc_addrs, h.snippet "
    "FROM json_each(?1) j JOIN messages h ON h.id = j.value LEFT JOIN folders f ON f.id = h.folder_id "
    "ORDER BY j.key";
// kRankedHitQuery over the ids of the matches (?1, a JSON list) already read instead of the match
// expression, so that the full-text index is not read a second time.
const std::string& ranked_ids_query() {
  static const std::string query = [] {
    constexpr std::string_view kByMatch = "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1";
    std::string q(kRankedHitQuery);
    q.replace(q.find(kByMatch), kByMatch.size(), "SELECT value FROM json_each(?1)");
    return q;
  }();
  return query;
}

core::Result<std::vector<std::int64_t>> read_match_ids(Connection& conn, std::string_view match) {
  auto stmt = TV_TRY(conn.prepare_cached(kMatchIds));
  stmt.bind(1, match);
  return stmt.query_all([](const store::Row& r) { return r.int64(0); });
}

// A search word as an expression that finds the same messages as its prefix term but that FTS5
// answers from the index's lists as they are, where it can go straight to one message. A prefix
// term longer than the index's prefix indexes is answered otherwise: FTS5 first merges the list of
// every token the word begins into a new one, which costs more than reading the list, and costs
// it again for each message it is asked about.
//  - A word of one token of one to kLongestIndexedPrefix bytes: the prefix term, which a prefix
//    index answers (they count characters, so a token of that many bytes has one).
//  - Of one longer token: the token OR each longer token that begins with it (found in the index's
//    terms), when there are at most kMostLongerTokens.
// Nothing for a word of several tokens (a phrase) or of one with more longer tokens.
constexpr std::size_t kLongestIndexedPrefix = 3;  // the prefix='1 2 3' of messages_fts
constexpr std::size_t kMostLongerTokens = 4;

// A token holds letters, digits and marks only, never a double quote.
std::string in_quotes(std::string_view token) { return fmt::format("\"{}\"", token); }

core::Result<std::optional<std::string>> direct_term(Connection& conn, const std::string& token) {
  if (token.size() <= kLongestIndexedPrefix) return std::optional(in_quotes(token) + "*");
  // Every token that begins with `token` sorts below `bound`; a longer one sorts at or above the
  // token followed by \x01, which no token holds.
  std::string bound = token;
  ++bound.back();
  std::string expression = "(" + in_quotes(token);
  std::string after = token;
  static const std::string kNextToken =
      fmt::format("SELECT term FROM {} WHERE term >= ?1 AND term < ?2 LIMIT 1", store::kSearchTermsTable);
  for (std::size_t found = 0;; ++found) {
    auto stmt = TV_TRY(conn.prepare_cached(kNextToken));
    stmt.bind(1, after + '\x01').bind(2, bound);
    auto next = TV_TRY(stmt.query_row([](const store::Row& r) { return r.text(0); }));
    if (!next) break;
    if (found == kMostLongerTokens) return std::optional<std::string>();
    expression += " OR " + in_quotes(*next);
    after = std::move(*next);
  }
  return std::optional(expression + ")");
}

// How the words' matches are read: for each word with a token, the expression to read its list
// with, and whether that is a direct_term. A word without a token (symbols only) has none: in the
// words' prefix terms joined by spaces FTS5 passes over it, while any other way of joining it
// would match nothing. No terms at all means that no message matches.
struct WordTerms {
  std::vector<std::string> terms;
  std::vector<bool> direct;
};

core::Result<WordTerms> word_terms(Connection& conn, const std::vector<std::string>& words) {
  const store::SearchTokenizer* tokenizer = TV_TRY(store::SearchTokenizer::of(conn));
  WordTerms out;
  for (const auto& word : words) {
    const auto tokens = TV_TRY(tokenizer->tokens(word));
    if (tokens.empty()) continue;
    std::optional<std::string> direct;
    if (tokens.size() == 1) direct = TV_TRY(direct_term(conn, tokens.front()));
    out.direct.push_back(direct.has_value());
    out.terms.push_back(direct ? std::move(*direct) : prefix_term(word));
  }
  return out;
}

core::Result<std::int64_t> group_of(Connection& conn, std::int64_t message_id) {
  auto stmt = TV_TRY(conn.prepare_cached(kThreadOf));
  stmt.bind(1, message_id);
  auto thread = TV_TRY(stmt.query_row([](const store::Row& r) { return r.opt_int64(0); }));
  return thread && *thread ? **thread : -message_id;
}

// A probe of the walk: whether one message matches an expression, which FTS5 answers by going
// straight to the message in each list the expression reads (direct_term).
constexpr std::string_view kMatchesOne =
    "SELECT 1 FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid = ?2";
// Probes of a walk that may find no match before it gives way to reading the lists together: each
// costs about as much as reading a few hundred entries of a list.
constexpr int kMostMissedProbes = 8;
// ...and of those, the most before its first match. The walk pays off only where most probes
// match (it must find a page of hits within the misses above); words found together in few
// messages miss the first probes and would go on missing, while words found together in most
// messages rarely miss the first three in a row.
constexpr int kMostMissedBeforeAHit = 3;
// Rows a walk over every message may pass: the missed probes bound it, but the rows it passes
// without a probe (those of conversations already among the hits) do not count as misses, and a
// few long conversations could keep it going through the whole mailbox.
constexpr std::size_t kMostRowsWithoutList = 1024;

core::Result<bool> matches_one(Connection& conn, const std::string& expression, std::int64_t message_id) {
  auto stmt = TV_TRY(conn.prepare_cached(kMatchesOne));
  stmt.bind(1, expression).bind(2, message_id);
  return TV_TRY(stmt.query_row([](const store::Row& r) { return r.int64(0); })).has_value();
}

// Whether one message matches every term, asked one term at a time. Asked for terms joined by
// AND, FTS5 does not stop at a message that lacks one of them: it reads on to the next message
// that holds them all, which for words found together in few messages is most of their lists.
// The term that missed is asked first next time, since the rarer word misses most.
core::Result<bool> matches_every(Connection& conn, std::vector<std::string>& terms,
                                 std::int64_t message_id) {
  for (auto term = terms.begin(); term != terms.end(); ++term) {
    if (!TV_TRY(matches_one(conn, *term, message_id))) {
      std::rotate(terms.begin(), term, term + 1);
      return false;
    }
  }
  return true;
}

// The walk over `matches` (ascending ids), or over every message when `matches` is null. With
// terms to `confirm`, a message of a conversation not yet among the hits is taken only when it
// matches all of them (and without `matches`, they decide alone). Nothing when it passed its
// budget, or missed more than kMostMissedProbes probes (kMostMissedBeforeAHit before its first
// hit), before it finished.
core::Result<std::optional<std::vector<std::int64_t>>> walk_newest(
    Connection& conn, const std::vector<std::int64_t>* matches, std::size_t limit,
    const std::optional<std::string>& account_id, std::vector<std::string> confirm) {
  auto rows = TV_TRY(conn.prepare_cached(account_id ? kNewestOfAccount : kNewest));
  if (account_id) rows.bind(1, *account_id);
  const std::size_t budget = matches != nullptr ? matches->size() * kWalkRowsPerMatch : kMostRowsWithoutList;
  std::vector<std::int64_t> hits;
  std::unordered_set<std::int64_t> groups;
  std::vector<std::int64_t> tied;  // the matches of the date being read
  std::int64_t tied_date = 0;
  std::size_t passed = 0;
  std::size_t seen = 0;
  int missed = 0;
  enum class Step { going, done, given_up };
  // Takes the matches of one date, highest id first.
  auto take_tied = [&]() -> core::Result<Step> {
    std::sort(tied.begin(), tied.end(), std::greater<>());
    for (std::int64_t id : tied) {
      ++seen;
      const std::int64_t group = TV_TRY(group_of(conn, id));
      if (groups.contains(group)) continue;
      if (!confirm.empty() && !TV_TRY(matches_every(conn, confirm, id))) {
        if (++missed > (hits.empty() ? kMostMissedBeforeAHit : kMostMissedProbes))
          return Step::given_up;
        continue;
      }
      groups.insert(group);
      hits.push_back(id);
      if (hits.size() == limit) return Step::done;
    }
    tied.clear();
    return matches != nullptr && seen == matches->size() ? Step::done : Step::going;
  };
  auto answer = [&](Step step) -> std::optional<std::vector<std::int64_t>> {
    switch (step) {
      case Step::going:
      case Step::done:
        return std::move(hits);
      case Step::given_up:
        return std::nullopt;
    }
    return std::nullopt;
  };
  while (TV_TRY(rows.step())) {
    const std::int64_t id = TV_TRY(rows.row().int64(0));
    const std::int64_t date = TV_TRY(rows.row().int64(1));
    if (!tied.empty() && date != tied_date) {
      if (const Step step = TV_TRY(take_tied()); step != Step::going) return answer(step);
    }
    if (++passed > budget) return std::optional<std::vector<std::int64_t>>();
    if (matches == nullptr || std::binary_search(matches->begin(), matches->end(), id)) {
      tied_date = date;
      tied.push_back(id);
    }
  }
  return answer(TV_TRY(take_tied()));
}

std::string ids_json(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

// The rows of the hits in answer order. A negative limit, as in SQL, sets no limit.
//
// When `match` is the words' prefix terms, each word is read through its word_terms. With every
// word direct, the walk first goes through the newest messages and probes each new
// conversation's message for every word: where the words are found in most messages, a few dozen
// probes stand for reading their lists, which for one word found in every message of a large
// mailbox is a hundred thousand entries. Where it misses, FTS5 reads the words' lists together
// and keeps the messages in all of them, so that only those leave the index.
core::Result<std::vector<HitRow>> hit_rows(Connection& conn, std::string_view match,
                                           const std::vector<std::string>& words, std::int64_t limit,
                                           const std::optional<std::string>& account_id) {
  auto rows_of = [&](const std::vector<std::int64_t>& ids) -> core::Result<std::vector<HitRow>> {
    auto stmt = TV_TRY(conn.prepare_cached(kHitRows));
    stmt.bind(1, ids_json(ids));
    return stmt.query_all(search_hit_from_row);
  };
  // The ranking statement with LIMIT 0 stops before it reads its first match, so it never hands
  // its expression to FTS5: nothing is read here either, and an expression FTS5 would refuse
  // fails neither way.
  if (limit == 0) return std::vector<HitRow>();
  const std::size_t walk_limit =
      limit < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(limit);
  std::vector<std::int64_t> matches;
  // FTS5 reads a match expression up to its first NUL byte, which leaves a phrase unterminated:
  // such an expression goes to FTS5 whole, to fail there as it does in the ranking statement.
  if (words.empty() || match.find('\0') != std::string_view::npos ||
      match != join_terms(words, " ")) {
    matches = TV_TRY(read_match_ids(conn, match));
  } else {
    const WordTerms terms = TV_TRY(word_terms(conn, words));
    if (terms.terms.empty()) return std::vector<HitRow>();
    const bool all_direct = std::ranges::all_of(terms.direct, [](bool direct) { return direct; });
    if (all_direct && limit > 0 && limit <= kMaxSearchHits) {
      if (auto walked = TV_TRY(walk_newest(conn, nullptr, walk_limit, account_id, terms.terms)))
        return rows_of(*walked);
    }
    std::string every;
    for (const auto& term : terms.terms) every += (every.empty() ? "" : " AND ") + term;
    matches = TV_TRY(read_match_ids(conn, every));
  }
  if (matches.empty()) return std::vector<HitRow>();
  if (auto walked = TV_TRY(walk_newest(conn, &matches, walk_limit, account_id, {})))
    return rows_of(*walked);
  auto stmt = TV_TRY(conn.prepare_cached(ranked_ids_query()));
  stmt.bind(1, ids_json(matches)).bind(2, limit).bind(3, account_id);
  return stmt.query_all(search_hit_from_row);
}

}  // namespace

std::vector<std::string> search_words(std::string_view query) {
  std::vector<std::string> words;
  for (auto token : core::split_white_space(query)) {
    std::string word;
    for (char c : token) {
      if (c != '"') word.push_back(c);
    }
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

std::vector<std::string> fts_prefix_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (const auto& word : search_words(query)) terms.push_back(prefix_term(word));
  return terms;
}

std::optional<std::string> fts_match_all(std::string_view query) {
  const auto words = search_words(query);
  if (words.empty()) return std::nullopt;
  return join_terms(words, " ");
}

std::optional<std::string> fts_match_any(std::string_view query) {
  const auto words = search_words(query);
  if (words.size() < 2) return std::nullopt;
  return join_terms(words, " OR ");
}

char32_t fold_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  char32_t base = c;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString decomposition;
    if (nfd->getDecomposition(static_cast<UChar32>(c), decomposition) && decomposition.length() > 0) {
      base = static_cast<char32_t>(decomposition.char32At(0));
    }
  }
  // The first character of the full lower-case mapping: the simple mapping agrees with it for
  // every character whose full mapping differs (İ → i̇ starts with i).
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(base)));
}

std::u32string fold_text(std::string_view text) {
  std::u32string out = decode(text);
  for (auto& c : out) c = fold_char(c);
  return out;
}

std::pair<bool, std::size_t> find_term(std::string_view text,
                                       const std::vector<std::u32string>& words) {
  const TermAt at = find_in_text(text, words, [](std::size_t, std::size_t) {});
  return {at.found, at.index};
}

std::string search_hit_party(const std::optional<std::string>& name, std::string_view addr,
                             const std::vector<std::u32string>& words) {
  std::string trimmed = name ? std::string(core::trim(*name)) : std::string();
  if (!trimmed.empty() && (contains_word(trimmed, words) || !contains_word(addr, words) || addr.empty())) {
    return trimmed;
  }
  return std::string(addr);
}

namespace {

// The preview in `collapsed`: the collapsed body, or (`part`) the collapse of a first part of the
// body that ends in white space, which begins the collapse of the whole body. A word found holds
// no white space, so no word found in the whole body runs past the part's end: the first found in
// the part is the first of the body. The part decides the preview where text follows the preview
// in it; otherwise (no word found, or the preview reaching the part's end) it answers nothing.
using DecidedPreview = std::optional<std::optional<std::string>>;

DecidedPreview preview_in(const std::string& collapsed, const std::vector<std::u32string>& words,
                          bool part) {
  // The first byte of each of the last characters read, by character index modulo its size: the
  // preview starts at most kPreviewLead characters before the word found, after a space that
  // may be one character further back.
  std::array<std::size_t, kPreviewLead + 2> starts{};
  const TermAt at = find_in_text(collapsed, words, [&](std::size_t index, std::size_t byte) {
    starts[index % starts.size()] = byte;
  });
  if (!at.found) return part ? DecidedPreview() : DecidedPreview(std::optional<std::string>());
  std::size_t s = at.index >= kPreviewLead ? at.index - kPreviewLead : 0;
  // A space is one byte, and no other character's bytes end with that byte.
  const auto after_space = [&](std::size_t index) {
    return collapsed[starts[index % starts.size()] - 1] == ' ';
  };
  if (at.index > kPreviewLead) {
    while (s < at.index && !after_space(s)) ++s;
  }
  const std::size_t first = starts[s % starts.size()];
  std::size_t end = first;
  for (std::size_t taken = 0; taken < kPreviewLength && end < collapsed.size(); ++taken)
    next_char(collapsed, end);
  if (part && end == collapsed.size()) return std::nullopt;
  std::string out;
  if (s > 0) out += "\u2026";
  // Characters as they were read: an invalid sequence is U+FFFD.
  out += core::decode_utf8_lossy(std::string_view(collapsed).substr(first, end - first));
  if (end < collapsed.size()) out += "\u2026";
  return DecidedPreview(std::move(out));
}

// The body bytes collapsed first, then four times as many at each further try.
constexpr std::size_t kFirstPreviewPart = 1024;

}  // namespace

std::optional<std::string> body_preview(std::string_view body,
                                        const std::vector<std::u32string>& words) {
  // Collapsing and reading each hit's body whole was a fifth of the cost of a search for two
  // words, while the word is mostly found near the body's start: the body is collapsed a part at a
  // time, each part cut just after white space so that no run between white space is split and the
  // parts' collapses, joined by a space, are the collapse of the body.
  std::string collapsed;
  std::size_t read = 0;
  for (std::size_t part = kFirstPreviewPart;; part *= 4) {
    std::size_t cut =
        part < body.size() ? body.find_first_of(" \t\n\v\f\r", part) : std::string_view::npos;
    cut = cut == std::string_view::npos ? body.size() : cut + 1;
    const std::string more = core::collapse_white_space(body.substr(read, cut - read));
    if (!collapsed.empty() && !more.empty()) collapsed += ' ';
    collapsed += more;
    read = cut;
    if (auto decided = preview_in(collapsed, words, read < body.size())) return std::move(*decided);
  }
}

ordered_json to_json(const SearchHit& hit) {
  ordered_json out = ordered_json::object();
  out["messageId"] = hit.message_id;
  out["threadId"] = hit.thread_id ? ordered_json(*hit.thread_id) : ordered_json(nullptr);
  out["folderId"] = hit.folder_id;
  out["folderRole"] = hit.folder_role ? ordered_json(*hit.folder_role) : ordered_json(nullptr);
  out["who"] = hit.who;
  out["subject"] = hit.subject;
  out["date"] = hit.date;
  out["preview"] = hit.preview ? ordered_json(*hit.preview) : ordered_json(nullptr);
  return out;
}

core::Result<std::vector<SearchHit>> run_message_search(Connection& conn, std::string_view match,
                                                        const std::vector<std::string>& words,
                                                        std::int64_t limit,
                                                        const std::optional<std::string>& account_id) {
  // One read transaction, so that the hits, their rows and their bodies come from one state, and
  // one in which the index holds every message.
  auto tx = TV_TRY(store::Transaction::read(conn));
  TV_TRY(store::require_search_index(conn));
  auto rows = TV_TRY(hit_rows(conn, match, words, limit, account_id));

  std::vector<std::u32string> folded;
  folded.reserve(words.size());
  for (const auto& w : words) folded.push_back(fold_text(w));

  std::vector<SearchHit> hits;
  hits.reserve(rows.size());
  for (auto& row : rows) {
    SearchHit hit;
    hit.message_id = row.id;
    hit.thread_id = row.thread_id;
    hit.folder_id = row.folder_id;
    hit.folder_role = row.role;
    hit.subject = row.subject.value_or("");
    hit.date = row.date;
    hit.who = hit_who(row, folded);
    if (contains_word(hit.who, folded) || contains_word(hit.subject, folded)) {
      hit.preview = snippet_rule(row.snippet);
    } else {
      auto body = TV_TRY(load_preview_body(conn, row.id));
      std::optional<std::string> preview;
      if (body) preview = body_preview(*body, folded);
      hit.preview = preview ? std::move(preview) : snippet_rule(row.snippet);
    }
    hits.push_back(std::move(hit));
  }
  TV_TRY(tx.commit());
  return hits;
}

core::Result<ordered_json> search_messages(ipc::CommandContext& ctx, std::string query, std::int64_t limit,
                                           std::optional<std::string> account_id) {
  auto match = fts_match_all(query);
  if (!match) return ordered_json::array();
  auto words = search_words(query);
  const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, kMaxSearchHits);
  auto hits = TV_TRY(ctx.state.db.with_read_conn("search_messages", [&](Connection& conn) {
    return run_message_search(conn, *match, words, clamped, account_id);
  }));
  ordered_json out = ordered_json::array();
  for (const auto& hit : hits) out.push_back(to_json(hit));
  return out;
}

core::Result<void> prefetch_search_bodies(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids) {
  const std::string ids = ids_json(message_ids);
  auto rows = TV_TRY(ctx.state.db.with_read_conn(
      "prefetch_search_bodies",
      [&](Connection& conn) -> core::Result<std::vector<std::pair<std::string, std::int64_t>>> {
        auto stmt = TV_TRY(conn.prepare(
            "SELECT m.account_id, m.id FROM messages m JOIN json_each(?1) j ON j.value = m.id "
            "WHERE m.body_state = 0"));
        stmt.bind(1, ids);
        return stmt.query_all(
            [](const store::Row& r) -> core::Result<std::pair<std::string, std::int64_t>> {
              return std::pair{TV_TRY(r.text(0)), TV_TRY(r.int64(1))};
            });
      }));
  std::map<std::string, std::vector<std::int64_t>> groups;
  for (auto& [account, id] : rows) groups[account].push_back(id);

  std::vector<std::pair<std::shared_ptr<sync::EngineHandle>, std::vector<std::int64_t>>> targets;
  {
    std::lock_guard lock(ctx.state.engines_mutex);
    for (auto& [account, group] : groups) {
      auto it = ctx.state.engines.find(account);
      if (it != ctx.state.engines.end() && it->second) targets.emplace_back(it->second, std::move(group));
    }
  }
  std::vector<std::future<void>> waits;
  waits.reserve(targets.size());
  for (auto& [engine, group] : targets) {
    waits.push_back(std::async(std::launch::async, [handle = engine, ids = std::move(group)] {
      sync::prefetch_bodies(*handle, ids);
    }));
  }
  for (auto& w : waits) w.wait();
  return core::ok();
}

core::Result<std::vector<std::int64_t>> thread_message_ids(ipc::CommandContext& ctx, std::int64_t thread_id) {
  return ctx.state.db.with_read_conn(
      "thread_message_ids", [&](Connection& conn) -> core::Result<std::vector<std::int64_t>> {
        auto stmt = TV_TRY(conn.prepare("SELECT id FROM messages WHERE thread_id = ?1"));
        stmt.bind(1, thread_id);
        return stmt.query_all([](const store::Row& r) { return r.int64(0); });
      });
}

core::Result<std::vector<std::int64_t>> thread_message_ids_bulk(ipc::CommandContext& ctx,
                                                                std::vector<std::int64_t> thread_ids) {
  if (thread_ids.empty()) return std::vector<std::int64_t>();
  const std::string ids = ids_json(thread_ids);
  return ctx.state.db.with_read_conn(
      "thread_message_ids_bulk", [&](Connection& conn) -> core::Result<std::vector<std::int64_t>> {
        auto stmt = TV_TRY(conn.prepare(
            "SELECT m.id FROM messages m JOIN json_each(?1) j ON j.value = m.thread_id"));
        stmt.bind(1, ids);
        return stmt.query_all([](const store::Row& r) { return r.int64(0); });
      });
}

}  // namespace tavrin::mailbox
