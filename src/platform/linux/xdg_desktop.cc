/*
 * Builds the texts of the program's desktop entries and puts them, with the icon, into the user's
 * XDG folders. Base folders come from the environment through absolute_env_path, with HOME as the
 * fallback. Both entry builders pass the executable through desktop_exec_quote, and their output
 * goes to disk through write_file_atomically. XdgAutostart keeps no state about being enabled: the
 * entry file itself is the state.
 */
#include "platform/linux/xdg_desktop.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace tavrin::platform {

namespace fs = std::filesystem;

core::Result<void> write_file_atomically(const fs::path& path, std::string_view content, fs::perms mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return core::AppError::io(fmt::format("{}: {}", path.parent_path().string(), ec.message()), ec.value());
  fs::path temporary = path;
  // The temporary name is in the same folder as the target, since a rename can't cross file
  // systems.
  temporary += ".tmp";
  // A temporary file left by an earlier run would keep its own mode.
  fs::remove(temporary, ec);
  if (auto written = core::write_file_with_mode(temporary, content, mode)) {
    return core::AppError::io(fmt::format("cannot write {}: {}", temporary.string(), written.message()),
                              written.value());
  }
  // Replaces an existing file in one step; until then the old content stays in place.
  fs::rename(temporary, path, ec);
  if (ec) return core::AppError::io(fmt::format("{}: {}", path.string(), ec.message()), ec.value());
  return core::ok();
}

// Unset, empty and relative values are treated alike. With XDG_CONFIG_HOME set to "config", for
// example, the result is none and xdg_config_home goes on to HOME.
std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> xdg_config_home() {
  if (auto config = absolute_env_path("XDG_CONFIG_HOME")) return config;
  if (auto home = absolute_env_path("HOME")) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> xdg_data_home() {
  if (auto data = absolute_env_path("XDG_DATA_HOME")) return data;
  if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::string desktop_exec_quote(std::string_view path) {
  // Inside double quotes the Exec key reserves ", `, $ and \ (escaped with a backslash); the
  // whole value is then a string value, whose own escape rule doubles every backslash.
  std::string quoted = "\"";
  // Two rules are undone in turn when the entry is read. For a dollar sign the file holds two
  // backslashes and the sign: the string rule leaves one backslash, the quoting rule then leaves
  // the plain sign. A backslash in the path is written as four, which shrink to two and then to
  // one.
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      // A percent sign starts a field code such as %u, and doubling it gives a literal one.
      quoted += "%%";
    } else if (c == '\n' || c == '\r') {
      // A raw line break would end the Exec line, and the rest of the path would be read as a line
      // of its own.
      quoted += ' ';
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

// The %u stays outside the quoted path, because the launcher replaces it with the link being
// opened as a separate argument.
std::string application_entry(const fs::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tavrin\n"
      "Comment=Mail with AI assistance\n"
      "Exec={} %u\n"
      "Icon=com.tavrin.mail\n"
      "Terminal=false\n"
      "Categories=Network;Email;\n"
      "MimeType=x-scheme-handler/tavrin;\n"
      "StartupNotify=true\n"
      "X-GNOME-UsesNotifications=true\n",
      desktop_exec_quote(executable.string()));
}

std::string autostart_entry(const fs::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tavrin\n"
      "Exec={} --minimized\n"
      "Icon=com.tavrin.mail\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktop_exec_quote(executable.string()));
}

core::Result<void> register_desktop_entry(const fs::path& data_home, const fs::path& executable,
                                          std::string_view icon_png) {
  // The icon goes first: if writing it fails, TV_TRY returns and the application entry is left as
  // it was.
  TV_TRY(write_file_atomically(data_home / "icons" / "hicolor" / "128x128" / "apps" / "com.tavrin.mail.png",
                               icon_png));
  return write_file_atomically(data_home / "applications" / kDesktopEntryName, application_entry(executable));
}

XdgAutostart::XdgAutostart(fs::path config_home, fs::path executable)
    : config_home_(std::move(config_home)), executable_(std::move(executable)) {}

fs::path XdgAutostart::entry_path() const { return config_home_ / "autostart" / kDesktopEntryName; }

// Only the file's presence counts; its content isn't read. A missing file is a plain false, not an
// error.
core::Result<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  bool exists = fs::exists(entry_path(), ec);
  if (ec) return core::AppError::io(fmt::format("{}: {}", entry_path().string(), ec.message()), ec.value());
  return exists;
}

core::Result<void> XdgAutostart::enable() { return write_file_atomically(entry_path(), autostart_entry(executable_)); }

core::Result<void> XdgAutostart::disable() {
  std::error_code ec;
  // For a missing file remove returns false and leaves `ec` clear, so disabling twice succeeds.
  fs::remove(entry_path(), ec);
  if (ec) return core::AppError::io(fmt::format("{}: {}", entry_path().string(), ec.message()), ec.value());
  return core::ok();
}

}  // namespace tavrin::platform
