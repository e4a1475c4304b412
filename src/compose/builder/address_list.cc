#include "compose/builder/address_list.h"

#include <algorithm>

#include "compose/builder/mime_text.h"
#include "core/unicode.h"

namespace tavrin::compose {

namespace {

// The words of a phrase (a display name or a group's name) as text: quoted strings without their
// quotes and escapes, runs of white space outside them as one space. None when nothing is left.
std::optional<std::string> phrase_text(std::string_view phrase) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    const char c = phrase[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        if (c == '\\' && i + 1 < phrase.size()) ++i;
        out += phrase[i];
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ' ' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  std::string_view trimmed = core::trim(out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Where the angle-bracketed address of a piece begins: its last "<" outside quoted strings.
std::optional<std::size_t> angle_start(std::string_view piece) {
  std::optional<std::size_t> found;
  bool quoted = false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (quoted && piece[i] == '\\') {
      ++i;
    } else if (piece[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && piece[i] == '<') {
      found = i;
    }
  }
  return found;
}

// One piece of a field as the scanner collects it.
struct Piece {
  std::string text;                    // the piece with each comment replaced by one space
  std::optional<std::string> comment;  // the first comment that is not blank
  bool address_seen = false;           // an "@" or "<" outside quoted strings and comments

  void clear() { *this = Piece(); }
};

std::expected<net::Mailbox, std::string_view> read_mailbox(const Piece& piece, bool left_open) {
  if (left_open) return std::unexpected(net::kInvalidInput);
  const std::string_view text = core::trim(piece.text);
  // The address and every reason come from the mailbox grammar of the SMTP envelope; only the
  // display name is read here, where quoted strings and comments are known.
  auto box = net::parse_mailbox(text);
  if (!box) return box;
  const auto lt = angle_start(text);
  box->name = lt ? phrase_text(text.substr(0, *lt)) : std::nullopt;
  if (!box->name) box->name = piece.comment;
  return box;
}

}  // namespace

std::vector<TypedEntry> split_address_list(std::string_view text) {
  std::vector<TypedEntry> entries;
  bool in_group = false;  // the last entry is a group that is still open
  Piece piece;
  std::size_t start = 0;
  std::string comment;
  int comment_depth = 0;
  int angle_depth = 0;
  bool quoted = false;

  auto finish = [&](std::size_t end, bool left_open) {
    const std::string_view source = core::trim(text.substr(start, end - start));
    if (!source.empty()) {
      TypedMailbox mailbox{std::string(source), read_mailbox(piece, left_open)};
      if (!in_group) entries.emplace_back();
      entries.back().members.push_back(std::move(mailbox));
    }
    piece.clear();
    angle_depth = 0;
    start = end + 1;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      piece.text += c;
      if (c == '\\' && i + 1 < text.size()) {
        piece.text += text[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (comment_depth > 0) {
      if (c == '\\' && i + 1 < text.size()) {
        comment += text[++i];
        continue;
      }
      if (c == '(') ++comment_depth;
      if (c == ')' && --comment_depth == 0) {
        std::string_view words = core::trim(comment);
        if (!piece.comment && !words.empty()) piece.comment = std::string(words);
        comment.clear();
        piece.text += ' ';
        continue;
      }
      comment += c;
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        piece.text += c;
        break;
      case '(':
        comment_depth = 1;
        break;
      case '<':
        ++angle_depth;
        piece.address_seen = true;
        piece.text += c;
        break;
      case '>':
        if (angle_depth > 0) --angle_depth;
        piece.text += c;
        break;
      case '@':
        piece.address_seen = true;
        piece.text += c;
        break;
      case ',':
      case ';':
        if (angle_depth > 0) {
          piece.text += c;
          break;
        }
        finish(i, false);
        if (c == ';') in_group = false;
        break;
      case ':':
        // "Team: a@x.example, b@y.example;". A ":" after an address (an IPv6 literal, a route) or
        // with no name before it is left to the mailbox reading.
        if (angle_depth == 0 && !in_group && !piece.address_seen) {
          if (auto name = phrase_text(piece.text)) {
            entries.push_back(TypedEntry{std::move(name), {}});
            in_group = true;
            piece.clear();
            start = i + 1;
            break;
          }
        }
        piece.text += c;
        break;
      default:
        piece.text += c;
    }
  }
  finish(text.size(), quoted || comment_depth > 0);
  return entries;
}

std::string format_mailbox(const std::optional<std::string>& name, std::string_view address) {
  const std::string_view words = name ? core::trim(*name) : std::string_view();
  if (words.empty()) return std::string(address);
  const bool plain = std::all_of(words.begin(), words.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == ' ' || c >= 0x80 || is_atext(c);
  });
  return (plain ? std::string(words) : quoted_string(words)) + " <" + std::string(address) + ">";
}

}  // namespace tavrin::compose
