#include "compose/suggestions.h"

#include <algorithm>

#include "core/unicode.h"
#include "store/json_forms.h"

namespace tavrin::compose {

namespace {

using core::Result;

// Candidates: recipients of mail in a sent folder (To 3, Cc 2) and senders of mail outside the
// junk folder (1). A stored recipient is an Address object or a [name, addr] pair; a list that is
// not valid JSON counts as empty. Grouped by the address in lower case; the name is the greatest
// non-empty one of the group.
constexpr std::string_view kSuggestionSql = R"sql(
WITH sent_recipients(kind, item, weight, date) AS (
  SELECT j.type, j.value, 3, m.date
    FROM messages m
    JOIN folders f ON f.id = m.folder_id
    JOIN json_each(CASE WHEN json_valid(m.to_addrs) THEN m.to_addrs ELSE '[]' END) j
   WHERE f.role = 'sent' AND (?2 OR m.to_addrs LIKE ?1 ESCAPE '\')
  UNION ALL
  SELECT j.type, j.value, 2, m.date
    FROM messages m
    JOIN folders f ON f.id = m.folder_id
    JOIN json_each(CASE WHEN json_valid(m.cc_addrs) THEN m.cc_addrs ELSE '[]' END) j
   WHERE f.role = 'sent' AND (?2 OR m.cc_addrs LIKE ?1 ESCAPE '\')
),
candidates(addr, name, weight, date) AS (
  SELECT CASE kind WHEN 'object' THEN item ->> '$.addr' ELSE item ->> '$[1]' END,
         CASE kind WHEN 'object' THEN item ->> '$.name' ELSE item ->> '$[0]' END,
         weight, date
    FROM sent_recipients
   WHERE kind = 'object' OR (kind = 'array' AND json_array_length(item) = 2)
  UNION ALL
  SELECT m.from_addr, m.from_name, 1, m.date
    FROM messages m
    LEFT JOIN folders f ON f.id = m.folder_id
   WHERE m.from_addr IS NOT NULL AND (f.role IS NULL OR f.role <> 'junk')
)
SELECT min(addr), max(NULLIF(name, '')), sum(weight) AS score, max(date) AS last_date
  FROM candidates
 WHERE typeof(addr) = 'text'
   AND (addr LIKE ?1 ESCAPE '\' OR COALESCE(name, '') LIKE ?1 ESCAPE '\')
 GROUP BY lower(addr)
 ORDER BY score DESC, last_date DESC
 LIMIT 8
)sql";

}  // namespace

std::string contains_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

Result<std::vector<store::Address>> query_address_suggestions(store::Connection& conn,
                                                              std::string_view pattern) {
  // The JSON text of a stored list (as this program writes it) holds every name and address as
  // they are, unless they carry characters that JSON escapes: so a list whose text does not match
  // holds no match, and only a pattern with such characters must read every list.
  const bool escaped = std::any_of(pattern.begin(), pattern.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
  auto stmt = TV_TRY(conn.prepare_cached(kSuggestionSql));
  stmt.bind_all(pattern, escaped);
  return stmt.query_all([](const store::Row& r) -> Result<store::Address> {
    return store::Address{TV_TRY(r.opt_text(1)), TV_TRY(r.text(0))};
  });
}

Result<nlohmann::ordered_json> suggest_addresses(ipc::CommandContext& ctx, std::string query) {
  std::string_view trimmed = core::trim(query);
  if (trimmed.empty()) return nlohmann::ordered_json::array();
  const std::string pattern = contains_pattern(trimmed);
  auto found = TV_TRY(ctx.state.db.with_conn(
      [&](store::Connection& conn) { return query_address_suggestions(conn, pattern); }));
  return store::to_json(found);
}

}  // namespace tavrin::compose
