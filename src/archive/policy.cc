/*
 * Turns policy text into an `ArchivePolicy` and prepares the HTTPS client that goes with it.
 * Parsing checks the shape of the document first (size, strict JSON, known keys, types), then the
 * value of each field, and fills in the result only after the last check has passed.
 * load_archive_policy feeds the parser from the machine policy file and hands a missing text on as
 * an empty optional, so that callers can tell "not configured" from "invalid". The parser only
 * decodes the gateway certificate; whether it can serve as a trust anchor is settled later, in
 * archive_http_client.
 */
#include "archive/policy.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <openssl/x509.h>

#include "accounts/oauth.h"
#include "archive/record.h"
#include "core/base64.h"
#include "core/json.h"
#include "core/unicode.h"
#include "net/url_guard.h"
#include "platform/machine_policy.h"

#ifndef TAVRIN_ARCHIVE_FOLDER_ID
#error "TAVRIN_ARCHIVE_FOLDER_ID must be set by the build"
#endif
#ifndef TAVRIN_POLICY_ROOT
#error "TAVRIN_POLICY_ROOT must be set by the build"
#endif

namespace tavrin::archive {

namespace {

using core::AppError;
using core::Result;

constexpr std::string_view kFolderId = TAVRIN_ARCHIVE_FOLDER_ID;
// Checked at compile time, so a build setting of the wrong length stops the build instead of
// making the program refuse correct policies.
static_assert(kFolderId.size() == 33, "the archive folder identifier has 33 characters");

// Counts base64url characters before decoding; 4096 of them hold at most 3072 bytes of DER.
constexpr std::size_t kMaxGatewayCaChars = 4096;
// A policy file larger than this is not read at all; it would break the size rule anyway.

AppError invalid() { return AppError::other(kArchivePolicyCode, kArchivePolicyMessage); }

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The endpoint as a base URL whose path ends with "/"; none when it breaks a rule.
std::optional<std::string> normalise_endpoint(std::string_view text) {
  auto url = net::parse_url(text);
  if (!url || url->scheme != "https" || url->host.empty()) return std::nullopt;
  if (!url->username.empty() || url->password) return std::nullopt;
  // A "?" or "#" anywhere starts a query or a fragment (an empty one counts too); neither may
  // appear unescaped before them.
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::string path = url->path.empty() ? "/" : url->path;
  if (path.back() != '/') path.push_back('/');
  std::string out = "https://" + url->host;
  if (url->port) out += ":" + std::to_string(*url->port);
  return out + path;
}

std::optional<std::string> normalise_mailbox(std::string_view text) {
  std::string mailbox(core::trim(text));
  for (char& c : mailbox) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Measured after trimming, so surrounding white space does not count; 254 bytes is the longest
  // mailbox accepted.
  if (mailbox.size() >= 255) return std::nullopt;
  for (char c : mailbox) {
    auto b = static_cast<unsigned char>(c);
    // Leaves printable ASCII without the space. A U+FFFD put in for invalid UTF-8 in the policy
    // file also fails here, as its bytes lie above 0x7E.
    if (b < 0x21 || b > 0x7E) return std::nullopt;
  }
  auto at = mailbox.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == mailbox.size()) return std::nullopt;
  if (mailbox.find('@', at + 1) != std::string::npos) return std::nullopt;
  return mailbox;
}

// Null means that the key is absent; a key holding JSON null gives a pointer to that null value.
// The pointer borrows from `object`.
const nlohmann::json* field(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_field(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = field(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string_view archive_folder_id() { return kFolderId; }

std::filesystem::path machine_policy_root() { return TAVRIN_POLICY_ROOT; }

Result<ArchivePolicy> parse_archive_policy(std::string_view text) {
  if (text.size() > kMaxPolicyBytes) return invalid();
  auto parsed = core::parse_json_strict(text);
  // A repeated key has to be refused by the strict parser, because a finished JSON object holds
  // each key once and no longer shows the repetition.
  if (!parsed || !parsed->is_object()) return invalid();
  const nlohmann::json& json = *parsed;
  static constexpr std::string_view kKeys[] = {"version", "endpoint", "folderId", "mailbox",
                                               "token", "recoveryPublicKey", "gatewayCa"};
  // An unknown key refuses the whole policy. A misspelt "gatewayCa" is thus reported, where
  // ignoring it would leave the client on the system trust store.
  for (const auto& [key, value] : json.items()) {
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return invalid();
  }
  const nlohmann::json* version = field(json, "version");
  const std::string* endpoint_text = string_field(json, "endpoint");
  const std::string* folder_id = string_field(json, "folderId");
  const std::string* mailbox_text = string_field(json, "mailbox");
  const std::string* token = string_field(json, "token");
  const std::string* recovery_text = string_field(json, "recoveryPublicKey");
  const nlohmann::json* gateway_value = field(json, "gatewayCa");
  if (!version || !version->is_number_integer() || !endpoint_text || !folder_id || !mailbox_text ||
      !token || !recovery_text) {
    return invalid();
  }
  // Null and absent both mean "no gateway certificate"; any other type that is not a string is an
  // error.
  if (gateway_value && !gateway_value->is_null() && !gateway_value->is_string()) return invalid();

  auto endpoint = normalise_endpoint(*endpoint_text);
  if (!endpoint || version->get<std::int64_t>() != 1 || *folder_id != kFolderId) return invalid();

  auto mailbox = normalise_mailbox(*mailbox_text);
  if (!mailbox) return invalid();

  if (token->size() < 32 || token->size() > 128 || !std::all_of(token->begin(), token->end(), is_token_char)) {
    return invalid();
  }

  auto recovery = core::base64url_decode(*recovery_text);
  // find_first_not_of gives npos when all 32 bytes are zero. The size test also keeps the copy
  // into `recovery_key` below within its bounds.
  if (!recovery || recovery->size() != 32 || recovery->find_first_not_of('\0') == std::string::npos) {
    return invalid();
  }

  std::optional<std::string> gateway_ca;
  if (gateway_value && gateway_value->is_string()) {
    const auto& ca_text = gateway_value->get_ref<const std::string&>();
    if (ca_text.size() > kMaxGatewayCaChars) return invalid();
    gateway_ca = core::base64url_decode(ca_text);
    if (!gateway_ca) return invalid();
  }

  ArchivePolicy policy;
  policy.endpoint = std::move(*endpoint);
  policy.mailbox = std::move(*mailbox);
  policy.token = *token;
  std::copy(recovery->begin(), recovery->end(), policy.recovery_key.begin());
  // Hashes the decoded bytes, not their base64url text.
  policy.policy_key = hex_lower(sha256_of(*recovery));
  policy.gateway_ca = std::move(gateway_ca);
  return policy;
}

Result<std::optional<ArchivePolicy>> load_archive_policy(const std::filesystem::path& policy_root) {
  auto value = TV_TRY(platform::read_machine_policy(policy_root, "ManagedArchive", "DevicePolicy"));
  if (!value.text) return std::nullopt;
  return TV_TRY(parse_archive_policy(*value.text));
}

Result<std::optional<ArchivePolicy>> load_archive_policy() { return load_archive_policy(machine_policy_root()); }

Result<net::HttpClient> archive_http_client(const std::optional<std::string>& gateway_ca) {
  net::HttpClientOptions options;
  options.timeouts.connect = std::chrono::seconds(15);
  options.timeouts.total = std::chrono::seconds(600);
  if (gateway_ca) {
    // Checked here so that an unusable certificate fails now rather than at every request.
    const auto* p = reinterpret_cast<const unsigned char*>(gateway_ca->data());
    // Taken before d2i_X509 runs, because that call moves `p` past the bytes it has parsed.
    const auto* end = p + gateway_ca->size();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(gateway_ca->size())),
                                                     X509_free);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // `p != end` refuses bytes left over after a complete certificate. The store serves only as a
    // trial of the certificate and is dropped on return.
    if (!cert || p != end || !store || X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      return AppError::other(kArchiveTransportCode, kArchiveTransportMessage);
    }
    options.sole_trust_anchor_der = *gateway_ca;
  }
  return net::HttpClient(std::move(options));
}

}  // namespace tavrin::archive
