// The desktop services the mailbox commands use (the link opener, the document opener, the save
// dialog) and the look-up of an account's running synchronisation engine.
//
// The shell installs the desktop services once at set-up with `set_mailbox_desktop`; tests
// install fakes. A command that needs a service that was never installed fails with code "io".
//
// Thread contract: thread-safe. `set_mailbox_desktop` replaces the whole set at once; commands
// take a copy of the shared pointers, so a replacement never pulls a service from under a call.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "state/app_state.h"

namespace tavrin::mailbox {

struct MailboxDesktop {
  std::shared_ptr<platform::Opener> links;             // web addresses, in the browser
  std::shared_ptr<platform::DocumentOpener> documents;  // local files, as documents
  std::shared_ptr<platform::SaveDialog> save_dialog;
};

void set_mailbox_desktop(MailboxDesktop desktop);
MailboxDesktop mailbox_desktop();

// Opens a web address with the installed link opener. Failure: code "io" with the opener's
// message text (or "no link opener" when none is installed).
core::Result<void> open_link(std::string_view url);
// Opens a local file as a document. Failure: code "io" with the opener's message text.
core::Result<void> open_document(const std::filesystem::path& path);

// A copy of the account's engine handle, taken under `engines_mutex` and released at once; null
// when the account has no running engine.
std::shared_ptr<sync::EngineHandle> engine_for_account(state::AppState& state,
                                                       std::string_view account_id);
// Sends `request_ops_replay` to the engine of each account in order (an account listed twice is
// asked twice); accounts without a running engine are skipped. Never waits for an engine.
void request_replay(state::AppState& state, const std::vector<std::string>& account_ids);

}  // namespace tavrin::mailbox
