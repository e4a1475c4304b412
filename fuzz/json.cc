// The strict and lenient JSON readers: any text is read or refused with an error; what is read
// is written out and read back unchanged (nesting is bounded, so writing cannot exhaust the stack).
#include "core/json.h"
#include "harness.h"

TV_FUZZ_TARGET(json) {
  using tavrin::fuzz::check;
  using namespace tavrin::core;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = parse_json_strict(text);
  auto lenient = parse_ordered_json_lenient(text);
  if (strict) check(lenient.has_value(), "text the strict reader takes is refused by the lenient one");
  if (!lenient) {
    check(lenient.error().is_other("json"), "a reader failed with another error than json");
    return 0;
  }
  std::string once = dump_json(*lenient);
  auto again = parse_ordered_json_lenient(once);
  check(again.has_value(), "written JSON cannot be read back");
  check(dump_json(*again) == once, "written JSON reads back as another value");
  if (strict) {
    std::string strict_once = dump_json(*strict);
    auto strict_again = parse_json_strict(strict_once);
    check(strict_again.has_value() && dump_json(*strict_again) == strict_once, "strict JSON does not round-trip");
  }
  return 0;
}
