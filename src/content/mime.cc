/*
 * Wraps GMime for parsing messages and reading part content as UTF-8. Bytes become a memory
 * stream, the stream becomes a message, and a part's content is later written to a second memory
 * stream, which undoes the transfer encoding on the way. Text takes one of two routes: a declared
 * charset goes through a conversion filter, and whatever that cannot handle is kept if it is valid
 * UTF-8 or else read as Windows-1252. GMime must be initialised before its first use, so the
 * options and parse functions make sure of that themselves.
 */
#include "content/mime.h"

#include <mutex>

#include "core/unicode.h"

namespace tavrin::content::mime {
namespace {

// Copies by length, so zero bytes in the content survive and the result does not depend on the
// stream living on.
std::string stream_bytes(GMimeStreamMem* stream) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(stream);
  if (array == nullptr || array->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

std::string convert_to_utf8(const std::string& bytes, const char* charset) {
  gsize written = 0;
  gchar* converted = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset,
                               nullptr, &written, nullptr);
  // g_convert gives null for an unknown charset or a byte it cannot convert; the original bytes
  // are then decoded lossily, so the caller still gets text.
  if (converted == nullptr) return core::decode_utf8_lossy(bytes);
  std::string out(converted, written);
  g_free(converted);
  return core::decode_utf8_lossy(out);
}

}  // namespace

void ensure_initialized() {
  // call_once makes a second thread wait until the first has finished initialising, not merely
  // started.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

Options make_options() {
  ensure_initialized();
  Options options(g_mime_parser_options_new());
  g_mime_parser_options_set_rfc2047_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_parameter_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  // The order matters: Windows-1252 accepts almost any bytes, so trying it first would turn the
  // UTF-8 pair C3 BC (ü) into "Ã¼". The null ends the list.
  const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(options.get(), fallback);
  return options;
}

Ref<GMimeMessage> parse_message(std::string_view bytes, GMimeParserOptions* options) {
  ensure_initialized();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  return parse_message(stream.get(), options);
}

Ref<GMimeMessage> parse_message(GMimeStream* stream, GMimeParserOptions* options) {
  ensure_initialized();
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  // Reads the stream as one message, not as an mbox holding several.
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  return Ref<GMimeMessage>(g_mime_parser_construct_message(parser.get(), options));
}

std::string part_bytes(GMimePart* part) {
  // The content object still belongs to the part, hence the plain pointer without a Ref.
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  Ref<GMimeStream> out(g_mime_stream_mem_new());
  // A failed write gives the same empty string as a part without content; bytes already written
  // are discarded.
  if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0) return {};
  return stream_bytes(GMIME_STREAM_MEM(out.get()));
}

std::string part_text(GMimePart* part) {
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  const char* canonical = charset != nullptr ? g_mime_charset_canon_name(charset) : nullptr;
  // UTF-8 and US-ASCII labels skip the conversion and go to unlabelled_text, which checks the
  // bytes themselves: text labelled US-ASCII may still hold 8-bit characters.
  const bool convert = canonical != nullptr && g_ascii_strcasecmp(canonical, "utf-8") != 0 &&
                       g_ascii_strcasecmp(canonical, "us-ascii") != 0;
  if (convert) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    Ref<GMimeFilter> filter(g_mime_filter_charset_new(canonical, "UTF-8"));
    if (content != nullptr && filter != nullptr) {
      Ref<GMimeStream> out(g_mime_stream_mem_new());
      Ref<GMimeStream> filtered(g_mime_stream_filter_new(out.get()));
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter.get());
      if (g_mime_data_wrapper_write_to_stream(content, filtered.get()) >= 0) {
        // A filter may hold back bytes of an unfinished sequence, so the flush has to come before
        // `out` is read, or the end of the text could be missing.
        g_mime_stream_flush(filtered.get());
        return core::decode_utf8_lossy(stream_bytes(GMIME_STREAM_MEM(out.get())));
      }
    }
  }
  // Unlabelled, mislabelled as ASCII, or a charset iconv does not know: keep UTF-8 when it is
  // UTF-8, else read it as Windows-1252, the usual culprit.
  return unlabelled_text(part_bytes(part));
}

// Validity is tested first because Windows-1252 text with accents is rarely valid UTF-8. The bytes
// 47 72 FC DF 65 fail the test and become "Grüße"; plain ASCII passes and is returned as it is.
std::string unlabelled_text(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  return convert_to_utf8(std::string(bytes), "WINDOWS-1252");
}

std::optional<std::string> non_empty(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::string(text);
}

}  // namespace tavrin::content::mime
