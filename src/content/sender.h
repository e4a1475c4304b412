// Sender and authentication signals of the suspicious-mail heuristics: the receiving server's
// verdicts read from Authentication-Results, the domain helpers that link analysis shares
// (registrable domain, look-alike test), and the sender checks of a stored message.
// The pure functions are thread-safe; `sender_signals` runs on the connection its caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavrin::store {
class Connection;
}

namespace tavrin::content {

// One finding of the heuristics: a code such as "auth_fail" and an optional parameter.
struct Signal {
  std::string code;
  std::optional<std::string> param;

  bool operator==(const Signal&) const = default;
};

// The lower-case result word per method ("pass", "fail", "softfail", …); absent when not seen.
struct AuthResults {
  std::optional<std::string> spf;
  std::optional<std::string> dkim;
  std::optional<std::string> dmarc;

  bool operator==(const AuthResults&) const = default;
};

// Reads spf, dkim and dmarc results from one Authentication-Results value: comments are removed
// first, the first non-empty result of each method counts. Never fails.
AuthResults parse_auth_results(std::string_view value);

// The domain after the last "@", trimmed and ASCII lower-cased; absent when the address has no
// "@", the domain is empty or has no ".".
std::optional<std::string> address_domain(std::string_view address);

// The first address-like token ("x@y.z") of a display name, as written; absent when none.
std::optional<std::string> name_address_token(const std::optional<std::string>& display_name);

// The registrable part of a host: its last two labels, or three when the last two form a
// listed second-level public suffix ("co.uk"). Trailing dots are dropped; a result is always a
// suffix of the host.
std::string registrable_domain(std::string_view host);

// True when two domain labels differ by exactly one inserted, deleted or substituted character,
// or by one swap of neighbours (compared by code point, without case folding).
bool is_lookalike(std::string_view a, std::string_view b);

// The sender columns of one stored message.
struct SenderRow {
  std::optional<std::string> from_name;
  std::optional<std::string> from_addr;
  std::optional<std::string> reply_to_addr;
  std::optional<std::string> auth_spf;
  std::optional<std::string> auth_dkim;
  std::optional<std::string> auth_dmarc;

  bool operator==(const SenderRow&) const = default;
};

// How many stored messages came from this address (ignoring ASCII case) and from any address at
// exactly this domain (a lower-case domain as `address_domain` gives it).
struct SenderHistory {
  std::int64_t address_count = 0;
  std::int64_t domain_count = 0;
};

// The sender columns of message `message_id`; nothing when there is no such message. Db errors.
core::Result<std::optional<SenderRow>> load_sender_row(store::Connection& conn,
                                                       std::int64_t message_id);

// Counts of earlier and current mail from the sender; the domain is compared as an exact suffix
// "@<domain>", so wildcard characters in it match only themselves. Db errors (the domain count
// is not queried after a failed address count).
core::Result<SenderHistory> sender_history(store::Connection& conn, std::string_view address,
                                           std::string_view domain);

// Every lower-case sender domain with at least 3 stored messages, in the order SQLite gives.
core::Result<std::vector<std::string>> frequent_sender_domains(store::Connection& conn);

// The sender signals of a stored message, in this order: "auth_dmarc_fail" or "auth_fail",
// "name_addr_mismatch" (param: the address found in the display name), "lookalike_domain"
// (param: the frequent registrable domain it resembles), "reply_to_mismatch" (param: the
// Reply-To domain; only together with another signal). Empty for an unknown message, a message
// without a usable sender address, and mail from one of the user's own accounts. Read-only; runs
// on the connection the caller holds (the store's with_conn). Db errors end it without a list.
core::Result<std::vector<Signal>> sender_signals(store::Connection& conn, std::int64_t message_id);

}  // namespace tavrin::content
