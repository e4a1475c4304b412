// The update policy (the marker beside the executable, the machine policy file, the built-in
// default), the release check of a portal's "latest.json", and the pending update it leaves for
// the download and the install.
//
// On this system the machine policy is the root-owned file <policy root>/ManagedUpdates/Policy: a
// missing ManagedUpdates folder means "no organisation policy" (the built-in default applies);
// a folder without a readable Policy file is an invalid policy.
//
// Thread contract: pure functions apart from the file reads of load_update_policy; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "archive/update_minisign.h"
#include "core/error.h"

namespace tavrin::archive {

// The entry of a release feed's "platforms" that this build installs from.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::size_t kMaxUpdatePolicyBytes = 2048;
inline constexpr std::size_t kMaxManifestBytes = 65536;

// The errors of the update commands, each with its fixed message.
core::AppError update_error(std::string_view code);

struct UpdatePolicy {
  std::string portal;           // "https://host[:port]/tavrin-updates/"
  std::string public_key_text;  // the decoded minisign public-key file
  MinisignPublicKey public_key;

  // Same portal and same key text.
  bool same_policy(const UpdatePolicy& other) const {
    return portal == other.portal && public_key_text == other.public_key_text;
  }
};

// Where the policy comes from.
struct PolicySources {
  // Folder of the running executable (where the marker is looked for); none when unknown.
  std::optional<std::filesystem::path> exe_dir;
  // Base folder of the machine policies.
  std::filesystem::path policy_root;
  // The built-in default, used only when no organisation policy exists.
  std::string default_portal;
  std::string default_public_key;  // base64 of the public-key file
};

// Portal URL text and base64 key text to a policy; failure `update_policy`.
core::Result<UpdatePolicy> validate_update_policy(std::string_view portal_url,
                                                  std::string_view public_key_base64);

// None when the marker exists; otherwise the organisation's or the built-in policy, or
// `update_policy`.
core::Result<std::optional<UpdatePolicy>> load_update_policy(const PolicySources& sources);

// load_update_policy with "no policy" turned into `update_unconfigured`.
core::Result<UpdatePolicy> require_update_portal(const PolicySources& sources);

// A semantic version (2.0): numbers, pre-release identifiers and build metadata.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // without "-"; empty when none
  std::string build;        // without "+"; empty when none
};
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: numbers, then pre-release (a release ranks above its pre-releases), then build
// metadata compared as text so that two different versions never compare equal.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

struct PendingUpdate {
  UpdatePolicy policy;
  std::string version;
  std::optional<std::string> notes;
  std::string artifact_url;
  MinisignSignature signature;
  std::optional<std::string> bytes;  // the verified installer, after a download
};

// The release the manifest offers when it is newer than `running_version`, none when it is not.
// Failures: `update_release` (manifest, version, platform, URL), `update_signature` (signature
// text, signed file name).
core::Result<std::optional<PendingUpdate>> check_release(std::string_view manifest,
                                                         std::string_view running_version,
                                                         const UpdatePolicy& policy);

}  // namespace tavrin::archive
