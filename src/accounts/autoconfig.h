// Server settings proposed for an address: a small table of consumer mail providers chosen by the
// address's domain, and for any other domain a look at its mail exchangers, which recognises
// domains whose mail Microsoft hosts (Microsoft 365, or a consumer custom domain). Nothing is
// fetched from a provider's own configuration service.
//
// The outcome of a finished mail-exchanger check is cached per domain for the life of the process
// (MxCache); a check that did not finish in time, or whose query got no answer, is not cached, so
// a later lookup asks again.
//
// Thread contract: the functions are thread-safe; MxCache is thread-safe (its mutex is never held
// across a query). autoconfig_lookup blocks for at most `limit` (the check then runs on, on its
// own thread, and its result is dropped).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace tavrin::accounts {

struct AutoconfigResult {
  std::string provider;  // gmail, yahoo, icloud or outlook
  std::string imap_host;
  std::uint16_t imap_port = 993;
  std::string smtp_host;
  std::uint16_t smtp_port = 587;
  std::string smtp_security;  // starttls or tls
  bool needs_app_password = false;
  bool supports_oauth = false;
  bool operator==(const AutoconfigResult&) const = default;
};

// {"provider","imapHost","imapPort","smtpHost","smtpPort","smtpSecurity","needsAppPassword",
// "supportsOauth"} in this order.
nlohmann::ordered_json to_json(const AutoconfigResult& result);

// The hosts the presets and the OAuth sign-ins name.
inline constexpr std::string_view kGmailImapHost = "imap.gmail.com";
inline constexpr std::string_view kGmailSmtpHost = "smtp.gmail.com";
inline constexpr std::string_view kOffice365ImapHost = "outlook.office365.com";
inline constexpr std::string_view kOffice365SmtpHost = "smtp.office365.com";
inline constexpr std::string_view kOutlookConsumerSmtpHost = "smtp-mail.outlook.com";

// The built-in preset of the address's domain (the text after its last "@", or the whole text,
// fully lower-cased); none for any other domain.
std::optional<AutoconfigResult> preset_for_address(std::string_view address);
// The presets chosen by the mail-exchanger check.
AutoconfigResult microsoft_365_preset();
AutoconfigResult microsoft_consumer_domain_preset();

// 1 to 253 bytes, at least one ".", no leading, trailing or doubled ".", no white space, "@" or ",".
bool is_valid_domain(std::string_view domain);

enum class MicrosoftHosting { Microsoft365, Consumer, NotMicrosoft };

// One exchanger in Microsoft's business mail-protection zone decides Microsoft365 at once;
// exchangers only in its consumer sub-zone give Consumer; anything else NotMicrosoft. Host names
// are compared without trailing dots and ASCII case.
MicrosoftHosting is_microsoft_hosted(const std::vector<std::string>& hosts);

// The exchanger names of a domain: an empty list when the domain has none or does not exist; an
// error when the query got no answer (the outcome is then unknown and must not be cached).
using MxResolver = std::function<core::Result<std::vector<std::string>>(std::string_view domain)>;

class MxCache {
 public:
  std::optional<MicrosoftHosting> find(std::string_view domain) const;
  void insert(std::string_view domain, MicrosoftHosting outcome);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, MicrosoftHosting, std::less<>> outcomes_;
};

// The process-wide cache of autoconfig_lookup.
MxCache& process_mx_cache();

struct AutoconfigOptions {
  MxResolver resolve;  // net::lookup_mx_hosts with the system resolver in production
  std::chrono::milliseconds limit{3000};
  MxCache* cache = nullptr;  // process_mx_cache() when null
};

// The production options: the system resolver, 3 s, the process cache.
AutoconfigOptions default_autoconfig_options();

// The settings for `email`: its preset; otherwise, for a valid domain, the Microsoft preset that
// its exchangers call for; otherwise none. Never fails.
std::optional<AutoconfigResult> autoconfig_lookup(std::string_view email, const AutoconfigOptions& options);

}  // namespace tavrin::accounts
