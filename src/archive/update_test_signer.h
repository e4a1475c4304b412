// Test-only: an Ed25519 key pair made with OpenSSL and the minisign texts for it (the public-key
// file and signature files in both modes), so the tests sign installers and manifests themselves.
// Included only by *_test.cc files.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrin::archive::testing {

// Four characters for each started group of three bytes, plus one for the NUL that EVP_EncodeBlock
// writes: 10 bytes need 16 + 1. The resize drops the NUL.
inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Holds one key pair and a random key id. Both the public-key text and the signatures carry the
// id, so texts from one signer match and those from two signers differ.
class TestSigner {
 public:
  TestSigner() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
      throw std::runtime_error("ed25519 keygen failed");
    }
    // Takes ownership after generation has succeeded; the throw above leaves key_ empty.
    key_.reset(raw);
    RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size()));
  }

  // The public-key file: comment line, line feed, key line.
  std::string public_key_text() const {
    // Two letters, the 8-byte id and the 32-byte key make 42 bytes, which encode to 56 characters
    // without padding.
    std::string raw = "Ed" + bytes(key_id_);
    std::array<unsigned char, 32> pub{};
    std::size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len);
    raw += bytes(pub);
    return "untrusted comment: minisign public key test\n" + base64(raw);
  }
  std::string public_key_base64() const { return base64(public_key_text()); }

  // A signature file over `data`, prehashed ("ED") or legacy ("Ed").
  std::string signature_text(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const {
    std::string message(data);
    if (prehashed) {
      // Room for the 64-byte BLAKE2b-512 digest, which replaces the data as the signed message. In
      // legacy mode the data itself is signed.
      message.assign(64, '\0');
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(message.data()), &n, EVP_blake2b512(),
                 nullptr);
    }
    std::string sig = sign(message);
    // 2 + 8 + 64 = 74 bytes. The two letters tell a parser which mode was used.
    std::string line = std::string(prehashed ? "ED" : "Ed") + bytes(key_id_) + sig;
    // The second signature covers the raw 64 signature bytes followed by the comment text, without
    // the "trusted comment: " label or a line feed. This binds the comment to this one signature.
    std::string global = sign(sig + std::string(trusted_comment));
    return "untrusted comment: signature from test key\n" + base64(line) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + base64(global) + "\n";
  }
  std::string signature_base64(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const {
    return base64(signature_text(data, trusted_comment, prehashed));
  }

 private:
  template <std::size_t N>
  static std::string bytes(const std::array<unsigned char, N>& a) {
    // The length is passed explicitly, so zero bytes in a key or id are kept.
    return std::string(reinterpret_cast<const char*>(a.data()), N);
  }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    // Ed25519 hashes internally, so the digest argument must be null and the message goes through
    // the one-call EVP_DigestSign. `len` carries the buffer size in and the signature size out.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      throw std::runtime_error("ed25519 sign failed");
    }
    return sig;
  }

  // The deleter type is a function pointer, so it has to be given here even while the pointer is
  // null.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace tavrin::archive::testing
