#include "content/headers.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "content/header_fields.h"
#include "content/mime.h"
#include "content/sender.h"
#include "core/unicode.h"

namespace tavrin::content {
namespace {

struct AddressListFree {
  void operator()(InternetAddressList* list) const { g_object_unref(list); }
};
using AddressList = std::unique_ptr<InternetAddressList, AddressListFree>;

AddressList parse_addresses(GMimeParserOptions* options, const char* raw) {
  return AddressList(internet_address_list_parse(options, raw));
}

// Mailboxes of an address list: group members flattened in order, group names dropped.
void collect_mailboxes(InternetAddressList* list, std::vector<InternetAddressMailbox*>& out) {
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* entry = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(entry)) {
      out.push_back(INTERNET_ADDRESS_MAILBOX(entry));
    } else if (INTERNET_ADDRESS_IS_GROUP(entry)) {
      collect_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry)), out);
    }
  }
}

// The first entry of a list, or the first member of its first group.
InternetAddressMailbox* first_mailbox(InternetAddressList* list) {
  if (list == nullptr || internet_address_list_length(list) == 0) return nullptr;
  InternetAddress* entry = internet_address_list_get_address(list, 0);
  if (INTERNET_ADDRESS_IS_MAILBOX(entry)) return INTERNET_ADDRESS_MAILBOX(entry);
  if (!INTERNET_ADDRESS_IS_GROUP(entry)) return nullptr;
  InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry));
  if (members == nullptr || internet_address_list_length(members) == 0) return nullptr;
  InternetAddress* member = internet_address_list_get_address(members, 0);
  return INTERNET_ADDRESS_IS_MAILBOX(member) ? INTERNET_ADDRESS_MAILBOX(member) : nullptr;
}

std::optional<std::string> mailbox_name(InternetAddressMailbox* mailbox) {
  std::optional<std::string> name =
      mime::non_empty(internet_address_get_name(INTERNET_ADDRESS(mailbox)));
  if (name) *name = core::decode_utf8_lossy(*name);
  return name;
}

// Whether `addr` stands between angle brackets in the raw field value, white space allowed
// inside them ("Desk <desk>", "< desk >").
bool in_angle_brackets(std::string_view raw, std::string_view addr) {
  constexpr std::string_view kSpace = " \t\r\n";
  for (std::size_t lt = raw.find('<'); lt != std::string_view::npos; lt = raw.find('<', lt + 1)) {
    std::size_t at = raw.find_first_not_of(kSpace, lt + 1);
    if (at == std::string_view::npos || raw.substr(at, addr.size()) != addr) continue;
    at = raw.find_first_not_of(kSpace, at + addr.size());
    if (at != std::string_view::npos && raw[at] == '>') return true;
  }
  return false;
}

// The mailbox's address, from the raw value of its field. A word without "@" standing outside
// angle brackets is no address: a bare name ("From: Whomever") or the leftover of a malformed list
// ("<a@b.example> =?utf-8?q?Doe?="). Inside angle brackets it is the address as written, a local
// one ("Mail Delivery System <MAILER-DAEMON>").
std::optional<std::string> mailbox_addr(InternetAddressMailbox* mailbox, std::string_view raw) {
  std::optional<std::string> addr = mime::non_empty(internet_address_mailbox_get_addr(mailbox));
  if (!addr || (addr->find('@') == std::string::npos && !in_angle_brackets(raw, *addr))) return std::nullopt;
  return core::decode_utf8_lossy(*addr);
}

// The display name, or for a bare word without "@" ("From: Whomever") that word.
std::optional<std::string> sender_name(InternetAddressMailbox* mailbox, std::string_view raw) {
  if (std::optional<std::string> name = mailbox_name(mailbox)) return name;
  if (mailbox_addr(mailbox, raw)) return std::nullopt;
  std::optional<std::string> word = mime::non_empty(internet_address_mailbox_get_addr(mailbox));
  if (word) *word = core::decode_utf8_lossy(*word);
  return word;
}

// A Date value without its comments (nested ones and quoted pairs inside them included) and
// without white space around ":", so that a comment inside the time ("10:(c)00:00") does not
// stop the time from being read. None when a comment is not closed.
std::optional<std::string> date_without_comments(std::string_view raw) {
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (depth > 0) {
      if (c == '\\')
        ++i;
      else if (c == '(')
        ++depth;
      else if (c == ')')
        --depth;
      continue;
    }
    if (c == '(') {
      ++depth;
      out += ' ';
      continue;
    }
    out += c == '\r' || c == '\n' || c == '\t' ? ' ' : c;
  }
  if (depth > 0) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == ' ') {
      const std::size_t next = out.find_first_not_of(' ', i);
      if ((!joined.empty() && joined.back() == ':') ||
          (next != std::string::npos && out[next] == ':'))
        continue;
    }
    joined += out[i];
  }
  return joined;
}

std::optional<std::int64_t> decoded_date(const std::string& value) {
  GDateTime* when = g_mime_utils_header_decode_date(value.c_str());
  if (when == nullptr) return std::nullopt;
  const std::int64_t seconds = g_date_time_to_unix(when);
  g_date_time_unref(when);
  return seconds;
}

// A zone written the POSIX way ("EST5EDT", "CST6"): letters, the hours west of UTC, optional
// letters of the daylight-saving name.
std::optional<int> posix_zone_hours(std::string_view zone) {
  std::size_t i = 0;
  while (i < zone.size() && g_ascii_isalpha(zone[i])) ++i;
  if (i < 3 || i == zone.size()) return std::nullopt;
  std::size_t digits = i;
  while (digits < zone.size() && g_ascii_isdigit(zone[digits])) ++digits;
  if (digits == i || digits - i > 2) return std::nullopt;
  for (std::size_t k = digits; k < zone.size(); ++k) {
    if (!g_ascii_isalpha(zone[k])) return std::nullopt;
  }
  return std::stoi(std::string(zone.substr(i, digits - i)));
}

// Unix seconds of a Date value. Besides what the MIME parser reads (numeric zones and the
// obsolete names UT, GMT, EST … PDT): single-letter military zones count as -0000, since their
// sign was never used consistently; POSIX-style names ("EST5EDT") take the rules of the IANA
// zone of that name, else their fixed hours.
std::optional<std::int64_t> date_seconds(std::string_view raw) {
  const std::optional<std::string> readable = date_without_comments(raw);
  if (!readable) return std::nullopt;
  const std::string& value = *readable;
  const std::string_view trimmed = core::trim(value);
  const std::size_t space = trimmed.find_last_of(' ');
  if (space == std::string_view::npos) return decoded_date(value);
  const std::string_view zone = trimmed.substr(space + 1);
  const std::string head(trimmed.substr(0, space));
  if (zone.size() == 1 && g_ascii_isalpha(zone[0])) return decoded_date(head + " +0000");
  const std::optional<int> hours = posix_zone_hours(zone);
  if (!hours) return decoded_date(value);
  const std::optional<std::int64_t> wall = decoded_date(head + " +0000");
  if (!wall) return std::nullopt;
  try {
    const date::time_zone* rules = date::locate_zone(core::to_upper(zone));
    const date::local_seconds local{std::chrono::seconds{*wall}};
    return (local - rules->get_info(local).first.offset).time_since_epoch().count();
  } catch (const std::exception&) {
    return *wall + std::int64_t{*hours} * 3600;
  }
}

std::vector<store::Address> recipients(GMimeParserOptions* options, const std::optional<std::string>& raw) {
  std::vector<store::Address> out;
  if (!raw) return out;
  AddressList list = parse_addresses(options, raw->c_str());
  if (!list) return out;
  std::vector<InternetAddressMailbox*> mailboxes;
  collect_mailboxes(list.get(), mailboxes);
  for (InternetAddressMailbox* mailbox : mailboxes) {
    std::optional<std::string> addr = mailbox_addr(mailbox, *raw);
    if (!addr) continue;
    out.push_back(store::Address{mailbox_name(mailbox), std::move(*addr)});
  }
  return out;
}

// The message identifiers of an In-Reply-To, References or Message-ID value, without brackets.
// A lone identifier written without angle brackets ("id@host") counts as a list of one.
std::vector<std::string> identifiers(GMimeParserOptions* options, const std::string& raw) {
  std::vector<std::string> ids;
  if (GMimeReferences* refs = g_mime_references_parse(options, raw.c_str())) {
    const int count = g_mime_references_length(refs);
    for (int i = 0; i < count; ++i) {
      if (auto id = mime::non_empty(g_mime_references_get_message_id(refs, i))) {
        ids.push_back(std::move(*id));
      }
    }
    g_mime_references_free(refs);
  }
  if (ids.empty()) {
    const std::string_view bare = core::trim(raw);
    if (!bare.empty() && bare.find('@') != std::string_view::npos &&
        bare.find_first_of(" \t\r\n<>()\"") == std::string_view::npos) {
      ids.emplace_back(bare);
    }
  }
  return ids;
}

std::string bracketed(const std::string& id) { return "<" + id + ">"; }

// A field's text as the parser's header object gives it: unfolded, encoded words decoded, 8-bit
// text read by the options' fallback charsets.
std::optional<std::string> decoded_text(GMimeParserOptions* options, const std::string& raw) {
  char* unfolded = g_mime_utils_header_unfold(raw.c_str());
  char* text = g_mime_utils_header_decode_text(options, unfolded);
  g_free(unfolded);
  if (text == nullptr) return std::nullopt;
  std::string out = core::decode_utf8_lossy(text);
  g_free(text);
  return out;
}

}  // namespace

store::NewMessage parse_fetched_headers(std::string_view account_id, std::int64_t folder_id,
                                        std::uint32_t uid, std::string_view header_block,
                                        std::optional<std::int64_t> internal_date,
                                        std::optional<std::uint32_t> size, bool is_read,
                                        bool is_starred, bool has_attachments) {
  store::NewMessage m;
  m.account_id = std::string(account_id);
  m.folder_id = folder_id;
  m.uid = uid;
  if (size) m.size = static_cast<std::int64_t>(*size);
  m.is_read = is_read;
  m.is_starred = is_starred;
  m.has_attachments = has_attachments;
  m.date = internal_date.value_or(0);

  mime::Options options = mime::make_options();
  const std::string_view block = header_block_of(header_block);
  if (const std::optional<std::vector<RawField>> fields = split_header_fields(block)) {
    mime::read_header_fields(*fields, options.get(), !internal_date, m);
    return m;
  }
  mime::Ref<GMimeMessage> message = mime::parse_message(block, options.get());
  if (!message) return m;
  mime::read_header_fields(GMIME_OBJECT(message.get()), options.get(), !internal_date, m);
  return m;
}

namespace mime {

void read_header_fields(GMimeObject* message, GMimeParserOptions* options, bool date_from_header,
                        store::NewMessage& m) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(message);
  const int count = g_mime_header_list_get_count(headers);
  std::vector<RawField> fields;
  fields.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    const char* raw = g_mime_header_get_raw_value(header);
    if (name != nullptr) fields.push_back({name, raw != nullptr ? raw : ""});
  }
  read_header_fields(fields, options, date_from_header, m);
}

void read_header_fields(const std::vector<RawField>& fields, GMimeParserOptions* options,
                        bool date_from_header, store::NewMessage& m) {
  // Last occurrence of each single-valued field.
  std::optional<std::string> subject, from, to, cc, reply_to, message_id, date, unsubscribe,
      unsubscribe_post;
  bool auth_seen = false;
  for (const RawField& field : fields) {
    const std::string_view n = field.name;
    const auto take = [&](std::optional<std::string>& slot) { slot.emplace(field.value); };
    if (core::ascii_iequals(n, "Subject")) {
      take(subject);
    } else if (core::ascii_iequals(n, "From")) {
      take(from);
    } else if (core::ascii_iequals(n, "To")) {
      take(to);
    } else if (core::ascii_iequals(n, "Cc")) {
      take(cc);
    } else if (core::ascii_iequals(n, "Reply-To")) {
      take(reply_to);
    } else if (core::ascii_iequals(n, "Message-ID")) {
      take(message_id);
    } else if (core::ascii_iequals(n, "Date")) {
      take(date);
    } else if (core::ascii_iequals(n, "List-Unsubscribe")) {
      take(unsubscribe);
    } else if (core::ascii_iequals(n, "List-Unsubscribe-Post")) {
      take(unsubscribe_post);
    } else if (core::ascii_iequals(n, "In-Reply-To")) {
      const std::vector<std::string> ids = identifiers(options, std::string(field.value));
      if (!ids.empty()) m.in_reply_to = bracketed(ids.front());
    } else if (core::ascii_iequals(n, "References")) {
      m.references_ids.clear();
      for (const std::string& id : identifiers(options, std::string(field.value))) {
        m.references_ids.push_back(bracketed(id));
      }
    } else if (core::ascii_iequals(n, "Authentication-Results") && !auth_seen) {
      auth_seen = true;
      if (!field.value.empty()) {
        const AuthResults results = parse_auth_results(core::decode_utf8_lossy(field.value));
        m.auth_spf = results.spf;
        m.auth_dkim = results.dkim;
        m.auth_dmarc = results.dmarc;
      }
    }
  }

  if (subject) m.subject = decoded_text(options, *subject);
  if (message_id) {
    const std::vector<std::string> ids = identifiers(options, *message_id);
    if (!ids.empty()) m.message_id = bracketed(ids.front());
  }
  if (date_from_header && date) {
    if (const auto seconds = date_seconds(*date); seconds && *seconds > 0) m.date = *seconds;
  }
  if (from) {
    AddressList list = parse_addresses(options, from->c_str());
    if (InternetAddressMailbox* sender = first_mailbox(list.get())) {
      m.from_name = sender_name(sender, *from);
      m.from_addr = mailbox_addr(sender, *from);
    }
  }
  m.to_addrs = recipients(options, to);
  m.cc_addrs = recipients(options, cc);
  if (reply_to) {
    AddressList list = parse_addresses(options, reply_to->c_str());
    if (InternetAddressMailbox* first = first_mailbox(list.get())) m.reply_to_addr = mailbox_addr(first, *reply_to);
  }
  if (unsubscribe) {
    const std::string value = core::decode_utf8_lossy(*unsubscribe);
    const std::string_view trimmed = core::trim(value);
    if (!trimmed.empty()) m.list_unsubscribe = std::string(trimmed);
  }
  if (unsubscribe_post) m.list_unsubscribe_one_click = core::ascii_icontains(*unsubscribe_post, "one-click");
}

}  // namespace mime

}  // namespace tavrin::content
