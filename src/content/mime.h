// The MIME parser (GMime 3) as this folder uses it: one process-wide initialisation, owning
// handles for its objects, the parser options every parse uses, and parsing from bytes.
// Internal to src/content: the GMime types stay out of the folder's public headers.
// Thread-safe: each parse works on objects of its own.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/header_fields.h"
#include "store/records.h"

namespace tavrin::content::mime {

// Initialises GMime once per process; every function below calls it first.
void ensure_initialized();

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, GObjectUnref>;

struct OptionsFree {
  void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};
using Options = std::unique_ptr<GMimeParserOptions, OptionsFree>;

// Lenient options: loose RFC 2047 and address parsing, raw 8-bit header text read as UTF-8 and,
// failing that, as Windows-1252.
Options make_options();

// Parses a whole message (headers and body). Absent when the parser rejects the bytes.
Ref<GMimeMessage> parse_message(std::string_view bytes, GMimeParserOptions* options);

// The same from a stream over the message, from its current position.
Ref<GMimeMessage> parse_message(GMimeStream* stream, GMimeParserOptions* options);

// The decoded content of a leaf part (transfer encoding undone, charset untouched).
std::string part_bytes(GMimePart* part);

// The content of a text part as UTF-8: transfer encoding undone, converted from its declared
// charset; text that is still not UTF-8 is read as Windows-1252.
std::string part_text(GMimePart* part);

// Bytes of unknown charset as UTF-8: kept when they are UTF-8, else read as Windows-1252.
std::string unlabelled_text(std::string_view bytes);

// Reads the header fields of a parsed message (or of its header block alone) into `m`, as
// parse_fetched_headers describes; the date from the Date header only when `date_from_header`.
void read_header_fields(GMimeObject* message, GMimeParserOptions* options, bool date_from_header,
                        store::NewMessage& m);
// The same from the fields of a header block split without the parser.
void read_header_fields(const std::vector<RawField>& fields, GMimeParserOptions* options,
                        bool date_from_header, store::NewMessage& m);

// A C string from GMime, or absent for NULL or "".
std::optional<std::string> non_empty(const char* text);

}  // namespace tavrin::content::mime
