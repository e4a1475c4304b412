// Sender and authentication signals of the suspicious-mail heuristics: the receiving server's
// verdicts read from Authentication-Results, the domain helpers that link analysis shares
// (registrable domain, look-alike test), and the sender checks of a stored message.
// The pure functions are thread-safe; `sender_signals` runs on the connection its caller holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tavrin::content
