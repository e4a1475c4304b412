#include "platform/secret_vault.h"

#include <string>

#include <spdlog/spdlog.h>

#include "core/log.h"

namespace tavrin::platform {

Utf8Char utf8_char_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = 0;
  if (lead < 0x80) return {1, 1};
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else return {1, 1};
  if (at + length > text.size()) return {1, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {1, 1};
  }
  return {length, length == 4 ? std::size_t{2} : std::size_t{1}};
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    Utf8Char c = utf8_char_at(text, at);
    units += c.units;
    at += c.bytes;
  }
  return units;
}

core::AppError credential_store_error(VaultFailure failure, std::string_view description) {
  std::string_view code;
  switch (failure) {
    case VaultFailure::Full:
      code = "secrets_full";
      break;
    case VaultFailure::Unavailable:
      code = "secrets_unavailable";
      break;
    case VaultFailure::Other:
      code = "secrets";
      break;
  }
  std::string message = "credential store: " + std::string(description);
  core::logger("vund_lib::secrets")->error("credential store failed error=\"{}\" code={}", message, code);
  return core::AppError::other(code, message);
}

}  // namespace tavrin::platform
