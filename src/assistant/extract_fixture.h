// Test-only: small real documents built in memory, a PDF written by libqpdf and Office archives
// written by libzip. Included only by *_test.cc files.
#pragma once

#define POINTERHOLDER_TRANSITION 4

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <zip.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::assistant::testing {

struct PdfSpec {
  std::vector<std::string> pages{};        // content stream of each page; font /F1 is Helvetica
  std::optional<std::string> author_literal{};  // written as "(…)" in the Info dictionary
  bool author_indirect = false;            // the Author string as an indirect object
  std::vector<std::pair<std::string, std::string>> forms{};  // XObject name → form content, on every page
  bool encrypt = false;                    // with an empty user password
  struct Font {
    std::string name;        // resource name, e.g. "/F2"
    std::string dict;        // the font dictionary in PDF syntax
    std::string to_unicode;  // a ToUnicode CMap stream when not empty
  };
  std::vector<Font> fonts{};  // besides /F1
};

inline std::string make_pdf(const PdfSpec& spec) {
  QPDF pdf;
  pdf.emptyPDF();
  auto font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  auto fonts = QPDFObjectHandle::newDictionary();
  fonts.replaceKey("/F1", font);
  for (const auto& extra : spec.fonts) {
    auto dict = pdf.makeIndirectObject(QPDFObjectHandle::parse(extra.dict));
    if (!extra.to_unicode.empty()) dict.replaceKey("/ToUnicode", QPDFObjectHandle::newStream(&pdf, extra.to_unicode));
    fonts.replaceKey(extra.name, dict);
  }
  auto xobjects = QPDFObjectHandle::newDictionary();
  for (const auto& [name, content] : spec.forms) {
    auto form = QPDFObjectHandle::newStream(&pdf, content);
    form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
    xobjects.replaceKey(name, form);
  }
  QPDFPageDocumentHelper pages(pdf);
  for (const auto& content : spec.pages) {
    auto resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", fonts);
    resources.replaceKey("/XObject", xobjects);
    auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    pages.addPage(page, false);
  }
  if (spec.author_literal) {
    auto info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
    auto author = QPDFObjectHandle::newString(*spec.author_literal);
    info.replaceKey("/Author", spec.author_indirect ? pdf.makeIndirectObject(author) : author);
    pdf.getTrailer().replaceKey("/Info", info);
  }
  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.setStaticID(true);
  if (spec.encrypt) writer.setR6EncryptionParameters("", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return {reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize()};
}

// A ZIP archive holding the entries in order.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
  for (const auto& [name, content] : entries) {
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_file_add");
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
  std::string bytes;
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  bytes.resize(static_cast<std::size_t>(zip_source_tell(out)));
  zip_source_seek(out, 0, SEEK_SET);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// The smallest Word document: one body of paragraphs written as given.
inline std::string docx_xml(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

inline std::string core_xml(const std::string& creators) {
  return R"(<?xml version="1.0"?><cp:coreProperties xmlns:cp="c" xmlns:dc="http://purl.org/dc/elements/1.1/">)" +
         creators + "</cp:coreProperties>";
}

}  // namespace tavrin::assistant::testing
