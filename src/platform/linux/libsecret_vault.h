// The vault of the Linux desktop: the Secret Service (gnome-keyring, KWallet …) reached through
// libsecret on the session bus. Each entry is one item of the default collection with the
// attributes {service "Tavrin", name <entry name>}; its secret is the entry's text.
//
// Before every operation the default collection is looked up and must exist and be unlocked: a
// locked collection hides its items (a lookup then finds nothing and reports no error), so it is
// reported as unavailable rather than read as "no entry". No session bus, no Secret Service, no
// default collection or a locked one all fail with code "secrets_unavailable"; anything else the
// service reports with code "secrets".
//
// Thread-safe; every call blocks on D-Bus round trips (the bus's own time-out applies). libsecret
// binds to the session bus named by DBUS_SESSION_BUS_ADDRESS the first time it is used.
#pragma once

#include "platform/secret_vault.h"

namespace tavrin::platform {

class LibsecretVault final : public SecretVault {
 public:
  core::Result<std::optional<std::string>> read(std::string_view name) override;
  core::Result<void> write(std::string_view name, std::string_view text) override;
  core::Result<void> remove(std::string_view name) override;
};

// The process-wide vault of the running desktop (a LibsecretVault).
SecretVault& system_secret_vault();

}  // namespace tavrin::platform
