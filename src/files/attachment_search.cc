#include "files/attachment_search.h"

#include <algorithm>
#include <string>

#include "core/unicode.h"
#include "mailbox/search.h"

namespace tavrin::files {

core::Result<std::vector<FileHit>> find_attachment_files(store::Db& db, std::string_view account_id,
                                                         std::string_view query, std::optional<std::int64_t> limit) {
  const std::string text(core::code_point_prefix(core::trim(query), kFileQueryMaxChars));
  const std::int64_t rows = limit ? std::clamp<std::int64_t>(*limit, 1, kFileFindMaxLimit) : kFileFindDefaultLimit;
  // Without a usable term the index part matches nothing (an empty phrase); names still match.
  const std::string expression = mailbox::fts_match_all(text).value_or("\"\"");

  static const std::string sql =
      "WITH matches AS MATERIALIZED ("
      "SELECT x.rowid AS id, substr(snippet(tavrin_files_fts, 0, '', '', ' … ', 24), 1, 900) AS excerpt "
      "FROM tavrin_files_fts x JOIN attachments xa ON xa.id = x.rowid JOIN messages xm ON xm.id = xa.message_id "
      "WHERE ?2 <> '' AND xm.account_id = ?1 AND tavrin_files_fts MATCH ?3) " +
      std::string(kFileHitColumns) +
      ", coalesce(x.excerpt, substr(i.text, 1, 420), ''), i.author, coalesce(i.state, 'unindexed') "
      "FROM attachments a JOIN messages m ON m.id = a.message_id JOIN folders f ON f.id = m.folder_id "
      "LEFT JOIN tavrin_files i ON i.attachment_id = a.id LEFT JOIN matches x ON x.id = a.id "
      "WHERE m.account_id = ?1 AND a.is_inline = 0 AND " +
      std::string(kIndexedFolderTest) +
      " AND (?2 = '' OR x.id IS NOT NULL "
      "OR instr(lower(coalesce(a.filename, '')), lower(?2)) > 0 "
      "OR instr(lower(coalesce(m.subject, '')), lower(?2)) > 0 "
      "OR instr(lower(coalesce(m.from_name, '')), lower(?2)) > 0 "
      "OR instr(lower(coalesce(m.from_addr, '')), lower(?2)) > 0) "
      "ORDER BY (x.id IS NULL), m.date DESC, a.id DESC LIMIT +?4";

  return db.with_read_conn("Tavrin attachment search", [&](store::Connection& conn)
                                                           -> core::Result<std::vector<FileHit>> {
    auto stmt = TV_TRY(conn.prepare_cached(sql));
    stmt.bind_all(account_id, text, expression, rows);
    return stmt.query_all(read_file_hit);
  });
}

}  // namespace tavrin::files
