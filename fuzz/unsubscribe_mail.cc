// A List-Unsubscribe header value through to the unsubscribe mail it may send: the targets read
// from it, the queued payload of each mail target as it is stored and read back, the message
// built from it and the envelope taken from that message. Whatever the header:
//   - no target carries a line break, and a mail target has a subject;
//   - the stored payload reads back as it was written (or, for an address that is not UTF-8,
//     with the replacement the store writes);
//   - a built message goes to the one address the target names and nobody else: its envelope
//     holds exactly that address, it has one To field and no Cc or Bcc, and each of its header
//     lines is a known field or the continuation of one (the subject cannot start a field).
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compose/builder/outgoing.h"
#include "content/unsubscribe.h"
#include "core/json.h"
#include "core/unicode.h"
#include "harness.h"
#include "net/smtp.h"
#include "store/pending_ops.h"

namespace {

using tavrin::fuzz::check;
using namespace tavrin;

store::Account sender() {
  store::Account account;
  account.id = "acc";
  account.email = "me@example.test";
  account.display_name = "Me";
  account.smtp_host = "smtp.example.test";
  return account;
}

// The field names of the header section, in order; a line that is neither a field nor the
// continuation of one fails the check.
std::vector<std::string> field_names(std::string_view raw) {
  std::vector<std::string> names;
  while (true) {
    std::size_t end = raw.find("\r\n");
    check(end != std::string_view::npos, "the header section does not end");
    std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end + 2);
    if (line.empty()) return names;
    check(line.find_first_of("\r\n") == std::string_view::npos, "a header line holds a bare line break");
    if (line.front() == ' ' || line.front() == '\t') {
      check(!names.empty(), "the header section starts with a continuation line");
      continue;
    }
    std::size_t colon = line.find(':');
    check(colon != std::string_view::npos && colon > 0, "a header line is no field");
    names.emplace_back(line.substr(0, colon));
  }
}

void check_mail(const content::UnsubscribeMailto& target) {
  check(!target.subject.empty(), "a mail target has no subject");
  check(target.subject.find_first_of("\r\n") == std::string::npos, "a subject holds a line break");

  store::UnsubscribePayload queued;
  queued.method = "mail";
  queued.to = target.to;
  queued.subject = target.subject;
  const std::string stored = core::dump_json(queued.to_json());
  auto read_back = nlohmann::json::parse(stored, nullptr, false);
  check(!read_back.is_discarded(), "a stored payload does not read back");
  auto payload = store::UnsubscribePayload::from_json(read_back);
  check(payload.method == "mail" && payload.to == core::decode_utf8_lossy(queued.to) &&
            payload.subject == queued.subject,
        "a stored payload reads back changed");

  const store::Account account = sender();
  auto raw = compose::build_unsubscribe_message(account, payload.to, payload.subject);
  if (!raw) return;
  auto recipient = net::parse_mailbox(payload.to);
  check(recipient.has_value(), "a message was built for a recipient that does not parse");

  const auto names = field_names(*raw);
  std::size_t to_fields = 0;
  for (const auto& name : names) {
    check(name == "From" || name == "To" || name == "Subject" || name == "Date" || name == "Message-ID" ||
              name == "MIME-Version" || name == "Content-Type" || name == "Content-Transfer-Encoding",
          "the message has an unexpected field");
    to_fields += name == "To";
  }
  check(to_fields == 1, "the message has not exactly one To field");

  std::string transmitted;
  for (auto piece : net::without_bcc(*raw)) transmitted += piece;
  check(transmitted == *raw, "the message carried a Bcc field");
  auto envelope = net::envelope_from_raw(compose::smtp_account(account), *raw);
  check(envelope.has_value(), "the envelope of a built message cannot be taken");
  check(envelope->from == account.email, "the envelope has another sender");
  check(envelope->to == std::vector<std::string>{recipient->address}, "the envelope has other recipients");
}

}  // namespace

TV_FUZZ_TARGET(unsubscribe_mail) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  for (const auto& target : content::parse_list_unsubscribe(value)) {
    if (const auto* url = std::get_if<content::UnsubscribeUrl>(&target)) {
      check(url->url.find_first_of("\r\n") == std::string::npos, "a web target holds a line break");
      check(url->url.starts_with("https://") || url->url.starts_with("http://"), "a web target is no web address");
    } else {
      const auto& mail = std::get<content::UnsubscribeMailto>(target);
      check(!mail.to.empty() && mail.to.find_first_of("\r\n") == std::string::npos,
            "a mail target's address is unusable");
      check_mail(mail);
    }
  }
  return 0;
}
