// Text and author of PDF documents: the content operations of each page are interpreted into
// text with line breaks and word gaps taken from text positioning. The file format itself
// (cross-references, objects, filters) is read by libqpdf; the bytes of one decompressed stream or
// page are bounded so a small file cannot inflate without limit. Not thread-safe per document;
// separate documents may be read on separate threads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QPDF;

namespace tavrin::assistant {

// Most decompressed bytes of one stream, and of the content of one page.
inline constexpr std::size_t kPdfStreamLimit = 10'485'760;
// Most decompressed content bytes read from one document in all (pages and forms together).
inline constexpr std::size_t kPdfDocumentBudget = 8 * kPdfStreamLimit;

// A parsed document with the bytes it reads from (the reader keeps pointing into them).
struct PdfDocument {
  std::unique_ptr<std::string> bytes;
  std::unique_ptr<QPDF> qpdf;
  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();
  PdfDocument(std::unique_ptr<std::string> b, std::unique_ptr<QPDF> q);
};

// None when the bytes are not a PDF the reader can open (a password-protected file included).
std::optional<PdfDocument> parse_pdf(std::string bytes);

// True when the trailer carries an encryption dictionary, even one that needs no password.
bool pdf_is_encrypted(const PdfDocument& document);

// The document's text, trimmed and cut to `limit` characters with the truncation marker; none when
// it has no text. Pages are read until the text holds `limit` characters.
std::optional<std::string> extract_pdf_text(const PdfDocument& document, std::size_t limit);

// The Info dictionary's Author when it is a direct string, decoded as a PDF text string, untrimmed.
std::optional<std::string> pdf_info_author(const PdfDocument& document);

}  // namespace tavrin::assistant
