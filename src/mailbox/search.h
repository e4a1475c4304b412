// Full-text message search over the store's `messages_fts` index: turning typed words into FTS5
// prefix queries (shared with the assistant's and the attachment index's searches), the search
// command with its per-conversation grouping, party and preview rules, and the small commands
// around it (body prefetch for hits, message ids of conversations).
//
// Thread contract: the text helpers are pure and thread-safe; the commands run on the command
// pool and block on the store (and, for the prefetch, on the engines' body workers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/command.h"
#include "store/sqlite.h"

namespace tavrin::mailbox {

// Most hits one search answers.
inline constexpr std::int64_t kMaxSearchHits = 50;

// The search words: white-space separated tokens with every double quote removed, empty ones
// dropped, in query order (duplicates kept).
std::vector<std::string> search_words(std::string_view query);
// Each word as an FTS5 prefix phrase: "word"*.
std::vector<std::string> fts_prefix_terms(std::string_view query);
// The terms joined by a space (all must match); nothing without a word.
std::optional<std::string> fts_match_all(std::string_view query);
// The terms joined by " OR "; nothing unless there are at least two words.
std::optional<std::string> fts_match_any(std::string_view query);

// A character folded for matching: the first character of its canonical decomposition, then the
// first character of that one's lower-case mapping (É → e, Ö → o, ß stays, a Hangul syllable →
// its leading jamo). One output character per input character.
char32_t fold_char(char32_t c);
std::u32string fold_text(std::string_view text);
// The first character position of `text` that starts a word (position 0 or after a character
// that is neither a letter nor a digit) and at which one of the non-empty folded `words` begins:
// (true, position); otherwise (false, length of the text in characters).
std::pair<bool, std::size_t> find_term(std::string_view text, const std::vector<std::u32string>& words);
// The text shown for one party: the trimmed name when it is non-empty and either holds a search
// word, or the address does not, or the address is empty; otherwise the address.
std::string search_hit_party(const std::optional<std::string>& name, std::string_view addr,
                             const std::vector<std::u32string>& words);
// The body preview around the first search word found in `body` (white space collapsed), with
// "…" marking cut ends; nothing when no word is found. The folded search words hold no white
// space.
std::optional<std::string> body_preview(std::string_view body, const std::vector<std::u32string>& words);

// One hit as the front end sees it.
struct SearchHit {
  std::int64_t message_id = 0;
  std::optional<std::int64_t> thread_id;
  std::int64_t folder_id = 0;
  std::optional<std::string> folder_role;
  std::string who;
  std::string subject;
  std::int64_t date = 0;
  std::optional<std::string> preview;
  bool operator==(const SearchHit&) const = default;
};
nlohmann::ordered_json to_json(const SearchHit& hit);

// The hit query that ranks every matching message inside its conversation and keeps the newest:
// ?1 the match expression, ?2 the limit, ?3 the account id or NULL; the eleven columns of a hit
// (id, thread, folder, folder role, subject, sender name and address, date, To, Cc, snippet). The
// ranking sorts every match, so it works on narrow columns and reads the wide ones for the hits
// only. run_message_search answers the same hits in the same order; where ranking every match is
// the cheaper way, it runs this ranking over the match ids it has already read. The limit is
// written +?2: SQLite plans with the value of a bare LIMIT parameter, and so compiles the
// statement again every time the parameter is bound.
inline constexpr std::string_view kRankedHitQuery =
    "WITH hits AS (SELECT m.id, m.date, "
    "ROW_NUMBER() OVER (PARTITION BY COALESCE(m.thread_id, -m.id) ORDER BY m.date DESC, m.id DESC) AS rn "
    "FROM messages m "
    "WHERE m.id IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1) "
    "AND (?3 IS NULL OR m.account_id = ?3)), "
    "top AS (SELECT id, date FROM hits WHERE rn = 1 ORDER BY date DESC, id DESC LIMIT +?2) "
    "SELECT h.id, h.thread_id, h.folder_id, f.role, h.subject, h.from_name, h.from_addr, h.date, "
    "h.to_addrs, h.cc_addrs, h.snippet "
    "FROM top JOIN messages h ON h.id = top.id LEFT JOIN folders f ON f.id = h.folder_id "
    "ORDER BY top.date DESC, top.id DESC";

// The search itself on the connection the caller holds: the newest matching message of each
// conversation, newest first, at most `limit`, dressed for display. Failure: Db (an FTS syntax
// error included).
core::Result<std::vector<SearchHit>> run_message_search(store::Connection& conn, std::string_view match,
                                                        const std::vector<std::string>& words,
                                                        std::int64_t limit,
                                                        const std::optional<std::string>& account_id);

// The command: [] at once for a query without a word; `limit` clamped to 1..50.
core::Result<nlohmann::ordered_json> search_messages(ipc::CommandContext& ctx, std::string query,
                                                     std::int64_t limit,
                                                     std::optional<std::string> account_id);
// Asks each running engine to download the not yet downloaded bodies among the ids and waits
// for every request to end; outcomes ignored. Accounts without an engine are skipped.
core::Result<void> prefetch_search_bodies(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids);
// Every message id of the conversation (copies in several folders included), in no fixed order.
core::Result<std::vector<std::int64_t>> thread_message_ids(ipc::CommandContext& ctx, std::int64_t thread_id);
// The same for many conversations, as one flat list.
core::Result<std::vector<std::int64_t>> thread_message_ids_bulk(ipc::CommandContext& ctx,
                                                                std::vector<std::int64_t> thread_ids);

}  // namespace tavrin::mailbox
