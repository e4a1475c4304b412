/*
 * Checks the calendar reader from the outside: each test feeds it text or a single value and
 * compares the fields, seconds or JSON that come back. Most tests walk a table of rows, wrapping
 * event lines in a minimal calendar and parsing the result. The zone test also sets the user's
 * zone before reading and passes the parsed invitation on to the add-to-calendar links, so both
 * must agree on the instant. Whole calendars come from fixture files and from a directory of test
 * data that has to exist at run time.
 */
#include "content/ics.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <date/date.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content/calendar_links.h"
#include "content/test_fixture.h"
#include "support/time_zone.h"

namespace tavrin::content {
namespace {

// A REQUEST calendar around the given event lines (CRLF line ends).
std::string calendar(std::string_view event_lines, std::string_view method = "METHOD:REQUEST") {
  // The method is a whole content line, not just its value, so a caller can put an unrelated
  // property in its place to get a calendar without any METHOD.
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  out += method;
  out += "\r\nBEGIN:VEVENT\r\n";
  // Added as given, so the event lines must end with their own line break. Without one, END:VEVENT
  // would become part of the last property's value and the event would not be closed there.
  out += event_lines;
  out += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return out;
}

// An invitation needs a usable METHOD at calendar level, before or after the event, and a UID in
// the first event. A second event with a UID does not make up for a first one without, so that row
// expects nothing.
TEST(ParseIcs, MethodEventAndUid) {
  struct Case {
    const char* name;
    std::string text;
    bool has_invite;
  } const kCases[] = {
      {"lower-case method line", calendar("UID:a\r\n", "method:request"), true},
      {"publish", calendar("UID:a\r\n", "METHOD:PUBLISH"), false},
      {"no method", calendar("UID:a\r\n", "X-NOTHING:1"), false},
      {"method inside the event does not count",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nMETHOD:REQUEST\r\nUID:a\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       false},
      {"method after the event counts",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\nMETHOD:CANCEL\r\nEND:VCALENDAR\r\n",
       true},
      {"first event without uid",
       "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nSUMMARY:x\r\nEND:VEVENT\r\n"
       "BEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       false},
      {"blank uid", calendar("UID:   \r\n"), false},
      {"byte-order mark hides the calendar line", "\xEF\xBB\xBF" + calendar("UID:a\r\n"), false},
      {"no event", "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nEND:VCALENDAR\r\n", false},
      {"CR-only line ends",
       "BEGIN:VCALENDAR\rMETHOD:REQUEST\rBEGIN:VEVENT\rUID:a\rEND:VEVENT\rEND:VCALENDAR\r", true},
  };
  // The trace adds the row's name to a failure message; the expectation alone would not say which
  // row was being read.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ics(c.text).has_value(), c.has_invite);
  }
  // Index 4 is the row with METHOD:CANCEL after the event. The table above only checks that
  // something was read, so the method itself is checked here; a row inserted before it shifts the
  // index.
  auto cancel = parse_ics(kCases[4].text);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->method, InviteMethod::Cancel);
}

// Unfolding removes the line break and exactly one space or tab: "Quar", " terly", "  review" join
// to "Quarterly review", where the second space of the last piece survives. Bytes are decoded
// before lines are joined, so a two-byte character cut by a fold gives two U+FFFD, one per half.
// Properties inside a nested alarm do not count as the event's, whichever comes first.
TEST(ParseIcs, TextFoldingAndFirstProperties) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> summary;
  } const kCases[] = {
      {"escapes", calendar("UID:a\r\nSUMMARY:Lunch\\, then review\\nRoom 4 \r\n"),
       "Lunch, then review\nRoom 4"},
      {"folded with spaces", calendar("UID:a\r\nSUMMARY:Quar\r\n terly\r\n  review\r\n"),
       "Quarterly review"},
      {"folded with a tab", calendar("UID:a\r\nSUMMARY:Quar\r\n\tterly\r\n"), "Quarterly"},
      {"LF line ends", "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nUID:a\nSUMMARY:plain\n"
                       "END:VEVENT\nEND:VCALENDAR\n",
       "plain"},
      {"fold splitting a character", calendar("UID:a\r\nSUMMARY:Caf\xC3\r\n \xA9\r\n"),
       "Caf\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"alarm summary ignored",
       calendar("UID:a\r\nSUMMARY:Event\r\nBEGIN:VALARM\r\nSUMMARY:Alarm\r\nEND:VALARM\r\n"),
       "Event"},
      {"alarm summary before the event's own",
       calendar("UID:a\r\nBEGIN:VALARM\r\nSUMMARY:Alarm\r\nEND:VALARM\r\nSUMMARY:Event\r\n"),
       "Event"},
      {"blank line stops unfolding", calendar("UID:a\r\nSUMMARY:One\r\n\r\n two\r\n"), "One"},
      {"first summary wins", calendar("UID:a\r\nSUMMARY:first\r\nSUMMARY:second\r\n"), "first"},
      {"empty summary", calendar("UID:a\r\nSUMMARY: \r\n"), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto invite = parse_ics(c.text);
    // A failed ASSERT leaves the whole test, so later rows do not run; it has to come before the
    // dereference below, which is undefined for an empty optional.
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->summary, c.summary);
  }
}

// A line ends at CR LF, LF or a lone CR wherever it stands, so no value read here holds a line
// break that a reply written from it would turn into a line of its own; control characters no
// content line may hold are dropped.
TEST(ParseIcs, LinesEndAtEveryLineBreakAndHoldNoControlCharacters) {
  struct Case {
    const char* name;
    // A std::string rather than a C string because one row contains NUL bytes. That row passes its
    // length, 10 bytes for the UID line and 23 for the summary line, since construction from the
    // literal alone would stop at the first NUL. Change the text and the 33 must change too.
    std::string event_lines;
    std::string uid;
    std::optional<std::string> summary;
    // Shows whether the text after a bare line break was read as a property of its own: the row
    // expects 1 when an ATTENDEE line follows the break.
    std::size_t attendees;
  } const kCases[] = {
      {"bare CR inside the UID", "UID:abc\rATTENDEE;PARTSTAT=ACCEPTED:mailto:boss2@example.com\r\n", "abc",
       std::nullopt, 1},
      {"bare LF inside the UID", "UID:abc\nATTENDEE:mailto:boss2@example.com\r\n", "abc", std::nullopt, 1},
      {"CR LF counts once: the fold after it continues the line", "UID:a\r\nSUMMARY:Quar\r\n terly\r\n", "a",
       "Quarterly", 0},
      {"fold after a lone CR", "UID:a\rSUMMARY:Quar\r terly\r", "a", "Quarterly", 0},
      {"fold after a lone LF", "UID:a\nSUMMARY:Quar\n\tterly\n", "a", "Quarterly", 0},
      {"LF CR is two line ends", "UID:a\n\rSUMMARY:x\r\n", "a", "x", 0},
      {"NUL and other controls dropped", std::string("UID:a\0b\x7f\r\nSUMMARY:Bud\0get\x01\tplan\r\n", 33), "ab",
       "Budget\tplan", 0},
      {"escaped line feed still reads as one", "UID:a\r\nSUMMARY:one\\ntwo\r\n", "a", "one\ntwo", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto invite = parse_ics(calendar(c.event_lines));
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->uid, c.uid);
    EXPECT_EQ(invite->summary, c.summary);
    EXPECT_EQ(invite->attendees.size(), c.attendees);
  }
  // RECURRENCE-ID is kept as a whole property instead of being converted, so a lone CR left in it
  // would be carried along. The value must stop at the CR, and the ATTENDEE after it must be
  // counted as a separate line.
  auto recurrence = parse_ics(calendar("UID:a\r\nRECURRENCE-ID;TZID=Europe/Berlin:20260105T100000\rATTENDEE:"
                                       "mailto:boss2@example.com\r\n"));
  ASSERT_TRUE(recurrence && recurrence->recurrence_id);
  EXPECT_EQ(recurrence->recurrence_id->value, "20260105T100000");
  EXPECT_EQ(recurrence->attendees.size(), 1u);
}

// Separators inside double quotes belong to the parameter value, so the colon in the organizer's
// CN must not start the property value, nor the semicolon a new parameter. UID and RRULE are
// trimmed, and a sequence may carry a plus sign.
TEST(ParseIcs, OrganizerAttendeesSequence) {
  auto invite = parse_ics(calendar(
      "UID: u-1 \r\n"
      "SEQUENCE:+3\r\n"
      "ORGANIZER;CN=\"Doe, Jane; Ops: Lead\":mailto:jane@example.com\r\n"
      "ATTENDEE;CN=Bob;PARTSTAT=accepted:MAILTO:bob@example.com\r\n"
      "ATTENDEE;CN=Nobody:no-address\r\n"
      "ATTENDEE;PARTSTAT=:mailto:carol@example.com\r\n"
      "RRULE: FREQ=WEEKLY;BYDAY=TU \r\n"
      "RECURRENCE-ID;TZID=Europe/Berlin:20250311T100000\r\n"));
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->uid, "u-1");
  EXPECT_EQ(invite->sequence, 3);
  EXPECT_EQ(invite->organizer_email, "jane@example.com");
  EXPECT_EQ(invite->organizer_name, "Doe, Jane; Ops: Lead");
  // Three ATTENDEE lines give two attendees: the one whose value has no "@" is dropped, although
  // it has a name.
  ASSERT_EQ(invite->attendees.size(), 2u);
  EXPECT_EQ(invite->attendees[0], (Attendee{"bob@example.com", "Bob", "ACCEPTED"}));
  // An empty PARTSTAT is kept as an empty string, distinct from the missing CN, which is no value
  // at all.
  EXPECT_EQ(invite->attendees[1], (Attendee{"carol@example.com", std::nullopt, ""}));
  EXPECT_EQ(invite->rrule, "FREQ=WEEKLY;BYDAY=TU");
  ASSERT_TRUE(invite->recurrence_id);
  EXPECT_EQ(invite->recurrence_id->raw_line, "RECURRENCE-ID;TZID=Europe/Berlin:20250311T100000");
  EXPECT_EQ(invite->recurrence_id->params, (std::vector<IcsParam>{{"TZID", "Europe/Berlin"}}));
  EXPECT_EQ(invite->recurrence_id->value, "20250311T100000");

  // Text, a number beyond 64 bits and a missing line all read as sequence 0, and the event is
  // still accepted.
  for (const char* seq : {"SEQUENCE:abc\r\n", "SEQUENCE:99999999999999999999\r\n", ""}) {
    SCOPED_TRACE(seq);
    auto other = parse_ics(calendar(std::string("UID:a\r\n") + seq));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->sequence, 0);
  }
}

// For all-day events DTEND is the day after the last one, so a start on the 10th with DTEND on the
// 13th gives the 12th as end_date; an end not after the start falls back to the start day. For
// timed events DTEND or DURATION sets the end, and without either the end equals the start.
TEST(ParseIcs, Times) {
  struct Case {
    const char* name;
    const char* lines;
    // Berlin's 10:00 in summer is UTC+2, hence 08:00 UTC, 1751356800. The repeated 02:30 in autumn
    // is taken at UTC+2 as well, giving 1761438600; the second pass would be 3600 more.
    std::optional<std::int64_t> starts_at;
    // A negative duration is not clamped: -PT15M puts the end 900 seconds before the start. When
    // the start cannot be read, as in the Berlin gap, the end stays empty even though its DTEND is
    // a valid UTC time.
    std::optional<std::int64_t> ends_at;
    // False also when no start could be read: the invalid date yields an invitation with no times,
    // not an all-day event.
    bool all_day;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
  } const kCases[] = {
      {"one all-day date", "DTSTART;VALUE=DATE:20250310\r\nDTEND;VALUE=DATE:20250311\r\n",
       std::nullopt, std::nullopt, true, "2025-03-10", "2025-03-10"},
      {"three days", "DTSTART;VALUE=DATE:20250310\r\nDTEND;VALUE=DATE:20250313\r\n", std::nullopt,
       std::nullopt, true, "2025-03-10", "2025-03-12"},
      {"no end", "DTSTART;VALUE=DATE:20250310\r\n", std::nullopt, std::nullopt, true,
       "2025-03-10", "2025-03-10"},
      {"end not later", "DTSTART;VALUE=DATE:20250310\r\nDTEND;VALUE=DATE:20250309\r\n",
       std::nullopt, std::nullopt, true, "2025-03-10", "2025-03-10"},
      {"eight digits are a date", "DTSTART:20250310\r\n", std::nullopt, std::nullopt, true,
       "2025-03-10", "2025-03-10"},
      {"invalid date", "DTSTART;VALUE=DATE:20250231\r\n", std::nullopt, std::nullopt, false,
       std::nullopt, std::nullopt},
      {"utc with end", "DTSTART:20250314T090000Z\r\nDTEND:20250314T100000Z\r\n", 1741942800,
       1741946400, false, std::nullopt, std::nullopt},
      {"PT1H30M", "DTSTART:20250314T090000Z\r\nDURATION:PT1H30M\r\n", 1741942800,
       1741942800 + 5400, false, std::nullopt, std::nullopt},
      {"P1DT2H", "DTSTART:20250314T090000Z\r\nDURATION:P1DT2H\r\n", 1741942800,
       1741942800 + 93600, false, std::nullopt, std::nullopt},
      {"-PT15M", "DTSTART:20250314T090000Z\r\nDURATION:-PT15M\r\n", 1741942800, 1741942800 - 900,
       false, std::nullopt, std::nullopt},
      {"P2M unsupported", "DTSTART:20250314T090000Z\r\nDURATION:P2M\r\n", 1741942800, 1741942800,
       false, std::nullopt, std::nullopt},
      {"no end no duration", "DTSTART:20250314T090000Z\r\n", 1741942800, 1741942800, false,
       std::nullopt, std::nullopt},
      {"Berlin summer time", "DTSTART;TZID=Europe/Berlin:20250701T100000\r\n", 1751356800,
       1751356800, false, std::nullopt, std::nullopt},
      {"Berlin gap", "DTSTART;TZID=Europe/Berlin:20250330T023000\r\nDTEND:20250330T050000Z\r\n",
       std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
      {"Berlin repeated hour: the earlier", "DTSTART;TZID=Europe/Berlin:20251026T023000\r\n",
       1761438600, 1761438600, false, std::nullopt, std::nullopt},
      {"lower-case z", "DTSTART:20250314T090000z\r\n", std::nullopt, std::nullopt, false,
       std::nullopt, std::nullopt},
      {"fractional seconds", "DTSTART:20250314T090000.5Z\r\n", std::nullopt, std::nullopt, false,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto invite = parse_ics(calendar(std::string("UID:a\r\n") + c.lines));
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->starts_at, c.starts_at);
    EXPECT_EQ(invite->ends_at, c.ends_at);
    EXPECT_EQ(invite->is_all_day, c.all_day);
    EXPECT_EQ(invite->start_date, c.start_date);
    EXPECT_EQ(invite->end_date, c.end_date);
  }
}

// Zones that are not IANA names and floating times: the instants read and the ones the
// add-to-calendar links carry.
TEST(ParseIcs, ZonesBeyondIanaNames) {
  const std::string windows = testing::read_fixture("invite-windows-zone.ics");
  const std::string own = testing::read_fixture("invite-own-zone.ics");
  const std::string floating = testing::read_fixture("invite-floating.ics");
  auto with_times = [](std::string text, std::string_view from, std::string_view to) {
    // Replaces every occurrence. The search resumes at the start of the text just inserted, so the
    // replacement must not contain the searched text, or the loop would never end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    // Rows with a resolvable zone name set a different user's zone, so falling back to it by
    // mistake would give another instant. The floating rows do the opposite: one file with 10:00
    // read in three zones gives three instants.
    const char* tz;  // the user's zone while reading
    // Around the changes the offsets differ within one event. In spring 01:30 is UTC-5 and 03:00
    // is UTC-4, so the instants are only 1800 seconds apart; in autumn the first 01:30 is UTC-4
    // and 03:00 is UTC-5, making 9000 seconds.
    std::int64_t starts_at;
    std::int64_t ends_at;
  };
  const Case kCases[] = {
      {"Windows name, summer", windows, "America/New_York", 1751356800, 1751356800 + 5400},
      {"Windows name, winter",
       calendar("UID:a\r\nDTSTART;TZID=Eastern Standard Time:20250115T090000\r\n"
                "DTEND;TZID=Eastern Standard Time:20250115T100000\r\n"),
       "Europe/Berlin", 1736949600, 1736953200},
      {"own VTIMEZONE, summer", own, "Europe/Berlin", 1751378400, 1751382000},
      {"own VTIMEZONE, winter", with_times(own, "20250701T", "20250115T"), "Europe/Berlin",
       1736953200, 1736956800},
      {"own VTIMEZONE, just before and after the spring change",
       with_times(with_times(own, "20250701T100000", "20250309T013000"), "20250701T110000",
                  "20250309T030000"),
       "UTC", 1741501800, 1741503600},
      {"own VTIMEZONE, repeated hour: the earlier",
       with_times(with_times(own, "20250701T100000", "20251102T013000"), "20250701T110000",
                  "20251102T030000"),
       "UTC", 1762061400, 1762070400},
      {"unknown name without a VTIMEZONE: the user's zone",
       calendar("UID:a\r\nDTSTART;TZID=Nowhere/Special:20250701T100000\r\n"), "Asia/Tokyo",
       1751331600, 1751331600},
      {"floating in Berlin", floating, "Europe/Berlin", 1751356800, 1751358600},
      {"floating in New York", floating, "America/New_York", 1751378400, 1751380200},
      {"floating, TZ with a colon", floating, ":Asia/Tokyo", 1751331600, 1751333400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Must be in place before parse_ics, because a floating time is turned into an instant while
    // reading, not when the link is built.
    tavrin::testing::ScopedTimeZone zone(c.tz);
    auto invite = parse_ics(c.text);
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->starts_at, c.starts_at);
    EXPECT_EQ(invite->ends_at, c.ends_at);
    // Formats a sys_seconds value, which is UTC, so the expected text does not depend on the zone
    // set for the row.
    const auto utc = [](std::int64_t t, const char* pattern) {
      return date::format(pattern, date::sys_seconds{std::chrono::seconds{t}});
    };
    const std::optional<std::string> google = calendar_add_link("gmail", *invite);
    ASSERT_TRUE(google);
    // Start and end are joined by a slash before encoding, so one search checks both times and
    // their order: 20250701T080000Z/20250701T093000Z for the first row. Searching for a part
    // leaves the rest of the link free.
    EXPECT_NE(google->find(form_urlencode(utc(c.starts_at, "%Y%m%dT%H%M%SZ") + "/" +
                                          utc(c.ends_at, "%Y%m%dT%H%M%SZ"))),
              std::string::npos)
        << *google;
    const std::optional<std::string> outlook = calendar_add_link("microsoft", *invite);
    ASSERT_TRUE(outlook);
    // Only the value is encoded; the equals sign separates the name from it and has to stay
    // literal.
    EXPECT_NE(outlook->find("startdt=" + form_urlencode(utc(c.starts_at, "%Y-%m-%dT%H:%M:%SZ"))),
              std::string::npos)
        << *outlook;
    EXPECT_NE(outlook->find("enddt=" + form_urlencode(utc(c.ends_at, "%Y-%m-%dT%H:%M:%SZ"))),
              std::string::npos)
        << *outlook;
  }
}

// Hours, minutes and seconds need the T, so P1H is 0, while a day count is accepted after it too.
// An M before the T means months and gives 0. One bad piece voids the whole value: PT1H1X is 0,
// not 3600, and so does a number too large to hold. Weeks count 604800 seconds each, so P2W is
// 1209600.
TEST(ParseIcsDuration, Forms) {
  struct Case {
    const char* value;
    std::int64_t seconds;
  } const kCases[] = {
      {"PT1H30M", 5400},   {"P1DT2H", 93600},     {"-PT15M", -900},    {"+PT1S", 1},
      {"P2W", 1209600},    {" pt1h ", 0},         {"Pt1h", 3600},      {"P1M", 0},
      {"PT1D", 86400},     {"P1H", 0},            {"PTH", 0},          {"PT5", 0},
      {"PT1H1X", 0},       {"1H", 0},             {"", 0},
      {"P99999999999999999999D", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_ics_duration(c.value), c.seconds);
  }
}

TEST(IcsHelpers, UnescapeAndMailto) {
  EXPECT_EQ(unescape_ics_text("a\\;b\\\\c\\Nd\\"), "a;b\\c\nd\\");
  EXPECT_EQ(ics_mailto_address("  MaIlTo: x@y.z "), "x@y.z");
  EXPECT_EQ(ics_mailto_address("mailto:nobody"), std::nullopt);
  EXPECT_EQ(ics_mailto_address("plain@addr.example"), "plain@addr.example");
  // The first seven bytes, as many as "mailto:" has, end in a two-byte character. They must not be
  // taken for the prefix, so the text comes back unchanged.
  EXPECT_EQ(ics_mailto_address("mailt\xC3\xA9x@y"), "mailt\xC3\xA9x@y");
}

TEST(InviteJson, MembersInOrder) {
  auto reply = parse_ics(calendar(
      "UID:r\r\nSUMMARY:S\r\nDTSTART:20250314T090000Z\r\n"
      "ATTENDEE;PARTSTAT=DECLINED:mailto:bob@example.com\r\n",
      "METHOD:REPLY"));
  ASSERT_TRUE(reply);
  // Comparing the dumped text fixes the order of the members and the nulls for missing values,
  // which comparing member by member would not. The stored answer goes in as upper case and comes
  // out as lower case, and a reply cannot itself be answered.
  EXPECT_EQ(invite_json(*reply, "ACCEPTED").dump(),
            R"({"method":"reply","uid":"r","sequence":0,"summary":"S","location":null,)"
            R"("organizerName":null,"organizerEmail":null,"startsAt":1741942800,)"
            R"("endsAt":1741942800,"isAllDay":false,"startDate":null,"endDate":null,"rrule":null,)"
            R"("attendeeCount":1,"myResponse":"accepted","replyAttendee":"bob@example.com",)"
            R"("replyPartstat":"declined","canRsvp":false})");
  auto request = parse_ics(calendar("UID:q\r\nORGANIZER:mailto:o@example.com\r\n"));
  ASSERT_TRUE(request);
  // A request with an organizer can be answered even without a start time. The reply members carry
  // values only for a reply, and no stored answer gives a null myResponse.
  auto j = invite_json(*request, std::nullopt);
  EXPECT_EQ(j["canRsvp"], true);
  EXPECT_TRUE(j["replyAttendee"].is_null());
  EXPECT_TRUE(j["myResponse"].is_null());
}

// Calendars written by other programs (the test files of a public iCalendar library).
TEST(ParseIcs, PublicCalendarsParse) {
  std::size_t seen = 0;
  // The results are ignored here: the loop only requires that reading each file ends without a
  // crash or an exception.
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TAVRIN_TEST_DATA_DIR) + "/safe/ics")) {
    if (entry.path().extension() != ".ics") continue;
    SCOPED_TRACE(entry.path().string());
    // Binary mode keeps the file's line ends as they are, which matters because the reader treats
    // CR and LF itself.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    (void)parse_ics(bytes.str());
    ++seen;
  }
  // Without this count a directory holding no calendars would let the loop pass with nothing read.
  EXPECT_GT(seen, 0u);

  auto read = [](const char* name) {
    std::ifstream in(std::string(TAVRIN_TEST_DATA_DIR) + "/safe/ics/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  };
  // An Exchange invitation with a Windows zone name: 12:00 Pacific time, whatever the user's zone.
  auto exchange = parse_ics(read("timezone_same_start.ics"));
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->method, InviteMethod::Request);
  EXPECT_EQ(exchange->uid,
            "040000008200E00074C5B7101A82E0080000000090E19664858ED20100000000000000");
  EXPECT_EQ(exchange->summary, "Test 4");
  // 12:00 Pacific standard time is UTC-8, hence 20:00 UTC; the end is half an hour later.
  EXPECT_EQ(exchange->starts_at, 1487966400);
  EXPECT_EQ(exchange->ends_at, 1487966400 + 1800);
  // METHOD:Request, but its first event has no UID.
  EXPECT_FALSE(parse_ics(read("recurrence.ics")));
  EXPECT_FALSE(parse_ics(read("x_location.ics")));  // PUBLISH
}

}  // namespace
}  // namespace tavrin::content
