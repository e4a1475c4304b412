/*
 * Builds the assistant's view of an email from the store, either by row id or by message identity.
 * By row id a missing row is an error; by identity, a row that no longer holds that message gives
 * an empty optional. Both ways end in read_ai_message, which runs on a connection the caller
 * already holds. The fetch variants first let the engine download a missing body, outside any
 * with_conn closure, and read the store afterwards.
 */
#include "assistant/message_loading.h"

#include "assistant/helpers.h"
#include "store/bodies.h"

namespace tavrin::assistant {

std::string format_sender(const std::optional<std::string>& name, const std::optional<std::string>& address) {
  if (!address) return "unknown";
  if (name && !name->empty()) return *name + " <" + *address + ">";
  return *address;
}

namespace {

// The stored message as load_ai_message_row reads it; none without a row.
core::Result<std::optional<AiMessage>> read_ai_message(store::Connection& conn, std::int64_t message_id) {
  auto stmt = TV_TRY(conn.prepare_cached("SELECT subject, from_name, from_addr, date FROM messages WHERE id = ?1"));
  stmt.bind_all(message_id);
  // The column indexes follow the order of the SELECT list, so the two must change together. The
  // three texts may be NULL; the date is read as required.
  auto row = TV_TRY(stmt.query_row([](const store::Row& r) -> core::Result<AiMessage> {
    auto subject = TV_TRY(r.opt_text(0));
    auto name = TV_TRY(r.opt_text(1));
    auto address = TV_TRY(r.opt_text(2));
    auto date = TV_TRY(r.int64(3));
    return AiMessage{.from = format_sender(name, address),
                     .date = format_ymd(date),
                     .subject = subject.value_or(""),
                     .body = {},
                     .attachments = {}};
  }));
  // Stops before the body lookup, since there is no message to attach a body to.
  if (!row) return row;
  auto body = TV_TRY(store::load_body(conn, message_id));
  // A stored body without a plain-text part leaves the field empty.
  if (body && body->body_text) row->body = std::move(*body->body_text);
  return row;
}

}  // namespace

core::Result<AiMessage> load_ai_message_row(store::Db& db, std::int64_t message_id) {
  return db.with_conn([&](store::Connection& conn) -> core::Result<AiMessage> {
    auto row = TV_TRY(read_ai_message(conn, message_id));
    if (!row) return core::AppError::db("Query returned no rows");
    return std::move(*row);
  });
}

core::Result<AiMessage> fetch_body_for_ai(store::Db& db, const sync::EngineMap& engines, std::int64_t message_id,
                                          const core::Timeouts& timeouts,
                                          const std::optional<core::CancelToken>& cancel) {
  // Has to finish before the read below, which would otherwise miss a body that has just arrived.
  TV_TRY(sync::ensure_message_body_downloaded(db, engines, message_id, timeouts, cancel));
  return load_ai_message_row(db, message_id);
}

core::Result<std::optional<AiMessage>> load_ai_message_of(store::Db& db, const store::MessageIdentity& identity) {
  return db.with_conn([&](store::Connection& conn) -> core::Result<std::optional<AiMessage>> {
    if (!TV_TRY(store::still_that_message(conn, identity))) return std::optional<AiMessage>();
    return read_ai_message(conn, identity.message_id);
  });
}

core::Result<std::optional<AiMessage>> fetch_body_of(store::Db& db, const sync::EngineMap& engines,
                                                     const store::MessageIdentity& identity,
                                                     const core::Timeouts& timeouts,
                                                     const std::optional<core::CancelToken>& cancel) {
  // This closure ends before the download, so the connection is not held during the wait. The row
  // may change hands meanwhile, which is why load_ai_message_of checks the identity again.
  const bool still =
      TV_TRY(db.with_conn([&](store::Connection& conn) { return store::still_that_message(conn, identity); }));
  if (!still) return std::optional<AiMessage>();
  TV_TRY(sync::ensure_message_body_downloaded(db, engines, identity.message_id, timeouts, cancel));
  return load_ai_message_of(db, identity);
}

}  // namespace tavrin::assistant
