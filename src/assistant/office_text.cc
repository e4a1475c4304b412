#include "assistant/office_text.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <memory>

#include "core/unicode.h"

namespace tavrin::assistant {
namespace {

std::string_view local_name(const XML_Char* name) {
  std::string_view full(name);
  const auto colon = full.rfind(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// One expat parser over a whole part. The event handlers live in `Handler`, which gets every
// callback through the user data pointer, and the parser itself to stop early (setting `stopped`).
// A DOCTYPE declaration stops the parse as a failure: without it no entity can be declared, so
// nothing expands beyond the five predefined ones and character references.
template <class Handler>
bool parse_xml(std::string_view xml, Handler& handler) {
  struct Parser {
    XML_Parser p = XML_ParserCreate(nullptr);  // the part's own declaration or mark decides
    ~Parser() { XML_ParserFree(p); }
  } parser;
  if (parser.p == nullptr) return false;
  struct Context {
    Handler* handler;
    XML_Parser parser;
    bool doctype = false;
  } context{&handler, parser.p};
  handler.parser = parser.p;
  XML_SetUserData(parser.p, &context);
  XML_SetElementHandler(
      parser.p,
      [](void* data, const XML_Char* name, const XML_Char** attrs) {
        static_cast<Context*>(data)->handler->start(local_name(name), attrs);
      },
      [](void* data, const XML_Char* name) { static_cast<Context*>(data)->handler->end(local_name(name)); });
  XML_SetCharacterDataHandler(parser.p, [](void* data, const XML_Char* s, int len) {
    static_cast<Context*>(data)->handler->text(std::string_view(s, static_cast<std::size_t>(len)));
  });
  XML_SetStartDoctypeDeclHandler(parser.p, [](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* ctx = static_cast<Context*>(data);
    ctx->doctype = true;
    XML_StopParser(ctx->parser, XML_FALSE);
  });
  // The handler may stop the parse on purpose (a full text); that is success unless it was a DOCTYPE.
  const auto status = XML_Parse(parser.p, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  if (context.doctype) return false;
  if (status == XML_STATUS_OK) return true;
  return XML_GetErrorCode(parser.p) == XML_ERROR_ABORTED && handler.stopped;
}

struct BlockCollector {
  std::string_view block_name;
  std::string_view text_name;
  std::vector<std::string> blocks{};
  std::optional<std::string> current{};
  bool in_text = false;
  XML_Parser parser = nullptr;
  bool stopped = false;  // never: a collector reads the whole part

  void start(std::string_view name, const XML_Char**) {
    if (name == block_name) {
      current.emplace();
      in_text = block_name == text_name;
    } else if (name == text_name && current) {
      in_text = true;
    } else if ((name == "br" || name == "tab") && current) {
      current->push_back(' ');
    }
  }
  void end(std::string_view name) {
    if (name == text_name) in_text = false;
    if (name == block_name) {
      if (current) blocks.push_back(std::move(*current));
      current.reset();
      in_text = false;
    }
  }
  void text(std::string_view s) {
    if (in_text && current) current->append(s);
  }
};

// A cell's shared-string index: an optional "+" and decimal digits, nothing else.
std::optional<std::size_t> shared_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// Reads one worksheet: each non-empty cell value followed by a tab, each row ending in a line feed
// instead of its last tab, stopping once the sheet text holds `limit` characters.
struct SheetReader {
  const std::vector<std::string>& shared;
  std::size_t limit;
  XML_Parser parser = nullptr;  // set by parse_xml, to stop at the limit
  std::string sheet{};
  std::size_t sheet_chars = 0;
  std::string cell{};
  bool shared_cell = false;
  bool in_value = false;
  bool stopped = false;

  void start(std::string_view name, const XML_Char** attrs) {
    if (name == "c") {
      cell.clear();
      shared_cell = false;
      for (auto a = attrs; a[0] != nullptr; a += 2) {
        if (std::string_view(a[0]) == "t") shared_cell = std::string_view(a[1]) == "s";
      }
    } else if (name == "v" || name == "t") {
      in_value = true;
    }
  }
  void end(std::string_view name) {
    if (name == "v" || name == "t") {
      in_value = false;
    } else if (name == "c") {
      finish_cell();
    } else if (name == "row" && !sheet.empty() && sheet.back() == '\t') {
      sheet.back() = '\n';
    }
  }
  void text(std::string_view s) {
    if (in_value) cell.append(s);
  }

  void finish_cell() {
    std::string_view value = core::trim(cell);
    if (shared_cell) {
      const auto index = shared_index(value);
      value = index && *index < shared.size() ? std::string_view(shared[*index]) : std::string_view();
    }
    if (value.empty() || stopped) return;
    std::size_t pos = 0;
    while (pos < value.size() && sheet_chars < limit) {
      const std::size_t begin = pos;
      core::next_code_point(value, pos);
      sheet.append(value.substr(begin, pos - begin));
      ++sheet_chars;
    }
    if (sheet_chars >= limit) {
      stopped = true;
      XML_StopParser(parser, XML_FALSE);
      return;
    }
    sheet.push_back('\t');
    ++sheet_chars;
  }
};

// The sheet's text; none when the part is not well-formed XML.
std::optional<std::string> read_sheet(std::string_view xml, const std::vector<std::string>& shared,
                                      std::size_t limit) {
  SheetReader reader{.shared = shared, .limit = limit};
  if (!parse_xml(xml, reader)) return std::nullopt;
  return std::move(reader.sheet);
}

struct ZipArchive {
  zip_t* archive = nullptr;
  ~ZipArchive() {
    if (archive != nullptr) zip_discard(archive);
  }
};

// The bytes of the entry with exactly this name, within the per-part cap and the budget left;
// none when missing, larger than allowed or not of its declared size.
std::optional<std::string> read_zip_part(zip_t* archive, const char* name, std::size_t& budget) {
  const zip_int64_t index = zip_name_locate(archive, name, ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    return std::nullopt;
  }
  const std::size_t cap = std::min(budget, kOfficePartCap);
  if (stat.size > cap) return std::nullopt;
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0),
                                                          &zip_fclose);
  if (!file) return std::nullopt;
  // One byte past the declared size shows an entry longer than it claims.
  std::string bytes(static_cast<std::size_t>(stat.size) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const zip_int64_t n = zip_fread(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > cap || got != stat.size) return std::nullopt;
  bytes.resize(got);
  budget -= got;
  return bytes;
}

// Worksheet entries: "xl/worksheets/<name>.xml" directly in that folder, in byte order of names.
std::vector<std::string> worksheet_names(zip_t* archive, zip_int64_t entries) {
  constexpr std::string_view kPrefix = "xl/worksheets/";
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::string_view name(raw);
    if (!name.starts_with(kPrefix)) continue;
    const std::string_view rest = name.substr(kPrefix.size());
    if (rest.find('/') == std::string_view::npos && rest.ends_with(".xml")) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  if (names.size() > kOfficeMaxSheets) names.resize(kOfficeMaxSheets);
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> collect_xml_text(std::string_view xml, std::string_view block,
                                                         std::string_view text) {
  BlockCollector collector{.block_name = block, .text_name = text};
  if (!parse_xml(xml, collector)) return std::nullopt;
  return std::move(collector.blocks);
}

std::optional<OfficeText> extract_office_text(std::string_view bytes, OfficeKind kind, std::size_t limit) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (source == nullptr) return std::nullopt;
  ZipArchive zip;
  zip_error_init(&error);
  zip.archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (zip.archive == nullptr) {
    zip_source_free(source);
    return std::nullopt;
  }
  const zip_int64_t entries = zip_get_num_entries(zip.archive, 0);
  if (entries < 0 || static_cast<std::size_t>(entries) > kOfficeMaxEntries) return std::nullopt;

  std::size_t budget = kOfficeReadBudget;
  OfficeText out;
  if (const auto core_xml = read_zip_part(zip.archive, "docProps/core.xml", budget)) {
    if (const auto creators = collect_xml_text(*core_xml, "creator", "creator")) {
      const auto found = std::find_if(creators->begin(), creators->end(),
                                      [](const std::string& c) { return !core::trim(c).empty(); });
      if (found != creators->end()) out.author = *found;
    }
  }

  std::string whole;
  if (kind == OfficeKind::Docx) {
    const auto document = read_zip_part(zip.archive, "word/document.xml", budget);
    if (!document) return std::nullopt;
    const auto paragraphs = collect_xml_text(*document, "p", "t");
    if (!paragraphs) return std::nullopt;
    for (std::size_t i = 0; i < paragraphs->size(); ++i) {
      if (i > 0) whole.push_back('\n');
      whole.append((*paragraphs)[i]);
    }
  } else {
    std::vector<std::string> shared;
    if (const auto strings = read_zip_part(zip.archive, "xl/sharedStrings.xml", budget)) {
      if (auto collected = collect_xml_text(*strings, "si", "t")) shared = std::move(*collected);
    }
    std::size_t whole_chars = 0;
    for (const auto& name : worksheet_names(zip.archive, entries)) {
      const auto sheet_xml = read_zip_part(zip.archive, name.c_str(), budget);
      if (!sheet_xml) continue;
      const auto sheet = read_sheet(*sheet_xml, shared, limit);
      if (sheet) {
        whole.append(*sheet);
        whole_chars += core::code_point_count(*sheet);
      }
      whole.push_back('\n');
      if (++whole_chars >= limit) break;
    }
  }

  const std::string_view trimmed = core::trim(whole);
  if (trimmed.empty()) return std::nullopt;
  out.text = std::string(core::code_point_prefix(trimmed, limit));
  return out;
}

}  // namespace tavrin::assistant
