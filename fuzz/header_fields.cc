// Header blocks split without the MIME parser: wherever the split accepts a block, the parser's
// own header list of that block holds the same fields (but for the Content- fields, which it
// hands to the message's part), and each field's decoded text is what the parser's header object
// gives.
#include <string>

#include "content/header_fields.h"
#include "content/mime.h"
#include "core/unicode.h"
#include "harness.h"

namespace {

std::string decoded_text(GMimeParserOptions* options, const char* raw) {
  char* unfolded = g_mime_utils_header_unfold(raw);
  char* text = g_mime_utils_header_decode_text(options, unfolded);
  std::string out = text != nullptr ? text : "(null)";
  g_free(unfolded);
  g_free(text);
  return out;
}

}  // namespace

TV_FUZZ_TARGET(header_fields) {
  using namespace tavrin::content;
  using tavrin::fuzz::check;
  const std::string_view block = header_block_of({reinterpret_cast<const char*>(data), size});
  const std::optional<std::vector<RawField>> split = split_header_fields(block);
  if (!split) return 0;
  std::vector<RawField> fields;
  for (const RawField& field : *split) {
    if (!tavrin::core::ascii_istarts_with(field.name, "Content-")) fields.push_back(field);
  }

  mime::Options options = mime::make_options();
  mime::Ref<GMimeMessage> message = mime::parse_message(block, options.get());
  if (!message) {
    check(split->empty(), "the parser rejects a block the split reads fields from");
    return 0;
  }
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
  const int count = g_mime_header_list_get_count(headers);
  check(count == static_cast<int>(fields.size()), "as many fields as the parser's header list");
  for (int i = 0; i < count && i < static_cast<int>(fields.size()); ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const RawField& field = fields[static_cast<std::size_t>(i)];
    const char* name = g_mime_header_get_name(header);
    const char* raw = g_mime_header_get_raw_value(header);
    check(name != nullptr && field.name == name, "field name as the parser reads it");
    check(raw != nullptr && field.value == raw, "raw value as the parser keeps it");
    const char* value = g_mime_header_get_value(header);
    check(decoded_text(options.get(), std::string(field.value).c_str()) == (value != nullptr ? value : "(null)"),
          "decoded text as the parser's header object gives it");
  }
  return 0;
}
