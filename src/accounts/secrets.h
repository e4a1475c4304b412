// The program's named secrets (mail passwords and refresh tokens under "mail:" + account id, AI
// keys, the linked ChatGPT session) kept in a SecretVault. The entries keep the layout of the
// Windows credential store, whose entries hold at most 2560 bytes: a secret longer than 1200
// UTF-16 code units is split into up to eight piece entries "<name>#a1".."#a8" or "#b1".."#b8",
// and the main entry then holds a manifest naming the generation letter and the piece count. A
// store writes the pieces of the other generation first and the manifest last, so the previous
// secret stays loadable until the new one is complete.
//
// Thread contract: stateless; the vault is thread-safe. Every call blocks on the vault. Secrets
// never appear in an error text or a log line (log target vund_lib::secrets).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "platform/secret_vault.h"

namespace tavrin::accounts {

// UTF-16 code units one entry holds; longer secrets are cut into pieces of at most this size.
inline constexpr std::size_t kSecretEntryUnits = 1200;
// Pieces one secret may have.
inline constexpr int kMaxSecretPieces = 8;
// What a manifest in a main entry starts with.
inline constexpr std::string_view kChunkManifestPrefix = "\x01vund-chunks-v1:";

// The secret under `name`: none when there is no main entry, or when a chunked secret is damaged
// (unreadable manifest, missing piece; logged at error level). Errors of the vault are returned
// unchanged (codes "secrets", "secrets_unavailable", "secrets_full").
core::Result<std::optional<std::string>> load_secret(platform::SecretVault& vault, std::string_view name);

// Creates or replaces the secret under `name`. Errors:
//   "secrets" "credential store: this secret is too large to store" when it needs more than eight
//     pieces (nothing is touched);
//   the vault's error when the main entry cannot be read first (nothing is touched: writing blind
//     could overwrite the pieces that the stored secret still points at), or when a write fails
//     (the pieces written so far are removed again and the previous secret stays loadable).
// After a successful write, pieces no longer named by the main entry are removed; failures there
// are logged and do not fail the store.
core::Result<void> store_secret(platform::SecretVault& vault, std::string_view name, std::string_view value);

// Removes the main entry and all sixteen possible pieces. Missing entries count as removed; every
// entry is tried, and the first error met is returned at the end.
core::Result<void> delete_secret(platform::SecretVault& vault, std::string_view name);

// What a main entry holds.
struct PlainSecret {
  bool operator==(const PlainSecret&) const = default;
};
struct ChunkManifest {
  char letter;  // 'a' or 'b'
  int count;    // 1 to 8
  bool operator==(const ChunkManifest&) const = default;
};
struct UnreadableManifest {
  bool operator==(const UnreadableManifest&) const = default;
};
using ManifestParse = std::variant<PlainSecret, ChunkManifest, UnreadableManifest>;

// A text that does not start with kChunkManifestPrefix is plain; after the prefix exactly one of
// "a"/"b", ":", and a decimal count 1..8 is a manifest; anything else after it is unreadable.
ManifestParse parse_chunk_manifest(std::string_view text);
std::string chunk_manifest(char letter, int count);
// "<name>#<letter><number>".
std::string piece_entry_name(std::string_view name, char letter, int number);

// Removes the pieces of `letter` numbered `first`..8; each failure is logged and skipped.
void clear_stale_pieces(platform::SecretVault& vault, std::string_view name, char letter, int first);

}  // namespace tavrin::accounts
