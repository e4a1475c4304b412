/*
 * Loads, replaces and deletes named secrets in a vault that the caller passes in, keeping no state
 * between calls. The main entry steers both loading and storing: parse_chunk_manifest sorts its
 * text into three outcomes, load_secret follows a manifest to its pieces, and store_secret uses it
 * to choose the letter that is not in use. Writing the main entry is the moment a new secret takes
 * over, so old pieces are cleared only after it. delete_secret ignores the manifest and tries each
 * possible entry.
 */
#include "accounts/secrets.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.h"

namespace tavrin::accounts {

namespace {

auto log() { return core::logger("vund_lib::secrets"); }

// Consecutive slices of `value`, none above kSecretEntryUnits; characters are never split.
std::vector<std::string_view> cut_into_pieces(std::string_view value) {
  // The pieces are views into `value`, so the caller's text must outlive them.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t units = 0;
  for (std::size_t at = 0; at < value.size();) {
    platform::Utf8Char c = platform::utf8_char_at(value, at);
    // The limit counts UTF-16 units while the cut is made at a UTF-8 byte offset. After 1199 ASCII
    // characters a two-unit emoji would make 1201, so the piece closes at 1199 and the emoji opens
    // the next one.
    if (units + c.units > kSecretEntryUnits) {
      pieces.push_back(value.substr(start, at - start));
      start = at;
      units = 0;
    }
    units += c.units;
    at += c.bytes;
  }
  pieces.push_back(value.substr(start));
  return pieces;
}

}  // namespace

ManifestParse parse_chunk_manifest(std::string_view text) {
  if (!text.starts_with(kChunkManifestPrefix)) return PlainSecret{};
  std::string_view rest = text.substr(kChunkManifestPrefix.size());
  // The length is tested first, which keeps the indexing in range and guarantees at least one
  // character after the colon; "a:" is too short.
  if (rest.size() < 3 || (rest[0] != 'a' && rest[0] != 'b') || rest[1] != ':') return UnreadableManifest{};
  std::string_view digits = rest.substr(2);
  int count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // from_chars stops at the first character that is not a digit, so "2x" parses as 2 and is caught
  // by the end check. A number too large for int sets ec, and "-1" falls to the lower bound.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+' || count < 1 ||
      count > kMaxSecretPieces) {
    return UnreadableManifest{};
  }
  return ChunkManifest{rest[0], count};
}

std::string chunk_manifest(char letter, int count) {
  return fmt::format("{}{}:{}", kChunkManifestPrefix, letter, count);
}

std::string piece_entry_name(std::string_view name, char letter, int number) {
  return fmt::format("{}#{}{}", name, letter, number);
}

void clear_stale_pieces(platform::SecretVault& vault, std::string_view name, char letter, int first) {
  // Runs to the maximum whatever count was stored, so leftovers beyond it are removed too. With
  // `first` at 9, after a store of eight pieces, there is nothing to do.
  for (int number = first; number <= kMaxSecretPieces; ++number) {
    if (auto removed = vault.remove(piece_entry_name(name, letter, number)); !removed) {
      log()->warn("cannot clear a stale credential piece error=\"{}\"", removed.error().message());
    }
  }
}

core::Result<std::optional<std::string>> load_secret(platform::SecretVault& vault, std::string_view name) {
  std::optional<std::string> main = TV_TRY(vault.read(name));
  if (!main) return std::optional<std::string>();
  ManifestParse parsed = parse_chunk_manifest(*main);
  if (std::holds_alternative<PlainSecret>(parsed)) return main;
  if (std::holds_alternative<UnreadableManifest>(parsed)) {
    log()->error("a stored credential points at pieces we cannot make sense of");
    return std::optional<std::string>();
  }
  auto manifest = std::get<ChunkManifest>(parsed);
  std::string secret;
  for (int number = 1; number <= manifest.count; ++number) {
    std::optional<std::string> piece = TV_TRY(vault.read(piece_entry_name(name, manifest.letter, number)));
    // A gap discards what was joined so far, so a shortened secret is never returned.
    if (!piece) {
      log()->error("a stored credential is incomplete piece={} of={}", number, manifest.count);
      return std::optional<std::string>();
    }
    secret += *piece;
  }
  return std::optional<std::string>(std::move(secret));
}

core::Result<void> store_secret(platform::SecretVault& vault, std::string_view name, std::string_view value) {
  auto current = vault.read(name);
  if (!current) {
    // Without the current generation the new pieces could land on the live ones, and a failure
    // half-way would lose the stored secret: refuse instead.
    log()->warn("cannot read the stored credential before replacing it error=\"{}\"", current.error().message());
    return std::unexpected(std::move(current).error());
  }
  char current_letter = 0;
  if (*current) {
    ManifestParse parsed = parse_chunk_manifest(**current);
    // The letter stays 0 for a missing, plain or unreadable main entry, and the new pieces then
    // use 'a'.
    if (auto* manifest = std::get_if<ChunkManifest>(&parsed)) current_letter = manifest->letter;
  }
  const char letter = current_letter == 'a' ? 'b' : 'a';
  const char other = letter == 'a' ? 'b' : 'a';

  if (platform::utf16_length(value) <= kSecretEntryUnits) {
    TV_TRY(vault.write(name, value));
    clear_stale_pieces(vault, name, letter, 1);
    clear_stale_pieces(vault, name, other, 1);
    return core::ok();
  }

  std::vector<std::string_view> pieces = cut_into_pieces(value);
  const int count = static_cast<int>(pieces.size());
  if (count > kMaxSecretPieces) {
    return core::AppError::other("secrets", "credential store: this secret is too large to store");
  }
  // The lambda confines the early return of TV_TRY, so a failed write still reaches the clean-up
  // below.
  auto written = [&]() -> core::Result<void> {
    for (int number = 1; number <= count; ++number) {
      TV_TRY(vault.write(piece_entry_name(name, letter, number), pieces[static_cast<std::size_t>(number - 1)]));
    }
    return vault.write(name, chunk_manifest(letter, count));
  }();
  if (!written) {
    // Only the new letter is cleared; the main entry still names the old one, if any.
    clear_stale_pieces(vault, name, letter, 1);
    return written;
  }
  // With three new pieces this removes numbers 4 to 8 of the new letter, then all eight of the
  // old.
  clear_stale_pieces(vault, name, letter, count + 1);
  clear_stale_pieces(vault, name, other, 1);
  return core::ok();
}

core::Result<void> delete_secret(platform::SecretVault& vault, std::string_view name) {
  std::optional<core::AppError> first_error;
  auto remove = [&](const std::string& entry) {
    if (auto removed = vault.remove(entry); !removed && !first_error) first_error = removed.error();
  };
  // The main entry goes first, so if a piece cannot be removed afterwards the secret already loads
  // as none rather than as incomplete.
  remove(std::string(name));
  for (char letter : {'a', 'b'}) {
    for (int number = 1; number <= kMaxSecretPieces; ++number) remove(piece_entry_name(name, letter, number));
  }
  if (first_error) return *first_error;
  return core::ok();
}

}  // namespace tavrin::accounts
