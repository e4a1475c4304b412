// Downloading messages in full on the body worker's session and storing what they hold: the
// HTML and text bodies, the attachment files (under <data folder>/attachments/<message id>/), and
// the late header facts (Reply-To, SPF, DKIM, DMARC) that only the whole message shows. One
// message at a time for a body the user opened; a batch (prefetch) with pipelined fetches and one
// transaction per command's bodies. Each step's time is recorded for the body worker's slow-log
// lines.
//
// What is downloaded lands only on the message it was asked for: the message's identity (folder,
// its UIDVALIDITY, UID; store/message_identity.h) is taken when the download begins, a folder the
// server now holds under another UIDVALIDITY is not fetched from, and each body is stored (its
// attachment files moved into the message's folder from where they were written) only while its
// row is still that message.
//
// Thread contract: body worker thread only; blocks on its IMAP session, the file system and the
// store's writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sync/engine.h"

namespace tavrin::sync {

// Time spent in each step of one download (or one batch), and its size. The steps follow one
// another on one clock, so that they add up to the whole (cred being the part of the sign-in
// spent on credentials, login the rest of it).
struct BodyFetchPhases {
  std::chrono::microseconds db{};
  std::chrono::microseconds cred{};
  std::chrono::microseconds login{};
  std::chrono::microseconds select{};
  std::chrono::microseconds fetch{};
  std::chrono::microseconds store{};
  std::uint64_t bytes = 0;

  BodyFetchPhases& operator+=(const BodyFetchPhases& other);
  std::chrono::microseconds total() const { return db + cred + login + select + fetch + store; }
  // "db {}ms, cred {}ms, login {}ms, select {}ms, fetch {}ms, store {}ms, {}KiB", each rounded down.
  std::string display() const;
};

// Longest file name the file system takes (bytes).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Letters and digits (Unicode) and ". - _ ( )" and space kept; every other character becomes "_".
std::string sanitize_file_name(std::string_view name);

// The cached file's name of the attachment at `index`: "<index>_<sanitised name>" ("attachment"
// for a part without a name), cut to kMaxFileNameBytes on a character boundary while keeping a
// short extension.
std::string attachment_file_name(std::size_t index, const std::optional<std::string>& name);

// UID FETCH <uid> (UID BODY.PEEK[]) before `deadline`: the whole message of that UID, or nothing
// when the server sent no body for it. Errors: map_imap_error.
core::Result<std::optional<std::string>> fetch_full_message(net::ImapSession& session, std::uint32_t uid,
                                                           std::chrono::steady_clock::time_point deadline);

// Downloads and stores the message unless its body is already stored, within `limit`: every step
// (sign-in, SELECT, FETCH, NOOP) ends by then.
// Errors: "mail" "message no longer exists" (no such message, or the lookup failed; the folder is
// under another UIDVALIDITY on the server; the row is no longer that message when the body is
// stored); "network"
// "timed out fetching message body" (whatever step the limit cut short); the sign-in's,
// map_select_error, map_imap_error; "mail" "server returned no message body"; Io (attachment
// folder or file); Db (files stay written). The body's words enter the search index as it is
// stored. Refreshes the slot's last_used once the server answered. Never drops the session.
core::Result<void> fetch_message_body(EngineContext& ctx, std::chrono::milliseconds limit, std::int64_t message_id,
                                      BodyFetchPhases& phases);

// Messages of one body batch fetched with one UID FETCH command; a few such commands are kept in
// flight at once.
inline constexpr std::size_t kBodyBatchMessages = 250;
inline constexpr std::size_t kBodyBatchesInFlight = 4;
// A command's messages are prepared and stored as one batch, or in several when their raw bytes
// pass this size, so that the bytes held while they wait stay bounded.
inline constexpr std::size_t kBodyBatchBytes = 8 * 1024 * 1024;
// Batches waiting for the store at most; reading waits for room beyond that.
inline constexpr std::size_t kBodyBatchesQueued = 2;
// Threads that prepare a batch's messages side by side at most (half the processor's cores).
inline constexpr std::size_t kBodyPreparingThreads = 4;

// What a body batch did.
struct BodyBatchOutcome {
  std::size_t stored = 0;          // bodies downloaded and stored
  std::size_t skipped = 0;         // already stored, gone from the store or no longer that message, its
                                   // folder under another UIDVALIDITY, or no body in the answer
  std::size_t unanswered = 0;      // of those, asked for but without a body in the answer
  bool stopped = false;            // `should_stop` ended it early
};

// Downloads and stores the bodies of `message_ids` that are not stored yet, within `limit`: per
// folder, UID FETCH commands of kBodyBatchMessages messages each, several in flight at once; as a
// command's answer completes its messages are prepared (parsed, attachment files written) on a few
// threads side by side and stored in one transaction on another, batch after batch in order, while
// the reading goes on. When the folder was already selected on the kept session before the batch,
// the messages the answer brought no body for get a NOOP (so that the server reports what arrived
// since that selection) and are asked for once more. `should_stop` is asked before each message is
// kept; once it answers true nothing more is kept or stored (what was stored stays). `indexing` says when the stored bodies' words enter the search index. Errors as
// fetch_message_body's, for the first failure (bodies stored before it stay stored). Refreshes
// the slot's last_used once the server answered.
core::Result<BodyBatchOutcome> fetch_message_bodies(EngineContext& ctx, std::chrono::milliseconds limit,
                                                    const std::vector<std::int64_t>& message_ids,
                                                    store::BodyIndexing indexing, BodyFetchPhases& phases,
                                                    const std::function<bool()>& should_stop = {});

}  // namespace tavrin::sync
