// Host names to their ASCII form. The input is a host name. For every host that converts:
//   - the ASCII form is ASCII without control characters, and converting it again gives it back;
//   - an address at the host and the same address at its ASCII form parse to the same address, or
//     are both refused; web addresses with either spelling of the host parse to the same host, or
//     are both refused.
#include <algorithm>

#include "harness.h"
#include "net/idna.h"
#include "net/smtp.h"
#include "net/url_guard.h"

TV_FUZZ_TARGET(idna) {
  using tavrin::fuzz::check;
  namespace net = tavrin::net;
  const std::string host(reinterpret_cast<const char*>(data), size);
  auto ascii = net::host_to_ascii(host);
  if (!ascii) return 0;
  check(std::all_of(ascii->begin(), ascii->end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F; }),
        "the ASCII form holds a byte that is not printable ASCII");
  auto again = net::host_to_ascii(*ascii);
  check(again.has_value() && *again == *ascii, "the ASCII form does not convert to itself");

  auto unicode_address = net::parse_address("user@" + host);
  auto ascii_address = net::parse_address("user@" + *ascii);
  check(unicode_address.has_value() == ascii_address.has_value() &&
            (!unicode_address || *unicode_address == *ascii_address),
        "the two spellings of an address parse differently");

  auto unicode_url = net::parse_url("https://" + host + "/");
  auto ascii_url = net::parse_url("https://" + *ascii + "/");
  check(unicode_url.has_value() == ascii_url.has_value() && (!unicode_url || unicode_url->host == ascii_url->host),
        "the two spellings of a web address have different hosts");
  return 0;
}
