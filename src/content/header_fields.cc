/*
 * Cuts the header block off a raw message and splits it into fields without copying. Both
 * functions return views into the caller's text, which must outlive them.
 */
#include "content/header_fields.h"

namespace tavrin::content {
namespace {

// Length of the field name when `line` begins a well-formed field, else 0.
std::size_t field_name_length(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] > ' ' && line[n] < 127 && line[n] != ':') ++n;
  return n < line.size() && line[n] == ':' ? n : 0;
}

bool is_empty_line(std::string_view line) { return line == "\n" || line == "\r\n"; }

}  // namespace

std::string_view header_block_of(std::string_view raw) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t eol = raw.find('\n', pos);
    if (eol == std::string_view::npos) return raw;
    if (is_empty_line(raw.substr(pos, eol + 1 - pos))) return raw.substr(0, eol + 1);
    pos = eol + 1;
  }
  return raw;
}

std::optional<std::vector<RawField>> split_header_fields(std::string_view block) {
  // The loop below depends on this final line feed: without it find could return npos, and next
  // would wrap to 0.
  if (!block.empty() && block.back() != '\n') return std::nullopt;
  if (block.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<RawField> fields;
  std::size_t value_start = 0;
  for (std::size_t pos = 0; pos < block.size();) {
    const std::size_t next = block.find('\n', pos) + 1;
    const std::string_view line = block.substr(pos, next - pos);
    if (is_empty_line(line)) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (fields.empty()) return std::nullopt;
    } else {
      const std::size_t name = field_name_length(line);
      if (name == 0) return std::nullopt;
      fields.push_back({line.substr(0, name), {}});
      value_start = pos + name + 1;
    }
    // Set again for every continuation line, so the view grows from the same start: "To: a\r\n
    // b\r\n" has value_start 3 and yields first " a\r\n", then " a\r\n b\r\n".
    fields.back().value = block.substr(value_start, next - value_start);
    pos = next;
  }
  return fields;
}

}  // namespace tavrin::content
