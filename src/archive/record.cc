/*
 * Builds sealed archive records and reads back the digest that names them. Each record gets a
 * random salt, a random nonce and its own X25519 key pair; the secret shared with the recovery key
 * goes through HKDF-SHA256 to give the AES-256-GCM key for the metadata JSON and the raw message.
 * The ephemeral public key, salt and nonce travel unencrypted in the header, so that the holder of
 * the recovery private key can derive the same key. build_archive_record fills in the message hash
 * and then seals, an order that matters because the hash goes into both the metadata and the
 * source digest.
 */
#include "archive/record.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "core/json.h"

namespace tavrin::archive {

namespace {

using core::AppError;
using core::Result;

// The length is given because the 17th byte is a NUL that belongs to the label; without it the
// view would end after 16 characters.
constexpr std::string_view kSourceLabel{"tavrin-source-v1\0", 17};
// Goes into every derived key, so a reader must use the same bytes; changing it makes records
// already sealed unreadable to code that has the new value.
constexpr std::string_view kKeyInfo = "tavrin-archive-v1";

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

AppError encrypt_error() { return AppError::other(kArchiveEncryptCode, kArchiveEncryptMessage); }

// Most significant byte first, whatever the machine's byte order: 300 becomes 00 00 01 2C.
void append_u32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

template <std::size_t N>
std::string_view as_text(const std::array<std::uint8_t, N>& bytes) {
  // Only a view: the array must outlive it. A temporary passed straight to append lives until the
  // end of that statement, which is long enough.
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

// The X25519 shared secret of a raw private key and a raw public key.
Result<std::array<std::uint8_t, 32>> x25519(const X25519PrivateKey& private_key, const RecoveryKey& public_key) {
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()),
              EVP_PKEY_free);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()),
               EVP_PKEY_free);
  if (!own || !peer) return encrypt_error();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
  std::array<std::uint8_t, 32> secret{};
  // Holds the buffer's capacity on the way in and the number of bytes written on the way out,
  // hence the comparison after the call.
  std::size_t length = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
    return encrypt_error();
  }
  // A public key of small order gives an all-zero secret whatever the private key is. The archive
  // key would then depend only on values that stand in the header.
  if (std::all_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b == 0; })) return encrypt_error();
  return secret;
}

Result<ArchiveKey> hkdf_sha256(const std::array<std::uint8_t, 32>& secret, const ArchiveSalt& salt) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return encrypt_error();
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return encrypt_error();
  char digest[] = "SHA256";
  // OSSL_PARAM serves for input and output alike and so takes non-const pointers; the derivation
  // only reads these, which is why the const_casts are sound. A length of 0 for the digest name
  // means "use strlen".
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kKeyInfo.data()), kKeyInfo.size()),
      OSSL_PARAM_construct_end()};
  ArchiveKey key{};
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) return encrypt_error();
  return key;
}

// A fresh ephemeral key pair: the raw private key and its public key.
Result<std::pair<X25519PrivateKey, RecoveryKey>> ephemeral_key_pair() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return encrypt_error();
  PkeyPtr key(raw, EVP_PKEY_free);
  std::pair<X25519PrivateKey, RecoveryKey> pair{};
  std::size_t private_length = pair.first.size();
  std::size_t public_length = pair.second.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), pair.first.data(), &private_length) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pair.second.data(), &public_length) != 1 ||
      private_length != pair.first.size() || public_length != pair.second.size()) {
    return encrypt_error();
  }
  return pair;
}

// Encrypts `length` bytes at `data` in place; writes the tag to `tag`.
bool aes_gcm_seal_in_place(const ArchiveKey& key, std::string_view nonce, std::string_view aad, char* data,
                           std::size_t length, char* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The order is fixed: the cipher first, then the nonce length, and only then key and nonce,
  // because the length has to be known when the nonce is loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return false;
  }
  int out_length = 0;
  // A null output buffer marks the input as additional data, which is authenticated but not
  // encrypted. It has to go in before any plaintext.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &out_length, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1) {
    return false;
  }
  auto* bytes = reinterpret_cast<unsigned char*>(data);
  // EVP takes int lengths: large messages go through in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  for (std::size_t done = 0; done < length;) {
    const std::size_t n = std::min(kSlice, length - done);
    if (EVP_EncryptUpdate(ctx.get(), bytes + done, &out_length, bytes + done, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(out_length) != n) {
      return false;
    }
    done += n;
  }
  // GCM has no padding, so this writes nothing, but it completes the tag, which can be fetched
  // only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), nullptr, &out_length) != 1 || out_length != 0) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kArchiveTagBytes), tag) == 1;
}

}  // namespace

Sha256Digest sha256_of(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest over a memory buffer cannot fail short of memory exhaustion.
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte such as 0xAE gives the indexes 10 and 14 ("ae"); as a negative char
  // its shifted value would fall outside the table.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_lower(const Sha256Digest& digest) { return hex_lower(as_text(digest)); }

std::string archive_metadata_json(const ArchiveMetadata& metadata) {
  // Keeps keys in insertion order, so the order of the assignments below is the order in the
  // record.
  nlohmann::ordered_json json;
  json["mailbox"] = metadata.mailbox;
  json["folder"] = metadata.folder;
  json["uid_validity"] = metadata.uid_validity;
  json["uid"] = metadata.uid;
  json["message_date"] = metadata.message_date;
  json["internal_date"] = metadata.internal_date ? nlohmann::ordered_json(*metadata.internal_date) : nullptr;
  // Set to an array before the loop, so that a message without flags gives [] and not a missing
  // key.
  json["flags"] = nlohmann::ordered_json::array();
  for (const auto& flag : metadata.flags) json["flags"].push_back(flag);
  json["source_sha256"] = metadata.source_sha256;
  return core::dump_json(json);
}

// Identifies the source of a message for one recovery key. Dates and flags are left out, so a
// changed flag does not change the digest.
Sha256Digest archive_source_digest(const ArchiveMetadata& metadata, const RecoveryKey& recovery_key) {
  std::string input;
  input.reserve(kSourceLabel.size() + 32 + metadata.mailbox.size() + metadata.folder.size() + 2 + 8 + 64);
  input.append(kSourceLabel);
  input.append(as_text(recovery_key));
  // The NUL after each name keeps the boundaries apart: mailbox "ab" with folder "c" and mailbox
  // "a" with folder "bc" would otherwise give the same input.
  input.append(metadata.mailbox).push_back('\0');
  input.append(metadata.folder).push_back('\0');
  append_u32(input, metadata.uid_validity);
  append_u32(input, metadata.uid);
  input.append(metadata.source_sha256);
  return sha256_of(input);
}

// Works from either side: the sender passes the ephemeral private key and the recovery public key,
// the recipient the recovery private key and the ephemeral public key, and X25519 gives both the
// same secret.
Result<ArchiveKey> derive_archive_key(const X25519PrivateKey& private_key, const RecoveryKey& public_key,
                                      const ArchiveSalt& salt) {
  auto secret = TV_TRY(x25519(private_key, public_key));
  // The result is held, not unwrapped, so that the secret is wiped on failure too.
  auto key = hkdf_sha256(secret, salt);
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

// Expects `source_sha256` to be filled in already and does not check it; build_archive_record does
// that.
Result<std::string> seal_archive_record(const ArchiveMetadata& metadata, std::string_view raw_message,
                                        const RecoveryKey& recovery_key) {
  ArchiveSalt salt{};
  std::array<std::uint8_t, 12> nonce{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
      RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return encrypt_error();
  }
  auto [ephemeral_private, ephemeral_public] = TV_TRY(ephemeral_key_pair());
  auto key = derive_archive_key(ephemeral_private, recovery_key, salt);
  // Wiped before `key` is examined, so the early return for a failed derivation leaves no private
  // key behind.
  OPENSSL_cleanse(ephemeral_private.data(), ephemeral_private.size());
  if (!key) return std::unexpected(key.error());

  const std::string json = archive_metadata_json(metadata);
  // The length is stored in four bytes, and the cast below would cut off a larger value.
  if (json.size() > UINT32_MAX) return encrypt_error();

  // One buffer at its final size: the header, then the plaintext encrypted where it lies, then
  // the tag; the message is held twice at most (the caller's copy and this one).
  std::string record;
  record.reserve(kArchiveRecordOverhead + json.size() + raw_message.size());
  record.append(kArchiveRecordMagic);
  record.append(as_text(archive_source_digest(metadata, recovery_key)));
  record.append(as_text(ephemeral_public));
  record.append(as_text(salt));
  record.append(as_text(nonce));
  // Tells the reader where the JSON ends and the raw message begins.
  append_u32(record, static_cast<std::uint32_t>(json.size()));
  record.append(json);
  record.append(raw_message);
  // Taken before the resize, which would otherwise count the space for the tag as plaintext.
  const std::size_t plaintext_length = record.size() - kArchiveHeaderBytes;
  record.resize(record.size() + kArchiveTagBytes);
  // Fetched after the last resize, since growing the string may move its buffer.
  char* data = record.data();
  // The finished header is the additional data, so a change to any of its bytes makes the tag
  // check fail on opening.
  const bool sealed = aes_gcm_seal_in_place(*key, as_text(nonce), std::string_view(data, kArchiveHeaderBytes),
                                            data + kArchiveHeaderBytes, plaintext_length,
                                            data + kArchiveHeaderBytes + plaintext_length);
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed) return encrypt_error();
  return record;
}

// Takes the metadata by value, because it overwrites `source_sha256`; whatever the caller had put
// there is replaced.
Result<std::string> build_archive_record(ArchiveMetadata metadata, std::string_view raw_message,
                                         const RecoveryKey& recovery_key) {
  metadata.source_sha256 = hex_lower(sha256_of(raw_message));
  return seal_archive_record(metadata, raw_message, recovery_key);
}

Result<std::string> archive_record_digest_hex(std::string_view record) {
  // A record of exactly the overhead size would hold no plaintext, so it is refused as well.
  if (record.size() <= kArchiveRecordOverhead || !record.starts_with(kArchiveRecordMagic)) {
    return AppError::other(kArchiveSpoolCode, kArchiveSpoolMessage);
  }
  // The 32 bytes after the magic are the source digest, as seal_archive_record lays them out. They
  // are read as they stand; nothing is decrypted and the tag is not checked.
  return hex_lower(record.substr(kArchiveRecordMagic.size(), 32));
}

}  // namespace tavrin::archive
