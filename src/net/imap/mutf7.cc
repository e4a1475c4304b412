/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7. Decoding copies plain text and
 * hands what lies between "&" and "-" to decode_run; a run it rejects is copied unchanged.
 * Encoding gathers UTF-16 units in a pending list, which flush writes as one run when a printable
 * character or the end of the text comes.
 */
#include "net/imap/mutf7.h"

#include <optional>
#include <vector>

#include "core/unicode.h"

namespace tavrin::net::imap {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  // The alphabet has "," in this place; "/" from ordinary base64 is accepted as well when
  // decoding, though flush does not write it.
  if (c == ',' || c == '/') return 63;
  return -1;
}

// The UTF-8 text of one encoded run, or none when the run is not valid.
std::optional<std::string> decode_run(std::string_view run) {
  while (!run.empty() && run.back() == '=') run.remove_suffix(1);
  // One character left over carries 6 bits, too few for a byte.
  if (run.size() % 4 == 1) return std::nullopt;
  std::vector<unsigned char> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : run) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    // Old bits simply fall off the top of acc; no more than the lowest 12 are still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // leftover bits must be zero
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = static_cast<char32_t>((bytes[i] << 8) | bytes[i + 1]);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      char32_t low = static_cast<char32_t>((bytes[i + 2] << 8) | bytes[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      core::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    core::append_utf8(out, unit);
  }
  return out;
}

// Example: U+00FC is the bytes 00 FC, split into the sextets 0, 15 and, filled up with zero bits,
// 48, which gives "&APw-".
void flush(std::string& out, std::vector<std::uint16_t>& pending) {
  if (pending.empty()) return;
  out += '&';
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint16_t unit : pending) {
    for (int shift : {8, 0}) {
      acc = (acc << 8) | ((unit >> shift) & 0xFF);
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += kAlphabet[(acc >> bits) & 0x3F];
      }
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  out += '-';
  pending.clear();
}

}  // namespace

std::string decode_mutf7(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    std::size_t dash = name.find('-', i + 1);
    if (dash == std::string_view::npos) {
      out.append(name.substr(i));
      break;
    }
    if (dash == i + 1) {
      out += '&';
    } else if (auto text = decode_run(name.substr(i + 1, dash - i - 1))) {
      out += *text;
    } else {
      // The rejected run goes out with its "&" and "-", so the name can still be sent back to the
      // server as it came.
      out.append(name.substr(i, dash - i + 1));
    }
    i = dash + 1;
  }
  return out;
}

std::string encode_mutf7(std::string_view text) {
  std::string out;
  std::vector<std::uint16_t> pending;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = core::next_code_point(text, pos);
    if (c < 0x20 || c > 0x7E) {
      if (c >= 0x10000) {
        char32_t v = c - 0x10000;
        pending.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
        pending.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
      } else {
        pending.push_back(static_cast<std::uint16_t>(c));
      }
      continue;
    }
    // Flushing must come before the printable character, or the pending run would land behind it.
    flush(out, pending);
    if (c == '&') out += "&-";
    else out += static_cast<char>(c);
  }
  flush(out, pending);
  return out;
}

}  // namespace tavrin::net::imap
