/*
 * Ties a numbered citation to the message it was made from and asks the store, at each later use,
 * whether the row still holds that message. cited_identity rebuilds the identity from the
 * citation's own fields and still_cited passes it to the store. A negative answer blanks the entry
 * when a list is checked, and gives an empty result when a single citation is opened.
 */
#include "assistant/citations.h"

namespace tavrin::assistant {

Citation citation_of(std::uint64_t index, const store::MessageIdentity& identity, std::optional<std::int64_t> thread_id,
                     std::string subject, std::string from) {
  return Citation{.index = index,
                  .message_id = identity.message_id,
                  .thread_id = thread_id,
                  .folder_id = identity.folder_id,
                  .subject = std::move(subject),
                  .from = std::move(from),
                  .uidvalidity = identity.uidvalidity,
                  .uid = identity.uid,
                  .gone = false};
}

std::optional<store::MessageIdentity> cited_identity(const Citation& citation) {
  // Testing uid here is what makes the dereference below valid.
  if (citation.gone || !citation.uid) return std::nullopt;
  return store::MessageIdentity{citation.message_id, citation.folder_id, citation.uidvalidity, *citation.uid};
}

Citation gone_citation(Citation citation) {
  // The UID is kept, yet gone = true alone makes cited_identity answer none, so a gone citation
  // stays gone at later checks.
  return Citation{.index = citation.index,
                  .message_id = citation.message_id,
                  .thread_id = std::nullopt,
                  .folder_id = citation.folder_id,
                  .subject = {},
                  .from = {},
                  .uidvalidity = citation.uidvalidity,
                  .uid = citation.uid,
                  .gone = true};
}

core::Result<bool> still_cited(store::Connection& conn, const Citation& citation) {
  const auto identity = cited_identity(citation);
  // No identity means false without asking the store, so a citation lacking a UID counts as no
  // longer cited.
  if (!identity) return false;
  return store::still_that_message(conn, *identity);
}

core::Result<std::vector<Citation>> check_citations(store::Connection& conn, std::vector<Citation> citations) {
  for (auto& citation : citations) {
    // Replaced in place, so numbering holds: of citations 1, 2 and 3 with 2 gone, the list still
    // reads 1, 2, 3.
    if (!TV_TRY(still_cited(conn, citation))) citation = gone_citation(std::move(citation));
  }
  return citations;
}

core::Result<std::optional<Citation>> ai_citation(ipc::CommandContext& ctx, Citation citation) {
  return ctx.state.db.with_conn([&](store::Connection& conn) -> core::Result<std::optional<Citation>> {
    if (!TV_TRY(still_cited(conn, citation))) return std::optional<Citation>();
    // The conversation may have been joined to another since the citation was made.
    auto stmt = TV_TRY(conn.prepare_cached("SELECT thread_id FROM messages WHERE id = ?1"));
    stmt.bind_all(citation.message_id);
    auto thread = TV_TRY(stmt.query_row([](const store::Row& r) { return r.opt_int64(0); }));
    // When the lookup gives nothing, the thread the citation came with is kept.
    if (thread) citation.thread_id = *thread;
    return std::optional<Citation>(std::move(citation));
  });
}

void add_citation_commands(ipc::CommandTable& table) {
  table.add("ai_citation", ipc::Placement::Pooled, {"citation"}, &ai_citation);
}

}  // namespace tavrin::assistant
