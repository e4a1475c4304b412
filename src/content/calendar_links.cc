/*
 * Builds links that open a pre-filled event form in Google Calendar or Outlook on the web.
 * calendar_add_link picks the provider's function, which collects name and value pairs in order
 * and hands them to build, where they are form-encoded and appended to the base address. All-day
 * events go through read_day, timed ones through timed_span. A missing title, place or time only
 * leaves its pairs out; the link is still made.
 */
#include "content/calendar_links.h"

#include <chrono>
#include <utility>
#include <vector>

#include <date/date.h>

namespace tavrin::content {
namespace {

constexpr std::string_view kGoogleCalendar = "https://calendar.google.com/calendar/render";
constexpr std::string_view kOutlookCompose =
    "https://outlook.office.com/calendar/0/deeplink/compose";

// Instants the date library formats with a four-digit year; beyond them no time pair is written.
constexpr std::int64_t kMinInstant = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxInstant = 253402300799;  // 9999-12-31T23:59:59Z

bool in_range(std::int64_t t) { return t >= kMinInstant && t <= kMaxInstant; }

// Accepts only the form YYYY-MM-DD. The length is checked first so that the indexing stays in
// bounds, and the digits before std::stoi, which throws on text that is no number. The final ok()
// rejects days that are not in the calendar, such as 2025-02-30.
std::optional<date::sys_days> read_day(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string& s = *text;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  date::year_month_day ymd{date::year{std::stoi(s.substr(0, 4))},
                           date::month{static_cast<unsigned>(std::stoi(s.substr(5, 2)))},
                           date::day{static_cast<unsigned>(std::stoi(s.substr(8, 2)))}};
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd};
}

// The instant has whole-second precision, so %S prints no fraction. The Z that ends the callers'
// patterns is a literal letter, correct here because sys_seconds counts in UTC.
std::string format_utc(std::int64_t t, const char* pattern) {
  return date::format(pattern, date::sys_seconds{std::chrono::seconds{t}});
}

// Start and end of a timed event: the end is ends_at when usable, else an hour after the start.
std::optional<std::pair<std::int64_t, std::int64_t>> timed_span(const ParsedInvite& invite) {
  if (invite.is_all_day || !invite.starts_at || !in_range(*invite.starts_at)) return std::nullopt;
  std::int64_t start = *invite.starts_at;
  // An absent or out-of-range end becomes the start plus an hour: 1741942800 gives 1741946400. The
  // sum cannot overflow, as start is already in range, but it can pass kMaxInstant, which is why
  // end is checked again.
  std::int64_t end = (invite.ends_at && in_range(*invite.ends_at)) ? *invite.ends_at : start + 3600;
  if (!in_range(end)) return std::nullopt;
  return std::pair{start, end};
}

std::string build(std::string_view base, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out(base);
  // The first pair follows "?" and later ones "&". Encoding the values keeps an "&" or "=" inside
  // a title from being read as a separator.
  char sep = '?';
  for (const auto& [name, value] : pairs) {
    out.push_back(sep);
    out.append(form_urlencode(name));
    out.push_back('=');
    out.append(form_urlencode(value));
    sep = '&';
  }
  return out;
}

std::string google_link(const ParsedInvite& invite) {
  std::vector<std::pair<std::string, std::string>> pairs{{"action", "TEMPLATE"}};
  if (invite.summary) pairs.emplace_back("text", *invite.summary);
  if (invite.is_all_day) {
    if (auto first = read_day(invite.start_date)) {
      date::sys_days last = read_day(invite.end_date).value_or(*first);
      // The invitation's end date is the last day of the event, while the link takes the day after
      // it: 2025-12-29 to 2025-12-31 is written as 20251229/20260101. Day arithmetic on sys_days
      // carries over month and year ends.
      date::sys_days end = last + date::days{1};
      pairs.emplace_back("dates", date::format("%Y%m%d", *first) + "/" + date::format("%Y%m%d", end));
    }
  } else if (auto span = timed_span(invite)) {
    pairs.emplace_back("dates", format_utc(span->first, "%Y%m%dT%H%M%SZ") + "/" +
                                    format_utc(span->second, "%Y%m%dT%H%M%SZ"));
  }
  if (invite.location) pairs.emplace_back("location", *invite.location);
  return build(kGoogleCalendar, pairs);
}

std::string outlook_link(const ParsedInvite& invite) {
  std::vector<std::pair<std::string, std::string>> pairs{{"path", "/calendar/action/compose"},
                                                         {"rru", "addevent"}};
  if (invite.summary) pairs.emplace_back("subject", *invite.summary);
  if (invite.is_all_day) {
    if (invite.start_date) {
      pairs.emplace_back("allday", "true");
      pairs.emplace_back("startdt", *invite.start_date);
      auto last = read_day(invite.end_date);
      // Without a readable end date the event lasts one day, so a start of 2025-03-10 gives an
      // enddt of 2025-03-11.
      if (!last) last = read_day(invite.start_date);
      if (last) pairs.emplace_back("enddt", date::format("%Y-%m-%d", *last + date::days{1}));
    }
  } else if (auto span = timed_span(invite)) {
    pairs.emplace_back("startdt", format_utc(span->first, "%Y-%m-%dT%H:%M:%SZ"));
    pairs.emplace_back("enddt", format_utc(span->second, "%Y-%m-%dT%H:%M:%SZ"));
  }
  if (invite.location) pairs.emplace_back("location", *invite.location);
  return build(kOutlookCompose, pairs);
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed; without the conversion a byte such as 0xC3 could be negative and c
    // >> 4 would index before kHex. As unsigned it gives the digits C and 3.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::optional<std::string> calendar_add_link(std::string_view provider, const ParsedInvite& invite) {
  if (provider == "gmail") return google_link(invite);
  if (provider == "microsoft") return outlook_link(invite);
  return std::nullopt;
}

}  // namespace tavrin::content
