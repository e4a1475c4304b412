/*
 * Keeps one process-wide set of desktop services behind a mutex and reaches the running engines
 * through the map in the application state. The open functions copy the set, drop the lock and
 * only then call the service, while the engine functions work under the state's own engines_mutex.
 */
#include "mailbox/desktop.h"

#include <mutex>
#include <string>
#include <utility>

#include "sync/engine.h"

namespace tavrin::mailbox {

namespace {

// A function-local static is built on first use, so it is ready even for a caller that runs during
// static initialisation.
std::mutex& desktop_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Call this only with desktop_mutex held; the reference must not outlive the lock.
MailboxDesktop& installed() {
  static MailboxDesktop desktop;
  return desktop;
}

// Keeps the opener's text but replaces its code with "io", so callers see one code for both
// openers.
core::AppError opener_error(const core::AppError& error) {
  return core::AppError::other("io", error.display());
}

}  // namespace

void set_mailbox_desktop(MailboxDesktop desktop) {
  std::lock_guard lock(desktop_mutex());
  installed() = std::move(desktop);
}

MailboxDesktop mailbox_desktop() {
  std::lock_guard lock(desktop_mutex());
  return installed();
}

core::Result<void> open_link(std::string_view url) {
  // The copied pointer keeps the opener alive during the call, which runs without the lock.
  auto links = mailbox_desktop().links;
  if (!links) return core::AppError::other("io", "no link opener");
  auto opened = links->open_url(url);
  if (!opened) return opener_error(opened.error());
  return core::ok();
}

core::Result<void> open_document(const std::filesystem::path& path) {
  auto documents = mailbox_desktop().documents;
  if (!documents) return core::AppError::other("io", "no document opener");
  auto opened = documents->open_document(path);
  if (!opened) return opener_error(opened.error());
  return core::ok();
}

std::shared_ptr<sync::EngineHandle> engine_for_account(state::AppState& state,
                                                       std::string_view account_id) {
  std::lock_guard lock(state.engines_mutex);
  auto it = state.engines.find(account_id);
  if (it == state.engines.end()) return nullptr;
  return it->second;
}

void request_replay(state::AppState& state, const std::vector<std::string>& account_ids) {
  std::lock_guard lock(state.engines_mutex);
  for (const auto& account : account_ids) {
    auto it = state.engines.find(account);
    // An entry may exist with a null handle, so both the key and the pointer are checked.
    if (it != state.engines.end() && it->second) sync::request_ops_replay(*it->second);
  }
}

}  // namespace tavrin::mailbox
