// The desktop's secret store as a flat map of named text entries: the vault that the credential
// helpers (accounts/secrets.h) keep every secret of the program in. Entries belong to the service
// `Tavrin`; their names are the program's own. Implementations: the Secret Service through
// libsecret (linux/libsecret_vault.h) and an in-memory vault for tests (fake/fake_secret_vault.h).
//
// Thread contract: every implementation is thread-safe. Calls block on the store (D-Bus round
// trips for the Secret Service) and run on the caller's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::platform {

// The service every entry belongs to.
inline constexpr std::string_view kSecretServiceName = "Tavrin";

// What kind of store failure an error is; decides the error code.
enum class VaultFailure {
  Full,         // the store has no room left                      → code "secrets_full"
  Unavailable,  // no store, the store is locked or cannot be reached → code "secrets_unavailable"
  Other,        // anything else, including entries the store refuses → code "secrets"
};

class SecretVault {
 public:
  virtual ~SecretVault() = default;

  // The text of the entry, or none when no such entry exists.
  virtual core::Result<std::optional<std::string>> read(std::string_view name) = 0;
  // Creates or replaces the entry.
  virtual core::Result<void> write(std::string_view name, std::string_view text) = 0;
  // Removes the entry; a missing entry counts as removed.
  virtual core::Result<void> remove(std::string_view name) = 0;
};

// One character of UTF-8 text: its length in bytes and in UTF-16 code units (two above U+FFFF).
// A byte that does not start a well-formed sequence counts as one byte and one unit, so text is
// always cut at character boundaries when it is valid and never lost when it is not.
struct Utf8Char {
  std::size_t bytes;
  std::size_t units;
};
Utf8Char utf8_char_at(std::string_view text, std::size_t at);
// The length of UTF-8 text in UTF-16 code units, the measure the store's size limits use.
std::size_t utf16_length(std::string_view text);

// The error of a failed store operation: code by `failure`, message "credential store: " followed
// by `description`. Logs "credential store failed" with the error and the code under
// vund_lib::secrets. The description must never hold a secret.
core::AppError credential_store_error(VaultFailure failure, std::string_view description);

}  // namespace tavrin::platform
