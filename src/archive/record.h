// Sealed archive records: every message the managed archive copies leaves the machine as one
// record, the raw message with a small JSON description, encrypted to the organisation's X25519
// recovery public key so that only the holder of the recovery private key can read it.
//
// Layout (integers big-endian):
//   0    11  magic "TAVRINMAIL1"
//   11   32  source digest, in the clear (names the record on the archive service)
//   43   32  ephemeral X25519 public key
//   75   16  HKDF salt
//   91   12  AES-256-GCM nonce
//   103  n   ciphertext of: u32 metadata length m, m bytes of metadata JSON, the raw message
//   103+n 16 GCM tag
// The 103-byte header is the additional authenticated data, so no header byte can change
// unnoticed. The key is HKDF-SHA256(salt, X25519(ephemeral, recovery), "tavrin-archive-v1").
// The program only seals; the recovery side opens records by the same layout.
//
// Thread contract: pure functions (apart from the operating system's random source); any thread.
// Sealing a large message is CPU-bound: callers run it on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/policy.h"
#include "core/error.h"

namespace tavrin::archive {

inline constexpr std::string_view kArchiveEncryptCode = "archive_encrypt";
inline constexpr std::string_view kArchiveEncryptMessage = "Could not encrypt the archive record";
inline constexpr std::string_view kArchiveSpoolCode = "archive_spool";
inline constexpr std::string_view kArchiveSpoolMessage = "The encrypted archive record is invalid";

inline constexpr std::string_view kArchiveRecordMagic = "TAVRINMAIL1";
inline constexpr std::size_t kArchiveHeaderBytes = 103;
inline constexpr std::size_t kArchiveTagBytes = 16;
// Header, length prefix and tag: a record is this plus the metadata and the message.
inline constexpr std::size_t kArchiveRecordOverhead = kArchiveHeaderBytes + 4 + kArchiveTagBytes;

using Sha256Digest = std::array<std::uint8_t, 32>;
using ArchiveKey = std::array<std::uint8_t, 32>;
using X25519PrivateKey = std::array<std::uint8_t, 32>;
using ArchiveSalt = std::array<std::uint8_t, 16>;

// The description sealed with each message. Serialised with its keys in this order.
struct ArchiveMetadata {
  std::string mailbox;        // the archive mailbox (the policy's)
  std::string folder;         // IMAP name of the folder the message was read from
  std::uint32_t uid_validity = 0;
  std::uint32_t uid = 0;
  std::int64_t message_date = 0;                // Unix seconds, as stored locally
  std::optional<std::int64_t> internal_date;    // the server's INTERNALDATE; null when none
  std::vector<std::string> flags;               // system flags with their backslash, keywords as is
  std::string source_sha256;                    // lower-case hex SHA-256 of the raw message
};

Sha256Digest sha256_of(std::string_view bytes);
std::string hex_lower(std::string_view bytes);
std::string hex_lower(const Sha256Digest& digest);

// Compact JSON of the metadata, keys in their fixed order, internal_date null when unknown.
std::string archive_metadata_json(const ArchiveMetadata& metadata);

// SHA-256 of "tavrin-source-v1" NUL, the recovery key, mailbox NUL, folder NUL, uid_validity and
// uid (4 bytes each), and the 64 hex characters of source_sha256.
Sha256Digest archive_source_digest(const ArchiveMetadata& metadata, const RecoveryKey& recovery_key);

// HKDF-SHA256 of the X25519 agreement between the two keys. Either side's private key with the
// other side's public key gives the same result. `archive_encrypt` when the agreement fails or its
// shared secret is all zero.
core::Result<ArchiveKey> derive_archive_key(const X25519PrivateKey& private_key, const RecoveryKey& public_key,
                                            const ArchiveSalt& salt);

// Seals the message with a fresh salt, nonce and ephemeral key. `archive_encrypt` for any
// cryptographic failure and for metadata JSON of 2^32 bytes or more.
core::Result<std::string> seal_archive_record(const ArchiveMetadata& metadata, std::string_view raw_message,
                                              const RecoveryKey& recovery_key);

// Sets the metadata's source_sha256 from the raw bytes (whatever it held) and seals the record.
core::Result<std::string> build_archive_record(ArchiveMetadata metadata, std::string_view raw_message,
                                               const RecoveryKey& recovery_key);

// The source digest of a spooled record as 64 lower-case hex characters. `archive_spool` when the
// record is 123 bytes or shorter or does not begin with the magic; nothing else is checked (the
// archive service refuses a record damaged beyond that).
core::Result<std::string> archive_record_digest_hex(std::string_view record);

}  // namespace tavrin::archive
