// A DNS server's answer to an MX query, read into the exchange names, which the account set-up
// then matches against the Microsoft mail zones. Whatever the answer, reading it ends within the
// message, and every name given is printable ASCII (the resolver escapes any other byte), not
// empty and without a trailing dot.
#include <span>

#include "accounts/autoconfig.h"
#include "harness.h"
#include "net/mx_lookup.h"

TV_FUZZ_TARGET(mx_answer) {
  using tavrin::fuzz::check;
  auto hosts = tavrin::net::mx_hosts_from_answer(std::span<const unsigned char>(data, size));
  for (const auto& host : hosts) {
    check(!host.empty() && !host.ends_with('.'), "an exchange name is empty or ends with a dot");
    for (char c : host) check(c > ' ' && c < 0x7F, "an exchange name holds a byte that is not printable ASCII");
  }
  (void)tavrin::accounts::is_microsoft_hosted(hosts);
  return 0;
}
