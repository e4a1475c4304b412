// Modified UTF-7 mailbox names: decoding any name never fails, and encoding any text gives
// printable ASCII that decodes back to the same text (invalid UTF-8 read as U+FFFD).
#include "core/unicode.h"
#include "harness.h"
#include "net/imap/mutf7.h"

TV_FUZZ_TARGET(mutf7) {
  using tavrin::fuzz::check;
  using namespace tavrin::net::imap;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)decode_mutf7(bytes);
  std::string encoded = encode_mutf7(bytes);
  for (char c : encoded) check(c >= 0x20 && c < 0x7f, "an encoded name holds a byte outside printable ASCII");
  check(decode_mutf7(encoded) == tavrin::core::decode_utf8_lossy(bytes), "the name does not survive a round trip");
  return 0;
}
