// The release check of a portal's manifest and the minisign signature text it carries. The input
// is, after a byte that chooses the mode:
//   0: the manifest text itself;
//   1: a signature text, carried base64-encoded by an otherwise valid manifest of a newer release;
//   2: a trusted comment, a line feed and a manifest text: the harness signs the comment with the
//      policy's key (so the signature holds) and puts the signature, base64-encoded, wherever the
//      manifest says @SIGNATURE@.
// Whatever the input, the check offers only a newer plain release, from the portal's own artifact
// address, whose signature names that artifact; it fails only with the release or signature
// error; and a signature made with the policy's key verifies over its data and over nothing else.
#include <string>

#include <nlohmann/json.hpp>

#include "archive/update_minisign.h"
#include "archive/update_release.h"
#include "archive/update_test_signer.h"
#include "harness.h"

namespace {

using tavrin::fuzz::check;
using namespace tavrin::archive;

constexpr std::string_view kPortal = "https://updates.example.test/tavrin-updates/";
constexpr std::string_view kRunning = "1.4.0";

const tavrin::archive::testing::TestSigner& signer() {
  static const tavrin::archive::testing::TestSigner made;
  return made;
}

const UpdatePolicy& policy() {
  static const UpdatePolicy made = [] {
    auto validated = validate_update_policy(kPortal, signer().public_key_base64());
    check(validated.has_value(), "the harness policy is invalid");
    return *validated;
  }();
  return made;
}

std::string manifest_with_signature(std::string_view signature_base64) {
  nlohmann::json manifest = {
      {"version", "9.9.9"},
      {"notes", "Fixes"},
      {"platforms",
       {{std::string(kPlatformKey),
         {{"url", std::string(kPortal) + "artifacts/Tavrin_9.9.9_x64-setup.exe"}, {"signature", signature_base64}}}}}};
  return manifest.dump();
}

void check_release_of(std::string_view manifest) {
  auto checked = check_release(manifest, kRunning, policy());
  if (!checked) {
    check(checked.error().is_other("update_release") || checked.error().is_other("update_signature"),
          "the release check failed with another error");
    return;
  }
  if (!*checked) return;
  const PendingUpdate& pending = **checked;
  auto version = parse_semver(pending.version);
  check(version && version->pre_release.empty() && version->build.empty(), "a release with an odd version is offered");
  check(compare_semver(*version, *parse_semver(kRunning)) > 0, "an older release is offered");
  const std::string artifact = "Tavrin_" + pending.version + "_x64-setup.exe";
  check(pending.artifact_url == std::string(kPortal) + "artifacts/" + artifact, "the artifact is not the portal's");
  check(("\t" + pending.signature.trusted_comment + "\t").find("\tfile:" + artifact + "\t") != std::string::npos,
        "the signature does not name the artifact");
}

}  // namespace

TV_FUZZ_TARGET(update_manifest) {
  tavrin::fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte() % 3;
  const std::string_view rest = input.rest();
  if (mode == 0) {
    check_release_of(rest);
  } else if (mode == 1) {
    (void)parse_minisign_signature(rest);
    check_release_of(manifest_with_signature(tavrin::archive::testing::base64(rest)));
  } else {
    const std::size_t line_end = rest.find('\n');
    const std::string_view comment = rest.substr(0, line_end);
    std::string manifest(line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1));
    const std::string signed_data = "installer bytes";
    const std::string text = signer().signature_text(signed_data, comment, (size & 1) != 0);
    auto signature = parse_minisign_signature(text);
    if (signature && signature->trusted_comment == comment) {
      auto key = parse_minisign_public_key(signer().public_key_text());
      check(key.has_value(), "the harness key does not read");
      check(verify_minisign(*key, *signature, signed_data), "a good signature does not verify");
      check(!verify_minisign(*key, *signature, signed_data + "!"), "a signature verifies over other data");
    }
    const std::string placeholder = "@SIGNATURE@";
    const std::string encoded = tavrin::archive::testing::base64(text);
    for (std::size_t at; (at = manifest.find(placeholder)) != std::string::npos;) {
      manifest.replace(at, placeholder.size(), encoded);
    }
    check_release_of(manifest);
  }
  return 0;
}
