#include "net/idna.h"

#include <algorithm>

#include <idn2.h>

namespace tavrin::net {

std::expected<std::string, std::string> host_to_ascii(std::string_view host) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(host);
  }
  char* out = nullptr;
  const std::string text(host);
  int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::unexpected(std::string(idn2_strerror(rc)));
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

}  // namespace tavrin::net
