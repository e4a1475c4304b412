// The two requests the program makes to the organisation's archive service: the enrolment check
// (GET v1/device) that confirms this device, its mailbox and the destination folder before any
// upload, and the upload (PUT v1/mailboxes/<mailbox digest>/messages/<source digest>) of one
// sealed record. Both carry the policy's bearer token, go through the archive client of
// archive_http_client, read at most 4096 bytes of answer and are never retried here: the archive
// pass decides about retries by the error codes below.
//
// Status mapping of both requests: 2xx the body decides; 401 and 403 `archive_unauthorized`;
// 409 `archive_conflict`; 413 `archive_size`; anything else (redirects included, which the client
// never follows) `archive_transport`.
//
// Thread contract: stateless; any thread. Both calls block on the network.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "archive/policy.h"
#include "core/cancel.h"
#include "core/error.h"
#include "net/http.h"

namespace tavrin::archive {

inline constexpr std::string_view kArchiveUnauthorizedCode = "archive_unauthorized";
inline constexpr std::string_view kArchiveUnauthorizedMessage = "The archive service rejected this device";
inline constexpr std::string_view kArchiveConflictCode = "archive_conflict";
inline constexpr std::string_view kArchiveConflictMessage = "The archive service could not verify this record";
inline constexpr std::string_view kArchiveSizeCode = "archive_size";
inline constexpr std::string_view kArchiveServiceSizeMessage = "This archive record exceeds the service limit";
inline constexpr std::string_view kArchiveUnconfirmedMessage =
    "The archive service did not confirm this mailbox and destination";

// The most answer bytes either request reads.
inline constexpr std::size_t kMaxArchiveAnswerBytes = 4096;
// The whole enrolment check, instead of the client's 600 s.
inline constexpr std::chrono::seconds kEnrollTimeout{15};

// GET <endpoint>v1/device with the bearer token. Succeeds only for a 2xx answer whose JSON object
// has `folderId` equal to the built-in destination, `mailbox` equal to the policy's mailbox byte
// for byte and `status` "ready" (other keys ignored). Errors: the status mapping above;
// `archive_transport` for a failed send, a time-out, an answer body above 4096 bytes or one that
// is not such an object (a key given twice included); `archive_policy` "The archive service did
// not confirm this mailbox and destination" when the three values do not all match.
// `cancel` cuts the request short (then `archive_transport`), here and in the upload.
core::Result<void> enroll_archive_device(const ArchivePolicy& policy, const net::HttpClient& client,
                                         std::optional<core::CancelToken> cancel = std::nullopt);

// PUT of the record to <endpoint>v1/mailboxes/<hex SHA-256 of the mailbox>/messages/<source digest
// of the record>, with Content-Type application/octet-stream and X-Tavrin-Content-Sha256 (hex
// SHA-256 of the record). Succeeds for a 2xx answer whose JSON object has `status` "staged" or
// "already_staged". Errors: `archive_spool` for a record without a readable digest (nothing is
// sent); the status mapping above; `archive_transport` for a failed send, an answer above 4096
// bytes, one that is not a JSON object with a text `status`, or any other status text. The record
// is moved into the request body rather than copied (it may be 129 MiB).
core::Result<void> upload_archive_record(const ArchivePolicy& policy, const net::HttpClient& client,
                                         std::string record, std::optional<core::CancelToken> cancel = std::nullopt);

}  // namespace tavrin::archive
