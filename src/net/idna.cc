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

constexpr int kToAsciiFlags = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;

// Whether the Unicode form of an ASCII name converts back to the same name.
bool a_labels_round_trip(const std::string& ascii) {
  char* unicode = nullptr;
  if (idn2_to_unicode_8z8z(ascii.c_str(), &unicode, 0) != IDN2_OK) return false;
  char* again = nullptr;
  const int rc = idn2_to_ascii_8z(unicode, &again, kToAsciiFlags);
  idn2_free(unicode);
  const bool same = rc == IDN2_OK && again != nullptr && ascii == again;
  idn2_free(again);
  return same;
}

bool is_ldh(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::expected<std::string, std::string> host_to_ascii(std::string_view host) {
  // A control character is never part of a name; libidn2 would also stop reading at a NUL and
  // convert only what stands before it.
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  if (std::any_of(host.begin(), host.end(), control)) {
    return std::unexpected(std::string("host name holds a control character"));
  }
  const bool plain =
      std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain && !has_a_label(host)) return std::string(host);
  char* out = nullptr;
  const std::string text(host);
  int rc = idn2_to_ascii_8z(text.c_str(), &out, kToAsciiFlags);
  if (rc != IDN2_OK) return std::unexpected(std::string(idn2_strerror(rc)));
  std::string ascii(out);
  idn2_free(out);
  // A name of characters that all map to nothing (U+034F, say) is no name: a browser refuses it,
  // and an empty host would leave the address to its raw text.
  if (ascii.empty()) return std::unexpected(std::string("host name maps to nothing"));
  // The STD3 rules: a converted name holds letters, digits and hyphens in labels between dots. A
  // look-alike such as the full-width solidus, at sign or colon maps to its ASCII delimiter, which
  // would otherwise end up inside the host. (libidn2's own STD3 flag drops such a character
  // without a word, which names another host.)
  if (!std::all_of(ascii.begin(), ascii.end(), [](char c) { return is_ldh(c) || c == '.'; })) {
    return std::unexpected(std::string("host name holds a character that maps to a delimiter"));
  }
  // libidn2 takes an "xn--" label much as it stands. One that no name encodes to (its Unicode form
  // is refused, or converts to other letters) would name one host here and another wherever it is
  // shown decoded, as a mail parser shows an address.
  if (has_a_label(ascii) && !a_labels_round_trip(ascii)) {
    return std::unexpected(std::string("host name holds an \"xn--\" label that no name encodes to"));
  }
  return ascii;
}

}  // namespace tavrin::net
