/*
 * Finds a stored message's place on its IMAP server and reads the original bytes from there.
 * locate_archive_message turns a message id into folder, UIDVALIDITY and UID from the database;
 * read_archive_message takes that location, opens the folder read-only, asks for size, date and
 * flags, then fetches the body in chunks. Each stage rests on the one before: the UID means
 * nothing until UIDVALIDITY matches, and the size sets how many bytes the chunks must add up to.
 * IMAP errors are translated by map_archive_imap_error.
 */
#include "archive/archive_source.h"

#include <algorithm>
#include <new>
#include <utility>

#include "archive/archive_service.h"
#include "net/imap/command.h"
#include "net/imap/response.h"
#include "store/sqlite.h"

namespace tavrin::archive {

namespace {

using core::AppError;
using core::Result;
using net::Deadline;
using net::imap::FetchData;
using net::imap::ImapError;

// 2^32 - 1, the largest UID or UIDVALIDITY that IMAP allows.
constexpr std::int64_t kMaxImapNumber = 4'294'967'295;

AppError folder_changed() { return AppError::other(kArchiveResyncCode, kFolderChangedMessage); }
AppError too_long() { return AppError::other("network", kReadTooLongMessage); }
AppError incomplete() {
  return AppError::other(kArchiveIncompleteCode, "IMAP returned an incomplete original message");
}

// Must hold before the casts to uint32_t: 4294967296 would otherwise turn into 0, which IMAP does
// not allow.
bool imap_number(std::int64_t value) { return value >= 1 && value <= kMaxImapNumber; }

// The deadline of the next step: its own limit, but never past the whole read's.
Deadline step_deadline(const ArchiveReadLimits& limits, Deadline whole) {
  // With 5 s left of the whole read and a step limit of 30 s, the step gets 5 s.
  return std::min(Deadline(std::chrono::steady_clock::now() + limits.step), whole);
}

// The data of the whole-message body item of a FETCH answer, when it carries one.
const std::string* whole_body(const FetchData& fetch) {
  for (const auto& body : fetch.bodies) {
    // An empty section is BODY[]. The pointer leads into `fetch` and is valid only as long as that
    // is.
    if (body.section.empty() && body.data) return &*body.data;
  }
  return nullptr;
}

}  // namespace

AppError map_archive_imap_error(const ImapError& error) {
  using Kind = ImapError::Kind;
  switch (error.kind) {
    case Kind::Timeout:
    case Kind::Overdue:
      return too_long();
    case Kind::Io:
    case Kind::Cancelled:
    case Kind::ConnectionLost:
      return AppError::other("network", "The IMAP connection was interrupted while reading the archive");
    case Kind::Bad:
    case Kind::No:
    case Kind::Parse:
    case Kind::Validate:
    case Kind::Append:
      return AppError::other(kArchiveImapCode, "The IMAP server could not provide this archive message");
  }
  return AppError::other(kArchiveImapCode, "The IMAP server could not provide this archive message");
}

Result<ArchiveLocation> locate_archive_message(store::Db& db, std::string_view account_id, std::int64_t message_id) {
  struct Row {
    std::string folder;
    std::int64_t uid;
    std::optional<std::int64_t> uid_validity;
    std::int64_t date;
  };
  auto found = TV_TRY(db.with_read_conn("archive message location", [&](store::Connection& conn) -> Result<std::optional<Row>> {
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT f.imap_name, m.uid, f.uidvalidity, m.date FROM messages m "
        "JOIN folders f ON f.id = m.folder_id AND f.account_id = m.account_id "
        "WHERE m.id = ?1 AND m.account_id = ?2"));
    stmt.bind_all(message_id, account_id);
    return stmt.query_row([](const store::Row& r) -> Result<Row> {
      return Row{TV_TRY(r.text(0)), TV_TRY(r.int64(1)), TV_TRY(r.opt_int64(2)), TV_TRY(r.int64(3))};
    });
  }));
  if (!found) return AppError::other(kArchiveMissingCode, "Message not found in this mailbox");
  // A null or out-of-range number cannot name a message on the server, so it is reported as a
  // changed folder, not as a missing message.
  if (!found->uid_validity || !imap_number(*found->uid_validity) || !imap_number(found->uid)) return folder_changed();
  return ArchiveLocation{std::move(found->folder), static_cast<std::uint32_t>(*found->uid_validity),
                         static_cast<std::uint32_t>(found->uid), found->date};
}

Result<ArchiveMessage> read_archive_message(net::imap::Session& session, const ArchiveLocation& location,
                                            const ArchiveReadLimits& limits) {
  const Deadline whole = std::chrono::steady_clock::now() + limits.whole;
  const std::string uid = std::to_string(location.uid);

  // EXAMINE is bounded by the session's command inactivity limit, which the archive pass sets to
  // the step limit.
  auto selected = session.examine(location.folder);
  if (!selected) return map_archive_imap_error(selected.error());
  // A UID holds only under one UIDVALIDITY; under another, the same UID could fetch a different
  // message.
  if (!selected->uidvalidity || *selected->uidvalidity != location.uid_validity) return folder_changed();

  ArchiveMessage message;
  bool found = false;
  bool oversized = false;
  auto meta = session.fetch(
      uid, "(UID RFC822.SIZE FLAGS INTERNALDATE)", true,
      [&](FetchData&& fetch) {
        // A server may send FETCH data unasked, for other messages or with flags alone; such
        // answers are skipped.
        if (oversized || fetch.uid != location.uid || !fetch.rfc822_size) return;
        if (*fetch.rfc822_size > kMaxArchiveMessageBytes) {
          oversized = true;
          return;
        }
        found = true;
        message.size = static_cast<std::uint32_t>(*fetch.rfc822_size);
        // A second matching answer replaces the first, so its date and flags must not mix with the
        // old ones.
        message.internal_date.reset();
        if (fetch.internal_date) message.internal_date = net::imap::parse_internal_date(*fetch.internal_date);
        message.flags.clear();
        for (const auto& flag : fetch.flags.value_or(std::vector<std::string>{})) {
          message.flags.push_back(net::imap::imap_flag_name(flag));
        }
      },
      step_deadline(limits, whole));
  if (!meta) return map_archive_imap_error(meta.error());
  if (oversized) return AppError::other(kArchiveSizeCode, "Message exceeds the 128 MiB archive limit");
  if (!found) return AppError::other(kArchiveMissingCode, "The original message was no longer available on IMAP");

  try {
    // Reserving everything first makes a lack of memory show before any of the body is downloaded.
    message.raw.reserve(message.size);
  } catch (const std::bad_alloc&) {
    return AppError::other(kArchiveSizeCode, "Not enough memory to archive this message");
  } catch (const std::length_error&) {
    return AppError::other(kArchiveSizeCode, "Not enough memory to archive this message");
  }

  // A message of two and a half chunks takes three fetches, an empty one none. Each round adds
  // exactly `length` bytes or returns, so the loop ends.
  while (message.raw.size() < message.size) {
    const std::size_t offset = message.raw.size();
    const std::size_t length = std::min<std::size_t>(message.size - offset, kArchiveChunkBytes);
    bool misplaced = false;
    // PEEK keeps the server from marking the message as seen.
    auto piece = session.fetch(
        uid, "(UID BODY.PEEK[]<" + std::to_string(offset) + "." + std::to_string(length) + ">)", true,
        [&](FetchData&& fetch) {
          if (fetch.uid != location.uid) return;
          const std::string* data = whole_body(fetch);
          if (data == nullptr) return;
          // A short piece is refused, and so is a second one for the same range, since raw has
          // then grown past `offset`.
          if (misplaced || message.raw.size() != offset || data->size() != length) {
            misplaced = true;
            return;
          }
          message.raw.append(*data);
        },
        step_deadline(limits, whole));
    if (!piece) return map_archive_imap_error(piece.error());
    // Also catches a FETCH that succeeded without any body data: raw is then still at `offset`.
    if (misplaced || message.raw.size() != offset + length) return incomplete();
  }
  return message;
}

}  // namespace tavrin::archive
