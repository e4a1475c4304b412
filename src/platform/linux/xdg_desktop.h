// The program's files in the user's XDG folders:
//   <config>/autostart/com.tavrin.mail.desktop     start at login, with --minimized
//   <data>/applications/com.tavrin.mail.desktop    the application entry: name, icon, the
//                                                  x-scheme-handler/tavrin link scheme, and the
//                                                  identity that notifications are shown under
//   <data>/icons/hicolor/128x128/apps/com.tavrin.mail.png   the icon both entries name
// The executable's path is quoted as the Desktop Entry specification asks, so a path with spaces
// or quotes cannot split into further arguments.
//
// Thread contract: thread-safe; every call blocks on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/private_files.h"
#include "platform/desktop.h"

namespace tavrin::platform {

inline constexpr std::string_view kDesktopEntryName = "com.tavrin.mail.desktop";

// The value of the environment variable `name` as a path when it is set and absolute.
std::optional<std::filesystem::path> absolute_env_path(const char* name);

// The XDG base folders of the user: $XDG_CONFIG_HOME (else ~/.config) and $XDG_DATA_HOME (else
// ~/.local/share); nothing when neither the variable nor HOME gives an absolute path.
std::optional<std::filesystem::path> xdg_config_home();
std::optional<std::filesystem::path> xdg_data_home();

// Writes `content` to `path` (creating its folder) through a temporary name and a rename, so a
// reader never sees half a file. The file gets `mode` less the file-creation mask.
core::Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                         std::filesystem::perms mode = core::kUsualFileMode);

// `path` as one argument of a desktop entry's Exec key.
std::string desktop_exec_quote(std::string_view path);

// The text of the application entry for `executable`.
std::string application_entry(const std::filesystem::path& executable);
// The text of the autostart entry for `executable`.
std::string autostart_entry(const std::filesystem::path& executable);

// Writes the application entry under `data_home` (replacing an older one) and `icon_png` beside
// it as the program's icon. Failure: Io.
core::Result<void> register_desktop_entry(const std::filesystem::path& data_home,
                                          const std::filesystem::path& executable,
                                          std::string_view icon_png);

// Start at login through the autostart entry under `config_home`.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path config_home, std::filesystem::path executable);

  // Whether the entry exists.
  core::Result<bool> is_enabled() override;
  // Writes the entry (replacing an older one). Failure: Io.
  core::Result<void> enable() override;
  // Removes the entry; a missing entry counts as removed. Failure: Io.
  core::Result<void> disable() override;

  std::filesystem::path entry_path() const;

 private:
  std::filesystem::path config_home_;
  std::filesystem::path executable_;
};

}  // namespace tavrin::platform
