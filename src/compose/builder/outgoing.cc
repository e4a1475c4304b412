/*
 * Turns a draft, an invitation answer or an unsubscribe request into the finished bytes of a mail,
 * and passes stored account settings on to the SMTP layer. The builders first read the sender and
 * recipients, which is where they can fail, then append to one output string: the shared header
 * fields first, then the MIME headers and content. The shared fields end without a blank line, so
 * whatever is written next continues the same header block and must close it. Content is held as
 * views into the caller's data until it is encoded, and the encoding of a part is chosen before
 * its size is estimated or a boundary is picked.
 */
#include "compose/builder/outgoing.h"

#include <algorithm>

#include <fmt/format.h>

#include "compose/builder/address_list.h"
#include "compose/builder/mime_text.h"
#include "core/ids.h"
#include "core/unicode.h"

namespace tavrin::compose {

namespace {

using core::AppError;

std::string next_uuid(const BuildContext& context) {
  return context.new_uuid ? context.new_uuid() : core::new_uuid_v4();
}

AppError invalid_recipient(std::string_view piece, std::string_view reason) {
  return AppError::other("send", fmt::format("invalid recipient {}: {}", piece, reason));
}

// The address header of a recipient field. A piece without "@" is a word, not a recipient, and
// is left out (the send check refuses it before a send is queued; a draft copy for the server
// keeps what can be read).
core::Result<std::vector<HeaderAddress>> field_recipients(std::string_view field,
                                                          std::size_t& count) {
  // `count` is added to, not set, so one counter can run over To, Cc and Bcc.
  std::vector<HeaderAddress> entries;
  for (auto& entry : split_address_list(field)) {
    HeaderAddress header{std::move(entry.group), {}};
    for (auto& member : entry.members) {
      if (member.text.find('@') == std::string::npos) continue;
      if (!member.mailbox) return invalid_recipient(member.text, member.mailbox.error());
      header.mailboxes.push_back(std::move(*member.mailbox));
    }
    count += header.mailboxes.size();
    // A named group is kept even with no mailboxes left in it, but adds nothing to `count`; an
    // ungrouped entry with none is dropped.
    if (header.group || !header.mailboxes.empty()) entries.push_back(std::move(header));
  }
  return entries;
}

std::string domain_of(std::string_view address) {
  // The last "@" is the separator, because a quoted local part may hold one too: "a@b"@x.example
  // gives x.example.
  std::size_t at = address.rfind('@');
  return std::string(at == std::string_view::npos ? address : address.substr(at + 1));
}

// "<id>" with stray brackets, white space and control characters taken off.
std::string bracketed_id(std::string_view id) {
  std::string cleaned;
  for (char c : id) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the comparison below;
    // the cast keeps them in the id.
    auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u != 0x7F) cleaned.push_back(c);
  }
  // A view into `cleaned`, trimmed at both ends only, so brackets inside the id stay. " <<a@b>"
  // becomes "<a@b>", and input with or without brackets gives the same result.
  std::string_view v = cleaned;
  while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
  return "<" + std::string(v) + ">";
}

// Message ids are written whole: no white space may stand inside one to fold it at. An id longer
// than a header line can carry is left out (a reply then threads by the ids that remain).
constexpr std::size_t kLongestId = kMaxLineOctets - std::string_view("In-Reply-To: ").size();

bool ids_fit(std::string_view ids) {
  // Length of the current run without a space. "In-Reply-To: " takes 13 of the 998 bytes, so a run
  // of 985 passes and one of 986 fails; the other id fields have shorter names and fit as well.
  std::size_t word = 0;
  for (char c : ids) {
    word = c == ' ' ? 0 : word + 1;
    if (word > kLongestId) return false;
  }
  return true;
}

// A boundary that occurs nowhere in the parts it separates.
std::string make_boundary(const BuildContext& context, const std::vector<std::string_view>& parts) {
  while (true) {
    // The characters "=_" cannot occur in quoted-printable or base64 output, so only content sent
    // as 7bit can clash. The loop ends only at an unused boundary, so the id source must not keep
    // repeating a value that the content holds.
    std::string boundary = "=_vund_" + next_uuid(context);
    bool clash = false;
    for (auto part : parts) clash = clash || part.find(boundary) != std::string_view::npos;
    if (!clash) return boundary;
  }
}

// The header fields every message shares, in a fixed order.
struct CommonHeaders {
  net::Mailbox from;
  std::vector<HeaderAddress> to, cc, bcc;
  std::string subject;
  std::string message_id;  // without brackets
  ReplyHeaders reply;
};

// The headers of a message from the account to one recipient, with a new Message-ID.
core::Result<CommonHeaders> to_one_recipient(const store::Account& account, std::string_view to,
                                             std::string_view subject, const BuildContext& context) {
  CommonHeaders h;
  // The sender is read before the recipient, so its error wins when both are invalid, and no id is
  // drawn unless both are good.
  h.from = TV_TRY(sender_mailbox(account));
  h.to.push_back(HeaderAddress{std::nullopt, {TV_TRY(recipient_mailbox(to))}});
  h.subject = std::string(subject);
  h.message_id = fmt::format("vund-{}@{}", next_uuid(context), domain_of(h.from.address));
  return h;
}

// Leaves the header block open: each caller still has to add its own fields and the blank line.
void write_common(std::string& out, const CommonHeaders& h, const BuildContext& context) {
  HeaderWriter w(out);
  w.addresses("From", {HeaderAddress{std::nullopt, {h.from}}});
  if (!h.to.empty()) w.addresses("To", h.to);
  if (!h.cc.empty()) w.addresses("Cc", h.cc);
  if (!h.bcc.empty()) w.addresses("Bcc", h.bcc);
  w.unstructured("Subject", h.subject);
  w.plain("Date", format_rfc5322_date(context.clock->unix_now()));
  // The id may arrive with or without brackets; this is where it gets exactly one pair.
  w.plain("Message-ID", bracketed_id(h.message_id));
  if (h.reply.in_reply_to && ids_fit(*h.reply.in_reply_to)) w.plain("In-Reply-To", *h.reply.in_reply_to);
  if (!h.reply.references.empty()) {
    // The stored list of the source message is its References followed by its In-Reply-To, which
    // usually repeats the last reference; each id is written once, at its first place.
    std::vector<std::string_view> seen;
    // For "<a>", "<b>", "<b>" this becomes "<a> <b>". Entries are compared as whole strings, and
    // the field is omitted when none of them fits.
    std::string joined;
    for (const auto& r : h.reply.references) {
      if (!ids_fit(r) || std::find(seen.begin(), seen.end(), r) != seen.end()) continue;
      seen.push_back(r);
      if (!joined.empty()) joined += ' ';
      joined += r;
    }
    if (!joined.empty()) w.plain("References", joined);
  }
}

void write_text_part_headers(std::string& out, std::string_view content_type, TransferEncoding encoding) {
  out += "Content-Type: ";
  out += content_type;
  out += "\r\nContent-Transfer-Encoding: ";
  out += transfer_encoding_name(encoding);
  out += "\r\n";
}

// `content` is a view, so the text or attachment data behind it must outlive the part.
struct Part {
  std::string content_type;
  std::string_view content;
  bool is_text = true;
  std::optional<std::string> filename;  // set for attachments
  TransferEncoding encoding = TransferEncoding::SevenBit;
};

void write_multipart(std::string& out, std::string_view kind, std::vector<Part>& parts, const BuildContext& context) {
  std::vector<std::string_view> contents;
  for (const auto& p : parts) {
    // The search runs on the content before its line ends are changed to CR LF; that is enough,
    // since a boundary holds no line break.
    if (p.encoding == TransferEncoding::SevenBit) contents.push_back(p.content);
  }
  std::string boundary = make_boundary(context, contents);
  out += "MIME-Version: 1.0\r\nContent-Type: multipart/";
  out += kind;
  // The quotes are required because "=" may not stand in an unquoted parameter value. The last CR
  // LF is the blank line that ends the message header.
  out += ";\r\n boundary=\"" + boundary + "\"\r\n\r\n";
  for (auto& p : parts) {
    out += "--" + boundary + "\r\n";
    // Presence decides here, not length: an attachment with an empty name still gets its
    // disposition field.
    if (p.filename) {
      out += "Content-Type: " + p.content_type + "\r\n";
      HeaderWriter(out).attachment_disposition(*p.filename);
      out += "Content-Transfer-Encoding: ";
      out += transfer_encoding_name(p.encoding);
      out += "\r\n";
    } else {
      write_text_part_headers(out, p.content_type, p.encoding);
    }
    out += "\r\n";
    append_encoded(out, p.content, p.encoding, p.is_text);
    // Written even when the content ends in a line end of its own, so that the receiver gets that
    // line end back as part of the content.
    out += "\r\n";
  }
  out += "--" + boundary + "--\r\n";
}

void write_single_text(std::string& out, std::string_view body) {
  TransferEncoding encoding = choose_text_encoding(body);
  out += "MIME-Version: 1.0\r\n";
  write_text_part_headers(out, "text/plain; charset=utf-8", encoding);
  out += "\r\n";
  append_encoded(out, body, encoding, true);
  // With an empty body the output already ends in the CR LF of the blank line, so nothing is
  // added.
  if (!out.ends_with("\r\n")) out += "\r\n";
}

Part text_part(std::string_view text, std::string content_type) {
  Part p;
  p.content_type = std::move(content_type);
  p.content = text;
  p.encoding = choose_text_encoding(text);
  return p;
}

std::size_t size_bound(const std::vector<Part>& parts) {
  // Allows 8192 bytes for the shared header fields and 512 for each part's own headers. It is used
  // only to reserve memory, so longer headers cost a reallocation and nothing else.
  std::size_t total = 8192;
  for (const auto& p : parts) total += 512 + encoded_size_bound(p.content.size(), p.encoding);
  return total;
}

}  // namespace

std::string new_draft_message_id() { return fmt::format("vund-{}@{}", core::new_uuid_v4(), kLocalDraftDomain); }

std::string signature_block(const std::optional<std::string>& signature) {
  if (!signature) return {};
  std::string_view trimmed = core::trim(*signature);
  if (trimmed.empty()) return {};
  // The space after the two dashes belongs to the customary signature separator, by which mail
  // programs recognise a signature.
  return "\n\n-- \n" + std::string(trimmed);
}

core::Result<net::Mailbox> recipient_mailbox(std::string_view text) {
  auto box = net::parse_mailbox(text);
  if (!box) return invalid_recipient(core::trim(text), box.error());
  return std::move(*box);
}

core::Result<net::Mailbox> sender_mailbox(const store::Account& account) {
  // The display name is the user's own setting, not typed addresses: it is taken as it stands
  // (an "@" or "<" in it is part of the name), and only the email is read as an address.
  auto address = net::parse_address(account.email);
  if (!address) return AppError::other("send", fmt::format("invalid sender: {}", address.error()));
  return net::Mailbox{account.display_name ? net::display_name_of(*account.display_name) : std::nullopt,
                      std::move(*address)};
}

core::Result<std::string> build_outgoing_message(const store::Account& account, const store::Draft& draft,
                                                 const ReplyHeaders& reply,
                                                 const std::vector<OutgoingAttachment>& attachments,
                                                 const std::optional<std::string>& message_id,
                                                 bool allow_no_recipients, const BuildContext& context) {
  CommonHeaders h;
  h.from = TV_TRY(sender_mailbox(account));
  std::size_t recipients = 0;
  h.to = TV_TRY(field_recipients(draft.to, recipients));
  h.cc = TV_TRY(field_recipients(draft.cc, recipients));
  h.bcc = TV_TRY(field_recipients(draft.bcc, recipients));
  if (recipients == 0) {
    if (!allow_no_recipients) return AppError::other("send", "no valid recipients");
    auto own = net::parse_address(account.email);
    if (!own) return AppError::other("send", fmt::format("invalid sender: {}", own.error()));
    // The lists can still hold groups without mailboxes, such as "Team:;", which count as no
    // recipient but would otherwise be written as headers.
    h.to.clear();
    h.cc.clear();
    h.bcc.clear();
  }
  h.subject = draft.subject;
  // The id is measured in its bracketed form, since that is what gets written: 985 bytes with
  // brackets is the longest accepted, and a longer one is replaced by a new id.
  h.message_id = message_id && ids_fit(bracketed_id(*message_id))
                     ? *message_id
                     : fmt::format("vund-{}@{}", next_uuid(context), domain_of(h.from.address));
  h.reply = reply;

  std::vector<Part> parts;
  parts.push_back(text_part(draft.body, "text/plain; charset=utf-8"));
  for (const auto& a : attachments) {
    Part p;
    std::string_view type = core::trim(a.mime_type);
    // This line is written directly, without HeaderWriter's folding or cleaning, so the type must
    // pass both checks here. The field name takes 14 bytes, leaving 984 for the type; "text plain"
    // has no slash and becomes application/octet-stream.
    const bool fits = std::string_view("Content-Type: ").size() + type.size() <= kMaxLineOctets;
    p.content_type = fits && is_media_type(type) ? std::string(type) : "application/octet-stream";
    p.content = a.data;
    p.is_text = false;
    p.filename = a.filename;
    p.encoding = choose_attachment_encoding(a.data);
    parts.push_back(std::move(p));
  }

  std::string out;
  out.reserve(size_bound(parts));
  write_common(out, h, context);
  // Without attachments the list of parts has served only for the size estimate, and the body is
  // written from the draft with no boundary.
  if (attachments.empty()) {
    write_single_text(out, draft.body);
  } else {
    write_multipart(out, "mixed", parts, context);
  }
  return out;
}

core::Result<std::string> build_rsvp_reply_message(const store::Account& account, std::string_view organizer,
                                                   std::string_view subject, std::string_view text_body,
                                                   std::string_view ics, const BuildContext& context) {
  CommonHeaders h = TV_TRY(to_one_recipient(account, organizer, subject, context));
  std::vector<Part> parts;
  parts.push_back(text_part(text_body, "text/plain; charset=utf-8"));
  // The calendar comes last because multipart/alternative lists its versions in rising order of
  // preference; programs that cannot read it fall back to the text.
  parts.push_back(text_part(ics, "text/calendar; charset=utf-8; method=REPLY"));
  std::string out;
  out.reserve(size_bound(parts));
  write_common(out, h, context);
  write_multipart(out, "alternative", parts, context);
  return out;
}

core::Result<std::string> build_unsubscribe_message(const store::Account& account, std::string_view to,
                                                    std::string_view subject, const BuildContext& context) {
  CommonHeaders h = TV_TRY(to_one_recipient(account, to, subject, context));
  std::string out;
  write_common(out, h, context);
  // The second CR LF is the blank line that closes the header, and the message ends there.
  out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
  return out;
}

AppError map_build_error(std::string_view description) {
  return AppError::other("send", fmt::format("cannot build message: {}", description));
}

net::SmtpAccount smtp_account(const store::Account& account) {
  // Values are matched by position, so their order must follow the fields of net::SmtpAccount.
  return net::SmtpAccount{account.email, account.imap_user, account.smtp_host, account.smtp_port,
                          account.smtp_security};
}

core::Result<net::SmtpTransport> smtp_transport(const store::Account& account, const net::LoginCredential& secret,
                                                const net::SmtpOptions& options) {
  return net::smtp_transport(smtp_account(account), secret, options);
}

// Passes `raw` on as built, so a Bcc field from a draft is still in it at this point.
core::Result<void> send_raw_message(const store::Account& account, const net::LoginCredential& secret,
                                    std::string_view raw, const net::SmtpOptions& options) {
  return net::send_raw_message(smtp_account(account), secret, raw, options);
}

}  // namespace tavrin::compose
