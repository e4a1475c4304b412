/*
 * Turns attachment files into bounded plain text, or into an outcome saying why there is none. A
 * file is first classified by MIME type and extension, then its size is checked, its bytes are
 * read under a cap, and the reader for its kind runs; the result is cut to the caller's character
 * limit. The cached variant adds checks on the recorded size and on the path before it joins the
 * same route. Two simpler helpers return just text or nothing, for PDFs and for plain text files.
 */
#include "assistant/extract.h"

#include <array>
#include <fstream>
#include <limits>
#include <system_error>

#include "assistant/office_text.h"
#include "assistant/pdf_text.h"
#include "assistant/prompts.h"
#include "store/stored_files.h"
#include "core/unicode.h"

namespace tavrin::assistant {
namespace {

namespace fs = std::filesystem;

// Lower case and without the dot: "Scan.PDF" gives "pdf", while a name without a dot or ending in
// one gives an empty string.
std::string extension_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return dot == std::string_view::npos ? std::string() : core::ascii_lower(file_name.substr(dot + 1));
}

// Compares exactly, so the case of the value matters: extensions arrive in lower case, MIME types
// as they were given.
template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& list) {
  for (const auto item : list) {
    if (value == item) return true;
  }
  return false;
}

// Reads at most `max` bytes of the file; none when it cannot be opened or read.
std::optional<std::string> read_at_most(const fs::path& path, std::uintmax_t max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  std::array<char, 65536> chunk;
  while (bytes.size() < max) {
    // Shrinks the last request so the total never passes the cap: for 100000 bytes it asks for
    // 65536 and then 34464.
    const auto want = std::min<std::uintmax_t>(chunk.size(), max - bytes.size());
    in.read(chunk.data(), static_cast<std::streamsize>(want));
    bytes.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    // A short read at the end of the file sets the fail state along with eof, so eof has to be
    // tested first; the bytes that did arrive are already appended.
    if (in.eof()) return bytes;
    if (!in) return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> normalize_author(const std::optional<std::string>& author) {
  if (!author) return std::nullopt;
  // Trimmed before cutting, so leading blanks do not use up the character allowance. An author of
  // blanks only counts as none.
  const auto trimmed = core::code_point_prefix(core::trim(*author), kAuthorMaxChars);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string_view file_state_text(const ExtractOutcome& outcome) {
  // The array is indexed by the position of the active alternative, so its order must follow the
  // order of the alternatives in ExtractOutcome.
  static constexpr std::array<std::string_view, 4> kTexts = {"ready", "unsupported", "too_large", "unreadable"};
  return kTexts[outcome.index()];
}

// Either a matching MIME type or a matching extension is enough, and the first test that fits
// wins. "text/plain" with "report.pdf" is therefore a Pdf, and "application/octet-stream" with
// "notes.MD" is Text.
AttachmentKind classify_attachment(std::string_view mime_type, std::string_view file_name) {
  const std::string ext = extension_of(file_name);
  if (mime_type == "application/pdf" || ext == "pdf") return AttachmentKind::Pdf;
  if (mime_type == "application/vnd.openxmlformats-officedocument.wordprocessingml.document" || ext == "docx") {
    return AttachmentKind::Docx;
  }
  if (mime_type == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" || ext == "xlsx") {
    return AttachmentKind::Xlsx;
  }
  static constexpr std::array<std::string_view, 5> kImageExts = {"png", "jpg", "jpeg", "gif", "webp"};
  if (mime_type.starts_with("image/") || one_of(ext, kImageExts)) return AttachmentKind::Image;
  static constexpr std::array<std::string_view, 3> kTextTypes = {"application/json", "application/xml",
                                                                 "application/csv"};
  static constexpr std::array<std::string_view, 11> kTextExts = {"txt", "csv", "tsv",  "log", "xml",     "yml",
                                                                 "yaml", "ini", "json", "md",  "markdown"};
  if (mime_type.starts_with("text/") || one_of(mime_type, kTextTypes) || one_of(ext, kTextExts)) {
    return AttachmentKind::Text;
  }
  return AttachmentKind::Other;
}

// A declared image type is passed on as given. Otherwise the extension decides, so
// "application/octet-stream" with "photo.JPG" gives "image/jpeg", and an unknown extension falls
// back to PNG.
std::string image_media_type(std::string_view mime_type, std::string_view file_name) {
  if (mime_type.starts_with("image/")) return std::string(mime_type);
  const std::string ext = extension_of(file_name);
  if (ext == "jpeg" || ext == "jpg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  return "image/png";
}

ExtractOutcome extract_attachment_text(const fs::path& path, std::string_view file_name, std::string_view mime_type,
                                       std::size_t limit) {
  const AttachmentKind kind = classify_attachment(mime_type, file_name);
  if (kind == AttachmentKind::Image || kind == AttachmentKind::Other) return ExtractUnsupported{};
  // With no characters allowed there is nothing to return, so the file is not opened.
  if (limit == 0) return ExtractUnreadable{};
  std::error_code ec;
  // The error_code overload reports a missing file through ec and does not throw.
  const auto size = fs::file_size(path, ec);
  if (ec) return ExtractUnreadable{};
  if (size > kAttachmentMaxBytes) return ExtractTooLarge{};
  // Asks for one byte more than allowed, so a file that grew after the size check is recognised as
  // too large and not silently cut.
  auto bytes = read_at_most(path, kAttachmentMaxBytes + 1);
  if (!bytes) return ExtractUnreadable{};
  if (bytes->size() > kAttachmentMaxBytes) return ExtractTooLarge{};

  std::string text;
  std::optional<std::string> author;
  switch (kind) {
    case AttachmentKind::Pdf: {
      const auto document = parse_pdf(std::move(*bytes));
      // An encrypted document is turned away before its author or text is read.
      if (!document || pdf_is_encrypted(*document)) return ExtractUnreadable{};
      author = pdf_info_author(*document);
      auto extracted = extract_pdf_text(*document, limit);
      if (!extracted) return ExtractUnreadable{};
      text = std::move(*extracted);
      break;
    }
    case AttachmentKind::Text: {
      const std::string decoded = core::decode_utf8_lossy(*bytes);
      std::string_view view = decoded;
      while (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
      // Trimmed before the cut, so leading whitespace does not count towards the limit.
      view = core::trim(view);
      // A NUL character is taken as a sign that the content is not text, whatever its type or name
      // says.
      if (view.find('\0') != std::string_view::npos) return ExtractUnreadable{};
      text = std::string(core::code_point_prefix(view, limit));
      break;
    }
    // Only Docx and Xlsx get here, since images and other kinds returned at the top. A new kind
    // without its own case would be read as Xlsx.
    default: {
      auto office = extract_office_text(*bytes, kind == AttachmentKind::Docx ? OfficeKind::Docx : OfficeKind::Xlsx, limit);
      if (!office) return ExtractUnreadable{};
      text = std::move(office->text);
      author = std::move(office->author);
      break;
    }
  }
  // Applies to all kinds: a file that parses but holds only whitespace is reported as unreadable,
  // so ExtractReady always has visible text.
  if (core::trim(text).empty()) return ExtractUnreadable{};
  return ExtractReady{std::move(text), normalize_author(author)};
}

ExtractOutcome extract_cached_attachment_text(std::optional<std::int64_t> stored_size, const fs::path& cache_dir,
                                              const fs::path& cached_path, std::string_view file_name,
                                              std::optional<std::string_view> mime_type) {
  // Uses the recorded size to refuse a large file without touching the disk. When no size is
  // recorded, the check on the file itself still applies.
  if (stored_size && *stored_size > static_cast<std::int64_t>(kAttachmentMaxBytes)) return ExtractTooLarge{};
  auto confined = store::confined_stored_path(cache_dir, cached_path);
  // Both levels are tested: the lookup may fail, or succeed without a path. Neither case opens the
  // file.
  if (!confined || !*confined) return ExtractUnreadable{};
  const fs::path& file = **confined;
  std::error_code ec;
  // Missing files and directories end here too, because the test is false on any error.
  if (!fs::is_regular_file(file, ec)) return ExtractUnreadable{};
  // A missing MIME type becomes an empty string, which matches no type, so the extension alone
  // decides the kind.
  return extract_attachment_text(file, file_name, mime_type.value_or(""), kIndexCharLimit);
}

// Gives only the text, with no reason for a failure: a missing, oversized or unparsable file all
// return none.
std::optional<std::string> pdf_file_text(const fs::path& path, std::size_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kAttachmentMaxBytes) return std::nullopt;
  auto bytes = read_at_most(path, kAttachmentMaxBytes);
  if (!bytes) return std::nullopt;
  const auto document = parse_pdf(std::move(*bytes));
  if (!document) return std::nullopt;
  return extract_pdf_text(*document, limit);
}

std::optional<std::string> read_text_file(const fs::path& path, std::size_t limit) {
  // A character takes at most four bytes, so this many bytes hold the first `limit` characters and
  // show whether there are more; a huge file is never read whole.
  const std::uintmax_t max_bytes =
      limit < std::numeric_limits<std::uintmax_t>::max() / 4 - 1 ? 4 * (static_cast<std::uintmax_t>(limit) + 1)
                                                                : std::numeric_limits<std::uintmax_t>::max();
  // For a limit of 10 this reads at most 44 bytes, room for eleven characters of four bytes. The
  // comparison above keeps the multiplication from overflowing for very large limits.
  auto bytes = read_at_most(path, max_bytes);
  if (!bytes) return std::nullopt;
  // In valid UTF-8 a character split by the byte cap lies beyond the limit, so the damaged end
  // never reaches the kept text.
  return truncate_text(core::decode_utf8_lossy(*bytes), limit);
}

}  // namespace tavrin::assistant
