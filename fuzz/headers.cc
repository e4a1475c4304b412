// Header parsing of fetched messages: any header block (a whole message too) gives a record.
#include "content/headers.h"
#include "harness.h"

TV_FUZZ_TARGET(headers) {
  tavrin::fuzz::Input input(data, size);
  std::uint8_t flags = input.byte();
  std::optional<std::int64_t> internal_date;
  if (flags & 1) internal_date = 1'700'000'000;
  (void)tavrin::content::parse_fetched_headers("acc", 1, 42, input.rest(), internal_date,
                                               std::optional<std::uint32_t>(1234), flags & 2, flags & 4, flags & 8);
  return 0;
}
