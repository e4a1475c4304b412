/*
 * Reads a message's folder, UIDVALIDITY and UID in one join, and compares a fresh reading with an
 * earlier one to detect a reused row id.
 */
#include "store/message_identity.h"

namespace tavrin::store {

Result<std::optional<MessageIdentity>> read_message_identity(Connection& conn, std::int64_t message_id) {
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT m.folder_id, f.uidvalidity, m.uid FROM messages m JOIN folders f ON f.id = m.folder_id "
      "WHERE m.id = ?1"));
  stmt.bind_all(message_id);
  return stmt.query_row([message_id](const Row& r) -> Result<MessageIdentity> {
    return MessageIdentity{message_id, TV_TRY(r.int64(0)), TV_TRY(r.opt_int64(1)), TV_TRY(r.int64(2))};
  });
}

Result<bool> still_that_message(Connection& conn, const MessageIdentity& identity) {
  // A missing row gives an empty optional, which never equals an identity, so the answer is false.
  return TV_TRY(read_message_identity(conn, identity.message_id)) == identity;
}

core::AppError message_gone_error() { return core::AppError::other("mail", "message no longer exists"); }

}  // namespace tavrin::store
