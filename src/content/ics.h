// Calendar invitations: a tolerant single-pass reader of iCalendar content lines that extracts the
// calendar's METHOD and, from the first VEVENT, what the mail client shows and answers (UID,
// sequence, title, place, organizer, attendees, times, recurrence). Not a full iCalendar
// implementation: a TZID is an IANA or Windows zone name, and only otherwise is the calendar's own
// VTIMEZONE of that name read (its yearly rules); unreadable pieces leave their field empty,
// nothing fails.
//
// Thread contract: pure functions over their input plus the time-zone database (read-only once
// loaded); any thread. Nothing blocks beyond the first load of the zone rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::content {

struct IcsParam {
  std::string name;   // trimmed, ASCII upper case
  std::string value;  // trimmed, double quotes stripped at both ends
  bool operator==(const IcsParam&) const = default;
};

// One content line after unfolding.
struct IcsProperty {
  std::string name;  // trimmed, ASCII upper case
  std::vector<IcsParam> params;
  std::string value;     // everything after the separating colon, as written
  std::string raw_line;  // the whole unfolded line

  // The value of the first parameter named exactly `name`.
  std::optional<std::string_view> param(std::string_view name) const;
  bool operator==(const IcsProperty&) const = default;
};

// A DTSTART/DTEND reading: a calendar date, an instant (Unix seconds, UTC), or nothing.
struct IcsDate {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  bool operator==(const IcsDate&) const = default;
};
struct IcsInstant {
  std::int64_t unix_seconds = 0;
  bool operator==(const IcsInstant&) const = default;
};
using IcsTime = std::variant<std::monostate, IcsDate, IcsInstant>;

struct Attendee {
  std::string email;
  std::optional<std::string> name;      // CN, trimmed
  std::optional<std::string> partstat;  // PARTSTAT in ASCII upper case (may be empty)
  bool operator==(const Attendee&) const = default;
};

enum class InviteMethod { Request, Cancel, Reply };

// The first event of an invitation.
struct ParsedInvite {
  InviteMethod method = InviteMethod::Request;
  std::string uid;
  std::int64_t sequence = 0;
  std::optional<std::string> summary;
  std::optional<std::string> location;
  std::optional<std::string> organizer_email;
  std::optional<std::string> organizer_name;
  std::vector<Attendee> attendees;
  std::optional<std::int64_t> starts_at;  // both set only for a timed event
  std::optional<std::int64_t> ends_at;
  bool is_all_day = false;
  std::optional<std::string> start_date;  // "YYYY-MM-DD", both set only for an all-day event;
  std::optional<std::string> end_date;    // end_date is the last day, inclusive
  std::optional<std::string> rrule;
  std::optional<IcsProperty> recurrence_id;
  bool operator==(const ParsedInvite&) const = default;
};

// Reads an invitation; none when the calendar has no METHOD of REQUEST, CANCEL or REPLY, no first
// VEVENT, or that event has no non-empty UID. The bytes are decoded as UTF-8 (invalid sequences
// become U+FFFD); a byte-order mark is not skipped (its first line is then not recognised). Lines
// end at CR LF, LF or a lone CR; control characters other than tab, which no content line may
// hold, are dropped, so no text read here carries one (an escaped "\n" in a text value still
// becomes a line feed).
std::optional<ParsedInvite> parse_ics(std::string_view bytes);

// DTSTART/DTEND value: VALUE=DATE or eight digits is a date; "…Z" is UTC; otherwise wall-clock time
// in the zone TZID names: an IANA zone, else the IANA zone ICU maps a Windows zone name to, else
// (inside parse_ics) the calendar's own VTIMEZONE of that TZID. Without a TZID, or when none of
// these helps, the user's zone: TZ when it names an IANA zone, else the machine's. A wall-clock
// time skipped by a daylight-saving change gives nothing; a repeated one gives the earlier instant.
IcsTime parse_ics_datetime(const IcsProperty* property);

// A DURATION value in seconds: [+-]P[nW][nD][T[nH][nM][nS]]; 0 for anything unreadable
// (including years and months).
std::int64_t parse_ics_duration(std::string_view value);

// "\n" or "\N" → line feed, "\x" → x, a final lone backslash stays.
std::string unescape_ics_text(std::string_view text);

// The address of a "mailto:" value (prefix in any case, optional); none without "@".
std::optional<std::string> ics_mailto_address(std::string_view text);

// A control character no iCalendar content line may hold: every one but tab.
bool is_ics_control(char c);
// The text without such characters.
std::string strip_ics_controls(std::string_view text);

// The text trimmed of Unicode white space; none when that is empty.
std::optional<std::string> non_empty_trimmed(std::string_view text);

// "request", "cancel" or "reply".
std::string_view method_name(InviteMethod method);

// The `invite` member of the message-body answer, members in their fixed order. `my_response` is
// the stored answer for this account and uid (lower-cased here), when there is one.
nlohmann::ordered_json invite_json(const ParsedInvite& invite,
                                   const std::optional<std::string>& my_response);

}  // namespace tavrin::content
