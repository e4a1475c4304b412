// Attachment text for the model and for the attachment index: what kind of file an attachment is,
// and its text and author within a file size limit and the caller's character limit. Every
// function reads one local file with blocking I/O (run it on the blocking pool) and never fails:
// problems are outcomes. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::assistant {

enum class AttachmentKind { Pdf, Image, Text, Docx, Xlsx, Other };

// Largest file read, in bytes; longest author kept, in characters; the index's character limit.
inline constexpr std::uintmax_t kAttachmentMaxBytes = 12'582'912;
inline constexpr std::size_t kAuthorMaxChars = 200;
inline constexpr std::size_t kIndexCharLimit = 24'000;

struct ExtractReady {
  std::string text;
  std::optional<std::string> author;
  bool operator==(const ExtractReady&) const = default;
};
struct ExtractUnsupported {
  bool operator==(const ExtractUnsupported&) const = default;
};
struct ExtractTooLarge {
  bool operator==(const ExtractTooLarge&) const = default;
};
struct ExtractUnreadable {
  bool operator==(const ExtractUnreadable&) const = default;
};
using ExtractOutcome = std::variant<ExtractReady, ExtractUnsupported, ExtractTooLarge, ExtractUnreadable>;

// The index's state text of an outcome: "ready", "unsupported", "too_large" or "unreadable".
std::string_view file_state_text(const ExtractOutcome& outcome);

// Decided by the MIME type (compared exactly) first, then the lower-cased extension.
AttachmentKind classify_attachment(std::string_view mime_type, std::string_view file_name);

// The media type under which an image attachment is given to a model.
std::string image_media_type(std::string_view mime_type, std::string_view file_name);

ExtractOutcome extract_attachment_text(const std::filesystem::path& path, std::string_view file_name,
                                       std::string_view mime_type, std::size_t limit);

// The index's job for one attachment: the cached file must lie inside the cache folder (links
// resolved) and be a regular file; read with the index's character limit.
ExtractOutcome extract_cached_attachment_text(std::optional<std::int64_t> stored_size,
                                              const std::filesystem::path& cache_dir,
                                              const std::filesystem::path& cached_path, std::string_view file_name,
                                              std::optional<std::string_view> mime_type);

// A PDF's text for the model (no encryption check); none when it cannot be read or has no text.
std::optional<std::string> pdf_file_text(const std::filesystem::path& path, std::size_t limit);

// A text file as UTF-8 (invalid sequences replaced), cut with the truncation marker.
std::optional<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace tavrin::assistant
