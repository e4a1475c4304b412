// The managed-archive device policy: an organisation turns archiving on for a machine by writing
// a JSON policy into the machine policy folder. This module reads that policy afresh on every
// call (no cache, so an administrator's change applies at the next pass or status request),
// validates every field and hands back the `ArchivePolicy` the archive worker, the enrolment and
// the status work from. It also builds the HTTPS client for the archive service.
//
// On this system the machine policy is the root-owned file
// <policy root>/ManagedArchive/DevicePolicy holding UTF-8 JSON: a missing ManagedArchive folder
// or a missing DevicePolicy file means "not configured"; a DevicePolicy that is not a regular
// file (the counterpart of a value of a non-string type) or cannot be read is an `io` error.
// Nothing is ever written back.
//
// Thread contract: pure functions apart from the file reads of load_archive_policy; any thread.
// load_archive_policy blocks on the file system.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/http.h"

namespace tavrin::archive {

inline constexpr std::string_view kArchivePolicyCode = "archive_policy";
inline constexpr std::string_view kArchivePolicyMessage = "The administrator's archive policy is invalid";
inline constexpr std::string_view kArchiveTransportCode = "archive_transport";
inline constexpr std::string_view kArchiveTransportMessage = "The managed archive service is unreachable";

// The largest policy text, in bytes of UTF-8.
inline constexpr std::size_t kMaxPolicyBytes = 8192;

using RecoveryKey = std::array<std::uint8_t, 32>;

// A validated device policy.
struct ArchivePolicy {
  // The service base URL, normalised; its path always ends with "/" so that relative request
  // paths resolve beneath it.
  std::string endpoint;
  // Trimmed, ASCII letters lower-cased.
  std::string mailbox;
  // The device credential, unchanged.
  std::string token;
  // 64 lower-case hex characters: SHA-256 of `recovery_key`. Names the policy in the archive job
  // table, so that a new recovery key starts a new set of jobs.
  std::string policy_key;
  // The organisation's X25519 recovery public key that seals archive records.
  RecoveryKey recovery_key{};
  // DER X.509 certificate: when present, the only trusted root of the archive service's TLS.
  std::optional<std::string> gateway_ca;

  bool operator==(const ArchivePolicy&) const = default;
};

// The destination folder identifier built into the program (33 characters, a build setting); a
// policy must name exactly this folder.
std::string_view archive_folder_id();

// The machine policy folder of this build (a build setting, /etc/tavrin by default).
std::filesystem::path machine_policy_root();

// Validates the text of a policy. Every broken rule gives `archive_policy` with the same message,
// whichever rule it was.
core::Result<ArchivePolicy> parse_archive_policy(std::string_view text);

// Reads and validates the policy under `policy_root`. None when the ManagedArchive folder or its
// DevicePolicy file does not exist; `io` when the policy cannot be read (access denied, not a
// regular file, the folder path not a folder); `archive_policy` when its text breaks a rule.
// The file's bytes are decoded as UTF-8 with invalid sequences replaced by U+FFFD and trailing
// NUL characters removed before the size limit applies.
core::Result<std::optional<ArchivePolicy>> load_archive_policy(const std::filesystem::path& policy_root);
// The same under machine_policy_root().
core::Result<std::optional<ArchivePolicy>> load_archive_policy();

// The HTTPS client for the archive service: 15 s to connect, 600 s for a whole request, no
// redirects followed. Without `gateway_ca` it verifies against the system trust store; with it,
// that certificate is the only trusted root. `archive_transport` when `gateway_ca` is not a
// certificate the TLS layer can use as a trust anchor.
core::Result<net::HttpClient> archive_http_client(const std::optional<std::string>& gateway_ca);

}  // namespace tavrin::archive
