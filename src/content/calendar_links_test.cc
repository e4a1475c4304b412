/*
 * Compares whole links, so the order of the pairs and their encoding are pinned along with the
 * values. Two helpers build timed and all-day invitations, and one table runs them through
 * calendar_add_link for both providers and for labels that must give no link. A separate test
 * covers the encoder's character set.
 */
#include "content/calendar_links.h"

#include <gtest/gtest.h>

namespace tavrin::content {
namespace {

// Start is required while the end may be absent, which lets a row exercise the one-hour default.
// is_all_day is not set here, so the rows rely on its default being false.
ParsedInvite timed(std::optional<std::string> summary, std::int64_t start,
                   std::optional<std::int64_t> end, std::optional<std::string> location) {
  ParsedInvite invite;
  invite.uid = "u";
  invite.summary = std::move(summary);
  invite.starts_at = start;
  invite.ends_at = end;
  invite.location = std::move(location);
  return invite;
}

ParsedInvite all_day(std::string first, std::string last) {
  ParsedInvite invite;
  invite.uid = "u";
  invite.is_all_day = true;
  invite.start_date = std::move(first);
  invite.end_date = std::move(last);
  return invite;
}

TEST(CalendarAddLink, Table) {
  ParsedInvite empty;
  empty.uid = "u";
  // The helper always fills both dates, so they are reset here to leave an all-day event without
  // any.
  ParsedInvite no_start = all_day("", "");
  no_start.start_date.reset();
  no_start.end_date.reset();
  struct Case {
    const char* name;
    const char* provider;
    ParsedInvite invite;
    // std::nullopt expects no link at all, which differs from a link without times.
    std::optional<std::string> link;
  } const kCases[] = {
      {"gmail timed without end", "gmail",
       timed("Budget & plan review", 1741942800, std::nullopt, std::nullopt),
       "https://calendar.google.com/calendar/render?action=TEMPLATE&text=Budget+%26+plan+review"
       "&dates=20250314T090000Z%2F20250314T100000Z"},
      {"gmail one all-day", "gmail", all_day("2025-03-10", "2025-03-10"),
       "https://calendar.google.com/calendar/render?action=TEMPLATE&dates=20250310%2F20250311"},
      {"gmail year end", "gmail", all_day("2025-12-29", "2025-12-31"),
       "https://calendar.google.com/calendar/render?action=TEMPLATE&dates=20251229%2F20260101"},
      {"gmail bare", "gmail", empty,
       "https://calendar.google.com/calendar/render?action=TEMPLATE"},
      {"microsoft one all-day", "microsoft", all_day("2025-03-10", "2025-03-10"),
       "https://outlook.office.com/calendar/0/deeplink/compose?path=%2Fcalendar%2Faction%2Fcompose"
       "&rru=addevent&allday=true&startdt=2025-03-10&enddt=2025-03-11"},
      {"microsoft all-day without start", "microsoft", no_start,
       "https://outlook.office.com/calendar/0/deeplink/compose?path=%2Fcalendar%2Faction%2Fcompose"
       "&rru=addevent"},
      {"microsoft timed", "microsoft",
       timed("Sync", 1741942800, 1741944600, "Raum 3\nKöln"),
       "https://outlook.office.com/calendar/0/deeplink/compose?path=%2Fcalendar%2Faction%2Fcompose"
       "&rru=addevent&subject=Sync&startdt=2025-03-14T09%3A00%3A00Z"
       "&enddt=2025-03-14T09%3A30%3A00Z&location=Raum+3%0AK%C3%B6ln"},
      {"microsoft bare", "microsoft", empty,
       "https://outlook.office.com/calendar/0/deeplink/compose?path=%2Fcalendar%2Faction%2Fcompose"
       "&rru=addevent"},
      {"capital G", "Gmail", all_day("2025-03-10", "2025-03-10"), std::nullopt},
      {"outlook preset", "outlook", all_day("2025-03-10", "2025-03-10"), std::nullopt},
      {"start beyond the supported range", "gmail",
       timed(std::nullopt, 400000000000, std::nullopt, std::nullopt),
       "https://calendar.google.com/calendar/render?action=TEMPLATE"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calendar_add_link(c.provider, c.invite), c.link);
  }
}

TEST(FormUrlencode, KeepsOnlyTheUnreservedSet) {
  // A space turns into "+" and a real plus sign into %2B, so the two stay distinct. "~" is not in
  // the kept set and becomes %7E.
  EXPECT_EQ(form_urlencode("aZ09*-._ ~/:?&=+%"), "aZ09*-._+%7E%2F%3A%3F%26%3D%2B%25");
}

}  // namespace
}  // namespace tavrin::content
