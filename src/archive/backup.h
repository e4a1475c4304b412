// Encrypted backup of the mailbox database: the passphrase key, the sealed file format, the
// snapshot of the live database and the `tavrin_backup` command.
//
// Backup file: "TAVRIN1" (7 bytes), PBKDF2 salt (16), AES-256-GCM nonce (12), the ciphertext of
// the database file (as long as the plaintext), the GCM tag (16). The magic is the additional
// authenticated data; a changed salt or nonce makes the tag check fail.
//
// Thread contract: every function is thread-safe; key derivation and file work block, so they run
// on the command pool, never on the UI thread. The installed file chooser is swapped as a whole.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.h"
#include "ipc/command.h"
#include "store/db.h"

struct sqlite3;

namespace tavrin::archive {

inline constexpr std::string_view kBackupMagic = "TAVRIN1";
inline constexpr std::size_t kBackupSaltSize = 16;
inline constexpr std::size_t kBackupNonceSize = 12;
inline constexpr std::size_t kBackupTagSize = 16;
inline constexpr std::size_t kBackupHeaderSize = kBackupMagic.size() + kBackupSaltSize + kBackupNonceSize;
// Magic, salt, nonce and tag around an empty plaintext.
inline constexpr std::size_t kBackupMinFileSize = kBackupHeaderSize + kBackupTagSize;
inline constexpr int kBackupKdfIterations = 600000;
inline constexpr std::size_t kBackupMinPassphraseChars = 12;
// The largest database snapshot that is backed up (both copies are held in memory).
inline constexpr std::uintmax_t kBackupSnapshotLimit = std::uintmax_t{1} << 28;
inline constexpr std::string_view kBackupExtension = "tavrin";

// A domain error of backup and restore: code "tavrin" with the message.
core::AppError backup_error(std::string_view message);
// The Io error of a failed file-system call on `path`.
core::AppError path_error(const std::filesystem::path& path, const std::error_code& ec);

// An AES-256 key that wipes its bytes when it goes.
class BackupKey {
 public:
  BackupKey() = default;
  BackupKey(const BackupKey&) = delete;
  BackupKey& operator=(const BackupKey&) = delete;
  BackupKey(BackupKey&& other) noexcept;
  BackupKey& operator=(BackupKey&&) = delete;
  ~BackupKey();
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, 32> bytes_{};
};

// The key of PBKDF2-HMAC-SHA256 (600000 iterations) over the passphrase's UTF-8 bytes and the
// salt. Errors: code "tavrin", "Use a backup passphrase of at least 12 characters" when the
// passphrase has fewer than 12 Unicode scalar values; "Backup encryption failed" when the
// derivation fails.
core::Result<BackupKey> derive_backup_key(std::string_view passphrase,
                                          const std::array<unsigned char, kBackupSaltSize>& salt);

// The complete backup file of `plaintext` under a fresh salt and nonce. Errors: those of
// derive_backup_key; "Backup encryption failed" when sealing fails.
core::Result<std::string> encrypt_backup(std::string_view plaintext, std::string_view passphrase);

// The plaintext of a backup file. Errors (code "tavrin"): "This file is not a Tavrin backup"
// (too short or wrong magic; checked before any key work), the passphrase-length message, and
// "Backup passphrase is incorrect or the backup was damaged" (the tag does not verify).
core::Result<std::string> decrypt_backup(std::string_view file, std::string_view passphrase);

// Copies the main database of the writer connection into a new file at `target` with SQLite's
// online backup, 100 pages per step, holding the writer's lock. A busy or locked source: Db.
core::Result<void> snapshot_database(store::Db& db, const std::filesystem::path& target);

// Encrypts the snapshot file and writes it to `chosen` through a temporary file beside it that
// is renamed onto `chosen` at the end. The snapshot is deleted whatever happens. Errors: "tavrin"
// "Mailbox database exceeds the backup size limit" above 2^28 bytes, Io for file failures (the
// temporary file is then removed), and those of encrypt_backup.
core::Result<void> export_backup(const std::filesystem::path& snapshot, std::string_view passphrase,
                                 const std::filesystem::path& chosen);

// The whole file as bytes. Failure: Io naming the path.
core::Result<std::string> read_file_bytes(const std::filesystem::path& path);
// Creates or truncates the file and writes the bytes, flushed to disk. Failure: Io naming the path.
core::Result<void> write_file_bytes(const std::filesystem::path& path, std::string_view bytes);
// The size of a file. Failure: Io naming the path.
core::Result<std::uintmax_t> file_size_of(const std::filesystem::path& path);
// Copies the main database of `from` into the main database of `to` with SQLite's online backup,
// 100 pages per step until done. Any step error (busy and locked included): Db.
core::Result<void> copy_database(sqlite3* from, sqlite3* to);

// The temporary output for `chosen`: its extension (if any) replaced by "." + uuid + ".part".
std::filesystem::path backup_part_path(const std::filesystem::path& chosen, std::string_view uuid);

// "tavrin-YYYYmmdd-HHMMSS.tavrin" of the given time in UTC.
std::string backup_file_name(std::chrono::system_clock::time_point now);

// `tavrin_backup`: true when the backup was written, false when the dialog was closed.
core::Result<bool> tavrin_backup(ipc::CommandContext& ctx, std::string password);

// Registers `tavrin_backup` and `tavrin_restore`.
void add_backup_commands(ipc::CommandTable& table);

}  // namespace tavrin::archive
