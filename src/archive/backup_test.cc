/*
 * Checks the sealed format, the passphrase rule, the file names and the export step by calling the
 * functions directly, without a dialog or a live database. The crypto tests work on strings in
 * memory and compare against one fixed reference file, whose known offsets let single parts be
 * damaged on purpose. The export tests use a temporary folder and judge the result by the names
 * left in it, so a forgotten snapshot or partial output shows up as an extra name.
 */
#include "archive/backup.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin::archive {
namespace {

namespace fs = std::filesystem;

// 21 characters long, so it passes the length rule. Its value is tied to kReferenceFile, which
// opens only with this passphrase.
constexpr std::string_view kBackupPassphrase = "correct horse battery";
constexpr std::string_view kNotBackup = "This file is not a Tavrin backup";
constexpr std::string_view kDamaged = "Backup passphrase is incorrect or the backup was damaged";
constexpr std::string_view kTooShort = "Use a backup passphrase of at least 12 characters";

// Reads two digits per byte, so "5441" becomes "TA". A leftover odd digit is ignored, and
// std::stoi throws when a pair does not start with a hex digit.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

void expect_tavrin_error(const core::AppError& error, std::string_view message) {
  EXPECT_TRUE(error.is_other("tavrin")) << error.debug();
  EXPECT_EQ(error.message(), message);
}

// A file sealed by an independent implementation (Python's hashlib and AES-GCM) with salt
// 00..0f, nonce 64..6f and "TAVRIN1" as additional data.
const std::string kReferenceFile = from_hex(
    "54415652494e31000102030405060708090a0b0c0d0e0f6465666768696a6b6c6d6e6f4aa556a5e98bfaa5d4d7e7c0"
    "ccdde819b06970b0b4c73c35a7357283f79d2deae04c34d6fc");

// A round trip through our own code would still pass if both directions shared a mistake. This
// fixed file also pins the iteration count, the layout and the additional data: changing any of
// them makes it fail to open.
TEST(BackupCrypto, OpensAFileSealedByAnIndependentImplementation) {
  auto plain = decrypt_backup(kReferenceFile, kBackupPassphrase);
  ASSERT_TRUE(plain) << plain.error().debug();
  EXPECT_EQ(*plain, "SQLite stand-in bytes");
}

// Seals the same 315 bytes twice under one passphrase. Both files must be 315 + 51 = 366 bytes
// long and open to the same plaintext, yet differ in salt and nonce.
TEST(BackupCrypto, SealsWithTheLayoutAndFreshSaltAndNonce) {
  std::string db = "SQLite format 3" + std::string(300, '\x07');
  auto first = encrypt_backup(db, kBackupPassphrase);
  auto second = encrypt_backup(db, kBackupPassphrase);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), kBackupMinFileSize + db.size());
  EXPECT_TRUE(first->starts_with("TAVRIN1"));
  EXPECT_NE(first->substr(7, 16), second->substr(7, 16));   // salt
  EXPECT_NE(first->substr(23, 12), second->substr(23, 12));  // nonce
  EXPECT_EQ(decrypt_backup(*first, kBackupPassphrase).value_or(""), db);
  EXPECT_EQ(decrypt_backup(*second, kBackupPassphrase).value_or(""), db);

  auto empty = encrypt_backup("", kBackupPassphrase);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 51u);
  // The fallback is "x" so that a failed decryption cannot pass for the expected empty plaintext.
  EXPECT_EQ(decrypt_backup(*empty, kBackupPassphrase).value_or("x"), "");
}

// The euro row is the one that separates the two ways of counting: its 12 bytes would pass a byte
// count, but its 4 characters must be refused.
TEST(BackupCrypto, PassphraseLengthCountsCharactersNotBytes) {
  const std::array<unsigned char, kBackupSaltSize> salt{};
  struct Case {
    std::string passphrase;
    bool accepted;
  };
  const Case cases[] = {
      {"abcdefghijk", false},                          // 11 characters
      {"abcdefghijkl", true},                          // 12
      {"\u0645\u0631\u062d\u0628\u0627 \u0628\u0643\u0645 \u064a\u0627 \u0635", true},  // 12, two bytes each
      {"\u20ac\u20ac\u20ac\u20ac", false},             // 12 bytes, 4 characters
  };
  for (const auto& c : cases) {
    auto key = derive_backup_key(c.passphrase, salt);
    EXPECT_EQ(key.has_value(), c.accepted) << c.passphrase;
    if (!key) expect_tavrin_error(key.error(), kTooShort);
  }
}

TEST(BackupCrypto, RefusesDamagedForeignAndWronglyUnlockedFiles) {
  // Takes the bytes by value, so each row damages its own copy and the reference file stays whole.
  // Flipping one bit always changes the byte.
  auto flip = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  const std::string& f = kReferenceFile;
  struct Case {
    const char* name;
    std::string file;
    std::string passphrase;
    std::string_view message;
  };
  // The 72-byte reference has its salt at 7 to 22, nonce at 23 to 34, ciphertext at 35 to 55 and
  // tag at 56 to 71, so each flip lands in a different part. Cutting the last byte still leaves a
  // valid size, but the tag is then read from 55 to 70 and no longer matches. The row with both a
  // foreign magic and a short passphrase fixes the order of the checks: the file is judged first.
  const Case cases[] = {
      {"cut to 50 bytes", f.substr(0, 50), std::string(kBackupPassphrase), kNotBackup},
      {"other magic", "TAVRIN2" + f.substr(7), std::string(kBackupPassphrase), kNotBackup},
      {"other magic, short passphrase", "SQLite " + f.substr(7), "short", kNotBackup},
      {"51 bytes, wrong tag", f.substr(0, 35) + std::string(16, 'x'), std::string(kBackupPassphrase), kDamaged},
      {"salt changed", flip(f, 7), std::string(kBackupPassphrase), kDamaged},
      {"nonce changed", flip(f, 30), std::string(kBackupPassphrase), kDamaged},
      {"ciphertext changed", flip(f, 40), std::string(kBackupPassphrase), kDamaged},
      {"tag changed", flip(f, f.size() - 1), std::string(kBackupPassphrase), kDamaged},
      {"cut inside the tag", f.substr(0, f.size() - 1), std::string(kBackupPassphrase), kDamaged},
      {"wrong passphrase", f, "correct horse battery!", kDamaged},
      {"short passphrase", f, "correct", kTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = decrypt_backup(c.file, c.passphrase);
    ASSERT_FALSE(plain);
    expect_tavrin_error(plain.error(), c.message);
  }
}

TEST(BackupNames, SuggestedNameIsUtcAndTemporaryOutputReplacesTheExtension) {
  using namespace std::chrono;
  // The 999 milliseconds must be dropped and not rounded up, so the name ends in 05 seconds.
  auto at = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{999};
  EXPECT_EQ(backup_file_name(at), "tavrin-20260102-030405.tavrin");

  const std::string uuid = "0d8a1c52-9e0b-4c39-8f5e-3f5e2a6b7c8d";
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/mail.tavrin", "/home/u/mail.0d8a1c52-9e0b-4c39-8f5e-3f5e2a6b7c8d.part"},
      {"/home/u/mail", "/home/u/mail.0d8a1c52-9e0b-4c39-8f5e-3f5e2a6b7c8d.part"},
      {"/home/u/mail.old.tavrin", "/home/u/mail.old.0d8a1c52-9e0b-4c39-8f5e-3f5e2a6b7c8d.part"},
  };
  // Only the last extension is replaced: "mail.old.tavrin" keeps "mail.old", and a name without an
  // extension simply gains one.
  for (const auto& [chosen, part] : cases) EXPECT_EQ(backup_part_path(chosen, uuid), fs::path(part)) << chosen;
}

class ExportBackup : public ::testing::Test {
 protected:
  // Uses the same name each time, which works because export_backup deletes the snapshot, so a
  // test can call this again for its next export.
  fs::path snapshot_with(std::string_view bytes) {
    fs::path p = dir_ / "backup-snap.tmp";
    tavrin::testing::write_file(p, bytes);
    return p;
  }
  // Lists the whole folder and not just expected names, so leftovers of any name are caught.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  tavrin::testing::TempDir dir_{"tavrin-backup"};
};

// The older file at the chosen path is not a valid backup, so decrypting the result proves it was
// replaced as a whole.
TEST_F(ExportBackup, ReplacesTheChosenFileAndRemovesTheSnapshot) {
  fs::path chosen = dir_ / "mine.tavrin";
  tavrin::testing::write_file(chosen, "an older backup");
  ASSERT_TRUE(export_backup(snapshot_with("database bytes"), kBackupPassphrase, chosen));
  EXPECT_EQ(names(), std::vector<std::string>{"mine.tavrin"});
  EXPECT_EQ(decrypt_backup(tavrin::testing::read_file(chosen), kBackupPassphrase).value_or(""), "database bytes");
}

TEST_F(ExportBackup, RefusesASnapshotOverTheLimitBeforeReadingIt) {
  fs::path snap = dir_ / "backup-big.tmp";
  tavrin::testing::write_file(snap, "");
  // One byte over the limit, 268,435,457 in all, is the smallest size that must be refused. The
  // empty file is written first because resize_file needs an existing one.
  fs::resize_file(snap, kBackupSnapshotLimit + 1);  // sparse: nothing is written to disk
  auto result = export_backup(snap, kBackupPassphrase, dir_ / "big.tavrin");
  ASSERT_FALSE(result);
  expect_tavrin_error(result.error(), "Mailbox database exceeds the backup size limit");
  // The snapshot goes even when the export is refused, and no output was started.
  EXPECT_TRUE(names().empty());
}

TEST_F(ExportBackup, AFailedWriteLeavesNoFileBehind) {
  // The parent folder does not exist and opening a file does not create it, so the failure comes
  // when the .part file is opened, before any rename.
  fs::path chosen = dir_ / "missing-folder" / "mine.tavrin";
  auto result = export_backup(snapshot_with("database bytes"), kBackupPassphrase, chosen);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), core::AppError::Kind::Io);
  EXPECT_TRUE(names().empty());

  // The rename fails onto a folder: the temporary output goes too.
  fs::create_directory(dir_ / "taken.tavrin");
  fs::create_directory(dir_ / "taken.tavrin" / "inside");
  // Here the .part file is written in full and only the rename fails, since a file cannot replace
  // a folder. This covers the cleanup after a successful write.
  result = export_backup(snapshot_with("database bytes"), kBackupPassphrase, dir_ / "taken.tavrin");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), core::AppError::Kind::Io);
  EXPECT_EQ(names(), std::vector<std::string>{"taken.tavrin"});
}

}  // namespace
}  // namespace tavrin::archive
