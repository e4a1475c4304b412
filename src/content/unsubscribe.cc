#include "content/unsubscribe.h"

#include "core/unicode.h"

namespace tavrin::content {
namespace {

constexpr std::string_view kDefaultSubject = "unsubscribe";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-style decoding of a mailto query value: "+" is a space, "%XX" a byte; a "%" without two
// hexadecimal digits stays literal. The bytes are then read as UTF-8.
std::string decode_query_value(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
               hex_value(value[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // The subject goes into an outgoing header: an encoded line break must not start a new header.
  for (char& c : bytes) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return core::decode_utf8_lossy(bytes);
}

std::string_view strip_brackets(std::string_view piece) {
  piece = core::trim(piece);
  while (!piece.empty() && piece.front() == '<') piece.remove_prefix(1);
  while (!piece.empty() && piece.back() == '>') piece.remove_suffix(1);
  return core::trim(piece);
}

std::string mailto_subject(std::string_view query) {
  constexpr std::string_view kKey = "subject=";
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    if (param.starts_with(kKey)) {
      std::string subject = decode_query_value(param.substr(kKey.size()));
      return subject.empty() ? std::string(kDefaultSubject) : subject;
    }
    if (amp == std::string_view::npos) return std::string(kDefaultSubject);
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::vector<UnsubscribeTarget> parse_list_unsubscribe(std::string_view raw_value) {
  // The stored value is the raw header, possibly folded: unfold it, so that no entry carries a
  // line break into a request or an outgoing header.
  std::string unfolded;
  unfolded.reserve(raw_value.size());
  for (char c : raw_value) {
    if (c != '\r' && c != '\n') unfolded += c;
  }
  std::string_view value = unfolded;
  std::vector<UnsubscribeTarget> targets;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = strip_brackets(value.substr(0, comma));
    constexpr std::string_view kMailto = "mailto:";
    if (piece.starts_with(kMailto)) {
      const std::string_view rest = piece.substr(kMailto.size());
      const std::size_t question = rest.find('?');
      const std::string_view to = core::trim(rest.substr(0, question));
      const std::string_view query =
          question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
      if (!to.empty())
        targets.emplace_back(UnsubscribeMailto{std::string(to), mailto_subject(query)});
    } else if (piece.starts_with("https://") || piece.starts_with("http://")) {
      targets.emplace_back(UnsubscribeUrl{std::string(piece)});
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return targets;
}

}  // namespace tavrin::content
