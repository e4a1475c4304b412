// The assistant's mailbox search: the messages an answer about the mailbox is drawn from, found
// by a few short search texts (the newest full-text matches of each, at most 8 in all), or the
// account's newest mail when nothing matches. Junk, spam, trash and drafts are never sources.
//
// Thread contract: blocks on the store; search_assistant_sources runs under the lock of the
// connection its caller holds, read_assistant_sources takes the reader for the whole search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/db.h"
#include "store/sqlite.h"

namespace tavrin::assistant {

// Most sources one search answers, most taken from one search text, and the newest messages
// answered when no text finds anything.
inline constexpr std::size_t kMaxAssistantSources = 8;
inline constexpr int kSourcesPerText = 4;
inline constexpr int kNewestSources = 5;
// Characters of body text (or snippet) a source carries.
inline constexpr int kSourceExcerptChars = 2200;

struct AssistantSource {
  std::int64_t id = 0;
  std::int64_t folder_id = 0;
  std::optional<std::int64_t> thread_id;
  std::string subject;  // empty when the message has none
  std::string sender;   // the address, else the display name, else empty
  std::int64_t date = 0;
  std::string excerpt;  // the first 2200 characters of the body text, else of the snippet
  bool has_body = false;  // a non-empty body text is stored
  bool operator==(const AssistantSource&) const = default;
};

// For each search text in order, the 4 newest of its 600 best full-text matches in the account
// (every word a prefix, see mailbox::fts_match_all); a text without a word is skipped, a message
// found before is not repeated, and the search ends once it holds 8. Nothing found: the 5 newest
// messages of the account. Failure: Db; Other search_not_ready while the full-text index is being
// filled and a text has a word (store/search_index.h).
core::Result<std::vector<AssistantSource>> search_assistant_sources(store::Connection& conn,
                                                                    std::string_view account_id,
                                                                    const std::vector<std::string>& search_texts);

// Which read of one question this is: the first search, or the repeat once missing bodies were
// fetched. Each logs a slow read under its own label.
enum class SourcesRead { Search, Context };
std::string_view sources_read_label(SourcesRead read);

// search_assistant_sources on the reader connection. Failure: Db.
core::Result<std::vector<AssistantSource>> read_assistant_sources(store::Db& db, std::string_view account_id,
                                                                  const std::vector<std::string>& search_texts,
                                                                  SourcesRead read = SourcesRead::Search);

}  // namespace tavrin::assistant
