// Text and author of Word documents and Excel workbooks (Office Open XML: a ZIP archive of XML
// parts). Reads only the parts that hold text, within a decompression budget, so a hostile archive
// costs at most 12 MiB of inflated data whatever it declares. Pure functions over bytes in memory;
// thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::assistant {

enum class OfficeKind { Docx, Xlsx };

struct OfficeText {
  std::string text;
  std::optional<std::string> author;  // the document's creator, untrimmed
};

// Most entries an archive may have; uncompressed bytes read from one file; bytes of one part.
inline constexpr std::size_t kOfficeMaxEntries = 2048;
inline constexpr std::size_t kOfficeReadBudget = 12'582'912;
inline constexpr std::size_t kOfficePartCap = 4'194'304;
inline constexpr std::size_t kOfficeMaxSheets = 32;

// The text of the document, at most `limit` characters, and its author; none when the archive or
// its main part cannot be read or holds no text.
std::optional<OfficeText> extract_office_text(std::string_view bytes, OfficeKind kind, std::size_t limit);

// The text of every `block` element (local names, so "w:p" matches "p") made of its `text`
// elements, one entry per block in document order; an empty "br" or "tab" inside a block counts as
// a space. None on malformed XML, invalid UTF-8, an unknown entity or any DOCTYPE declaration.
std::optional<std::vector<std::string>> collect_xml_text(std::string_view xml, std::string_view block,
                                                         std::string_view text);

}  // namespace tavrin::assistant
