// The mail exchangers of a domain, asked of a DNS server through the C library's resolver
// (res_nquery, MX records). Production asks the servers of the system's resolver configuration;
// tests name a loopback server of their own and never touch the system resolver.
//
// Thread contract: stateless; each call keeps its own resolver state, so calls may run on any
// threads at once. A call blocks for the query, bounded by the resolver's time-out below.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavrin::net {

// A DNS server reached over UDP on an IPv4 address.
struct DnsServer {
  std::string ipv4;
  std::uint16_t port = 53;
};

struct MxLookupOptions {
  // None: the servers of the system configuration (/etc/resolv.conf).
  std::optional<DnsServer> server;
  // How long one attempt waits for an answer; the resolver works in whole seconds (at least 1).
  std::chrono::milliseconds timeout{3000};
  // Attempts per server.
  int attempts = 1;
};

// The exchange names of the domain's MX records in the order the server returned them (trailing
// dots removed; preferences are not used). A name the server does not know (NXDOMAIN), a name
// without MX records or an unreadable answer give an empty list. Errors: code "dns" with
// "DNS query timed out or failed" when no server gave an answer (time-out, unreachable server,
// server failure, a refused query), so that callers can tell a passing failure from an answer.
core::Result<std::vector<std::string>> lookup_mx_hosts(std::string_view domain, const MxLookupOptions& options = {});

// The exchange names of the MX records in the answer section of a DNS answer message, in its
// order (trailing dots removed; names that cannot be read, and records of other types or too
// short, left out); an empty list for a message that cannot be read.
std::vector<std::string> mx_hosts_from_answer(std::span<const unsigned char> answer);

}  // namespace tavrin::net
