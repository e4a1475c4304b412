// The enrolment check and the upload against a loopback archive service over TLS, trusted through
// the policy's gateway certificate as in production.
#include "archive/archive_service.h"

#include <string>

#include <gtest/gtest.h>

#include "archive/archive_test_env.h"
#include "archive/record.h"

namespace tavrin::archive {
namespace {

using tavrin::testing::FakeReply;
using testing::ArchiveEnv;

// The expected end of one call. On failure both code and message are compared; a default Outcome
// means success.
struct Outcome {
  std::string code;  // empty: success
  std::string message;
};

// Calls the two request functions directly, without the commands or a pass. The policy has to be
// installed before it is read, and read before the client is built, because the client trusts the
// policy's gateway certificate. env_ is declared first, so it outlives the client.
class ArchiveService : public ::testing::Test {
 protected:
  ArchiveService() {
    env_.install_policy();
    policy_ = env_.policy();
    client_ = std::make_unique<net::HttpClient>(archive_http_client(policy_.gateway_ca).value());
  }

  // ASSERT returns only from this helper, so a table loop goes on to its next case. It also keeps
  // error() from being read on a success.
  static void expect_outcome(const core::Result<void>& result, const Outcome& want) {
    if (want.code.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().debug();
      return;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), want.code);
    EXPECT_EQ(result.error().message(), want.message);
  }

  // A valid sealed record of a small message. Tests that need its address call this once and
  // derive the path from the same bytes they upload.
  std::string record() {
    ArchiveMetadata metadata;
    metadata.mailbox = policy_.mailbox;
    metadata.folder = "INBOX";
    metadata.uid_validity = 7;
    metadata.uid = 42;
    return build_archive_record(metadata, "Subject: hi\r\n\r\nbody\r\n", policy_.recovery_key).value();
  }

  ArchiveEnv env_;
  ArchivePolicy policy_;
  std::unique_ptr<net::HttpClient> client_;
};

// `json` followed by blanks up to `size` bytes.
std::string padded(std::string json, std::size_t size) {
  // Blanks after the object are still valid JSON, so in the 4096 and 4097 byte cases only the size
  // decides. A text longer than `size` would be cut.
  json.resize(size, ' ');
  return json;
}

const Outcome kOk{};
// The codes and texts are written out instead of taken from the header's constants, so changing
// one there fails a test here.
const Outcome kTransport{"archive_transport", "The managed archive service is unreachable"};
const Outcome kUnauthorized{"archive_unauthorized", "The archive service rejected this device"};
const Outcome kConflict{"archive_conflict", "The archive service could not verify this record"};
const Outcome kTooLarge{"archive_size", "This archive record exceeds the service limit"};
const Outcome kUnconfirmed{"archive_policy", "The archive service did not confirm this mailbox and destination"};

// A status mapped before any body is read, whatever the body says.
struct StatusCase {
  int status;
  Outcome outcome;
};
// Used for both requests. 302 is a transport error because redirects are not followed. The table
// copies the outcomes above, so it has to stay below them.
const StatusCase kStatusCases[] = {
    {401, kUnauthorized}, {403, kUnauthorized}, {409, kConflict}, {413, kTooLarge},
    {302, kTransport},    {404, kTransport},    {500, kTransport},
};

TEST_F(ArchiveService, EnrolmentSendsTheTokenBeneathTheEndpointPath) {
  env_.accept_enrolment();
  ASSERT_TRUE(enroll_archive_device(policy_, *client_).has_value());
  auto requests = env_.service().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/archive/v1/device");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(testing::kToken));
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(ArchiveService, EnrolmentAcceptsOnlyAConfirmingReceipt) {
  const std::string folder(archive_folder_id());
  const std::string receipt = R"({"folderId":")" + folder + R"(","mailbox":"archive@example.org","status":"ready"})";
  // The split to keep: an object with all three texts but a wrong value is archive_policy, while a
  // missing key, a repeated key or no object at all is archive_transport. The repeated key carries
  // the same value twice and is still refused.
  struct Case {
    const char* name;
    FakeReply reply;
    Outcome outcome;
  } const kCases[] = {
      {"confirmed, with an extra key",
       FakeReply::http(200, R"({"folderId":")" + folder + R"(","mailbox":"archive@example.org","status":"ready","x":1})"),
       kOk},
      {"status pending",
       FakeReply::http(200, R"({"folderId":")" + folder + R"(","mailbox":"archive@example.org","status":"pending"})"),
       kUnconfirmed},
      {"mailbox in other letter case",
       FakeReply::http(200, R"({"folderId":")" + folder + R"(","mailbox":"Archive@example.org","status":"ready"})"),
       kUnconfirmed},
      {"another destination",
       FakeReply::http(200, R"({"folderId":"x)" + folder.substr(1) + R"(","mailbox":"archive@example.org","status":"ready"})"),
       kUnconfirmed},
      {"missing key", FakeReply::http(200, R"({"folderId":")" + folder + R"(","status":"ready"})"), kTransport},
      {"key given twice",
       FakeReply::http(200, R"({"folderId":")" + folder +
                                R"(","mailbox":"archive@example.org","status":"ready","status":"ready"})"),
       kTransport},
      {"not JSON", FakeReply::http(200, "ready"), kTransport},
      {"an array", FakeReply::http(200, "[]"), kTransport},
      {"4096 bytes", FakeReply::http(200, padded(receipt, 4096)), kOk},
      {"4097 bytes", FakeReply::http(200, padded(receipt, 4097)), kTransport},
      {"connection closed before an answer", FakeReply::raw(""), kTransport},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    env_.service().route("GET", "/archive/v1/device", c.reply);
    expect_outcome(enroll_archive_device(policy_, *client_), c.outcome);
  }
  for (const auto& c : kStatusCases) {
    SCOPED_TRACE(c.status);
    // The body {} would by itself give a transport error, so the 401, 403, 409 and 413 cases show
    // that the status decides.
    env_.service().route("GET", "/archive/v1/device", FakeReply::http(c.status, "{}"));
    expect_outcome(enroll_archive_device(policy_, *client_), c.outcome);
  }
}

TEST_F(ArchiveService, UploadPutsTheRecordAtItsDigestAddress) {
  // upload_archive_record takes the record by value and moves it into the request, so passing
  // `bytes` leaves this copy for the comparisons below.
  const std::string bytes = record();
  const std::string path = "/archive/v1/mailboxes/" + hex_lower(sha256_of(testing::kMailbox)) + "/messages/" +
                           archive_record_digest_hex(bytes).value();
  env_.service().route("PUT", path, FakeReply::http(200, R"({"status":"staged"})"));
  ASSERT_TRUE(upload_archive_record(policy_, *client_, bytes).has_value());
  auto requests = env_.service().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, path);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(testing::kToken));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
  // This digest covers the whole record as sent; the one in the path is the source digest read out
  // of the record.
  EXPECT_EQ(requests[0].header("X-Tavrin-Content-Sha256"), hex_lower(sha256_of(bytes)));
  EXPECT_EQ(requests[0].body, bytes);
}

TEST_F(ArchiveService, UploadAcceptsOnlyStagedReceipts) {
  const std::string bytes = record();
  const std::string path = "/archive/v1/mailboxes/" + hex_lower(sha256_of(testing::kMailbox)) + "/messages/" +
                           archive_record_digest_hex(bytes).value();
  // already_staged counts as success, so uploading a message the service already holds is no
  // error. 201 passes just as 200 does.
  struct Case {
    const char* name;
    FakeReply reply;
    Outcome outcome;
  } const kCases[] = {
      {"staged", FakeReply::http(200, R"({"status":"staged","id":"r1"})"), kOk},
      {"already staged", FakeReply::http(201, R"({"status":"already_staged"})"), kOk},
      {"queued", FakeReply::http(200, R"({"status":"queued"})"), kTransport},
      {"status not text", FakeReply::http(200, R"({"status":1})"), kTransport},
      {"empty body", FakeReply::http(200, ""), kTransport},
      {"4096 bytes", FakeReply::http(200, padded(R"({"status":"staged"})", 4096)), kOk},
      {"4097 bytes", FakeReply::http(200, padded(R"({"status":"staged"})", 4097)), kTransport},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    env_.service().route("PUT", path, c.reply);
    expect_outcome(upload_archive_record(policy_, *client_, bytes), c.outcome);
  }
  for (const auto& c : kStatusCases) {
    SCOPED_TRACE(c.status);
    // The body claims success, so the expected failure can only come from the status.
    env_.service().route("PUT", path, FakeReply::http(c.status, R"({"status":"staged"})"));
    expect_outcome(upload_archive_record(policy_, *client_, bytes), c.outcome);
  }
}

TEST_F(ArchiveService, InvalidRecordIsRefusedBeforeAnyRequest) {
  // These bytes hold no readable digest, and without one there is no address to build, so the call
  // ends before the client is used.
  auto sent = upload_archive_record(policy_, *client_, std::string(kArchiveRecordOverhead, 'x'));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code(), "archive_spool");
  EXPECT_TRUE(env_.service().requests().empty());
}

TEST_F(ArchiveService, UnreachableServiceIsATransportError) {
  auto policy = policy_;
  // Changes a copy, so policy_ keeps the loopback address. Nothing is expected to listen on port
  // 1, so the connection itself fails; the record is valid, which rules out archive_spool.
  policy.endpoint = "https://localhost:1/archive/";
  expect_outcome(enroll_archive_device(policy, *client_), kTransport);
  expect_outcome(upload_archive_record(policy, *client_, record()), kTransport);
}

}  // namespace
}  // namespace tavrin::archive
