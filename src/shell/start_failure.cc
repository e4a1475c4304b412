/*
 * Puts together the words of the windows shown when the data folder or its database cannot be
 * used. Each function returns a fixed headline and a longer text that starts with the path,
 * followed by a blank line and the advice; where an error is given, its reason stands in between.
 * Nothing here touches the disk: the functions only format the path and error they are handed.
 * Only the database text varies its advice, choosing it by the kind of error.
 */
#include "shell/start_failure.h"

#include <fmt/format.h>

#include "shell/data_folder_lock.h"
#include "store/db.h"
#include "store/migrations.h"

namespace tavrin::shell {

// The path is used in three forms: whole in the "File:" line, and as folder and name in the
// advice, so "/x/tavrin.db" gives "/x" and "tavrin.db".
StartFailureText database_failure_text(const std::filesystem::path& db_path, const core::AppError& error) {
  const std::string file = db_path.string();
  const std::string folder = db_path.parent_path().string();
  const std::string name = db_path.filename().string();
  std::string advice;
  // Tested before the switch because this case has its own code and is not one of the
  // StorageFailure kinds; falling through would lose the advice to start the newer version.
  if (error.is_other(store::kNewerStoreCode)) {
    // The -wal and -shm files belong to the database in SQLite's WAL mode, and -wal may hold
    // commits not yet copied into the main file, so they have to move along with it.
    advice = fmt::format(
        "A newer version of Tavrin wrote this file, and this version cannot use it safely. Tavrin has left it as it "
        "is. Start the newer version to go on with it; or, to use this version, quit Tavrin and move {} (with {}-wal "
        "and {}-shm if they exist) out of {}: Tavrin then starts with an empty store and downloads your mail again.",
        name, name, name, folder);
  } else {
    // There is no default, so a StorageFailure value added without a case would leave the advice
    // empty.
    switch (store::storage_failure(error)) {
      case store::StorageFailure::Full:
        advice =
            fmt::format("The disk that holds {} is full. Free some space on it, then start Tavrin again.", folder);
        break;
      case store::StorageFailure::NotWritable:
        advice = fmt::format(
            "Tavrin cannot write to this file. Make sure that {} and the files in it belong to your user and may be "
            "written, and that the disk is not mounted read-only, then start Tavrin again.",
            folder);
        break;
      case store::StorageFailure::Damaged:
        advice = fmt::format(
            "The file is damaged. Tavrin has left it as it is. Quit Tavrin and either put back a backup of the file, "
            "or move {} (with {}-wal and {}-shm if they exist) out of {} to keep it: Tavrin then starts with an "
            "empty store and downloads your mail again. Drafts that were never sent stay only in the moved file.",
            name, name, name, folder);
        break;
      case store::StorageFailure::DiskError:
      // None means the error was not recognised as a storage problem, so the text makes no guess
      // at a cause.
      case store::StorageFailure::None:
        advice = "Tavrin has left the file as it is. Start Tavrin again; if this message comes back, keep a copy of "
                 "the file and the log files beside it when you ask for help.";
        break;
    }
  }
  return StartFailureText{
      .primary = "Tavrin cannot open its mail database",
      .secondary = fmt::format("File: {}\nReason: {}\n\n{}", file, error.display(), advice),
  };
}

StartFailureText folder_in_use_text(const std::filesystem::path& data_dir) {
  return StartFailureText{
      .primary = "Another Tavrin is using this data folder",
      .secondary = fmt::format(
          "Folder: {}\n\nTavrin is already running with this folder, perhaps in another session of your user (a "
          "second login or a remote desktop). Only one Tavrin at a time may use it, so this one ends without touching "
          "your mail. Quit the other Tavrin, then start Tavrin again.",
          data_dir.string()),
  };
}

StartFailureText folder_lock_failure_text(const std::filesystem::path& data_dir, const core::AppError& error) {
  // The full path is shown, and twice, because the user may have to find and remove this very
  // file.
  const std::string lock = (data_dir / kDataFolderLockName).string();
  return StartFailureText{
      .primary = "Tavrin cannot use its data folder",
      .secondary = fmt::format(
          "Folder: {}\nReason: {}\n\nTavrin keeps a second Tavrin out of this folder with the file {}, and could not "
          "lock it, so it ends without touching your mail. Make sure that {} is a file (not a folder or a link) that "
          "belongs to your user, or remove it, then start Tavrin again.",
          data_dir.string(), error.display(), lock, lock),
  };
}

}  // namespace tavrin::shell
