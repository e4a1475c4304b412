#include "content/headers.h"

#include <string>
#include <vector>

#include "content/mime.h"
#include "content/sender.h"
#include "core/unicode.h"

namespace tavrin::content {
namespace {

// The header block ends at the first empty line; the body is never handed to the parser.
std::string_view header_block_of(std::string_view raw) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t eol = raw.find('\n', pos);
    if (eol == std::string_view::npos) return raw;
    const std::string_view line = raw.substr(pos, eol - pos);
    if (line.empty() || line == "\r") return raw.substr(0, eol + 1);
    pos = eol + 1;
  }
  return raw;
}

const char* raw_of(GMimeHeader* header) {
  const char* raw = g_mime_header_get_raw_value(header);
  return raw != nullptr ? raw : "";
}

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

std::optional<std::string> mailbox_addr(InternetAddressMailbox* mailbox) {
  std::optional<std::string> addr = mime::non_empty(internet_address_mailbox_get_addr(mailbox));
  if (addr) *addr = core::decode_utf8_lossy(*addr);
  return addr;
}

std::vector<store::Address> recipients(GMimeParserOptions* options, GMimeHeader* header) {
  std::vector<store::Address> out;
  if (header == nullptr) return out;
  AddressList list = parse_addresses(options, raw_of(header));
  if (!list) return out;
  std::vector<InternetAddressMailbox*> mailboxes;
  collect_mailboxes(list.get(), mailboxes);
  for (InternetAddressMailbox* mailbox : mailboxes) {
    std::optional<std::string> addr = mailbox_addr(mailbox);
    if (!addr) continue;
    out.push_back(store::Address{mailbox_name(mailbox), std::move(*addr)});
  }
  return out;
}

// The message identifiers of an In-Reply-To, References or Message-ID value, without brackets.
// A lone identifier written without angle brackets ("id@host") counts as a list of one.
std::vector<std::string> identifiers(GMimeParserOptions* options, const char* raw) {
  std::vector<std::string> ids;
  if (GMimeReferences* refs = g_mime_references_parse(options, raw)) {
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
  mime::Ref<GMimeMessage> message =
      mime::parse_message(header_block_of(header_block), options.get());
  if (!message) return m;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
  const int count = g_mime_header_list_get_count(headers);

  // Last occurrence of each single-valued header.
  GMimeHeader* subject = nullptr;
  GMimeHeader* from = nullptr;
  GMimeHeader* to = nullptr;
  GMimeHeader* cc = nullptr;
  GMimeHeader* reply_to = nullptr;
  GMimeHeader* message_id = nullptr;
  GMimeHeader* date = nullptr;
  GMimeHeader* unsubscribe = nullptr;
  GMimeHeader* unsubscribe_post = nullptr;
  bool auth_seen = false;
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    if (name == nullptr) continue;
    const std::string_view n = name;
    const char* raw = raw_of(header);
    if (core::ascii_iequals(n, "Subject")) {
      subject = header;
    } else if (core::ascii_iequals(n, "From")) {
      from = header;
    } else if (core::ascii_iequals(n, "To")) {
      to = header;
    } else if (core::ascii_iequals(n, "Cc")) {
      cc = header;
    } else if (core::ascii_iequals(n, "Reply-To")) {
      reply_to = header;
    } else if (core::ascii_iequals(n, "Message-ID")) {
      message_id = header;
    } else if (core::ascii_iequals(n, "Date")) {
      date = header;
    } else if (core::ascii_iequals(n, "List-Unsubscribe")) {
      unsubscribe = header;
    } else if (core::ascii_iequals(n, "List-Unsubscribe-Post")) {
      unsubscribe_post = header;
    } else if (core::ascii_iequals(n, "In-Reply-To")) {
      const std::vector<std::string> ids = identifiers(options.get(), raw);
      if (!ids.empty()) m.in_reply_to = bracketed(ids.front());
    } else if (core::ascii_iequals(n, "References")) {
      m.references_ids.clear();
      for (const std::string& id : identifiers(options.get(), raw)) {
        m.references_ids.push_back(bracketed(id));
      }
    } else if (core::ascii_iequals(n, "Authentication-Results") && !auth_seen) {
      auth_seen = true;
      if (*raw != '\0') {
        const AuthResults results = parse_auth_results(core::decode_utf8_lossy(raw));
        m.auth_spf = results.spf;
        m.auth_dkim = results.dkim;
        m.auth_dmarc = results.dmarc;
      }
    }
  }

  if (subject != nullptr) {
    if (const char* text = g_mime_header_get_value(subject)) {
      m.subject = core::decode_utf8_lossy(text);
    }
  }
  if (message_id != nullptr) {
    const std::vector<std::string> ids = identifiers(options.get(), raw_of(message_id));
    if (!ids.empty()) m.message_id = bracketed(ids.back());
  }
  if (!internal_date && date != nullptr) {
    if (GDateTime* when = g_mime_utils_header_decode_date(raw_of(date))) {
      const std::int64_t seconds = g_date_time_to_unix(when);
      g_date_time_unref(when);
      if (seconds > 0) m.date = seconds;
    }
  }
  if (from != nullptr) {
    AddressList list = parse_addresses(options.get(), raw_of(from));
    if (InternetAddressMailbox* sender = first_mailbox(list.get())) {
      m.from_name = mailbox_name(sender);
      m.from_addr = mailbox_addr(sender);
    }
  }
  m.to_addrs = recipients(options.get(), to);
  m.cc_addrs = recipients(options.get(), cc);
  if (reply_to != nullptr) {
    AddressList list = parse_addresses(options.get(), raw_of(reply_to));
    if (InternetAddressMailbox* first = first_mailbox(list.get()))
      m.reply_to_addr = mailbox_addr(first);
  }
  if (unsubscribe != nullptr) {
    const std::string value = core::decode_utf8_lossy(raw_of(unsubscribe));
    const std::string_view trimmed = core::trim(value);
    if (!trimmed.empty()) m.list_unsubscribe = std::string(trimmed);
  }
  if (unsubscribe_post != nullptr) {
    m.list_unsubscribe_one_click = core::ascii_icontains(raw_of(unsubscribe_post), "one-click");
  }
  return m;
}

}  // namespace tavrin::content
