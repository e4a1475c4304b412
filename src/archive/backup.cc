/*
 * Seals a copy of the live mailbox database into one passphrase-locked file, and opens such files
 * again. A backup runs in a fixed order: the passphrase is checked, a path is chosen, the database
 * is copied into a snapshot file, and that snapshot is read, encrypted and moved to the chosen
 * path. Sealing and opening share start_cipher and run_cipher, which must run in that order on the
 * same context; opening also has to set the expected tag before run_cipher finishes. Failures
 * travel back as Result values, and the steps that create temporary files remove them on the way
 * out.
 */
#include "archive/backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include "core/ids.h"
#include "archive/restore.h"
#include "platform/file_chooser.h"
#include "core/unicode.h"

namespace tavrin::archive {

namespace fs = std::filesystem;
using core::AppError;
using core::Result;

namespace {

AppError encryption_failed() { return backup_error("Backup encryption failed"); }

// The one passphrase rule, counted in Unicode scalar values.
Result<void> check_passphrase(std::string_view passphrase) {
  // Counting bytes instead would let four euro signs through, since they take 12 bytes in UTF-8
  // but are only 4 characters.
  if (core::code_point_count(passphrase) < kBackupMinPassphraseChars) {
    return backup_error("Use a backup passphrase of at least 12 characters");
  }
  return core::ok();
}

struct CipherCtx {
  // May be null when allocation fails. start_cipher checks for that, and EVP_CIPHER_CTX_free
  // accepts null. Keep one owner per context, because the destructor frees it.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Closes a file descriptor when it goes.
struct Fd {
  int fd;
  // Runs after a return value is built, so an error made from errno is captured before close can
  // change it.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

AppError backup_error(std::string_view message) { return AppError::other("tavrin", message); }

AppError path_error(const fs::path& path, const std::error_code& ec) {
  return AppError::io(fmt::format("{}: {}", path.string(), ec.message()), ec.value());
}

BackupKey::BackupKey(BackupKey&& other) noexcept : bytes_(other.bytes_) {
  // Moving an array copies it, so the source is wiped to leave a single copy of the key.
  // OPENSSL_cleanse is used because a plain memset before destruction may be optimised away.
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

BackupKey::~BackupKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<BackupKey> derive_backup_key(std::string_view passphrase,
                                    const std::array<unsigned char, kBackupSaltSize>& salt) {
  TV_TRY(check_passphrase(passphrase));
  BackupKey key;
  // The output length of 32 must match both BackupKey's array and the AES-256 key size. The
  // iteration count is not stored in the backup file, so changing it would make existing backups
  // fail their tag check even with the right passphrase.
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), kBackupKdfIterations, EVP_sha256(), 32,
                        key.data()) != 1) {
    return encryption_failed();
  }
  return key;
}

namespace {

// Sets up AES-256-GCM in `ctx` for sealing (encrypt) or opening under the passphrase's key, and
// feeds the magic as additional data. The key bytes are wiped once the cipher holds them.
Result<void> start_cipher(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view passphrase,
                          const std::array<unsigned char, kBackupSaltSize>& salt, const unsigned char* nonce) {
  if (ctx == nullptr) return encryption_failed();
  BackupKey key = TV_TRY(derive_backup_key(passphrase, salt));
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The last call has a null output, which is how EVP takes additional data, and
  // it must come before any plaintext or ciphertext.
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kBackupNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx, nullptr, &len, bytes_of(kBackupMagic), kBackupMagic.size()) != 1) {
    return encryption_failed();
  }
  return core::ok();
}

// Runs `in` through the cipher into `out` (as long as `in`) in pieces that fit EVP's int
// lengths, then finishes it. False when the cipher fails (for opening: the tag does not verify,
// once it has been set).
bool run_cipher(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out) {
  constexpr std::size_t kChunk = std::size_t{1} << 24;
  std::size_t written = 0;
  int len = 0;
  for (std::size_t at = 0; at < in.size(); at += kChunk) {
    // With 20,000,000 bytes the pieces are 16,777,216 and 3,222,784. Empty input skips the loop,
    // yet the final call below still has to run to produce or verify the tag.
    std::size_t n = std::min(kChunk, in.size() - at);
    if (EVP_CipherUpdate(ctx, out + written, &len, bytes_of(in) + at, static_cast<int>(n)) != 1) return false;
    written += static_cast<std::size_t>(len);
  }
  // GCM adds no padding, so this writes no further bytes. When opening, this is the step that
  // compares the tag; until it succeeds, what is already in `out` is unverified.
  if (EVP_CipherFinal_ex(ctx, out + written, &len) != 1) return false;
  return written + static_cast<std::size_t>(len) == in.size();
}

}  // namespace

Result<std::string> encrypt_backup(std::string_view plaintext, std::string_view passphrase) {
  std::array<unsigned char, kBackupSaltSize> salt{};
  std::array<unsigned char, kBackupNonceSize> nonce{};
  // GCM must not reuse a nonce under one key. A new salt also gives each file its own key, even
  // when the passphrase is the same.
  if (RAND_bytes(salt.data(), salt.size()) != 1 || RAND_bytes(nonce.data(), nonce.size()) != 1) {
    return encryption_failed();
  }
  CipherCtx c;
  TV_TRY(start_cipher(c.ctx, true, passphrase, salt, nonce.data()));
  // Offsets are magic 0, salt 7, nonce 23, ciphertext 35, then the tag. A 21-byte plaintext
  // therefore makes a 72-byte file with its tag at 56.
  std::string out(kBackupHeaderSize + plaintext.size() + kBackupTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(kBackupMagic.begin(), kBackupMagic.end(), out.begin());
  std::copy(salt.begin(), salt.end(), o + kBackupMagic.size());
  std::copy(nonce.begin(), nonce.end(), o + kBackupMagic.size() + kBackupSaltSize);
  // The tag exists only after the cipher has finished, so the two calls cannot swap places.
  if (!run_cipher(c.ctx, plaintext, o + kBackupHeaderSize) ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kBackupTagSize, o + kBackupHeaderSize + plaintext.size()) != 1) {
    return encryption_failed();
  }
  return out;
}

Result<std::string> decrypt_backup(std::string_view file, std::string_view passphrase) {
  // The size check also protects the fixed offsets and the subtraction below, which would wrap
  // around on a file shorter than 51 bytes.
  if (file.size() < kBackupMinFileSize || !file.starts_with(kBackupMagic)) {
    return backup_error("This file is not a Tavrin backup");
  }
  std::array<unsigned char, kBackupSaltSize> salt{};
  std::copy_n(bytes_of(file) + kBackupMagic.size(), salt.size(), salt.begin());
  const unsigned char* nonce = bytes_of(file) + kBackupMagic.size() + kBackupSaltSize;
  // A 72-byte file leaves 72 - 51 = 21 bytes here, and a 51-byte file leaves none.
  std::string_view ciphertext = file.substr(kBackupHeaderSize, file.size() - kBackupMinFileSize);
  std::array<unsigned char, kBackupTagSize> tag{};
  std::copy_n(bytes_of(file) + file.size() - kBackupTagSize, tag.size(), tag.begin());

  CipherCtx c;
  TV_TRY(start_cipher(c.ctx, false, passphrase, salt, nonce));
  std::string plain(ciphertext.size(), '\0');
  // The tag goes in first because run_cipher's final step checks against it.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kBackupTagSize, tag.data()) != 1 ||
      !run_cipher(c.ctx, ciphertext, reinterpret_cast<unsigned char*>(plain.data()))) {
    // Nothing of an unverified plaintext is handed out.
    OPENSSL_cleanse(plain.data(), plain.size());
    return backup_error("Backup passphrase is incorrect or the backup was damaged");
  }
  return plain;
}

Result<std::string> read_file_bytes(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return AppError::from_errno(errno, path.string());
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::from_errno(errno, path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_file_bytes(const fs::path& path, std::string_view bytes) {
  // The mode applies only when the file is created, and limits it to the owner. An existing file
  // keeps its permissions.
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (f.fd < 0) return AppError::from_errno(errno, path.string());
  while (!bytes.empty()) {
    ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::from_errno(errno, path.string());
    }
    // A write may take only part of the data, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushing before returning lets export_backup rename the file knowing its contents have reached
  // the disk.
  if (::fsync(f.fd) != 0) return AppError::from_errno(errno, path.string());
  // Ownership leaves `f` first, so a failing close can be reported without the destructor closing
  // the descriptor again.
  int fd = std::exchange(f.fd, -1);
  if (::close(fd) != 0) return AppError::from_errno(errno, path.string());
  return core::ok();
}

Result<std::uintmax_t> file_size_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return path_error(path, ec);
  return size;
}

Result<void> copy_database(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return AppError::db(sqlite3_errmsg(to), sqlite3_extended_errcode(to));
  int rc = SQLITE_OK;
  // SQLITE_OK means pages remain: 250 pages give OK, OK, then DONE. Busy and locked end the loop
  // as errors and are not retried.
  while ((rc = sqlite3_backup_step(backup, 100)) == SQLITE_OK) {
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return AppError::db(sqlite3_errstr(rc), rc);
  return core::ok();
}

Result<void> snapshot_database(store::Db& db, const fs::path& target) {
  return db.with_conn([&](store::Connection& live) -> Result<void> {
    // This connection lives only inside the lambda, so it is gone before export_backup reads the
    // file.
    auto snapshot = TV_TRY(store::Connection::open(target));
    return copy_database(live.handle(), snapshot.handle());
  });
}

fs::path backup_part_path(const fs::path& chosen, std::string_view uuid) {
  fs::path part = chosen;
  // replace_extension adds the missing dot. Staying in the same folder keeps the later rename
  // within one file system.
  part.replace_extension(fmt::format("{}.part", uuid));
  return part;
}

std::string backup_file_name(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("tavrin-{}.{}", buf, kBackupExtension);
}

Result<void> export_backup(const fs::path& snapshot, std::string_view passphrase, const fs::path& chosen) {
  // The lambda gathers the early returns of TV_TRY in one place, so the snapshot removal below
  // runs after each of them.
  auto run = [&]() -> Result<void> {
    if (TV_TRY(file_size_of(snapshot)) > kBackupSnapshotLimit) {
      return backup_error("Mailbox database exceeds the backup size limit");
    }
    std::string sealed;
    {
      // The inner scope releases the plaintext before the file is written.
      std::string plain = TV_TRY(read_file_bytes(snapshot));
      sealed = TV_TRY(encrypt_backup(plain, passphrase));
    }
    fs::path part = backup_part_path(chosen, core::new_uuid_v4());
    auto written = write_file_bytes(part, sealed);
    if (written) {
      std::error_code ec;
      // Replaces an existing backup in one step, so a failure before this point leaves the old one
      // intact.
      fs::rename(part, chosen, ec);
      if (ec) written = path_error(chosen, ec);
    }
    if (!written) {
      std::error_code ignored;
      fs::remove(part, ignored);
    }
    return written;
  };
  auto result = run();
  std::error_code ignored;
  fs::remove(snapshot, ignored);
  return result;
}

Result<bool> tavrin_backup(ipc::CommandContext& ctx, std::string password) {
  // Refused before any dialog is shown.
  TV_TRY(check_passphrase(password));
  auto chooser = platform::installed_file_chooser();
  if (!chooser) return AppError::io("no file dialog installed");
  auto chosen = TV_TRY(chooser->choose_file_path(backup_file_name(std::chrono::system_clock::now()),
                                                 kBackupExtension, false));
  if (!chosen) return false;

  fs::path snapshot = ctx.state.data_dir / fmt::format("backup-{}.tmp", core::new_uuid_v4());
  // A failed copy can leave a partial file, removed here. Once the copy succeeds, export_backup
  // takes over the removal.
  if (auto taken = snapshot_database(ctx.state.db, snapshot); !taken) {
    std::error_code ignored;
    fs::remove(snapshot, ignored);
    return taken.error();
  }
  TV_TRY(export_backup(snapshot, password, *chosen));
  return true;
}

}  // namespace tavrin::archive

namespace tavrin::archive {

// Pooled because both commands block on dialogs, key derivation and files.
void add_backup_commands(ipc::CommandTable& table) {
  table.add("tavrin_backup", ipc::Placement::Pooled, {"password"}, &tavrin_backup);
  table.add("tavrin_restore", ipc::Placement::Pooled, {"password"}, &tavrin_restore);
}

}  // namespace tavrin::archive
