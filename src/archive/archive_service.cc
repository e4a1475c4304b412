#include "archive/archive_service.h"

#include <optional>
#include <string>
#include <utility>

#include "archive/record.h"
#include "core/json.h"

namespace tavrin::archive {

namespace {

using core::AppError;
using core::Result;

AppError transport() { return AppError::other(kArchiveTransportCode, kArchiveTransportMessage); }

AppError status_error(long status) {
  if (status == 401 || status == 403) return AppError::other(kArchiveUnauthorizedCode, kArchiveUnauthorizedMessage);
  if (status == 409) return AppError::other(kArchiveConflictCode, kArchiveConflictMessage);
  if (status == 413) return AppError::other(kArchiveSizeCode, kArchiveServiceSizeMessage);
  return transport();
}

// Sends the request and answers the body of a 2xx answer, read up to kMaxArchiveAnswerBytes.
// The body of any other answer is not read: its status alone decides the error.
Result<std::string> send_capped(const net::HttpClient& client, const net::HttpRequest& request) {
  std::optional<long> status;
  std::string body;
  bool too_large = false;
  net::HttpStreamHandlers handlers;
  handlers.on_head = [&](const net::HttpResponse& head) {
    status = head.status;
    return head.status >= 200 && head.status <= 299;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxArchiveAnswerBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto sent = client.stream(request, handlers);
  if (status && (*status < 200 || *status > 299)) return status_error(*status);
  if (!sent || too_large || !status) return transport();
  return body;
}

// The object of an answer body; none when it is not one JSON object.
std::optional<nlohmann::json> answer_object(const std::string& body) {
  auto parsed = core::parse_json_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

net::HttpHeader bearer(const ArchivePolicy& policy) { return {"Authorization", "Bearer " + policy.token}; }

}  // namespace

// The policy's endpoint always ends with "/" and has no query or fragment, and the request paths
// are fixed words and hex digests, so resolving them as relative URLs is appending them.
Result<void> enroll_archive_device(const ArchivePolicy& policy, const net::HttpClient& client,
                                   std::optional<core::CancelToken> cancel) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = policy.endpoint + "v1/device";
  request.headers = {bearer(policy)};
  request.cancel = std::move(cancel);
  request.timeouts = client.options().timeouts;
  request.timeouts->total = kEnrollTimeout;
  std::string body = TV_TRY(send_capped(client, request));

  auto receipt = answer_object(body);
  if (!receipt) return transport();
  auto folder_id = core::required_string(*receipt, "folderId");
  auto mailbox = core::required_string(*receipt, "mailbox");
  auto status = core::required_string(*receipt, "status");
  if (!folder_id || !mailbox || !status) return transport();
  if (*folder_id != archive_folder_id() || *mailbox != policy.mailbox || *status != "ready") {
    return AppError::other(kArchivePolicyCode, kArchiveUnconfirmedMessage);
  }
  return core::ok();
}

Result<void> upload_archive_record(const ArchivePolicy& policy, const net::HttpClient& client,
                                   std::string record, std::optional<core::CancelToken> cancel) {
  std::string source_digest = TV_TRY(archive_record_digest_hex(record));
  net::HttpRequest request;
  request.method = "PUT";
  request.url = policy.endpoint + "v1/mailboxes/" + hex_lower(sha256_of(policy.mailbox)) + "/messages/" + source_digest;
  request.headers = {bearer(policy),
                     {"Content-Type", "application/octet-stream"},
                     {"X-Tavrin-Content-Sha256", hex_lower(sha256_of(record))}};
  request.body = std::move(record);
  request.cancel = std::move(cancel);
  std::string body = TV_TRY(send_capped(client, request));

  auto receipt = answer_object(body);
  if (!receipt) return transport();
  auto status = core::required_string(*receipt, "status");
  if (!status || (*status != "staged" && *status != "already_staged")) return transport();
  return core::ok();
}

}  // namespace tavrin::archive
