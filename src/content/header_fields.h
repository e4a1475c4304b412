// The fields of a header block as raw text, found without the MIME parser: building and freeing
// its message object is most of the cost of reading a fetched header block, and a well-formed
// block needs none of it. Internal to src/content.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace tavrin::content {

// One field: its name and its raw value, which is everything after the colon up to and with the
// line end of its last folded line, as the MIME parser's header list keeps it.
struct RawField {
  std::string_view name;
  std::string_view value;
};

// The header block of a raw message (or of a header block): up to and with the first empty line.
std::string_view header_block_of(std::string_view raw);

// The fields of `block` in order, as views into it; the MIME parser's header list of the same
// block holds the same names and raw values. Absent when the block is not plainly well-formed:
// a line that neither begins a field ("name:", the name of printable ASCII) nor continues one, a
// NUL byte, or a last line without its line end. The parser reads such lines by what surrounds
// them, so those blocks go to it whole.
std::optional<std::vector<RawField>> split_header_fields(std::string_view block);

}  // namespace tavrin::content
