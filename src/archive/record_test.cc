/*
 * Seals archive records and opens them again with a separate reader, so writer and reader have to
 * agree on the layout byte for byte. Most tests build a record from sample metadata for a fixed
 * recovery key, then decrypt it or compare slices at literal offsets; others pin the source digest
 * or the derived key without sealing anything. Offsets, magic, error texts and hashes are largely
 * written out as literals, so a changed constant fails a test instead of moving the expectation
 * with it. The tests share only constants and helpers that return fresh values, so their order
 * does not matter.
 */
#include "archive/record.h"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

namespace tavrin::archive {
namespace {

// The recovery side of the record layout, written here against OpenSSL directly: X25519 with the
// recovery private key, HKDF-SHA256, AES-256-GCM with the header as additional data.
struct Opened {
  // The length as read from the decrypted prefix, kept apart from the metadata it delimits.
  std::uint32_t metadata_length = 0;
  std::string metadata;
  std::string message;
};

// Rebuilds the AES key from the ephemeral public key and salt in the header, decrypts, then splits
// the plaintext at its length prefix. Every failure gives nullopt without saying which step
// refused, so a test can tell only that a record did not open.
std::optional<Opened> open_record(std::string_view record, const X25519PrivateKey& recovery_private) {
  // The length check comes first because the fixed header offsets below are read without further
  // checks, and it keeps the subtraction for n from wrapping.
  if (record.size() < kArchiveRecordOverhead || !record.starts_with("TAVRINMAIL1")) return std::nullopt;
  const auto* header = reinterpret_cast<const unsigned char*>(record.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, recovery_private.data(), 32), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, header + 43, 32), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> agree(EVP_PKEY_CTX_new(own.get(), nullptr),
                                                                     EVP_PKEY_CTX_free);
  unsigned char secret[32];
  std::size_t secret_length = sizeof secret;
  if (EVP_PKEY_derive_init(agree.get()) != 1 || EVP_PKEY_derive_set_peer(agree.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(agree.get(), secret, &secret_length) != 1) {
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> hkdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                    EVP_PKEY_CTX_free);
  unsigned char key[32];
  std::size_t key_length = sizeof key;
  // The info length of 17 leaves out the literal's terminating NUL; counting it would derive a
  // different key and no record would open.
  if (EVP_PKEY_derive_init(hkdf.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(hkdf.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(hkdf.get(), header + 75, 16) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(hkdf.get(), secret, 32) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(hkdf.get(), reinterpret_cast<const unsigned char*>("tavrin-archive-v1"), 17) != 1 ||
      EVP_PKEY_derive(hkdf.get(), key, &key_length) != 1) {
    return std::nullopt;
  }
  // The smallest accepted record, 123 bytes, gives n = 123 - 103 - 16 = 4: a length prefix with
  // neither metadata nor message.
  const std::size_t n = record.size() - kArchiveHeaderBytes - kArchiveTagBytes;
  std::string plain(n, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> gcm(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int out = 0;
  std::string tag(record.substr(record.size() - 16));
  // The order matters: the cipher is chosen before the nonce length, and key and nonce are set
  // after both. The update with a null output feeds the header in as additional data and must
  // precede the ciphertext. The final call compares the tag, so nothing decrypted is returned
  // unless header and ciphertext are both intact.
  if (EVP_DecryptInit_ex(gcm.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(gcm.get(), nullptr, nullptr, key, header + 91) != 1 ||
      EVP_DecryptUpdate(gcm.get(), nullptr, &out, header, 103) != 1 ||
      EVP_DecryptUpdate(gcm.get(), reinterpret_cast<unsigned char*>(plain.data()), &out, header + 103,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(gcm.get(), nullptr, &out) != 1) {
    return std::nullopt;
  }
  if (plain.size() < 4) return std::nullopt;
  Opened opened;
  // Big-endian: each round shifts the earlier bytes up, so 00 00 01 02 becomes 1 * 256 + 2 = 258.
  // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
  for (int i = 0; i < 4; ++i) opened.metadata_length = (opened.metadata_length << 8) | static_cast<unsigned char>(plain[i]);
  // Compared by subtracting 4 from the size, as adding 4 to a 32-bit length near its maximum would
  // wrap round and pass.
  if (opened.metadata_length > plain.size() - 4) return std::nullopt;
  opened.metadata = plain.substr(4, opened.metadata_length);
  // An empty message leaves the start exactly at the end of the plaintext, where substr returns an
  // empty string and does not throw.
  opened.message = plain.substr(4 + opened.metadata_length);
  return opened;
}

// The key pair of RFC 7748 section 6.1 ("Bob"), as the organisation's recovery key.
constexpr X25519PrivateKey kRecoveryPrivate = {0x5d, 0xab, 0x08, 0x7e, 0x62, 0x4a, 0x8a, 0x4b, 0x79, 0xe1, 0x7f,
                                               0x8b, 0x83, 0x80, 0x0e, 0xe6, 0x6f, 0x3b, 0xb1, 0x29, 0x26, 0x18,
                                               0xb6, 0xfd, 0x1c, 0x2f, 0x8b, 0x27, 0xff, 0x88, 0xe0, 0xeb};
// Has to stay the public half of kRecoveryPrivate: records are sealed to this key and opened with
// the other.
constexpr RecoveryKey kRecoveryPublic = {0xde, 0x9e, 0xdb, 0x7d, 0x7b, 0x7d, 0xc1, 0xb4, 0xd3, 0x5b, 0x61,
                                         0xc2, 0xec, 0xe4, 0x35, 0x37, 0x3f, 0x83, 0x43, 0xc8, 0x5b, 0x78,
                                         0x67, 0x4d, 0xad, 0xfc, 0x7e, 0x14, 0x6f, 0x88, 0x2b, 0x4f};

// Bytes 1 to 32, a pattern that is easy to reproduce when recomputing the expected digest by hand.
// It serves only as digest input here, never for sealing.
RecoveryKey counting_key() {
  RecoveryKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return key;
}

// The source_sha256 is stale on purpose: the round trip expects the real hash in the sealed
// metadata, which shows that build_archive_record replaces whatever was there.
ArchiveMetadata sample_input() {
  return {.mailbox = "archive@example.org",
          .folder = "INBOX",
          .uid_validity = 1700000000,
          .uid = 9,
          .message_date = 1765000000,
          .internal_date = 1765000100,
          .flags = {"\\Seen", "$Label1"},
          .source_sha256 = "left over from elsewhere"};
}

TEST(ArchiveRecord, RoundTripsTheMessageAndItsExactMetadata) {
  struct Case {
    std::string name;
    ArchiveMetadata input;
    std::string message;
    std::string metadata;
  };
  const std::string eml = "Subject: hi\r\n\r\nbody\r\n";
  // The hash of eml above, written out so that the expected JSON does not depend on the hashing
  // under test. Changing eml means changing this too.
  const std::string eml_sha = "c41a1d1716991e03fb5a3e9fa96cbd431efb945f1fd51d6d67a7a25c8d61c496";
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // The cases cover the largest 32-bit uid_validity, a negative date, an internal date of 0 as
  // distinct from null, and JSON escaping next to UTF-8 that stays unescaped. The binary message
  // passes its length of 6 explicitly, since its NUL would otherwise end the string after one
  // byte.
  const Case cases[] = {
      {"flags and dates", sample_input(), eml,
       R"({"mailbox":"archive@example.org","folder":"INBOX","uid_validity":1700000000,"uid":9,)"
       R"("message_date":1765000000,"internal_date":1765000100,"flags":["\\Seen","$Label1"],)"
       R"("source_sha256":")" + eml_sha + R"("})"},
      {"no flags, no internal date, empty message",
       {.mailbox = "a@b", .folder = "Sent", .uid_validity = 4294967295u, .uid = 1, .message_date = -5,
        .internal_date = std::nullopt, .flags = {}, .source_sha256 = {}},
       "",
       R"({"mailbox":"a@b","folder":"Sent","uid_validity":4294967295,"uid":1,"message_date":-5,)"
       R"("internal_date":null,"flags":[],"source_sha256":")" + empty_sha + R"("})"},
      {"non-ASCII folder with quote and control character",
       {.mailbox = "a@b", .folder = "Caf\u00e9 \"q\"\x01", .uid_validity = 7, .uid = 42, .message_date = 0,
        .internal_date = 0, .flags = {"\\Flagged"}, .source_sha256 = {}},
       eml,
       "{\"mailbox\":\"a@b\",\"folder\":\"Caf\u00e9 \\\"q\\\"\\u0001\",\"uid_validity\":7,\"uid\":42,"
       "\"message_date\":0,\"internal_date\":0,\"flags\":[\"\\\\Flagged\"],\"source_sha256\":\"" + eml_sha + "\"}"},
      {"binary message with NUL bytes", sample_input(), std::string("a\0b\r\n\xff", 6), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = build_archive_record(c.input, c.message, kRecoveryPublic);
    ASSERT_TRUE(record.has_value()) << record.error().debug();
    auto opened = open_record(*record, kRecoveryPrivate);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->message, c.message);
    EXPECT_EQ(opened->metadata_length, opened->metadata.size());
    // An empty expectation means the case checks only the message, size and digest, as the binary
    // one does.
    if (!c.metadata.empty()) {
      EXPECT_EQ(opened->metadata, c.metadata);
    }
    EXPECT_EQ(record->size(), c.message.size() + opened->metadata.size() + 123);

    ArchiveMetadata metadata = c.input;
    // The digest covers the content hash, so it must be set here just as the build does; the
    // input's own value is stale or empty.
    metadata.source_sha256 = hex_lower(sha256_of(c.message));
    const Sha256Digest digest = archive_source_digest(metadata, kRecoveryPublic);
    EXPECT_EQ(record->substr(11, 32), std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }
}

TEST(ArchiveRecord, SourceDigestCoversKeyMailboxFolderUidsAndContent) {
  ArchiveMetadata metadata{"archive@example.org", "Caf\u00e9 \"q\"", 7, 42, 0, std::nullopt, {},
                           "c41a1d1716991e03fb5a3e9fa96cbd431efb945f1fd51d6d67a7a25c8d61c496"};
  // SHA-256 of "tavrin-source-v1" NUL, bytes 1..32, mailbox NUL, folder NUL, 7 and 42 as four
  // bytes each, and the hex text.
  EXPECT_EQ(hex_lower(archive_source_digest(metadata, counting_key())),
            "97c01989bba1b755bec4ffff42a52348a7c439f6de287f1f1e51f93df2f41a6f");
  // Dates and flags are not part of it; every other input is.
  ArchiveMetadata dated = metadata;
  dated.message_date = 99;
  dated.internal_date = 5;
  dated.flags = {"\\Seen"};
  EXPECT_EQ(archive_source_digest(dated, counting_key()), archive_source_digest(metadata, counting_key()));
  // The key and the uid are varied one at a time; mailbox, folder, uid_validity and content hash
  // are held by the pinned value above.
  EXPECT_NE(archive_source_digest(metadata, kRecoveryPublic), archive_source_digest(metadata, counting_key()));
  ArchiveMetadata moved = metadata;
  moved.uid = 43;
  EXPECT_NE(archive_source_digest(moved, counting_key()), archive_source_digest(metadata, counting_key()));
}

TEST(ArchiveRecord, SealingTwiceGivesFreshRecordsWithOneDigest) {
  auto first = build_archive_record(sample_input(), "message", kRecoveryPublic);
  auto second = build_archive_record(sample_input(), "message", kRecoveryPublic);
  ASSERT_TRUE(first && second);
  // The first 43 bytes are the 11 of the magic and the 32 of the source digest, which depend on
  // the input alone.
  EXPECT_EQ(first->substr(0, 43), second->substr(0, 43));
  EXPECT_NE(first->substr(43, 32), second->substr(43, 32));  // ephemeral key
  EXPECT_NE(first->substr(75, 16), second->substr(75, 16));  // salt
  EXPECT_NE(first->substr(91, 12), second->substr(91, 12));  // nonce
  EXPECT_NE(first->substr(103), second->substr(103));
}

TEST(ArchiveRecord, AnyChangedByteMakesTheRecordUnreadable) {
  auto record = build_archive_record(sample_input(), "Subject: x\r\n\r\nhello\r\n", kRecoveryPublic);
  ASSERT_TRUE(record.has_value());
  // Shows that the undamaged record opens, so each refusal below comes from the flipped bit.
  ASSERT_TRUE(open_record(*record, kRecoveryPrivate).has_value());
  // The first and last byte of each header field, then the ciphertext's first byte, one inside the
  // metadata (which starts at 107), its last byte, and both ends of the tag. A change to the
  // digest at 11 to 42 affects neither key nor nonce, so only the additional data reveals it.
  const std::size_t offsets[] = {0, 10, 11, 42, 43, 74, 75, 90, 91, 102, 103, 110, record->size() - 17,
                                 record->size() - 16, record->size() - 1};
  for (std::size_t at : offsets) {
    // A new copy each round keeps the damage to a single bit.
    std::string damaged = *record;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_FALSE(open_record(damaged, kRecoveryPrivate).has_value()) << "byte " << at;
  }
}

TEST(ArchiveRecord, KeyAgreementIsTheSameFromEitherSide) {
  const ArchiveSalt salt{1, 2, 3};
  X25519PrivateKey ephemeral{};
  // Any 32 bytes will do as an X25519 private key, because the algorithm fixes the required bits
  // itself.
  ephemeral.fill(0x42);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ephemeral.data(), 32), EVP_PKEY_free);
  RecoveryKey ephemeral_public{};
  std::size_t length = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), ephemeral_public.data(), &length), 1);
  auto sealing = derive_archive_key(ephemeral, kRecoveryPublic, salt);
  auto opening = derive_archive_key(kRecoveryPrivate, ephemeral_public, salt);
  ASSERT_TRUE(sealing && opening);
  EXPECT_EQ(*sealing, *opening);
  auto other_salt = derive_archive_key(ephemeral, kRecoveryPublic, ArchiveSalt{9});
  ASSERT_TRUE(other_salt);
  EXPECT_NE(*sealing, *other_salt);
}

TEST(ArchiveRecord, LowOrderRecoveryKeyCannotSeal) {
  // Points whose agreement is all zero whatever the private key: zero and one.
  RecoveryKey zero{};
  RecoveryKey one{};
  // The coordinate is little-endian, so setting the first byte makes the number one.
  one[0] = 1;
  for (const auto& key : {zero, one}) {
    auto record = build_archive_record(sample_input(), "m", key);
    // Sealing has to fail here: with an all-zero secret, the key would follow from the salt, which
    // stands in the clear.
    ASSERT_FALSE(record.has_value());
    EXPECT_TRUE(record.error().is_other("archive_encrypt"));
    EXPECT_EQ(record.error().message(), "Could not encrypt the archive record");
  }
}

TEST(ArchiveRecordDigest, ChecksOnlyLengthAndMagic) {
  std::string digest_bytes;
  for (int i = 0; i < 32; ++i) digest_bytes.push_back(static_cast<char>(0xA0 + i));
  const std::string digest_hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  // Magic and digest take 43 bytes and the rest is 'x', so the 124-byte record ends in 81 of them.
  // Nothing is encrypted, which shows that reading the digest needs no key.
  auto record_of = [&](std::string_view magic, std::size_t size) {
    std::string r = std::string(magic) + digest_bytes;
    r.resize(size, 'x');
    return r;
  };
  struct Case {
    std::string name;
    std::string record;
    std::optional<std::string> expected;
  };
  // The pair 124 and 123 pins the limit: 123 is the bare overhead, and a sealed record is longer
  // because its JSON is never empty.
  const Case cases[] = {
      {"124 bytes", record_of("TAVRINMAIL1", 124), digest_hex},
      {"123 bytes", record_of("TAVRINMAIL1", 123), std::nullopt},
      {"empty", "", std::nullopt},
      {"magic only", "TAVRINMAIL1", std::nullopt},
      {"other magic", record_of("TAVRINMAIL2", 500), std::nullopt},
      {"lower-case magic", record_of("tavrinmail1", 500), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto digest = archive_record_digest_hex(c.record);
    if (c.expected) {
      ASSERT_TRUE(digest.has_value()) << digest.error().debug();
      EXPECT_EQ(*digest, *c.expected);
    } else {
      ASSERT_FALSE(digest.has_value());
      EXPECT_TRUE(digest.error().is_other("archive_spool"));
      EXPECT_EQ(digest.error().message(), "The encrypted archive record is invalid");
    }
  }
  auto sealed = build_archive_record(sample_input(), "m", kRecoveryPublic);
  ASSERT_TRUE(sealed);
  auto sealed_digest = archive_record_digest_hex(*sealed);
  ASSERT_TRUE(sealed_digest);
  // Date and flags differ from sample_input without effect, as the digest leaves them out; the
  // other fields must match it.
  ArchiveMetadata metadata{"archive@example.org", "INBOX", 1700000000, 9, 0, std::nullopt, {},
                           hex_lower(sha256_of("m"))};
  EXPECT_EQ(*sealed_digest, hex_lower(archive_source_digest(metadata, kRecoveryPublic)));
}

}  // namespace
}  // namespace tavrin::archive
