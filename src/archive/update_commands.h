// The update commands: tavrin_update_status (in place), tavrin_update_check,
// tavrin_update_download (with its DownloadEvent channel) and tavrin_update_install. Every one is
// refused outside the main window, reads the update policy afresh, and (apart from the status)
// holds UpdateState's lock for its whole run.
//
// Downloaded bytes are kept only after their minisign signature has been verified against the
// policy's key; the install writes exactly those bytes to a fresh temporary file and hands it to
// the system's program starter. The install asks the shell (CommandContext::windows) for the open
// windows, refusing while a composer is open, and for the orderly exit once the installer runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "archive/update_release.h"
#include "ipc/command.h"
#include "platform/program_start.h"

namespace tavrin::archive {

inline constexpr std::size_t kMaxInstallerBytes = 0x6000000;

struct UpdateServices {
  PolicySources policy;
  std::string app_version = "0.3.2";
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds check_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds download_timeout{std::chrono::seconds(180)};
  std::size_t max_installer_bytes = kMaxInstallerBytes;
  // A PEM file of further trusted CAs; only tests set it.
  std::optional<std::filesystem::path> extra_trust_anchor;
  // Where the installer file is written.
  std::filesystem::path temp_dir;
  // Starts the installer; must be set for the install command.
  platform::ProgramStarter* starter = nullptr;
};

// Production services: the built-in portal and key, the machine policy folder, the executable's
// folder, the system's temporary folder and program starter.
UpdateServices default_update_services();

// Registers the update commands with the production services.
void add_update_commands(ipc::CommandTable& table);
void add_update_commands(ipc::CommandTable& table, std::shared_ptr<const UpdateServices> services);

}  // namespace tavrin::archive
