/*
 * Asks for a domain's MX records and turns the raw reply into exchange names. lookup_mx_hosts
 * prepares a resolver state of its own, adjusts server, flags and time-out, runs the query and
 * sorts failures into an empty list or a "dns" error. A reply goes on to mx_hosts_from_answer,
 * which needs nothing but the bytes and skips a record it cannot use while keeping the rest.
 */
#include "net/mx_lookup.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tavrin::net {

namespace {

// Closes the resolver state on every path.
struct ResolverState {
  struct __res_state state {};
  // Set only once res_ninit has succeeded, so a failed initialisation is not followed by
  // res_nclose.
  bool open = false;
  ~ResolverState() {
    if (open) res_nclose(&state);
  }
};

}  // namespace

core::Result<std::vector<std::string>> lookup_mx_hosts(std::string_view domain, const MxLookupOptions& options) {
  ResolverState resolver;
  if (res_ninit(&resolver.state) != 0) return core::AppError::other("dns", "DNS resolver cannot be initialised");
  resolver.open = true;
  res_state res = &resolver.state;
  if (options.server) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.server->port);
    if (inet_pton(AF_INET, options.server->ipv4.c_str(), &address.sin_addr) != 1) {
      return core::AppError::other("dns", "invalid DNS server address");
    }
    // res_ninit has already filled in the system's servers; a count of one with this address in
    // slot 0 leaves only the given server to ask.
    res->nscount = 1;
    res->nsaddr_list[0] = address;
  }
  // The name is asked exactly as given: no search list, no local domain appended.
  res->options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);
  // Rounds up to whole seconds: 1500 ms gives 2499 / 1000 = 2, and 0 ms gives 0, raised to 1.
  res->retrans = std::max<int>(1, static_cast<int>((options.timeout.count() + 999) / 1000));
  res->retry = std::max(1, options.attempts);

  const std::string name(domain);
  std::array<unsigned char, NS_MAXMSG> answer{};
  const int length = res_nquery(res, name.c_str(), ns_c_in, ns_t_mx, answer.data(), static_cast<int>(answer.size()));
  if (length < 0) {
    switch (res->res_h_errno) {
      case HOST_NOT_FOUND:
      case NO_DATA:
      case NO_RECOVERY:  // FORMERR, NOTIMP: an answer, though not a useful one
        return std::vector<std::string>{};
      default:
        return core::AppError::other("dns", "DNS query timed out or failed");
    }
  }

  return mx_hosts_from_answer(std::span<const unsigned char>(answer.data(), static_cast<std::size_t>(length)));
}

std::vector<std::string> mx_hosts_from_answer(std::span<const unsigned char> answer) {
  ns_msg message;
  if (ns_initparse(answer.data(), static_cast<int>(answer.size()), &message) != 0) return {};
  std::vector<std::string> hosts;
  const int count = ns_msg_count(message, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr record;
    if (ns_parserr(&message, ns_s_an, i, &record) != 0) continue;
    // Two bytes of preference and at least one of name. A name that is just the root takes that
    // single byte, expands to an empty string and is dropped below.
    if (ns_rr_type(record) != ns_t_mx || ns_rr_rdlen(record) < 3) continue;
    std::array<char, NS_MAXDNAME> exchange{};
    // The record data is a 16-bit preference followed by the exchange's (compressed) name.
    if (dn_expand(ns_msg_base(message), ns_msg_end(message), ns_rr_rdata(record) + 2, exchange.data(),
                  static_cast<int>(exchange.size())) < 0) {
      continue;
    }
    std::string host(exchange.data());
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (!host.empty()) hosts.push_back(std::move(host));
  }
  return hosts;
}

}  // namespace tavrin::net
