// A message built from draft fields through to what the program's own reader makes of it. The
// input is one choice byte (bits 0-1: the number of attachments, up to 2; bits 2-4: their media
// type), then NUL-separated fields: the account's display name, To, Cc, Bcc, the subject, one file
// name per attachment, and the body (the rest). Fields are read as UTF-8, as a draft's text always
// is. For every message that builds:
//   - every line ends with CR LF, no CR or LF stands alone, and no line is longer than 998 octets;
//   - the header section holds only the fields the builder writes, each address field once;
//   - read back, the subject, the sender, the To and Cc recipients as the recipient fields read
//     (group members in order; names, and addresses in either spelling of an international
//     domain), the envelope's recipients (To, Cc and Bcc),
//     the body and the attachments' file names are those of the draft. Text is compared as a
//     reader can give it back: control characters in header
//     text are written as blanks and runs of blanks read as one, a name is read without blanks
//     around it, body line ends read as line feeds (NUL bytes dropped), and the body of a message
//     of one part may read with a line end at its end. The body avoids "{", so that the reader's
//     removal of leaked style rules does not apply.
#include <algorithm>
#include <string>
#include <vector>

#include "compose/builder/address_list.h"
#include "compose/builder/mime_text.h"
#include "compose/builder/outgoing.h"
#include "content/body.h"
#include "core/unicode.h"
#include "harness.h"
#include "net/smtp.h"

namespace {

using tavrin::fuzz::check;
using namespace tavrin;

constexpr const char* kMediaTypes[] = {"text/plain",
                                       "application/pdf",
                                       "image/png",
                                       "text/plain; charset=\"us-ascii\"",
                                       "not a type",
                                       "",
                                       "message/rfc822",
                                       "text/csv; header=present"};

// Header text as a reader gives it back: blanks (and control characters, which the builder writes
// as blanks) collapsed to one, none at either end.
std::string as_read(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> name_as_read(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string read = as_read(*name);
  if (read.empty()) return std::nullopt;
  return read;
}

// Every line ends with CR LF and is at most 998 octets; the field names of the header section.
std::vector<std::string> check_lines(std::string_view raw) {
  std::vector<std::string> fields;
  bool in_header = true;
  while (!raw.empty()) {
    const std::size_t end = raw.find("\r\n");
    check(end != std::string_view::npos, "the message does not end with CR LF");
    const std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end + 2);
    check(line.size() <= compose::kMaxLineOctets, "a line is longer than 998 octets");
    check(line.find_first_of("\r\n") == std::string_view::npos, "a line holds a lone CR or LF");
    if (!in_header) continue;
    if (line.empty()) {
      in_header = false;
    } else if (line.front() != ' ' && line.front() != '\t') {
      const std::size_t colon = line.find(':');
      check(colon != std::string_view::npos && colon > 0, "a header line is no field");
      fields.emplace_back(line.substr(0, colon));
    } else {
      check(!fields.empty(), "the header section starts with a continuation line");
    }
  }
  return fields;
}

// The recipients of a field as the builder takes them: the mailboxes of its entries, group
// members in order, pieces without "@" left out.
std::vector<net::Mailbox> field_mailboxes(std::string_view field) {
  std::vector<net::Mailbox> out;
  for (const auto& entry : compose::split_address_list(field)) {
    for (const auto& member : entry.members) {
      if (member.text.find('@') == std::string::npos) continue;
      check(member.mailbox.has_value(), "a message was built with a recipient that does not parse");
      out.push_back(*member.mailbox);
    }
  }
  return out;
}

void check_addresses(const std::vector<net::Mailbox>& typed,
                     const std::vector<store::Address>& read, std::string_view what) {
  check(read.size() == typed.size(), std::string(what) + ": another number of recipients");
  for (std::size_t i = 0; i < typed.size(); ++i) {
    // The reader shows an international domain decoded; both spellings are one address.
    auto address = net::parse_address(read[i].addr);
    check(address && *address == typed[i].address,
          std::string(what) + ": a recipient's address reads back changed");
    check(name_as_read(read[i].name) == name_as_read(typed[i].name),
          std::string(what) + ": a recipient's name reads back changed");
  }
}

// The body as the reader gives it back: line ends as line feeds, NUL bytes dropped.
std::string body_as_read(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (body[i] != '\0') {
      out.push_back(body[i]);
    }
  }
  return out;
}

}  // namespace

TV_FUZZ_TARGET(mime_roundtrip) {
  fuzz::Input input(data, size);
  const std::uint8_t choice = input.byte();
  auto field = [&] { return core::decode_utf8_lossy(input.until('\0')); };
  store::Account account;
  account.id = "acc";
  account.email = "me@example.test";
  account.display_name = field();
  account.smtp_host = "smtp.example.test";
  store::Draft draft;
  draft.account_id = "acc";
  draft.to = field();
  draft.cc = field();
  draft.bcc = field();
  draft.subject = field();
  std::vector<compose::OutgoingAttachment> attachments((choice & 3) % 3);
  for (auto& a : attachments) {
    a.filename = field();
    a.mime_type = kMediaTypes[(choice >> 2) & 7];
    a.data = "abc\r\n";
  }
  draft.body = core::decode_utf8_lossy(input.rest());
  std::replace(draft.body.begin(), draft.body.end(), '{', '(');

  auto raw = compose::build_outgoing_message(account, draft, {}, attachments, std::nullopt, false);
  if (!raw) return 0;

  const auto fields = check_lines(*raw);
  std::size_t from = 0, to = 0, cc = 0, bcc = 0;
  for (const auto& name : fields) {
    check(name == "From" || name == "To" || name == "Cc" || name == "Bcc" || name == "Subject" || name == "Date" ||
              name == "Message-ID" || name == "MIME-Version" || name == "Content-Type" ||
              name == "Content-Transfer-Encoding",
          "the message has an unexpected field");
    from += name == "From";
    to += name == "To";
    cc += name == "Cc";
    bcc += name == "Bcc";
  }
  check(from == 1 && to <= 1 && cc <= 1 && bcc <= 1, "an address field stands more than once");

  const auto message = content::extract_message("acc", *raw);
  check(as_read(message.headers.subject.value_or("")) == as_read(draft.subject), "the subject reads back changed");
  auto sender = compose::sender_mailbox(account);
  check(sender.has_value(), "a message was built with a sender that does not parse");
  check(message.headers.from_addr == account.email, "the sender's address reads back changed");
  check(name_as_read(message.headers.from_name) == name_as_read(sender->name), "the sender's name reads back changed");
  const auto to_boxes = field_mailboxes(draft.to);
  const auto cc_boxes = field_mailboxes(draft.cc);
  const auto bcc_boxes = field_mailboxes(draft.bcc);
  check_addresses(to_boxes, message.headers.to_addrs, "To");
  check_addresses(cc_boxes, message.headers.cc_addrs, "Cc");

  auto envelope = net::envelope_from_raw(compose::smtp_account(account), *raw);
  check(envelope.has_value(), "the envelope of a built message cannot be taken");
  std::vector<std::string> recipients;
  for (const auto* boxes : {&to_boxes, &cc_boxes, &bcc_boxes}) {
    for (const auto& box : *boxes) recipients.push_back(box.address);
  }
  check(envelope->to == recipients, "the envelope has other recipients");

  // A message of one part ends with a line end, which a reader takes for the body's own when the
  // body has none: one more line feed at its end is the same body.
  const std::string want = body_as_read(draft.body);
  std::string body = body_as_read(message.body.text.value_or(""));
  const bool ended = draft.body.ends_with('\n') || draft.body.ends_with('\r');
  if (attachments.empty() && !ended && body == want + "\n") body = want;
  check(body == want, "the body reads back changed");
  check(message.body.attachments.size() == attachments.size(), "another number of attachments reads back");
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    check(name_as_read(message.body.attachments[i].filename) == name_as_read(attachments[i].filename),
          "an attachment's file name reads back changed");
  }
  return 0;
}
