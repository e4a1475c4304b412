// Calendar invitations: any bytes are read without fault, and an invitation read from them gives
// its JSON and "add to calendar" links that are https addresses.
#include "content/calendar_links.h"
#include "content/ics.h"
#include "core/json.h"
#include "harness.h"

TV_FUZZ_TARGET(ics) {
  using tavrin::fuzz::check;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto invite = tavrin::content::parse_ics(bytes);
  if (!invite) return 0;
  (void)tavrin::core::dump_json(tavrin::content::invite_json(*invite, std::string("Accepted")));
  for (std::string_view provider : {"gmail", "microsoft"}) {
    auto link = tavrin::content::calendar_add_link(provider, *invite);
    check(link.has_value(), "no calendar link for a known provider");
    check(link->starts_with("https://"), "a calendar link is not an https address");
    for (char c : *link) check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f,
                               "a calendar link holds a byte that must be escaped");
  }
  return 0;
}
