/*
 * Proposes server settings in stages, and the first stage that can answer ends the lookup: the
 * preset table, the domain check, the cached outcome, then a mail-exchanger query on a detached
 * thread. The query's host names are reduced to one hosting outcome, which is cached and mapped to
 * a preset or to none. The cache is touched by the calling thread alone, so a query that outlives
 * its caller cannot write to it.
 */
#include "accounts/autoconfig.h"

#include <array>
#include <future>
#include <memory>
#include <thread>

#include "core/timeouts.h"
#include "core/unicode.h"
#include "net/mx_lookup.h"

namespace tavrin::accounts {

namespace {

// Unused domain slots stay empty, so a search must skip them.
struct Preset {
  std::array<std::string_view, 4> domains;
  AutoconfigResult result;
};

// Built on first use; the language makes that initialisation thread-safe, and the reference stays
// valid afterwards.
const std::array<Preset, 4>& presets() {
  static const std::array<Preset, 4> kPresets = {{
      {{"gmail.com", "googlemail.com"},
       {"gmail", std::string(kGmailImapHost), 993, std::string(kGmailSmtpHost), 587, "starttls", true, true}},
      {{"yahoo.com"},
       {"yahoo", "imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465, "tls", true, false}},
      {{"icloud.com", "me.com", "mac.com"},
       {"icloud", "imap.mail.me.com", 993, "smtp.mail.me.com", 587, "starttls", true, false}},
      {{"outlook.com", "hotmail.com", "live.com", "msn.com"},
       {"outlook", std::string(kOffice365ImapHost), 993, std::string(kOutlookConsumerSmtpHost), 587, "starttls", true,
        true}},
  }};
  return kPresets;
}

// Microsoft's mail-protection zone for business tenants, and its consumer sub-zone.
constexpr std::string_view kBusinessProtectionZone = ".protection.outlook.com";
constexpr std::string_view kConsumerProtectionZone = ".olc.protection.outlook.com";
// The business zone is a suffix of the consumer one, so a consumer host matches both.
static_assert(kBusinessProtectionZone.size() == 23 && kConsumerProtectionZone.size() == 27);

std::string_view domain_of(std::string_view address) {
  auto at = address.rfind('@');
  return at == std::string_view::npos ? address : address.substr(at + 1);
}

}  // namespace

nlohmann::ordered_json to_json(const AutoconfigResult& r) {
  nlohmann::ordered_json out;
  out["provider"] = r.provider;
  out["imapHost"] = r.imap_host;
  out["imapPort"] = r.imap_port;
  out["smtpHost"] = r.smtp_host;
  out["smtpPort"] = r.smtp_port;
  out["smtpSecurity"] = r.smtp_security;
  out["needsAppPassword"] = r.needs_app_password;
  out["supportsOauth"] = r.supports_oauth;
  return out;
}

std::optional<AutoconfigResult> preset_for_address(std::string_view address) {
  const std::string domain = core::to_lower(domain_of(address));
  for (const auto& preset : presets()) {
    for (std::string_view d : preset.domains) {
      // Without the empty check, "x@" would match the first unused slot and be given the Gmail
      // preset.
      if (!d.empty() && d == domain) return preset.result;
    }
  }
  return std::nullopt;
}

AutoconfigResult microsoft_365_preset() {
  return {"outlook", std::string(kOffice365ImapHost), 993, std::string(kOffice365SmtpHost), 587, "starttls", false, true};
}

// Differs from the Microsoft 365 preset in the SMTP host and in needing an app password.
AutoconfigResult microsoft_consumer_domain_preset() {
  return {"outlook", std::string(kOffice365ImapHost), 993, std::string(kOutlookConsumerSmtpHost), 587, "starttls", true,
          true};
}

// The size is counted in bytes, and non-ASCII letters pass. The empty check must come first
// because front() and back() need a character.
bool is_valid_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  if (domain.find('.') == std::string_view::npos) return false;
  if (domain.front() == '.' || domain.back() == '.') return false;
  if (domain.find("..") != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos < domain.size()) {
    // Advances pos itself, which is what ends the loop. Decoding whole code points lets multi-byte
    // white space such as U+00A0 be recognised.
    char32_t c = core::next_code_point(domain, pos);
    if (c == U'@' || c == U',' || core::is_white_space(c)) return false;
  }
  return true;
}

MicrosoftHosting is_microsoft_hosted(const std::vector<std::string>& hosts) {
  MicrosoftHosting noted = MicrosoftHosting::NotMicrosoft;
  for (const auto& raw : hosts) {
    std::string_view trimmed = raw;
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    const std::string host = core::ascii_lower(trimmed);
    if (!host.ends_with(kBusinessProtectionZone)) continue;
    if (host.ends_with(kConsumerProtectionZone)) {
      // Keeps scanning, since a later business host still wins. An unrelated host does not reset
      // the note, so a consumer host beside one still gives Consumer.
      noted = MicrosoftHosting::Consumer;
      continue;
    }
    return MicrosoftHosting::Microsoft365;
  }
  return noted;
}

std::optional<MicrosoftHosting> MxCache::find(std::string_view domain) const {
  std::lock_guard lock(mutex_);
  auto it = outcomes_.find(domain);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

void MxCache::insert(std::string_view domain, MicrosoftHosting outcome) {
  std::lock_guard lock(mutex_);
  // Two simultaneous lookups of one domain may both query; the later outcome replaces the earlier.
  outcomes_.insert_or_assign(std::string(domain), outcome);
}

MxCache& process_mx_cache() {
  static MxCache cache;
  return cache;
}

AutoconfigOptions default_autoconfig_options() {
  AutoconfigOptions options;
  options.resolve = [](std::string_view domain) {
    net::MxLookupOptions lookup;
    lookup.timeout = core::Timeouts{}.mx_lookup;
    return net::lookup_mx_hosts(domain, lookup);
  };
  return options;
}

std::optional<AutoconfigResult> autoconfig_lookup(std::string_view email, const AutoconfigOptions& options) {
  if (auto preset = preset_for_address(email)) return preset;
  // Lower-cased before the cache is consulted, so spellings that differ in ASCII case share one
  // entry.
  const std::string domain = core::ascii_lower(domain_of(email));
  if (!is_valid_domain(domain)) return std::nullopt;
  MxCache& cache = options.cache != nullptr ? *options.cache : process_mx_cache();

  std::optional<MicrosoftHosting> outcome = cache.find(domain);
  if (!outcome) {
    // The check runs on a thread of its own so that the wait can end at the limit; a check that
    // outlives the wait finishes there and its outcome is dropped with the shared state.
    auto promise = std::make_shared<std::promise<std::optional<MicrosoftHosting>>>();
    auto answer = promise->get_future();
    // Everything is captured by value because the thread may still run after the caller's options
    // and strings are gone.
    std::thread([promise, resolve = options.resolve, domain] {
      // With no resolver set, the empty list counts as an answer and yields NotMicrosoft, which is
      // cached.
      auto hosts = resolve ? resolve(domain) : core::Result<std::vector<std::string>>(std::vector<std::string>{});
      if (!hosts) {
        // An empty optional marks an unknown outcome, distinct from NotMicrosoft, so the caller
        // returns without caching it.
        promise->set_value(std::nullopt);
        return;
      }
      promise->set_value(is_microsoft_hosted(*hosts));
    }).detach();
    if (answer.wait_for(options.limit) != std::future_status::ready) return std::nullopt;
    outcome = answer.get();
    if (!outcome) return std::nullopt;
    cache.insert(domain, *outcome);
  }
  switch (*outcome) {
    case MicrosoftHosting::Microsoft365:
      return microsoft_365_preset();
    case MicrosoftHosting::Consumer:
      return microsoft_consumer_domain_preset();
    case MicrosoftHosting::NotMicrosoft:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tavrin::accounts
