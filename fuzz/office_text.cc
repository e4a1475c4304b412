// Office text extraction: any bytes as a Word or Excel file (the first byte chooses), and any XML
// through the text collector.
#include "assistant/office_text.h"
#include "harness.h"

TV_FUZZ_TARGET(office_text) {
  using namespace tavrin::assistant;
  tavrin::fuzz::Input input(data, size);
  std::uint8_t mode = input.byte();
  std::string_view bytes = input.rest();
  if (mode & 2) {
    (void)collect_xml_text(bytes, "p", "t");
    return 0;
  }
  (void)extract_office_text(bytes, mode & 1 ? OfficeKind::Xlsx : OfficeKind::Docx, 20'000);
  return 0;
}
