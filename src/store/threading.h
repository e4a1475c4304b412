// Conversation threading: which conversation a new message joins, merging conversations that a
// message's identifiers connect, and the conversation summary kept in `threads`. Threading never
// crosses accounts; conversations span folders.
//
// All functions run inside the caller's closure (and normally its transaction) on the writer;
// they open no transaction of their own. Failure: Db.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"
#include "store/sqlite.h"

namespace tavrin::store {

// A Message-ID without surrounding white space and all leading "<" and trailing ">"; nothing when
// that leaves nothing. Letter case is kept.
std::optional<std::string> normalize_message_id(std::string_view id);

// A subject without reply and forward prefixes ("Re:", "Fwd:", "AW:", "Re[2]:", …), white space
// collapsed, lower-cased; nothing when that leaves nothing.
std::optional<std::string> normalize_subject(std::string_view subject);

// The conversation `message` is to join, found through its identifiers (merging every
// conversation they reach into the one with the smallest id), else through its subject (only for
// a message without References and In-Reply-To: one of the 8 newest conversations with the same
// normalised subject within 30 days that shares a participant), else a new conversation with zero
// counts (the caller refreshes it after inserting the message). Call before the message's row
// exists.
Result<std::int64_t> assign_thread(Connection& conn, const NewMessage& message);
// What a message is threaded by (no database): its normalised References, In-Reply-To and
// Message-ID identifiers, distinct, in that order, and its normalised subject; from the message
// alone, but for `referenced_alongside`.
struct ThreadKeys {
  std::vector<std::string> ids;
  std::optional<std::string> subject_norm;
  // Another message stored together with this one refers to it (References, In-Reply-To): those
  // identifiers place it, and its subject never takes it into a conversation. Set by a caller
  // storing a batch (moved copies arrive together as new messages); false for a message alone.
  bool referenced_alongside = false;
};
ThreadKeys thread_keys_of(const NewMessage& message);
// The same from identifiers already normalised (References, In-Reply-To, Message-ID, in that
// order; repeats are dropped) and the raw subject.
ThreadKeys thread_keys_of(std::vector<std::string> ids, const std::optional<std::string>& subject);

// The conversation assign_thread would find for `message` (merging as it does), or nothing when it
// would start a new one. `keys` are thread_keys_of(message); with `referenced_alongside` the
// subject is not consulted. `by_subject` says that the subject alone found it.
struct FoundThread {
  std::int64_t id = 0;
  bool by_subject = false;
};
Result<std::optional<FoundThread>> find_thread(Connection& conn, const NewMessage& message,
                                               const ThreadKeys& keys);
// Starts a new conversation whose only message is `message`, with the summary refresh_thread
// gives once that message is stored: one message, its date, its unread and starred marks and
// its snippet; `subject_norm` is the message's normalised subject. Answers its id.
Result<std::int64_t> insert_thread_of(Connection& conn, const NewMessage& message,
                                      const std::optional<std::string>& subject_norm);

// Recomputes a conversation's counts, date, star and snippet from its messages; deletes it and
// answers false when it has none left.
Result<bool> refresh_thread(Connection& conn, std::int64_t thread_id);
// Takes a stored message out of its conversation into a new one of its own, for a message that
// joined a conversation through its subject before a message referring to it arrived. Both
// conversations are refreshed (the old one removed when it is left empty).
Result<void> move_to_own_thread(Connection& conn, std::int64_t message_id);
// Sets only the conversation's snippet as refresh_thread would: for a change to a message's
// snippet alone, which leaves the counts, date and star as they are.
Result<void> refresh_thread_snippet(Connection& conn, std::int64_t thread_id);

}  // namespace tavrin::store
