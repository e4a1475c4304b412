/*
 * Decides whether a portal's manifest offers a newer release and describes it for a later
 * download. load_update_policy picks the policy source and has validate_update_policy turn its
 * texts into a normalised portal and a parsed key. check_release takes that policy, compares
 * versions through parse_semver and compare_semver, then matches the artifact URL and the signed
 * file name against names it builds itself. The signature is parsed here but not verified over
 * installer bytes, as the pending update leaves without them. The functions share no mutable
 * state.
 */
#include "archive/update_release.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/json.h"
#include "core/unicode.h"
#include "net/url_guard.h"
#include "platform/machine_policy.h"
#include "store/managed_updates.h"

namespace tavrin::archive {

namespace fs = std::filesystem;

namespace {

// Has no trailing slash: normalised_portal compares it after removing slashes from the path, then
// appends exactly one.
constexpr std::string_view kPortalPath = "/tavrin-updates";


// The portal's base address: scheme, host, port and "/tavrin-updates/".
std::optional<std::string> normalised_portal(std::string_view text) {
  // A query or a fragment (even an empty one) is refused; the parser would drop an empty one.
  if (text.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto url = net::parse_url(text);
  if (!url || url->scheme != "https" || url->host.empty() || !url->username.empty() ||
      url->password || !url->query.empty()) {
    return std::nullopt;
  }
  // Removing trailing slashes makes "/tavrin-updates" and "/tavrin-updates//" the same.
  // "/tavrin-updates/beta" keeps its last part and is refused.
  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path != kPortalPath) return std::nullopt;
  // The address is rebuilt from the parsed parts, not copied from the input, so different
  // spellings of one portal give one text. same_policy and the URL comparison in check_release
  // compare plain text and depend on this.
  std::string portal = "https://" + url->host;
  if (url->port) portal += ":" + std::to_string(*url->port);
  portal += kPortalPath;
  portal += '/';
  return portal;
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and an empty text gives one empty part.
// parse_semver relies on that to refuse stray dots. The parts are views into `text`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(sep, start);
    // For the last part `end` is npos, so the count is larger than what remains and substr stops
    // at the end of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Accepts "0" but not "01", an empty text or a sign. A number that does not fit 64 bits gives none
// instead of wrapping.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Orders numbers of any length without converting them, so they cannot overflow: "2" against "10"
// is decided by the lengths 1 and 2. Build identifiers may start with zeros; there "01" ranks
// above "1", which keeps different texts unequal.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros
    return a <=> b;
  }
  // A numeric identifier ranks below one with letters, so 1.0.0-2 comes before 1.0.0-alpha.
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

std::strong_ordering compare_dotted(std::string_view a, std::string_view b) {
  auto pa = split(a, '.'), pb = split(b, '.');
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (auto c = compare_identifiers(pa[i], pb[i]); c != 0) return c;
  }
  // With equal leading parts the longer list wins: "alpha.1" has two parts and ranks above "alpha"
  // with one. Two empty texts have one empty part each and compare equal.
  return pa.size() <=> pb.size();
}

// A missing member and one of another type both give none, so callers need a single check.
std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

core::AppError update_error(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kMessages[] = {
      {"update_window", "Open Tavrin settings in the main window."},
      {"update_unconfigured", "This PC has no managed update portal."},
      {"update_policy", "The managed update policy is invalid."},
      {"update_network", "The update portal could not be reached."},
      {"update_release", "The update portal returned an invalid release."},
      {"update_signature", "The update signature or signed version is invalid."},
      {"update_compose_open", "Save and close open drafts before installing."},
  };
  for (const auto& [c, message] : kMessages) {
    if (c == code) return core::AppError::other(code, message);
  }
  // An unlisted code is kept in the error and gets this general message.
  return core::AppError::other(code, "The update failed.");
}

core::Result<UpdatePolicy> validate_update_policy(std::string_view portal_url,
                                                  std::string_view public_key_base64) {
  auto portal = normalised_portal(portal_url);
  if (!portal) return std::unexpected(update_error("update_policy"));
  auto key_text = core::base64_decode(public_key_base64);
  // The decoded bytes are kept as public_key_text, so they must be valid text before the key
  // parser sees them.
  if (!key_text || !core::is_valid_utf8(*key_text)) return std::unexpected(update_error("update_policy"));
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return std::unexpected(update_error("update_policy"));
  return UpdatePolicy{*portal, *key_text, *key};
}

core::Result<std::optional<UpdatePolicy>> load_update_policy(const PolicySources& sources) {
  // The marker is checked before the machine policy is read, so a broken policy file does not
  // matter when it exists. The result is a success holding an empty optional, which
  // require_update_portal turns into an error.
  if (store::managed_updates_marker_exists(sources.exe_dir)) return std::optional<UpdatePolicy>();
  auto value = platform::read_machine_policy(sources.policy_root, "ManagedUpdates", "Policy");
  if (!value) return std::unexpected(update_error("update_policy"));
  if (!value->key_found) {
    // The built-in texts are trimmed, so a line feed at their end does no harm. The organisation's
    // two fields are passed on as they stand.
    auto policy = TV_TRY(
        validate_update_policy(core::trim(sources.default_portal), core::trim(sources.default_public_key)));
    return std::optional<UpdatePolicy>(std::move(policy));
  }
  // A key without a usable value is an error, not a fall-back to the built-in default.
  if (!value->text || value->text->size() > kMaxUpdatePolicyBytes) return std::unexpected(update_error("update_policy"));
  const std::string& text = *value->text;

  // A parse failure becomes a discarded value, so the next check covers both ways of failing.
  auto json = core::parse_json_lenient(text).value_or(nlohmann::json::value_t::discarded);
  // Exactly two members are allowed. Together with the two required fields below, this refuses a
  // policy with an additional or misspelt name.
  if (json.is_discarded() || !json.is_object() || json.size() != 2) {
    return std::unexpected(update_error("update_policy"));
  }
  auto portal = text_field(json, "portalUrl");
  auto key_b64 = text_field(json, "publicKey");
  if (!portal || !key_b64) return std::unexpected(update_error("update_policy"));
  auto policy = TV_TRY(validate_update_policy(*portal, *key_b64));
  return std::optional<UpdatePolicy>(std::move(policy));
}

core::Result<UpdatePolicy> require_update_portal(const PolicySources& sources) {
  auto policy = TV_TRY(load_update_policy(sources));
  if (!policy) return std::unexpected(update_error("update_unconfigured"));
  return std::move(*policy);
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off first because it may contain "-": "1.0.0+a-b" has build "a-b" and no
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
    // "1.0.0+" leaves an empty build text, which splits into one empty identifier and is refused
    // here.
    for (auto id : split(v.build, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
    }
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    for (auto id : split(v.pre_release, '.')) {
      // Leading zeros matter only for purely numeric identifiers: "01" is refused, while "0a"
      // passes.
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    }
  }
  auto numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  auto major = parse_number(numbers[0]), minor = parse_number(numbers[1]), patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // An empty pre-release means a full release, which must rank higher. compare_dotted alone would
  // not express that, so it is handled before the identifiers.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_dotted(a.pre_release, b.pre_release); c != 0) return c;
  // Reached when numbers and pre-release are equal. Here the empty text ranks lower, the reverse
  // of the pre-release rule: 1.0.0 comes before 1.0.0+build.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_dotted(a.build, b.build);
}

// The checks run in a fixed order: manifest form, version comparison, artifact URL, signature
// text, signed file name. The first failure decides the error code.
core::Result<std::optional<PendingUpdate>> check_release(std::string_view manifest,
                                                         std::string_view running_version,
                                                         const UpdatePolicy& policy) {
  const auto invalid = [] { return std::unexpected(update_error("update_release")); };
  auto json = core::parse_json_lenient(manifest).value_or(nlohmann::json::value_t::discarded);
  if (json.is_discarded() || !json.is_object()) return invalid();
  auto version_text = text_field(json, "version");
  auto notes_it = json.find("notes");
  auto platforms = json.find("platforms");
  if (!version_text || platforms == json.end() || !platforms->is_object()) return invalid();
  if (notes_it != json.end() && !notes_it->is_string() && !notes_it->is_null()) return invalid();
  auto version = parse_semver(*version_text);
  if (!version) return invalid();
  // Entries for other platforms must have the right form too. This loop also makes it valid to
  // dereference text_field below without another check.
  for (const auto& [name, platform] : platforms->items()) {
    if (!platform.is_object() || !text_field(platform, "url") || !text_field(platform, "signature")) {
      return invalid();
    }
  }
  auto running = parse_semver(running_version);
  if (!running) return std::unexpected(core::AppError::other("internal", "the running version is not a semantic version"));
  // Comes before the URL and signature checks, so a manifest for the running or an older version
  // counts as no update even if those would fail.
  if (compare_semver(*version, *running) <= 0) return std::optional<PendingUpdate>();
  // Placed after the comparison: with 0.3.2 running, 0.3.2-rc.1 is simply not newer, but
  // 0.4.0-beta.1 and 0.3.2+5 rank higher and are errors.
  if (!version->pre_release.empty() || !version->build.empty()) return invalid();

  auto platform = platforms->find(kPlatformKey);
  if (platform == platforms->end()) return invalid();
  // The version text is now known to be three numbers and two dots, so it can go into a file name
  // and a URL unescaped.
  const std::string artifact_name = "Tavrin_" + *version_text + "_x64-setup.exe";
  const std::string expected_url = policy.portal + "artifacts/" + artifact_name;
  if (*text_field(*platform, "url") != expected_url) return invalid();

  auto signature_text = core::base64_decode(*text_field(*platform, "signature"));
  if (!signature_text || !core::is_valid_utf8(*signature_text)) {
    return std::unexpected(update_error("update_signature"));
  }
  auto signature = parse_minisign_signature(*signature_text);
  if (!signature) return std::unexpected(update_error("update_signature"));
  // Views into the trusted comment, so it must be used before the signature is moved below. The
  // first "file:" field counts; substr(5) drops that prefix.
  std::optional<std::string_view> signed_name;
  for (auto field : split(signature->trusted_comment, '\t')) {
    if (field.starts_with("file:")) {
      signed_name = field.substr(5);
      break;
    }
  }
  // An empty optional differs from any string, so a comment without a file field fails here as
  // well. The match ties the signed name to the offered version.
  if (signed_name != artifact_name) return std::unexpected(update_error("update_signature"));

  PendingUpdate pending{.policy = policy,
                        .version = *version_text,
                        .notes = std::nullopt,
                        .artifact_url = expected_url,
                        .signature = std::move(*signature),
                        .bytes = std::nullopt};
  // Absent and null notes both leave the field empty.
  if (notes_it != json.end() && notes_it->is_string()) pending.notes = notes_it->get<std::string>();
  return std::optional<PendingUpdate>(std::move(pending));
}

}  // namespace tavrin::archive
