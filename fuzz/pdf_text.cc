// PDF text extraction over any bytes: the document opens or is refused, and its text is read
// within the limit without fault.
#include "assistant/pdf_text.h"
#include "harness.h"

TV_FUZZ_TARGET(pdf_text) {
  using namespace tavrin::assistant;
  auto document = parse_pdf(std::string(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  (void)pdf_is_encrypted(*document);
  (void)pdf_info_author(*document);
  (void)extract_pdf_text(*document, 20'000);
  return 0;
}
