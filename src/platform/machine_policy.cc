/*
 * Reads one policy value from a file at root/key/value and tells three outcomes apart: no key
 * folder, a key without the value, and the value's text. The path is checked step by step, folder
 * first, then file type, then size, before any byte is read; other conditions become errors.
 */
#include "platform/machine_policy.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/unicode.h"

namespace tavrin::platform {

namespace fs = std::filesystem;

core::Result<MachinePolicyValue> read_machine_policy(const fs::path& root, std::string_view key,
                                                     std::string_view value) {
  const fs::path key_folder = root / key;
  const fs::path file = key_folder / value;
  std::error_code ec;
  const auto key_status = fs::status(key_folder, ec);
  // Tested before `ec`, because status can set `ec` for a missing path too, and a missing key is a
  // normal result here.
  if (key_status.type() == fs::file_type::not_found) return MachinePolicyValue{};
  if (ec) return core::AppError::from_errno(ec.value(), key_folder.string());
  if (key_status.type() != fs::file_type::directory) return core::AppError::io(key_folder.string() + ": not a folder");
  const auto value_status = fs::status(file, ec);
  if (value_status.type() == fs::file_type::not_found) return MachinePolicyValue{.key_found = true, .text = {}};
  if (ec) return core::AppError::from_errno(ec.value(), file.string());
  if (value_status.type() != fs::file_type::regular) return core::AppError::io(file.string() + ": not a regular file");
  const auto size = fs::file_size(file, ec);
  if (ec) return core::AppError::from_errno(ec.value(), file.string());
  if (size > kMaxMachinePolicyFileBytes) return core::AppError::io(file.string() + ": file too large");
  std::ifstream in(file, std::ios::binary);
  if (!in) return core::AppError::from_errno(errno, file.string());
  // Read with the limit again: the file may have grown since its size was taken.
  std::string bytes(static_cast<std::size_t>(kMaxMachinePolicyFileBytes) + 1, '\0');
  // The buffer is one byte larger than the limit, so a file that has grown too large shows itself
  // by filling it. A shorter file ends the read early, which sets the fail and end bits but not
  // bad; gcount then gives the real length.
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return core::AppError::from_errno(errno, file.string());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxMachinePolicyFileBytes) return core::AppError::io(file.string() + ": file too large");
  // The limit applies to the raw bytes; the decoded text can be longer, as one invalid byte may
  // become a three-byte U+FFFD.
  std::string text = core::decode_utf8_lossy(bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return MachinePolicyValue{.key_found = true, .text = std::move(text)};
}

}  // namespace tavrin::platform
