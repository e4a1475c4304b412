#include "assistant/sources.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "mailbox/search.h"
#include "store/search_index.h"

namespace tavrin::assistant {

namespace {

// The account's messages outside the excluded folders, with their stored body text when there is
// one, as AssistantSource columns. ?1 is the account.
const std::string kSourcesBase = fmt::format(
    "SELECT m.id, m.folder_id, m.thread_id, coalesce(m.subject, ''), "
    "coalesce(nullif(m.from_addr, ''), m.from_name, ''), m.date, "
    "substr(coalesce(nullif(b.body_text,''), m.snippet, ''),1,{}), "
    "nullif(b.body_text, '') IS NOT NULL "
    "FROM messages m JOIN folders f ON f.id = m.folder_id "
    "LEFT JOIN message_bodies b ON b.message_id = m.id "
    "WHERE m.account_id = ?1 AND coalesce(f.role, '') NOT IN ('junk','spam','trash','drafts')",
    kSourceExcerptChars);

// The full-text side is cut to its 600 best matches before the folder filter and the date order.
// ?2 is the match expression.
const std::string kMatchingSources = fmt::format(
    "{} AND m.id IN (SELECT messages_fts.rowid FROM messages_fts "
    "JOIN messages match_mail ON match_mail.id = messages_fts.rowid "
    "WHERE messages_fts MATCH ?2 AND match_mail.account_id = ?1 ORDER BY rank LIMIT 600) "
    "ORDER BY m.date DESC, m.id DESC LIMIT {}",
    kSourcesBase, kSourcesPerText);

const std::string kNewestSourcesSql =
    fmt::format("{} ORDER BY m.date DESC, m.id DESC LIMIT {}", kSourcesBase, kNewestSources);

core::Result<AssistantSource> source_of(const store::Row& r) {
  return AssistantSource{TV_TRY(r.int64(0)),         TV_TRY(r.int64(1)), TV_TRY(r.opt_int64(2)),
                         TV_TRY(r.text_or_empty(3)), TV_TRY(r.text_or_empty(4)), TV_TRY(r.int64(5)),
                         TV_TRY(r.text_or_empty(6)), TV_TRY(r.boolean(7))};
}

}  // namespace

core::Result<std::vector<AssistantSource>> search_assistant_sources(store::Connection& conn,
                                                                    std::string_view account_id,
                                                                    const std::vector<std::string>& search_texts) {
  std::vector<AssistantSource> sources;
  for (const auto& text : search_texts) {
    auto match = mailbox::fts_match_all(text);
    if (!match) continue;
    // The newest messages would stand in for what a partly filled index does not find.
    if (sources.empty()) TV_TRY(store::require_search_index(conn));
    auto stmt = TV_TRY(conn.prepare_cached(kMatchingSources));
    stmt.bind(1, account_id).bind(2, *match);
    auto found = TV_TRY(stmt.query_all(source_of));
    for (auto& source : found) {
      const bool taken = std::any_of(sources.begin(), sources.end(),
                                     [&](const AssistantSource& s) { return s.id == source.id; });
      if (taken) continue;
      sources.push_back(std::move(source));
      if (sources.size() == kMaxAssistantSources) return sources;
    }
  }
  if (!sources.empty()) return sources;
  auto stmt = TV_TRY(conn.prepare_cached(kNewestSourcesSql));
  stmt.bind(1, account_id);
  return stmt.query_all(source_of);
}

std::string_view sources_read_label(SourcesRead read) {
  return read == SourcesRead::Search ? "Tavrin assistant email search" : "Tavrin assistant email context";
}

core::Result<std::vector<AssistantSource>> read_assistant_sources(store::Db& db, std::string_view account_id,
                                                                  const std::vector<std::string>& search_texts,
                                                                  SourcesRead read) {
  return db.with_read_conn(sources_read_label(read), [&](store::Connection& conn) {
    return search_assistant_sources(conn, account_id, search_texts);
  });
}

}  // namespace tavrin::assistant
