/*
 * Keeps vault entries in a map in memory and imitates the refusals of a size-limited store. Each
 * read, write and remove takes the mutex and then goes through `injected`, which logs the request,
 * checks the name's length and asks the installed fault; only when that yields no error does the
 * operation touch the entries. The set-up and inspection methods take the same mutex but skip that
 * gate, so they neither log nor fail.
 */
#include "platform/fake/fake_secret_vault.h"

#include <fmt/format.h>

namespace tavrin::platform {

namespace {

std::string_view op_name(FakeSecretVault::Op op) {
  switch (op) {
    case FakeSecretVault::Op::Read:
      return "read";
    case FakeSecretVault::Op::Write:
      return "write";
    case FakeSecretVault::Op::Remove:
      return "remove";
  }
  return "?";
}

std::string_view failure_text(VaultFailure failure) {
  switch (failure) {
    case VaultFailure::Full:
      return "Platform secure storage failure: Windows error code 8";
    case VaultFailure::Unavailable:
      return "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION";
    case VaultFailure::Other:
      return "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER";
  }
  return "";
}

core::AppError too_long(std::string_view field, std::size_t limit) {
  return credential_store_error(VaultFailure::Other,
                                fmt::format("Attribute '{}' is longer than platform limit of {} chars", field, limit));
}

}  // namespace

// The caller must already hold `mutex_`, which is not recursive, so this must not lock it again.
// Logging comes first so that refused operations show up in the log too, and an overlong name is
// refused before the fault is consulted.
std::optional<core::AppError> FakeSecretVault::injected(Op op, std::string_view name) {
  log_.push_back(fmt::format("{} {}", op_name(op), name));
  if (name.size() > kMaxNameBytes) return too_long("username", kMaxNameBytes);
  if (fault_) {
    if (auto failure = fault_(op, name)) return credential_store_error(*failure, failure_text(*failure));
  }
  return std::nullopt;
}

core::Result<std::optional<std::string>> FakeSecretVault::read(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto error = injected(Op::Read, name)) return *error;
  auto it = entries_.find(name);
  // A missing entry is a success holding an empty optional, not an error.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

core::Result<void> FakeSecretVault::write(std::string_view name, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (auto error = injected(Op::Write, name)) return *error;
  // Two bytes per UTF-16 unit: 1280 units make 2560 bytes and pass, 1281 make 2562 and are
  // refused.
  if (utf16_length(text) * 2 > kMaxTextBytes) return too_long("password", kMaxTextBytes);
  auto it = entries_.find(name);
  // Only a new name can hit the capacity. With capacity 2 and two entries stored, a third name
  // fails with Full while rewriting either existing one succeeds.
  if (it == entries_.end() && entries_.size() >= capacity_) {
    return credential_store_error(VaultFailure::Full, failure_text(VaultFailure::Full));
  }
  if (it == entries_.end()) {
    entries_.emplace(std::string(name), std::string(text));
  } else {
    it->second = std::string(text);
  }
  return core::ok();
}

core::Result<void> FakeSecretVault::remove(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto error = injected(Op::Remove, name)) return *error;
  // Removing a name that is not stored succeeds as well.
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return core::ok();
}

void FakeSecretVault::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

void FakeSecretVault::put_raw(std::string name, std::string text) {
  std::lock_guard lock(mutex_);
  entries_[std::move(name)] = std::move(text);
}

void FakeSecretVault::set_capacity(std::size_t entries) {
  std::lock_guard lock(mutex_);
  capacity_ = entries;
}

std::map<std::string, std::string> FakeSecretVault::entries() const {
  std::lock_guard lock(mutex_);
  // Rebuilt from a range because `entries_` has a transparent comparator, for lookups by
  // string_view, and is therefore a different map type.
  return {entries_.begin(), entries_.end()};
}

std::vector<std::string> FakeSecretVault::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeSecretVault::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

}  // namespace tavrin::platform
