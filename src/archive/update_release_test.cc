/*
 * Tests policy validation, policy loading, version ordering and the release check, with keys and
 * signatures made by TestSigner. The load tests build a temporary folder tree with the marker and
 * policy file in place of the machine's own. The release tests start from a valid manifest and
 * change it case by case. Expected failures are compared by error code, since the code tells a bad
 * policy, release or signature apart.
 */
#include "archive/update_release.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/update_test_signer.h"
#include "support/temp_dir.h"

namespace tavrin::archive {
namespace {

using testing::base64;
using testing::TestSigner;
namespace fs = std::filesystem;

std::string code_of(const core::AppError& e) { return std::string(e.code()); }

TEST(UpdatePolicyValidation, PortalMustBeTheHttpsUpdateFolder) {
  TestSigner signer;
  const std::string key = signer.public_key_base64();
  struct Case {
    std::string_view portal;
    std::optional<std::string_view> normalised;  // none: update_policy
  };
  // The accepted rows show the normalising: zero, one or two trailing slashes give one, the host
  // becomes lower case and a port is kept. The refused rows cover path, scheme, user information,
  // query and fragment, including an empty query.
  const Case cases[] = {
      {"https://updates.example.com/tavrin-updates", "https://updates.example.com/tavrin-updates/"},
      {"https://updates.example.com/tavrin-updates/", "https://updates.example.com/tavrin-updates/"},
      {"https://updates.example.com/tavrin-updates//", "https://updates.example.com/tavrin-updates/"},
      {"https://Updates.Example.com:8443/tavrin-updates", "https://updates.example.com:8443/tavrin-updates/"},
      {"https://updates.example.com/tavrin-updates/beta", std::nullopt},
      {"https://updates.example.com/other", std::nullopt},
      {"https://updates.example.com/", std::nullopt},
      {"http://updates.example.com/tavrin-updates", std::nullopt},
      {"https://user@updates.example.com/tavrin-updates", std::nullopt},
      {"https://user:pw@updates.example.com/tavrin-updates", std::nullopt},
      {"https://updates.example.com/tavrin-updates?x=1", std::nullopt},
      {"https://updates.example.com/tavrin-updates?", std::nullopt},
      {"https://updates.example.com/tavrin-updates#top", std::nullopt},
      {"/tavrin-updates", std::nullopt},
  };
  for (const auto& c : cases) {
    auto policy = validate_update_policy(c.portal, key);
    if (c.normalised) {
      // The text after << is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a policy.
      ASSERT_TRUE(policy) << c.portal << ": " << policy.error().debug();
      EXPECT_EQ(policy->portal, *c.normalised);
      EXPECT_EQ(policy->public_key_text, signer.public_key_text());
    } else {
      ASSERT_FALSE(policy) << c.portal;
      EXPECT_EQ(code_of(policy.error()), "update_policy");
    }
  }
}

TEST(UpdatePolicyValidation, KeyMustBeBase64OfAPublicKeyFile) {
  TestSigner signer;
  const std::string text = signer.public_key_text();
  const std::string bare_line = text.substr(text.find('\n') + 1);
  const std::string portal = "https://u.example.com/tavrin-updates";
  // The four keys fail in different ways: a key line without its comment line, a key file that was
  // not encoded, bytes that are not UTF-8, and plain text that is not base64.
  for (const std::string& key : {base64(bare_line), text, base64("\xff\xfe"), std::string("not base64")}) {
    auto policy = validate_update_policy(portal, key);
    ASSERT_FALSE(policy) << key;
    EXPECT_EQ(code_of(policy.error()), "update_policy");
  }
}

// Uses two signers, so the key text in a loaded policy shows whether the built-in or the
// organisation's source was taken.
class UpdatePolicyLoad : public ::testing::Test {
 protected:
  tavrin::testing::TempDir dir{"tavrin-update-policy"};
  TestSigner builtin;
  TestSigner org;
  // Its initialisers read `dir` and `builtin`, so it must stay declared after them. The white
  // space around the default texts checks that loading trims them.
  PolicySources sources{.exe_dir = dir / "bin",
                        .policy_root = dir / "etc",
                        .default_portal = " https://default.example.com/tavrin-updates\n",
                        .default_public_key = builtin.public_key_base64() + "\n"};

  // Creates "bin" but not "etc", so a test starts without a ManagedUpdates folder and thus without
  // an organisation policy.
  void SetUp() override { fs::create_directories(dir / "bin"); }
  void write_policy(std::string_view text) {
    fs::create_directories(dir / "etc" / "ManagedUpdates");
    tavrin::testing::write_file(dir / "etc" / "ManagedUpdates" / "Policy", text);
  }
  std::string org_policy() const {
    return nlohmann::json{{"portalUrl", "https://org.example.com/tavrin-updates"}, {"publicKey", org.public_key_base64()}}
        .dump();
  }
};

TEST_F(UpdatePolicyLoad, BuiltInDefaultOnlyWithoutTheMachineKey) {
  // No policy has been written yet, so this load must use the built-in default.
  auto policy = load_update_policy(sources);
  ASSERT_TRUE(policy) << policy.error().debug();
  ASSERT_TRUE(*policy);
  EXPECT_EQ((*policy)->portal, "https://default.example.com/tavrin-updates/");
  EXPECT_EQ((*policy)->public_key_text, builtin.public_key_text());

  // The organisation's value is read as the archive's policy is: trailing NULs go.
  for (const std::string& suffix : {std::string(), std::string("\0\0", 2)}) {
    // Writing the policy creates the folder, which switches the source. The second suffix is built
    // with a length of 2, since its literal would otherwise end at the first NUL.
    write_policy(org_policy() + suffix);
    policy = load_update_policy(sources);
    ASSERT_TRUE(policy && *policy) << (policy ? "no policy" : policy.error().debug());
    EXPECT_EQ((*policy)->portal, "https://org.example.com/tavrin-updates/");
    EXPECT_EQ((*policy)->public_key_text, org.public_key_text());
  }
}

TEST_F(UpdatePolicyLoad, MarkerMeansNoPolicyWhateverTheMachineHolds) {
  // Deliberately broken: without the marker this content gives `update_policy`, so a success below
  // proves that the marker is looked at first.
  write_policy("not json");
  tavrin::testing::write_file(dir / "bin" / ".managed-updates.xml", "");
  auto policy = load_update_policy(sources);
  // The outer result is a success and the inner optional is empty, so the two levels are checked
  // separately.
  ASSERT_TRUE(policy);
  EXPECT_FALSE(*policy);
  auto required = require_update_portal(sources);
  ASSERT_FALSE(required);
  EXPECT_EQ(code_of(required.error()), "update_unconfigured");
}

TEST_F(UpdatePolicyLoad, BrokenMachinePolicyIsAnErrorNotTheDefault) {
  // A valid policy in itself; the spaces are put in before its closing brace, where JSON allows
  // them. For a policy of 300 bytes the last case has 299 + 1749 + 1 = 2049 bytes, one over the
  // limit, so size is its only fault. The later write has 299 + 1748 + 1 = 2048 and must load.
  const std::string padded = org_policy();
  const std::string cases[] = {
      "not json",
      R"({"portalUrl":"https://org.example.com/tavrin-updates"})",
      nlohmann::json{{"portalUrl", "https://org.example.com/tavrin-updates"},
                     {"publicKey", org.public_key_base64()},
                     {"extra", 1}}
          .dump(),
      nlohmann::json{{"portalUrl", 5}, {"publicKey", org.public_key_base64()}}.dump(),
      padded.substr(0, padded.size() - 1) + std::string(kMaxUpdatePolicyBytes - padded.size() + 1, ' ') + "}",
  };
  for (const auto& text : cases) {
    write_policy(text);
    auto policy = load_update_policy(sources);
    // The message is cut to 80 characters because the last case is over two thousand long.
    ASSERT_FALSE(policy) << text.substr(0, 80);
    EXPECT_EQ(code_of(policy.error()), "update_policy");
  }
  // A policy of exactly the limit is read.
  write_policy(padded.substr(0, padded.size() - 1) + std::string(kMaxUpdatePolicyBytes - padded.size(), ' ') + "}");
  EXPECT_TRUE(load_update_policy(sources));

  // The key folder without its value.
  fs::remove(dir / "etc" / "ManagedUpdates" / "Policy");
  // The folder still exists without its file, so this must be an error and must not fall back to
  // the default.
  auto policy = load_update_policy(sources);
  ASSERT_FALSE(policy);
  EXPECT_EQ(code_of(policy.error()), "update_policy");
}

TEST(UpdateSemver, PrecedenceAndForm) {
  struct Case {
    std::string_view a, b;
    int order;  // sign of a <=> b
  };
  // In "1.0.0-alpha.2" against "1.0.0-alpha.10" the first identifiers are equal, then the lengths
  // 1 and 2 of the numbers decide, where a text comparison would put 10 first.
  const Case cases[] = {
      {"0.3.2", "0.3.2", 0},         {"0.3.10", "0.3.9", 1},         {"1.0.0", "0.99.99", 1},
      {"1.0.0-alpha", "1.0.0", -1},  {"1.0.0-alpha.1", "1.0.0-alpha", 1}, {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-2", "1.0.0-alpha", -1}, {"1.0.0+build", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto order = compare_semver(*a, *b);
    // An ordering value is not a number, so it is mapped to -1, 0 or 1 to match the table.
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
  // Covers a prefix, a missing number, leading zeros in a number and in a pre-release, empty
  // identifiers and a letter in place of a number.
  for (std::string_view bad : {"v1.0.0", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b", "1.0.x"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

class ReleaseCheck : public ::testing::Test {
 protected:
  TestSigner signer;
  // Needs `signer` to be declared first. The result is dereferenced unchecked, so the portal and
  // key given here must stay valid.
  UpdatePolicy policy = *validate_update_policy("https://u.example.com/tavrin-updates", signer.public_key_base64());

  std::string artifact(std::string_view version) const {
    return "https://u.example.com/tavrin-updates/artifacts/Tavrin_" + std::string(version) + "_x64-setup.exe";
  }
  // Signs the word "bytes" and no real installer. That is enough, because check_release parses the
  // signature and reads its file name without verifying it over data.
  std::string signature(std::string_view version) const {
    return signer.signature_base64("bytes", "timestamp:1\tfile:Tavrin_" + std::string(version) + "_x64-setup.exe");
  }
  nlohmann::json manifest(std::string_view version) const {
    // The JSON library reads a braced list of pairs that start with a string as an object, so the
    // nested braces are needed for this shape.
    return {{"version", version},
            {"notes", "Fixes"},
            {"platforms", {{"linux-x86_64", {{"url", artifact(version)}, {"signature", signature(version)}}}}}};
  }
  // The running version is fixed at 0.3.2; the versions in the tests below are chosen around it.
  core::Result<std::optional<PendingUpdate>> check(const nlohmann::json& m) const {
    return check_release(m.dump(), "0.3.2", policy);
  }
};

TEST_F(ReleaseCheck, NewerReleaseBecomesPendingWithoutBytes) {
  auto m = manifest("0.4.0");
  m["extra"] = true;
  // The url "x" would fail for this build's platform. Another platform's entry needs only the two
  // text fields, so the release is still accepted.
  m["platforms"]["windows-x86_64"] = {{"url", "x"}, {"signature", "y"}};
  auto found = check(m);
  ASSERT_TRUE(found) << found.error().debug();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.4.0");
  EXPECT_EQ((*found)->notes, "Fixes");
  EXPECT_EQ((*found)->artifact_url, artifact("0.4.0"));
  EXPECT_FALSE((*found)->bytes);
  EXPECT_TRUE((*found)->policy.same_policy(policy));

  m["notes"] = nullptr;
  found = check(m);
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE((*found)->notes);
}

TEST_F(ReleaseCheck, SameOrOlderVersionIsNoRelease) {
  // The last version is a pre-release, but it ranks below 0.3.2 and so gives no update instead of
  // an error.
  for (std::string_view v : {"0.3.2", "0.3.1", "0.3.2-rc.1"}) {
    auto found = check(manifest(v));
    ASSERT_TRUE(found) << v;
    EXPECT_FALSE(*found) << v;
  }
}

TEST_F(ReleaseCheck, InvalidReleasesAndSignatures) {
  struct Case {
    std::string name;
    nlohmann::json manifest;
    std::string code;
  };
  // Edits a fresh copy of a valid 0.4.0 manifest, so a case differs from a working one by its edit
  // alone.
  auto with = [&](auto edit) {
    auto m = manifest("0.4.0");
    edit(m);
    return m;
  };
  // The return type is written out as a reference; a deduced one would return a copy and the edits
  // would be lost.
  auto platform_of = [](nlohmann::json& m) -> nlohmann::json& { return m["platforms"]["linux-x86_64"]; };
  const Case cases[] = {
      {"pre-release", manifest("0.4.0-beta.1"), "update_release"},
      {"build metadata", manifest("0.4.0+5"), "update_release"},
      {"leading v", with([](auto& m) { m["version"] = "v0.4.0"; }), "update_release"},
      {"no version", with([](auto& m) { m.erase("version"); }), "update_release"},
      {"notes a number", with([](auto& m) { m["notes"] = 3; }), "update_release"},
      {"no platform", with([](auto& m) { m["platforms"] = nlohmann::json::object(); }), "update_release"},
      {"only another platform's entry", with([](auto& m) {
         // The entry is copied into the new object before the old one is replaced, so the same
         // content ends up under another platform's name.
         m["platforms"] = {{"windows-x86_64", m["platforms"]["linux-x86_64"]}};
       }),
       "update_release"},
      {"url case", with([&](auto& m) { platform_of(m)["url"] = artifact("0.4.0").replace(8, 1, "U"); }),
       "update_release"},
      {"url trailing slash", with([&](auto& m) { platform_of(m)["url"] = artifact("0.4.0") + "/"; }),
       "update_release"},
      {"url other host", with([](auto& m) {
         m["platforms"]["linux-x86_64"]["url"] =
             "https://evil.example.com/tavrin-updates/artifacts/Tavrin_0.4.0_x64-setup.exe";
       }),
       "update_release"},
      {"signature names another file", with([&](auto& m) { platform_of(m)["signature"] = signature("0.3.9"); }),
       "update_signature"},
      {"signature without file field",
       with([&](auto& m) { platform_of(m)["signature"] = signer.signature_base64("bytes", "timestamp:1"); }),
       "update_signature"},
      {"signature not base64", with([&](auto& m) { platform_of(m)["signature"] = "%%%"; }), "update_signature"},
      {"signature text not minisign", with([&](auto& m) { platform_of(m)["signature"] = base64("hello"); }),
       "update_signature"},
  };
  for (const auto& c : cases) {
    auto found = check(c.manifest);
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(code_of(found.error()), c.code) << c.name;
  }
  // Passes raw text because the `check` helper takes a JSON value and could not produce a
  // truncated manifest.
  auto bad_json = check_release("{", "0.3.2", policy);
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(code_of(bad_json.error()), "update_release");
}

}  // namespace
}  // namespace tavrin::archive
