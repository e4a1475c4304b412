// Signed installers: the standard base64 form (RFC 4648, padded, canonical) of the update policy's
// key and the manifest's signatures, and the minisign public-key and signature texts with their
// Ed25519 verification (legacy mode over the bytes, prehashed mode over their BLAKE2b-512).
//
// Thread contract: pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::archive {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the bytes
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// A public-key file: an untrusted-comment line, then the base64 of "Ed" + key id + Ed25519 key.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// A signature file: untrusted comment, base64 signature line, "trusted comment: " line, base64
// global signature line.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text);

// True when the signature carries the key's id, its signature over `data` (in its mode) holds and
// its global signature over the trusted comment holds.
bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view data);

}  // namespace tavrin::archive
