/*
 * Checks the minisign parsers and the verifier with texts made by a freshly generated TestSigner
 * key, so no fixed key or signature is stored here. The first test parses a key and a signature,
 * verifies them over the signed data, then changes one input at a time. The second gives the
 * parsers damaged texts and a few they must accept.
 */
#include "archive/update_minisign.h"

#include <gtest/gtest.h>

#include "archive/update_test_signer.h"

namespace tavrin::archive {
namespace {

using testing::TestSigner;

TEST(UpdateMinisign, VerifiesBothModesAndRejectsTampering) {
  TestSigner signer;
  TestSigner other;
  auto key = parse_minisign_public_key(signer.public_key_text());
  ASSERT_TRUE(key);
  const std::string data = "installer bytes";
  const std::string comment = "timestamp:1\tfile:Tavrin_1.0.0_x64-setup.exe";

  for (bool prehashed : {true, false}) {
    auto sig = parse_minisign_signature(signer.signature_text(data, comment, prehashed));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_EQ(sig->trusted_comment, comment);
    EXPECT_TRUE(verify_minisign(*key, *sig, data));

    std::string altered = data;
    // Flips the lowest bit of the fourth byte: "installer" becomes "insualler", with the length
    // unchanged.
    altered[3] ^= 1;
    EXPECT_FALSE(verify_minisign(*key, *sig, altered)) << "altered byte";

    // The data and its signature still match here, so the refusal has to come from the second
    // signature, which covers the comment.
    auto comment_changed = *sig;
    comment_changed.trusted_comment = "timestamp:1\tfile:Tavrin_9.0.0_x64-setup.exe";
    EXPECT_FALSE(verify_minisign(*key, comment_changed, data)) << "trusted comment changed";
  }

  auto foreign = parse_minisign_signature(other.signature_text(data, comment));
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(verify_minisign(*key, *foreign, data)) << "other key";
  // Key ids are random per signer, so the check above can already fail on the id. With the id
  // copied, the Ed25519 check itself has to refuse.
  foreign->key_id = key->key_id;
  EXPECT_FALSE(verify_minisign(*key, *foreign, data)) << "other key under our key id";
}

TEST(UpdateMinisign, RefusesMalformedTexts) {
  TestSigner signer;
  const std::string pub = signer.public_key_text();
  const std::string key_line = pub.substr(pub.find('\n') + 1);
  EXPECT_FALSE(parse_minisign_public_key(key_line)) << "bare key line";
  // Four base64 characters are three bytes, so the line still decodes, but to 39 bytes instead of
  // 42.
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\n" + key_line.substr(4)));
  EXPECT_TRUE(parse_minisign_public_key(pub + "\n"));

  const std::string sig = signer.signature_text("x", "file:a");
  EXPECT_TRUE(parse_minisign_signature(sig));
  EXPECT_FALSE(parse_minisign_signature(sig.substr(sig.find('\n') + 1))) << "no untrusted comment";
  std::string no_trusted = sig;
  no_trusted.replace(no_trusted.find("trusted comment: "), 17, "comment: ");
  EXPECT_FALSE(parse_minisign_signature(no_trusted));
}

}  // namespace
}  // namespace tavrin::archive
