// Which message a row id names. Row ids are handed out again once their row is deleted (a message
// removed here, a folder purged after its UIDVALIDITY changed or gone from the server), so a
// message stored since, of any folder or account, may take the id of one that work was started
// for. Work that ends after a wait (a body download, a model's answer) captures the identity when
// it reads the message and stores its result only while the row is still that message.
//
// A message is its folder row, that folder's UIDVALIDITY and its UID: a server never gives a UID
// of a folder to another message under the same UIDVALIDITY, and a folder made again on the server
// (or its purge here) comes with another UIDVALIDITY.
//
// Thread contract: plain functions over a connection the caller holds (inside with_conn or
// with_read_conn).
#pragma once

#include <cstdint>
#include <optional>

#include "store/sqlite.h"

namespace tavrin::store {

struct MessageIdentity {
  std::int64_t message_id = 0;
  std::int64_t folder_id = 0;
  std::optional<std::int64_t> uidvalidity;  // the folder's when read; NULL before its first sync
  std::int64_t uid = 0;

  bool operator==(const MessageIdentity&) const = default;
};

// The identity of the message stored under `message_id` now; nothing when no row has that id.
// One lookup of the message and one of its folder, both by row id.
Result<std::optional<MessageIdentity>> read_message_identity(Connection& conn, std::int64_t message_id);

// Whether the row `identity.message_id` is still the message `identity` was read from. A writer
// asks this on the writer connection right before its write, in the same transaction, so that
// nothing comes between the answer and the write.
Result<bool> still_that_message(Connection& conn, const MessageIdentity& identity);

// The error of a request about a message whose row is no longer it: "mail" "message no longer
// exists", the same as for a row that is gone.
core::AppError message_gone_error();

}  // namespace tavrin::store
