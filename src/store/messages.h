// Writing fetched mail into the store: message rows with their conversation, reference rows,
// full-text row and folder counter; downloaded bodies with their attachment lists; the rewrite
// of a stored server-draft copy; and the full-text and unread-count upkeep other writers share.
// Each runs inside a caller's closure on the writer. The three storage operations are atomic
// (their own transaction, or a savepoint inside the caller's). Failure: Db.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/search_index.h"
#include "store/sqlite.h"
#include "store/threading.h"

namespace tavrin::store {

struct StoredMessage {
  std::int64_t message_id = 0;  // the new row id
  std::int64_t thread_id = 0;
  bool by_subject = false;  // it joined a stored conversation through its subject alone
  bool operator==(const StoredMessage&) const = default;
};

// Threads and stores a fetched message with its reference rows and full-text row (headers only)
// and brings its conversation and folder unread count up to date. `answered` is the \Answered
// flag. Nothing when the folder already holds a message with that UID (nothing changes then).
Result<std::optional<StoredMessage>> store_message(Connection& conn, const NewMessage& message, bool answered);
// The values a message's rows take from the message alone: its threading keys, normalised
// identifiers, JSON columns and full-text columns. prepare_message works them out without the
// database, on any thread, so that a bulk store can prepare its messages beside the writer.
struct PreparedMessage {
  NewMessage message;
  ThreadKeys thread_keys;
  std::optional<std::string> message_id;   // normalised
  std::optional<std::string> in_reply_to;  // normalised
  std::vector<std::string> refs;           // the reference rows: References, then In-Reply-To
  std::string refs_json;
  std::string to_json;
  std::string cc_json;
  std::string fts_from;
  std::string fts_to;
};
PreparedMessage prepare_message(NewMessage message);
// Sets thread_keys.referenced_alongside of each message that another message of `batch` refers to
// (its Message-ID among their References or In-Reply-To), before the batch is stored.
void mark_referenced_alongside(const std::vector<PreparedMessage*>& batch);

// store_message inside a transaction the caller holds open, without a savepoint of its own: a
// savepoint makes the full-text index write out its pending rows each time, so a batch stored this
// way costs a fraction. A failure may leave part of the message written: the caller rolls its
// transaction back.
Result<std::optional<StoredMessage>> store_message_in_transaction(Connection& conn, const PreparedMessage& message,
                                                                  bool answered);
// The same for a message not prepared yet.
Result<std::optional<StoredMessage>> store_message_in_transaction(Connection& conn, const NewMessage& message,
                                                                  bool answered);

// Records a downloaded body: the body row, body state (1 with HTML or text, else 2), the
// attachment list (replaced as a whole), has_attachments (any non-inline part), the first snippet
// (a stored one is kept), the full-text body when `text` is given, and the conversation summary.
// An unknown message: Db (foreign key), nothing kept.
Result<void> store_body(Connection& conn, std::int64_t message_id, const std::optional<std::string>& html,
                        const std::optional<std::string>& text, std::string_view snippet,
                        const std::vector<BodyAttachment>& attachments);
// store_body inside a transaction the caller holds open, without a savepoint of its own (see
// store_message_in_transaction); after a failure the caller rolls its transaction back. With
// BodyIndexing::Later the full-text row keeps its previous body until the indexer rewrites it;
// the caller then tells the Db (Db::index_bodies_soon) once its transaction is committed.
Result<void> store_body_in_transaction(Connection& conn, std::int64_t message_id,
                                       const std::optional<std::string>& html, const std::optional<std::string>& text,
                                       std::string_view snippet, const std::vector<BodyAttachment>& attachments,
                                       BodyIndexing indexing);

// Replaces a stored message's subject and text (a server draft saved again): snippet = the text's
// first 200 characters with white space collapsed, HTML removed, full-text row rewritten. Body
// state and attachments stay.
Result<void> rewrite_message_text(Connection& conn, std::int64_t message_id, std::string_view subject,
                                  std::string_view text);

// Rewrites a message's full-text row with the given body; nothing for an unknown message.
Result<void> reindex_message_fts(Connection& conn, std::int64_t message_id, std::string_view body);
// Writes the full-text row (headers and stored body text) of up to `limit` messages whose id lies
// from `first` to `last` and that have no row yet, in id order. Answers the id of the last message
// written, or nothing when none was left.
Result<std::optional<std::int64_t>> index_unindexed_messages(Connection& conn, std::int64_t first, std::int64_t last,
                                                             std::int64_t limit);
// Rewrites the full-text rows of up to `limit` messages of search_index_pending with their stored
// body text, in id order, and takes them off it (an id whose message is gone is only taken off).
// After each message, a `give_way` that answers true ends it there. Answers how many ids were
// taken off.
Result<std::size_t> index_pending_bodies(Connection& conn, std::int64_t limit,
                                         const std::function<bool()>& give_way = {});
// Sets the folder's unread_count to its number of unread messages.
Result<void> recount_folder_unread(Connection& conn, std::int64_t folder_id);

// The full-text sender column: "<name> <address>" trimmed.
std::string fts_from_text(const std::optional<std::string>& name, const std::optional<std::string>& addr);
// The full-text recipient column: "<name> <address>" of each To then Cc recipient, joined by spaces.
std::string fts_to_text(const std::vector<Address>& to, const std::vector<Address>& cc);

}  // namespace tavrin::store
