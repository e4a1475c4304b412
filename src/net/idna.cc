#include "net/idna.h"

#include <algorithm>

#include <idn2.h>

#include "core/unicode.h"

namespace tavrin::net {

namespace {

// A label that begins with "xn--" in any case: an IDNA A-label, or something posing as one.
bool has_a_label(std::string_view host) {
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t dot = host.find('.', start);
    if (core::ascii_istarts_with(host.substr(start, dot == std::string_view::npos ? dot : dot - start), "xn--")) {
      return true;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> host_to_ascii(std::string_view host) {
  const bool plain =
      std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain && !has_a_label(host)) return std::string(host);
  char* out = nullptr;
  const std::string text(host);
  int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return std::unexpected(std::string(idn2_strerror(rc)));
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

}  // namespace tavrin::net
