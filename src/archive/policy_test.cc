/*
 * Tests the policy parser, the loader and the HTTPS client through their public functions. The
 * parser tests start from one valid policy, change a single field and check either the normalised
 * result or the one shared error. The loader tests write real files below a temporary policy root.
 * The client tests talk to a local TLS server, so that the choice of trusted root is proved by
 * handshakes that succeed or fail.
 */
#include "archive/policy.h"

#include <cstdlib>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "accounts/oauth_signin.h"
#include "core/base64.h"
#include "support/http_fake.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavrin::archive {
namespace {

using nlohmann::ordered_json;
using tavrin::testing::HttpFake;
using tavrin::testing::TempDir;

// Bytes 1..32.
constexpr std::string_view kRecoveryKeyB64 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
// SHA-256 of the 32 decoded bytes, not of the base64url text above.
constexpr std::string_view kRecoveryKeySha256 = "ae216c2ef5247a3782c135efa279a3e4cdc61094270f5d2be58c6204b7a612c9";

// The smallest valid policy: "gatewayCa" is left out because it is optional. The folder identifier
// comes from the build, so the tests pass with whichever identifier was configured.
ordered_json valid_policy() {
  return {{"version", 1},
          {"endpoint", "https://archive.example.com/api"},
          {"folderId", std::string(archive_folder_id())},
          {"mailbox", "archive@example.org"},
          {"token", std::string(40, 'T')},
          {"recoveryPublicKey", std::string(kRecoveryKeyB64)}};
}

// Applies one change to a fresh valid policy and returns its text, so a refusal can be put down to
// that change alone.
std::string with(const std::function<void(ordered_json&)>& change) {
  ordered_json json = valid_policy();
  change(json);
  return json.dump();
}

std::string b64(std::string_view bytes) { return core::base64url_encode(bytes); }

// A failed ASSERT here leaves only this helper, not the calling test, so the callers' loops go on
// to their next case. The code and the message are spelled out instead of taken from the header's
// constants, so changing either constant fails the tests.
void expect_invalid(const core::Result<ArchivePolicy>& result) {
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_other("archive_policy")) << result.error().debug();
  EXPECT_EQ(result.error().message(), "The administrator's archive policy is invalid");
}

TEST(ArchivePolicyParse, AcceptsAValidPolicyAndNormalisesIt) {
  auto policy = parse_archive_policy(with([](ordered_json& j) {
    // Begins with a space and a no-break space and ends with a tab, so trimming has to cover more
    // than ASCII white space.
    j["mailbox"] = " \u00a0Archive@Example.ORG\t";
    // Null has to act like an absent key, which the check on `gateway_ca` below confirms.
    j["gatewayCa"] = nullptr;
  }));
  ASSERT_TRUE(policy.has_value()) << policy.error().debug();
  EXPECT_EQ(policy->endpoint, "https://archive.example.com/api/");
  EXPECT_EQ(policy->mailbox, "archive@example.org");
  EXPECT_EQ(policy->token, std::string(40, 'T'));
  EXPECT_EQ(policy->policy_key, kRecoveryKeySha256);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(policy->recovery_key[i], i + 1);
  EXPECT_FALSE(policy->gateway_ca.has_value());

  // "AQID_w" decodes to 01 02 03 FF. The "_" belongs to the URL alphabet only, and as the bytes
  // are no certificate, the case also shows that the parser does not look inside them.
  auto with_ca = parse_archive_policy(with([](ordered_json& j) { j["gatewayCa"] = "AQID_w"; }));
  ASSERT_TRUE(with_ca.has_value()) << with_ca.error().debug();
  EXPECT_EQ(with_ca->gateway_ca, std::string("\x01\x02\x03\xff"));
}

TEST(ArchivePolicyParse, EndpointGetsATrailingSlashAndNoOtherChange) {
  struct Case {
    std::string endpoint;
    std::string expected;
  };
  // Besides the trailing slash, the cases fix what URL parsing does: scheme and host become lower
  // case, the default port 443 disappears and 8443 stays.
  const Case cases[] = {
      {"https://archive.example.com", "https://archive.example.com/"},
      {"https://archive.example.com/", "https://archive.example.com/"},
      {"https://archive.example.com/v1/spool", "https://archive.example.com/v1/spool/"},
      {"https://archive.example.com/v1/", "https://archive.example.com/v1/"},
      {"HTTPS://Archive.Example.COM:8443/x", "https://archive.example.com:8443/x/"},
      {"https://archive.example.com:443/x", "https://archive.example.com/x/"},
      {"https://10.1.2.3/", "https://10.1.2.3/"},
  };
  for (const auto& c : cases) {
    auto policy = parse_archive_policy(with([&](ordered_json& j) { j["endpoint"] = c.endpoint; }));
    ASSERT_TRUE(policy.has_value()) << c.endpoint << ": " << policy.error().debug();
    EXPECT_EQ(policy->endpoint, c.expected) << c.endpoint;
  }
}

TEST(ArchivePolicyParse, AcceptsTheLimitsOfEachField) {
  // Each length sits exactly on its limit: 64 + 8 + 56 = 128 token characters, and 242 letters
  // plus the 12 of "@example.org" = 254 mailbox bytes. RefusesEveryBrokenRuleWithOneError holds
  // the neighbours one step outside.
  const std::pair<std::string, std::function<void(ordered_json&)>> cases[] = {
      {"token of 32", [](ordered_json& j) { j["token"] = std::string(32, 'a'); }},
      {"token of 128 of every allowed kind",
       [](ordered_json& j) { j["token"] = std::string(64, 'Z') + "azAZ09-_" + std::string(56, '9'); }},
      {"mailbox of 254 bytes", [](ordered_json& j) { j["mailbox"] = std::string(242, 'a') + "@example.org"; }},
      {"gatewayCa absent", [](ordered_json& j) { j.erase("gatewayCa"); }},
      {"gatewayCa of 4096 characters", [](ordered_json& j) { j["gatewayCa"] = std::string(4096, 'A'); }},
  };
  for (const auto& [name, change] : cases) {
    auto policy = parse_archive_policy(with(change));
    EXPECT_TRUE(policy.has_value()) << name << ": " << policy.error().debug();
  }
}

TEST(ArchivePolicyParse, RefusesEveryBrokenRuleWithOneError) {
  // Must outlive `cases`, since the lambda for the all-zero key captures it by reference.
  const std::string zero_key = b64(std::string(32, '\0'));
  // One broken rule per entry, with the other fields left valid. The length cases lie one step
  // past the limits accepted above: 31 and 129 token characters, 255 mailbox bytes, 4097
  // certificate characters.
  const std::pair<std::string, std::function<void(ordered_json&)>> cases[] = {
      {"extra key", [](ordered_json& j) { j["comment"] = "x"; }},
      {"version 2", [](ordered_json& j) { j["version"] = 2; }},
      {"version as text", [](ordered_json& j) { j["version"] = "1"; }},
      {"version as a fraction", [](ordered_json& j) { j["version"] = 1.5; }},
      {"version missing", [](ordered_json& j) { j.erase("version"); }},
      {"token missing", [](ordered_json& j) { j.erase("token"); }},
      {"mailbox null", [](ordered_json& j) { j["mailbox"] = nullptr; }},
      {"endpoint plain http", [](ordered_json& j) { j["endpoint"] = "http://archive.example.com/"; }},
      {"endpoint with user name", [](ordered_json& j) { j["endpoint"] = "https://u@archive.example.com/"; }},
      {"endpoint with password", [](ordered_json& j) { j["endpoint"] = "https://:p@archive.example.com/"; }},
      {"endpoint with query", [](ordered_json& j) { j["endpoint"] = "https://archive.example.com/a?b=c"; }},
      {"endpoint with empty query", [](ordered_json& j) { j["endpoint"] = "https://archive.example.com/?"; }},
      {"endpoint with fragment", [](ordered_json& j) { j["endpoint"] = "https://archive.example.com/#top"; }},
      {"endpoint relative", [](ordered_json& j) { j["endpoint"] = "/api/"; }},
      {"endpoint other scheme", [](ordered_json& j) { j["endpoint"] = "ftp://archive.example.com/"; }},
      {"folderId one character off",
       [](ordered_json& j) {
         std::string id(archive_folder_id());
         // Picks a character that differs from the present last one, so the identifier keeps its
         // length and is wrong whatever the build setting is.
         id.back() = id.back() == 'x' ? 'y' : 'x';
         j["folderId"] = id;
       }},
      {"folderId of 32", [](ordered_json& j) { j["folderId"] = std::string(archive_folder_id().substr(0, 32)); }},
      {"mailbox with two at-signs", [](ordered_json& j) { j["mailbox"] = "a@b@example.org"; }},
      {"mailbox without local part", [](ordered_json& j) { j["mailbox"] = "@example.org"; }},
      {"mailbox without domain", [](ordered_json& j) { j["mailbox"] = "archive@"; }},
      {"mailbox without at-sign", [](ordered_json& j) { j["mailbox"] = "archive"; }},
      {"mailbox with inner space", [](ordered_json& j) { j["mailbox"] = "ar chive@example.org"; }},
      {"mailbox with non-ASCII letter", [](ordered_json& j) { j["mailbox"] = "arch\u00efve@example.org"; }},
      {"mailbox with control character", [](ordered_json& j) { j["mailbox"] = "arch\x01ive@example.org"; }},
      {"mailbox of 255 bytes", [](ordered_json& j) { j["mailbox"] = std::string(243, 'a') + "@example.org"; }},
      {"token of 31", [](ordered_json& j) { j["token"] = std::string(31, 'a'); }},
      {"token of 129", [](ordered_json& j) { j["token"] = std::string(129, 'a'); }},
      {"token with +", [](ordered_json& j) { j["token"] = std::string(40, 'a') + "+"; }},
      {"token with /", [](ordered_json& j) { j["token"] = std::string(40, 'a') + "/"; }},
      {"token with =", [](ordered_json& j) { j["token"] = std::string(40, 'a') + "="; }},
      {"token with space", [](ordered_json& j) { j["token"] = std::string(20, 'a') + " " + std::string(20, 'a'); }},
      {"recovery key in standard base64",
       [](ordered_json& j) { j["recoveryPublicKey"] = "+/8AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }},
      {"recovery key padded", [](ordered_json& j) { j["recoveryPublicKey"] = std::string(kRecoveryKeyB64) + "="; }},
      {"recovery key with non-zero trailing bits",
       [](ordered_json& j) {
         std::string text(kRecoveryKeyB64);
         // 43 characters carry 258 bits, two more than a 32-byte key needs. Turning the final "A"
         // (0) into "B" (1) sets one of the spare bits; a lenient decoder would still return the
         // same key, so this demands a strict one.
         text.back() = 'B';
         j["recoveryPublicKey"] = text;
       }},
      {"recovery key of 31 bytes", [](ordered_json& j) { j["recoveryPublicKey"] = b64(std::string(31, 'k')); }},
      {"recovery key of 33 bytes", [](ordered_json& j) { j["recoveryPublicKey"] = b64(std::string(33, 'k')); }},
      {"recovery key all zero", [&](ordered_json& j) { j["recoveryPublicKey"] = zero_key; }},
      {"gatewayCa of 4097 characters", [](ordered_json& j) { j["gatewayCa"] = std::string(4097, 'A'); }},
      {"gatewayCa padded", [](ordered_json& j) { j["gatewayCa"] = "AAAA" + std::string("AA=="); }},
      {"gatewayCa a number", [](ordered_json& j) { j["gatewayCa"] = 5; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    expect_invalid(parse_archive_policy(with(change)));
  }
}

TEST(ArchivePolicyParse, RefusesTextThatIsNotOnePolicyObject) {
  const std::string valid = valid_policy().dump();
  // In order: no text, an array, a second value after the object, an object without its closing
  // brace, and a repeated key. The last one cuts off the closing brace, adds "version" again with
  // the same value and closes the object, so the repetition alone is at fault.
  const std::string cases[] = {
      "",
      "[]",
      valid + " {}",
      valid.substr(0, valid.size() - 1),
      // A key twice.
      valid.substr(0, valid.size() - 1) + ",\"version\":1}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    expect_invalid(parse_archive_policy(text));
  }
}

TEST(ArchivePolicyParse, SizeLimitIs8192Bytes) {
  std::string text = valid_policy().dump();
  // Pads just after the opening brace, where JSON allows white space, so the text grows to exactly
  // the limit without changing its meaning.
  text.insert(1, std::string(kMaxPolicyBytes - text.size(), ' '));
  ASSERT_EQ(text.size(), 8192u);
  EXPECT_TRUE(parse_archive_policy(text).has_value());
  // One more space makes 8193 bytes, so size is the only reason left to refuse the text.
  text.insert(1, " ");
  expect_invalid(parse_archive_policy(text));
}

// The key names the policy in the job table, so a new token or endpoint must leave it alone and a
// new recovery key must change it.
TEST(ArchivePolicyParse, PolicyKeyFollowsOnlyTheRecoveryKey) {
  auto base = parse_archive_policy(valid_policy().dump());
  auto other_token = parse_archive_policy(with([](ordered_json& j) { j["token"] = std::string(64, 'x'); }));
  auto other_endpoint =
      parse_archive_policy(with([](ordered_json& j) { j["endpoint"] = "https://elsewhere.example.net/"; }));
  auto other_key =
      parse_archive_policy(with([](ordered_json& j) { j["recoveryPublicKey"] = b64(std::string(32, '\x07')); }));
  // All four must have parsed before the comparisons below dereference them.
  ASSERT_TRUE(base && other_token && other_endpoint && other_key);
  EXPECT_EQ(base->policy_key, other_token->policy_key);
  EXPECT_EQ(base->policy_key, other_endpoint->policy_key);
  EXPECT_NE(base->policy_key, other_key->policy_key);
}

// ---- Reading the machine policy file ----------------------------------------------------------

class ArchivePolicyLoad : public ::testing::Test {
 protected:
  std::filesystem::path key() const { return dir_ / "ManagedArchive"; }
  std::filesystem::path value() const { return key() / "DevicePolicy"; }
  // Creates the folder first, so a test can write the value without any set-up of its own.
  void write_value(std::string_view text) {
    std::filesystem::create_directories(key());
    tavrin::testing::write_file(value(), text);
  }

  // GoogleTest builds a new fixture for each test, so each one starts with its own directory.
  TempDir dir_{"tavrin-archive-policy"};
};

// Two different absences give the same answer: first the ManagedArchive folder is missing, then it
// exists but holds no DevicePolicy file. Both are successes with an empty optional, not errors.
TEST_F(ArchivePolicyLoad, MissingKeyOrValueIsNoPolicy) {
  auto none = load_archive_policy(dir_.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  std::filesystem::create_directories(key());
  auto key_only = load_archive_policy(dir_.path());
  ASSERT_TRUE(key_only.has_value());
  EXPECT_FALSE(key_only->has_value());
}

TEST_F(ArchivePolicyLoad, ReadsAPolicySplitOverLinesWithTrailingNuls) {
  ordered_json json = valid_policy();
  std::string text = "{\n";
  bool first = true;
  for (const auto& [k, v] : json.items()) {
    // Dumping the key as a JSON value adds the quotes and any escapes; the separator goes before
    // each entry but the first.
    text += (first ? "" : ",\n") + ordered_json(k).dump() + ":" + v.dump();
    first = false;
  }
  text += "\n}";
  // The NULs come after the closing brace, as a terminated string would leave them; the loader has
  // to drop them before parsing.
  text.append(3, '\0');
  write_value(text);
  auto policy = load_archive_policy(dir_.path());
  ASSERT_TRUE(policy.has_value()) << policy.error().debug();
  ASSERT_TRUE(policy->has_value());
  EXPECT_EQ((*policy)->mailbox, "archive@example.org");
}

// One directory passes through four states in turn, each replacing the one before: bad JSON
// content, bytes that are not UTF-8, a directory in place of the file, and a file in place of the
// folder. The first two are faults of content, the last two faults of reading.
TEST_F(ArchivePolicyLoad, BadTextIsAPolicyErrorAndUnreadableValueAnIoError) {
  write_value("{\"version\":1}");
  auto bad = load_archive_policy(dir_.path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is_other("archive_policy"));

  // Bytes that are not UTF-8 make the policy invalid, not unreadable.
  std::string raw = valid_policy().dump();
  // Searches for "archive@" because the endpoint, which comes earlier in the text, also contains
  // "archive". The byte 0xFF becomes U+FFFD inside the JSON string, so the text still parses and
  // the mailbox rule refuses it.
  raw.replace(raw.find("archive@"), 1, "\xff");
  write_value(raw);
  auto replaced = load_archive_policy(dir_.path());
  ASSERT_FALSE(replaced.has_value());
  EXPECT_TRUE(replaced.error().is_other("archive_policy"));

  // The file must go first, since a directory cannot be created at a path that a file occupies.
  std::filesystem::remove(value());
  std::filesystem::create_directories(value());
  auto directory = load_archive_policy(dir_.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().code(), "io");

  // Here DevicePolicy cannot exist because its parent is a file. That must count as a read error
  // and not be taken for a missing policy.
  std::filesystem::remove_all(key());
  tavrin::testing::write_file(key(), "not a folder");
  auto file_key = load_archive_policy(dir_.path());
  ASSERT_FALSE(file_key.has_value());
  EXPECT_EQ(file_key.error().code(), "io");
}

// ---- The archive service's HTTPS client -------------------------------------------------------

std::string pem_file_to_der(const std::filesystem::path& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem.c_str(), "r"), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(cert);
  unsigned char* out = nullptr;
  // With `out` null, i2d_X509 allocates the buffer itself, so it is released with OPENSSL_free
  // once the bytes are copied.
  int length = i2d_X509(cert.get(), &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

// A self-signed CA unrelated to the test CA.
net::HttpRequest get(const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  return request;
}

// Makes a second, well-formed CA by running the openssl command, which must be on the search path.
// Its output is discarded, so a failure shows only as a non-zero status.
std::string other_ca_der(const TempDir& dir) {
  const auto key = dir / "other.key";
  const auto cert = dir / "other.pem";
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=other-ca -keyout '" + key.string() + "' -out '" + cert.string() +
                              "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  return pem_file_to_der(cert);
}

TEST(ArchiveHttpClient, GatewayCaIsTheOnlyTrustedRoot) {
  HttpFake fake(HttpFake::Mode::Tls);
  fake.route("GET", "/v1/ping", tavrin::testing::FakeReply::http(200, "{}"));
  // Redirects to a route that does exist, so a client that followed it would end with 200 instead
  // of 302.
  fake.route("GET", "/v1/moved", tavrin::testing::FakeReply::http(302, "", {{"Location", "/v1/ping"}}));
  TempDir dir("tavrin-archive-ca");
  const std::string test_ca = pem_file_to_der(tavrin::testing::test_ca().ca_cert);

  auto pinned = archive_http_client(test_ca);
  ASSERT_TRUE(pinned.has_value()) << pinned.error().debug();
  auto ok = pinned->send(get(fake.base_url() + "/v1/ping"));
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  EXPECT_EQ(ok->status, 200);
  // A redirect reaches the caller as it came.
  auto moved = pinned->send(get(fake.base_url() + "/v1/moved"));
  ASSERT_TRUE(moved.has_value()) << moved.error().debug();
  EXPECT_EQ(moved->status, 302);

  auto other = archive_http_client(other_ca_der(dir));
  // Building the client succeeds because the certificate itself is sound; the mismatch can only
  // show when the server presents its chain, so the error belongs to send.
  ASSERT_TRUE(other.has_value()) << other.error().debug();
  auto refused = other->send(get(fake.base_url() + "/v1/ping"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_other("network")) << refused.error().debug();

  // Without a gateway CA only the system store counts, which does not hold the test CA.
  auto system = archive_http_client(std::nullopt);
  ASSERT_TRUE(system.has_value());
  auto untrusted = system->send(get(fake.base_url() + "/v1/ping"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().is_other("network")) << untrusted.error().debug();
  // The two are the pinned client's ping and redirect. A followed redirect would have added a
  // third, and the refused connections ended before any HTTP request was sent.
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(ArchiveHttpClient, UnusableGatewayCaIsATransportError) {
  const std::string test_ca = pem_file_to_der(tavrin::testing::test_ca().ca_cert);
  // Empty, not DER at all, cut off halfway, and a whole certificate with one byte too many. The
  // last one parses, so it is caught only by the check that parsing stopped at the end of the
  // input.
  const std::string cases[] = {"", "not a certificate", test_ca.substr(0, test_ca.size() / 2), test_ca + "x"};
  for (const auto& der : cases) {
    auto client = archive_http_client(der);
    ASSERT_FALSE(client.has_value());
    EXPECT_TRUE(client.error().is_other("archive_transport"));
    EXPECT_EQ(client.error().message(), "The managed archive service is unreachable");
  }
}

}  // namespace
}  // namespace tavrin::archive
