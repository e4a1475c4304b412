// The agent's store queries: one search attempt with one row per conversation, the messages of a
// conversation for read_email, and the dates and snippets of emails cited earlier in a chat.
//
// Thread contract: each runs as one closure on the store's writer connection and blocks on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "assistant/agent_tools.h"
#include "core/error.h"
#include "store/db.h"

namespace tavrin::assistant {

// A bound value of a search statement.
using SearchParam = std::variant<std::int64_t, std::string>;

struct SearchPage {
  std::vector<SearchRow> rows;  // newest first, one per conversation
  std::int64_t total = 0;       // matching conversations, at most 501
};

// Runs `rows_sql` and keeps the first row of each conversation (thread id, or minus the message
// id without one) until `limit` are kept, each with its identity; only then runs `count_sql` for the total, else the total
// is the number kept. Both statements take `params` in order. With `full_text` (the statements
// read the full-text index), Other search_not_ready while the index is being filled
// (store/search_index.h).
core::Result<SearchPage> run_agent_search(store::Db& db, const std::string& rows_sql, const std::string& count_sql,
                                          const std::vector<SearchParam>& params, std::size_t limit, bool full_text);

// The newest 15 messages of the message's conversation, oldest first; the message itself in front
// when it is not among them. None when the row is no longer the message `identity` names.
core::Result<std::optional<std::vector<ThreadMessage>>> load_agent_thread(store::Db& db,
                                                                          const store::MessageIdentity& identity);

// (date, snippet) by number of each citation whose row is still the message cited; the others,
// and those whose read fails, are left out.
core::Result<std::map<std::uint64_t, std::pair<std::int64_t, std::string>>> load_citation_snippets(
    store::Db& db, const std::vector<Citation>& citations);

}  // namespace tavrin::assistant
