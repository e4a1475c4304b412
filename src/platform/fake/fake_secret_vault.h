// An in-memory vault with the limits of the Windows credential store (one entry holds at most
// 2560 bytes of UTF-16 text; a name at most 513 bytes), for tests of the code above the vault.
// It records every operation and can be told to fail chosen ones. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/secret_vault.h"

namespace tavrin::platform {

class FakeSecretVault final : public SecretVault {
 public:
  enum class Op { Read, Write, Remove };
  // Decides whether an operation fails, and how; none lets it run. Called with the vault locked:
  // it must not call back into the vault.
  using Fault = std::function<std::optional<VaultFailure>(Op op, std::string_view name)>;

  static constexpr std::size_t kMaxTextBytes = 2560;  // UTF-16 bytes of one entry's text
  static constexpr std::size_t kMaxNameBytes = 513;

  core::Result<std::optional<std::string>> read(std::string_view name) override;
  core::Result<void> write(std::string_view name, std::string_view text) override;
  core::Result<void> remove(std::string_view name) override;

  void set_fault(Fault fault);
  // Stores an entry as it is, without limits or log: a damaged entry left by someone else.
  void put_raw(std::string name, std::string text);
  // At most this many entries; a write of a new entry beyond it fails as the full store does.
  void set_capacity(std::size_t entries);
  std::map<std::string, std::string> entries() const;
  // "read <name>", "write <name>", "remove <name>" in the order they were asked for (failed ones
  // included).
  std::vector<std::string> log() const;
  void clear_log();

 private:
  std::optional<core::AppError> injected(Op op, std::string_view name);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::vector<std::string> log_;
  Fault fault_;
  std::size_t capacity_ = SIZE_MAX;
};

}  // namespace tavrin::platform
