// Starting a program file with arguments and leaving it running on its own (the update installer
// hand-off). The program is not waited for; its standard streams go to /dev/null.
//
// On this system the file is started directly with posix_spawn (no shell, no PATH search); a file
// the system cannot execute (for example an installer built for another system) fails to start
// and the caller gets the error, so nothing is run that the kernel would not run as a program.
//
// Thread contract: thread-safe; blocks only for the spawn itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavrin::platform {

class ProgramStarter {
 public:
  virtual ~ProgramStarter() = default;
  // Starts `program` with `args` (argv[0] is the program's path). Failure: an `io` error.
  virtual core::Result<void> start(const std::filesystem::path& program,
                                   const std::vector<std::string>& args) = 0;
};

// The system's starter.
ProgramStarter& system_program_starter();

}  // namespace tavrin::platform
