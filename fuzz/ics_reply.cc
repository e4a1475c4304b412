// A received invitation through to the RSVP reply written for it. The input is the account's
// display name, a NUL byte, then the invitation. Whatever both hold, for an invitation that can be
// answered (a REQUEST with an organiser):
//   - every line of the reply ends with CR LF, holds no other CR, LF or NUL and is at most 75
//     octets long;
//   - read back, the reply is a REPLY with the invitation's UID, sequence, organiser and title,
//     and exactly one attendee: the account, with the answer given.
#include "content/ics.h"
#include "harness.h"
#include "mailbox/invites.h"

TV_FUZZ_TARGET(ics_reply) {
  using tavrin::fuzz::check;
  namespace content = tavrin::content;
  tavrin::fuzz::Input input(data, size);
  const std::string display_name(input.until('\0'));
  auto invite = content::parse_ics(input.rest());
  if (!invite || invite->method != content::InviteMethod::Request || !invite->organizer_email) return 0;

  const std::string reply = tavrin::mailbox::build_ics_reply(*invite, "me@example.test", display_name, "TENTATIVE",
                                                             1767607200);
  for (std::size_t start = 0; start < reply.size();) {
    const std::size_t end = reply.find("\r\n", start);
    check(end != std::string::npos, "the reply does not end with CR LF");
    const std::string_view line(reply.data() + start, end - start);
    check(line.size() <= 75, "a line of the reply is longer than 75 octets");
    check(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos,
          "a line of the reply holds a CR, LF or NUL");
    start = end + 2;
  }

  auto read = content::parse_ics(reply);
  check(read.has_value(), "the reply does not read back");
  check(read->method == content::InviteMethod::Reply, "the reply is not a REPLY");
  check(read->uid == invite->uid, "the reply names another UID");
  check(read->sequence == invite->sequence, "the reply names another sequence");
  check(read->organizer_email == invite->organizer_email, "the reply names another organiser");
  check(read->summary == invite->summary, "the reply names another title");
  check(read->attendees.size() == 1, "the reply has not exactly one attendee");
  check(read->attendees[0].email == "me@example.test", "the reply's attendee is not the account");
  check(read->attendees[0].partstat == "TENTATIVE", "the reply's attendee gives another answer");
  check(read->recurrence_id.has_value() == invite->recurrence_id.has_value(),
        "the reply lost or gained a RECURRENCE-ID");
  return 0;
}
