// Where an archived message comes from: its place on the server as the local store knows it
// (locate_archive_message), and its exact bytes, flags and internal date read over an IMAP session
// of the archive pass (read_archive_message). The read never changes the mailbox: the folder is
// opened with EXAMINE and the body fetched with BODY.PEEK, so no flag is set.
//
// Thread contract: stateless; the session is used by the calling thread only. Both calls block
// (the store's reader connection, the network).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timeouts.h"
#include "net/imap/session.h"
#include "store/db.h"

namespace tavrin::archive {

inline constexpr std::string_view kArchiveMissingCode = "archive_missing";
inline constexpr std::string_view kArchiveResyncCode = "archive_resync";
inline constexpr std::string_view kArchiveImapCode = "archive_imap";
inline constexpr std::string_view kArchiveIncompleteCode = "archive_incomplete";
inline constexpr std::string_view kFolderChangedMessage = "The mail folder changed; sync it before retrying the archive";
inline constexpr std::string_view kReadTooLongMessage = "Reading the archive message from IMAP took too long";

// The largest message the archive takes (128 MiB), and the size of one body piece (4 MiB).
inline constexpr std::uint64_t kMaxArchiveMessageBytes = 134'217'728;
inline constexpr std::uint32_t kArchiveChunkBytes = 4'194'304;

// Where a stored message lies on the server.
struct ArchiveLocation {
  std::string folder;  // the folder's imap_name as stored (the server's encoding)
  std::uint32_t uid_validity = 0;
  std::uint32_t uid = 0;
  std::int64_t date = 0;  // the message's stored date, Unix seconds

  bool operator==(const ArchiveLocation&) const = default;
};

// A message as the server holds it.
struct ArchiveMessage {
  std::string raw;  // exactly `size` bytes
  std::uint32_t size = 0;
  std::vector<std::string> flags;  // as named by imap_flag_name
  std::optional<std::int64_t> internal_date;
};

// Time limits of one read: each IMAP step, and the whole read.
struct ArchiveReadLimits {
  std::chrono::milliseconds step{60'000};
  std::chrono::milliseconds whole{core::Timeouts{}.archive_message_read};
};

// The location of message `message_id` of account `account_id`, from a timed read labelled
// "archive message location". Errors: `archive_missing` "Message not found in this mailbox" when
// there is no such message in that account; `archive_resync` "The mail folder changed; sync it
// before retrying the archive" when the folder's UIDVALIDITY is unknown or either number lies
// outside 1 to 4294967295; the database error.
core::Result<ArchiveLocation> locate_archive_message(store::Db& db, std::string_view account_id,
                                                     std::int64_t message_id);

// Reads the message at `location` over `session`: EXAMINE, one UID FETCH of (UID RFC822.SIZE FLAGS
// INTERNALDATE), then the body in pieces of at most 4 MiB with UID FETCH (UID BODY.PEEK[]<o.n>).
// Each step is bounded by `limits.step` and the whole read by `limits.whole`. Errors:
//   `archive_resync` (the message above) when the server's UIDVALIDITY is missing or differs;
//   `archive_size` "Message exceeds the 128 MiB archive limit", or "Not enough memory to archive
//     this message" when the buffer cannot be reserved;
//   `archive_missing` "The original message was no longer available on IMAP" when no FETCH answer
//     names the UID with a size;
//   `archive_incomplete` "IMAP returned an incomplete original message" for a piece missing,
//     repeated or of the wrong length;
//   `network` "Reading the archive message from IMAP took too long" when a limit passes;
//   the errors of map_archive_imap_error.
// After a failure the session is in an unknown state; the caller drops it.
core::Result<ArchiveMessage> read_archive_message(net::imap::Session& session, const ArchiveLocation& location,
                                                  const ArchiveReadLimits& limits = {});

// An IMAP failure while reading: a broken or closed connection (or a cancelled call) gives
// `network` "The IMAP connection was interrupted while reading the archive", a time-out `network`
// "Reading the archive message from IMAP took too long", anything else (NO, BAD, an unparsable
// answer) `archive_imap` "The IMAP server could not provide this archive message".
core::AppError map_archive_imap_error(const net::imap::ImapError& error);

}  // namespace tavrin::archive
