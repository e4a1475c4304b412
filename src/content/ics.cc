/*
 * Reads a calendar invitation from raw bytes into a ParsedInvite and turns such a record into
 * JSON. parse_ics makes one pass over the unfolded lines, with a stack of open components deciding
 * whether a property belongs to the calendar, to a zone definition or to the first event. Times
 * are resolved only after that pass, so a zone defined below the event still counts. Unreadable
 * optional values mostly become absent or zero, while an unsupported method or an event without a
 * UID gives no invite. The code keeps no state between calls, but a time without a usable zone
 * depends on the TZ variable and the machine's zone.
 */
#include "content/ics.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>
#include <unicode/ucal.h>
#include <unicode/ustring.h>

#include "core/unicode.h"

namespace tavrin::content {
namespace {

// Changes only a to z, whatever the locale, so the bytes of UTF-8 text pass through unchanged.
// Names are stored in this form and can then be compared with plain ==.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Logical lines: a physical line ends at CR LF, at a lone LF or at a lone CR; continuation pieces
// (leading blank or tab) are appended to the line before; empty lines are dropped. A CR read as
// text would become a line end wherever the line is written again.
std::vector<std::string> logical_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The "<=" lets a text that ends in a line break take one last, empty piece; find_first_of then
  // reports npos and the loop ends. An empty text also gives one empty piece, which is dropped
  // below.
  while (start <= text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    const std::size_t length = end == std::string::npos ? end : end - start;
    // Controls are stripped after the line end is found, since CR and LF are controls themselves,
    // and before the test for a leading blank, so a control byte in front of that blank does not
    // hide a continuation.
    const std::string piece = strip_ics_controls(std::string_view(text).substr(start, length));
    if (!piece.empty() && (piece[0] == ' ' || piece[0] == '\t') && !lines.empty()) {
      // Only the one folding character is dropped: "SUMMARY:Team" followed by "  call" gives
      // "SUMMARY:Team call". A continuation with no line before it is kept as a line of its own.
      lines.back().append(piece, 1);
    } else {
      lines.push_back(piece);
    }
    if (end == std::string::npos) break;
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  // Empty lines go only at the end. Until then they count as the line before, so a continuation
  // after an empty line starts a new line instead of joining the text above the gap.
  std::erase_if(lines, [](const std::string& l) { return l.empty(); });
  return lines;
}

std::optional<IcsProperty> split_content_line(const std::string& line) {
  bool quoted = false;
  std::size_t colon = std::string::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string::npos) return std::nullopt;
  IcsProperty property;
  property.value = line.substr(colon + 1);
  // The line as unfolded and stripped of controls, not the bytes as received.
  property.raw_line = line;
  std::vector<std::string_view> pieces;
  // This view and the pieces cut from it point into `line`; names and values are copied into the
  // property before returning.
  std::string_view head(line.data(), colon);
  quoted = false;
  std::size_t piece_start = 0;
  // Runs one step past the last character so that the final piece is stored as well. There is
  // therefore at least one piece, and pieces[0] exists even when the line starts with a colon.
  for (std::size_t i = 0; i <= head.size(); ++i) {
    if (i < head.size() && head[i] == '"') quoted = !quoted;
    if (i == head.size() || (head[i] == ';' && !quoted)) {
      pieces.push_back(head.substr(piece_start, i - piece_start));
      piece_start = i + 1;
    }
  }
  property.name = ascii_upper(core::trim(pieces[0]));
  if (property.name.empty()) return std::nullopt;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    std::size_t eq = piece.find('=');
    IcsParam param;
    // For a parameter without "=", substr(0, npos) is the whole piece: it is kept by name with an
    // empty value.
    param.name = ascii_upper(core::trim(piece.substr(0, eq)));
    if (eq != std::string_view::npos) {
      std::string_view value = core::trim(piece.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      param.value = value;
    }
    property.params.push_back(std::move(param));
  }
  return property;
}

// Empty text is not a number here, which spares the callers a separate check.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Has no overflow or digit check of its own: callers test the text with all_digits first and pass
// at most four digits.
int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::optional<date::year_month_day> read_date(std::string_view s) {
  if (s.size() != 8 || !all_digits(s)) return std::nullopt;
  date::year_month_day ymd{date::year{digits_value(s.substr(0, 4))},
                           date::month{static_cast<unsigned>(digits_value(s.substr(4, 2)))},
                           date::day{static_cast<unsigned>(digits_value(s.substr(6, 2)))}};
  // Refuses days that do not exist, such as 20220230.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// "%Y%m%dT%H%M%S", the whole text.
std::optional<date::local_seconds> read_date_time(std::string_view s) {
  // Position 8 and the six time digits are checked here, the date digits by read_date. The fixed
  // length of 15 keeps the substr calls below in range.
  if (s.size() != 15 || s[8] != 'T' || !all_digits(s.substr(9))) return std::nullopt;
  auto day = read_date(s.substr(0, 8));
  if (!day) return std::nullopt;
  int h = digits_value(s.substr(9, 2));
  int m = digits_value(s.substr(11, 2));
  int sec = digits_value(s.substr(13, 2));
  // A leap second written as 235960 is refused too.
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  return date::local_days{*day} + std::chrono::hours{h} + std::chrono::minutes{m} +
         std::chrono::seconds{sec};
}

// locate_zone throws for a name it does not know; that becomes a null pointer, so callers can try
// one source of zones after another. The zone belongs to the library and must not be freed.
const date::time_zone* iana_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The user's zone: TZ when it names an IANA zone (":Europe/Berlin" too), else the machine's.
const date::time_zone* user_zone() {
  // An empty TZ counts as unset, and a value that is not a zone name falls through to the
  // machine's zone.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    if (const date::time_zone* zone = iana_zone(name)) return zone;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return iana_zone("UTC");
  }
}

// The IANA zone ICU's table gives for a Windows zone name ("W. Europe Standard Time"), as
// Outlook and Exchange write them in TZID.
const date::time_zone* windows_zone(std::string_view name) {
  // One status is passed through all three ICU calls and tested after each, so a name that is not
  // valid UTF-8 or a result too long for its buffer ends in a null pointer.
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 needs bytes, so the size of the name plus a
  // terminator is enough.
  std::vector<UChar> windows_id(name.size() + 1);
  std::int32_t windows_length = 0;
  u_strFromUTF8(windows_id.data(), static_cast<std::int32_t>(windows_id.size()), &windows_length,
                name.data(), static_cast<std::int32_t>(name.size()), &status);
  if (U_FAILURE(status)) return nullptr;
  std::array<UChar, 128> iana_id{};
  // A null region asks for the default zone of the Windows name. An unknown name is no error for
  // ICU: it returns length 0, hence the test for that below.
  const std::int32_t length =
      ucal_getTimeZoneIDForWindowsID(windows_id.data(), windows_length, nullptr, iana_id.data(),
                                     static_cast<std::int32_t>(iana_id.size()), &status);
  if (U_FAILURE(status) || length <= 0) return nullptr;
  std::array<char, 256> utf8{};
  std::int32_t utf8_length = 0;
  u_strToUTF8(utf8.data(), static_cast<std::int32_t>(utf8.size()), &utf8_length, iana_id.data(),
              length, &status);
  if (U_FAILURE(status)) return nullptr;
  return iana_zone(std::string_view(utf8.data(), static_cast<std::size_t>(utf8_length)));
}

// A time repeated when clocks go back uses the offset before the change: in New York 01:30 on 6
// November 2022 is read with -4 hours, giving 05:30 UTC. A time skipped when they go forward, such
// as 02:30 on 13 March 2022, has no instant and gives nullopt.
std::optional<std::int64_t> to_instant(date::local_seconds wall, const date::time_zone* zone) {
  date::local_info info = zone->get_info(wall);
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:  // the earlier of the two instants
      return (wall - info.first.offset).time_since_epoch().count();
    case date::local_info::nonexistent:
      return std::nullopt;
  }
  return std::nullopt;
}

// One STANDARD or DAYLIGHT part of a calendar's own VTIMEZONE, as written.
struct Observance {
  std::string dtstart;  // wall-clock time of the first change, read with offset_from
  // Offset in force before the change, such as "-0500" for a part that switches to "-0400". Both
  // offsets stay text until calendar_zone_instant reads them.
  std::string offset_from;
  std::string offset_to;
  std::string rrule;
};

// A calendar's own zone definitions by TZID: what a TZID that is neither an IANA nor a Windows
// name ("US-Eastern") means.
using CalendarZones = std::map<std::string, std::vector<Observance>, std::less<>>;

// A UTC offset "+HHMM" or "-HHMMSS" in seconds.
std::optional<std::chrono::seconds> read_utc_offset(std::string_view s) {
  s = core::trim(s);
  if (s.size() != 5 && s.size() != 7) return std::nullopt;
  if ((s[0] != '+' && s[0] != '-') || !all_digits(s.substr(1))) return std::nullopt;
  const int hours = digits_value(s.substr(1, 2));
  const int minutes = digits_value(s.substr(3, 2));
  const int seconds = s.size() == 7 ? digits_value(s.substr(5, 2)) : 0;
  if (minutes > 59 || seconds > 59) return std::nullopt;
  // The sign is applied to the finished sum, so minutes count in the same direction as hours:
  // "-0530" is -(5 * 3600 + 30 * 60) = -19800.
  const std::chrono::seconds offset{hours * 3600 + minutes * 60 + seconds};
  return s[0] == '-' ? -offset : offset;
}

// The weekday of a BYDAY entry ("SU", "2SU", "-1SU") and its ordinal (0 without one).
std::optional<std::pair<date::weekday, int>> read_by_day(std::string_view s) {
  // The order matters: the index is passed to date::weekday, which counts from Sunday as 0.
  static constexpr std::array<std::string_view, 7> kDays = {"SU", "MO", "TU", "WE",
                                                            "TH", "FR", "SA"};
  if (s.size() < 2) return std::nullopt;
  const std::string day = ascii_upper(s.substr(s.size() - 2));
  // What stands before the two letters: "-1SU" leaves "-1" and gives Sunday with -1, "SU" leaves
  // nothing and gives 0. Ordinals of more than one digit are refused.
  std::string_view ordinal = s.substr(0, s.size() - 2);
  int n = 0;
  if (!ordinal.empty()) {
    const bool negative = ordinal.front() == '-';
    if (ordinal.front() == '+' || ordinal.front() == '-') ordinal.remove_prefix(1);
    if (ordinal.size() != 1 || !all_digits(ordinal)) return std::nullopt;
    n = digits_value(ordinal) * (negative ? -1 : 1);
  }
  for (unsigned i = 0; i < kDays.size(); ++i) {
    if (day == kDays[i]) return std::pair{date::weekday{i}, n};
  }
  return std::nullopt;
}

// When an observance's yearly change happens in `year` (wall-clock time), following its RRULE
// in the forms zone definitions use (FREQ=YEARLY with BYMONTH and BYDAY such as "2SU" or "-1SU",
// or a BYMONTHDAY, optionally UNTIL); without an RRULE only its DTSTART counts.
std::optional<date::local_seconds> change_in_year(const Observance& o, int year) {
  // Works out the day from the rule and then adds the time of day of DTSTART. With DTSTART
  // 20070311T020000, BYMONTH=3 and BYDAY=2SU, the year 2022 gives 13 March at 02:00. The result is
  // still wall-clock time; the caller applies the offset.
  const auto first = read_date_time(o.dtstart);
  if (!first) return std::nullopt;
  const auto first_day = date::floor<date::days>(*first);
  const date::year_month_day first_ymd{first_day};
  const auto time_of_day = *first - first_day;
  if (static_cast<int>(first_ymd.year()) > year) return std::nullopt;
  if (core::trim(o.rrule).empty()) {
    if (static_cast<int>(first_ymd.year()) != year) return std::nullopt;
    return *first;
  }
  std::optional<unsigned> month;
  std::optional<std::pair<date::weekday, int>> by_day;
  std::vector<unsigned> month_days;
  std::optional<date::local_seconds> until;
  bool yearly = false;
  // Takes one "KEY=value" part per turn and shortens `rest` in the body, so the `continue` for a
  // part without "=" still makes progress. Keys that are not handled are ignored.
  for (std::string_view rest = o.rrule; !rest.empty();) {
    const std::size_t semi = rest.find(';');
    const std::string_view part = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = ascii_upper(core::trim(part.substr(0, eq)));
    const std::string_view value = core::trim(part.substr(eq + 1));
    if (key == "FREQ") {
      yearly = ascii_upper(value) == "YEARLY";
    } else if (key == "BYMONTH") {
      if (!all_digits(value) || value.size() > 2) return std::nullopt;
      month = static_cast<unsigned>(digits_value(value));
    } else if (key == "BYDAY") {
      by_day = read_by_day(value);
      if (!by_day) return std::nullopt;
    } else if (key == "BYMONTHDAY") {
      for (std::string_view days = value; !days.empty();) {
        const std::size_t comma = days.find(',');
        const std::string_view d = core::trim(days.substr(0, comma));
        days = comma == std::string_view::npos ? std::string_view() : days.substr(comma + 1);
        if (!all_digits(d) || d.size() > 2) return std::nullopt;
        month_days.push_back(static_cast<unsigned>(digits_value(d)));
      }
    } else if (key == "UNTIL") {
      // A trailing Z is dropped, and the limit is compared as wall-clock time, as the changes
      // themselves are.
      std::string_view u = value;
      if (!u.empty() && u.back() == 'Z') u.remove_suffix(1);
      if (auto day = read_date(u)) {
        // A limit given as a date includes that whole day: 20061029 becomes 23:59:59 on 29 October
        // 2006.
        until = date::local_days{*day} + std::chrono::hours{24} - std::chrono::seconds{1};
      } else {
        until = read_date_time(u);
      }
    }
  }
  if (!yearly) return std::nullopt;
  const date::year y{year};
  // Without BYMONTH the rule repeats in the month of DTSTART.
  const date::month m{month.value_or(static_cast<unsigned>(first_ymd.month()))};
  std::optional<date::local_days> day;
  if (by_day && by_day->second > 0 && by_day->second <= 5) {
    const date::year_month_weekday nth{
        y, m, date::weekday_indexed{by_day->first, static_cast<unsigned>(by_day->second)}};
    // A month without a fifth such weekday has no change that year, so `day` stays empty.
    if (nth.ok()) day = date::local_days{nth};
  } else if (by_day && by_day->second == -1) {
    // The last such weekday of the month: "-1SU" in October 2022 is the 30th.
    day = date::local_days{date::year_month_weekday_last{y, m, date::weekday_last{by_day->first}}};
  } else if (by_day && by_day->second == 0) {
    // "BYDAY=SU;BYMONTHDAY=8,9,…,14": the listed day that falls on that weekday.
    for (unsigned d : month_days) {
      // For Sunday with days 8 to 14, March 2022 gives the 13th. Seven days in a row hold each
      // weekday once, so the first match is the only one.
      const date::year_month_day candidate{y, m, date::day{d}};
      if (candidate.ok() && date::weekday{date::local_days{candidate}} == by_day->first) {
        day = date::local_days{candidate};
        break;
      }
    }
  } else if (!by_day) {
    // A single BYMONTHDAY is used as it stands; with none or several, the day of DTSTART is used.
    const date::year_month_day candidate{
        y, m,
        date::day{month_days.size() == 1 ? month_days.front()
                                         : static_cast<unsigned>(first_ymd.day())}};
    if (candidate.ok()) day = date::local_days{candidate};
  }
  if (!day) return std::nullopt;
  const date::local_seconds change = *day + time_of_day;
  // The rule may name a day before the observance began or after it expired; neither counts as a
  // change.
  if (change < *first || (until && change > *until)) return std::nullopt;
  return change;
}

// A wall-clock time in a calendar's own zone: the offset after the last change (of the time's
// year and the year before) that the time, read with the offset before that change, has reached.
// A time repeated by a change gives the earlier instant. None before the zone's first change.
std::optional<std::int64_t> calendar_zone_instant(date::local_seconds wall,
                                                  const std::vector<Observance>& observances) {
  struct Change {
    // The instant of the change in UTC, which makes changes written with different offsets
    // comparable.
    date::sys_seconds at;
    std::chrono::seconds from;
    std::chrono::seconds to;
  };
  const int year = static_cast<int>(date::year_month_day{date::floor<date::days>(wall)}.year());
  std::vector<Change> changes;
  for (const Observance& o : observances) {
    // An observance with an unreadable offset is left out, and the others still count.
    const auto from = read_utc_offset(o.offset_from);
    const auto to = read_utc_offset(o.offset_to);
    if (!from || !to) continue;
    // The year before is needed for times early in the year: 15 January 2022 is governed by the
    // change of autumn 2021.
    for (int y : {year - 1, year}) {
      if (const auto local = change_in_year(o, y)) {
        // Wall-clock time minus the old offset is UTC: a change at 02:00 from -0500 happens at
        // 07:00 UTC.
        changes.push_back({date::sys_seconds{(*local - *from).time_since_epoch()}, *from, *to});
      }
    }
  }
  // Parts can be written in whatever order the calendar chose, while the loop below relies on the
  // last match being the latest change. It also keeps a pointer into the vector, so nothing may be
  // added after this.
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.at < b.at; });
  const Change* current = nullptr;
  for (const Change& change : changes) {
    // Take a change from -0400 to -0500 at 02:00, which is 06:00 UTC. A wall time of 01:30 read
    // with -0400 is 05:30 UTC, so the change is not reached and the earlier offset stays in force.
    if ((wall - change.from).time_since_epoch() >= change.at.time_since_epoch()) current = &change;
  }
  if (current == nullptr) return std::nullopt;
  return (wall - current->to).time_since_epoch().count();
}

std::string format_date(const date::year_month_day& ymd) {
  return date::format("%Y-%m-%d", date::sys_days{ymd});
}

// Computes acc + n * unit, or nullopt when either step leaves the 64-bit range.
std::optional<std::int64_t> mul_add(std::int64_t acc, std::int64_t n, std::int64_t unit) {
  std::int64_t product = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(n, unit, &product) || __builtin_add_overflow(acc, product, &sum)) {
    return std::nullopt;
  }
  return sum;
}

// The first occurrence wins. The pointer refers into the list and holds only while the list is
// unchanged; `name` must be upper-case, as the stored names are.
const IcsProperty* first_named(const std::vector<IcsProperty>& props, std::string_view name) {
  for (const auto& p : props) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    // Negative numbers are built downwards, "-12" as 0, -1, -12, because the lowest 64-bit value
    // has no positive counterpart and could not be reached by negating at the end.
    if (__builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, negative ? -(c - '0') : (c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace

// Matches exactly, so `wanted` must be upper-case. The view points into this property and must not
// outlive it.
std::optional<std::string_view> IcsProperty::param(std::string_view wanted) const {
  for (const auto& p : params) {
    if (p.name == wanted) return std::string_view(p.value);
  }
  return std::nullopt;
}

bool is_ics_control(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // controls, which would strip non-ASCII text. Tab is exempt because it can mark a continuation
  // line.
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

// Removes line breaks as well, so text has to be split into lines before it comes here.
std::string strip_ics_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_ics_control(c)) out.push_back(c);
  }
  return out;
}

std::optional<std::string> non_empty_trimmed(std::string_view text) {
  std::string_view t = core::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string unescape_ics_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    // Skipping the escaped character keeps it from starting an escape itself: two backslashes and
    // an "n" give a backslash and an "n", not a line break. Characters other than n and N stand
    // for themselves, so "\," gives a comma.
    char next = text[++i];
    out.push_back(next == 'n' || next == 'N' ? '\n' : next);
  }
  return out;
}

std::optional<std::string> ics_mailto_address(std::string_view text) {
  std::string_view t = core::trim(text);
  // The prefix is optional and may be in any letter case; 7 is its length. What decides is the "@"
  // tested below.
  if (core::ascii_istarts_with(t, "mailto:")) t = core::trim(t.substr(7));
  if (t.find('@') == std::string_view::npos) return std::nullopt;
  return std::string(t);
}

// Adds up number and unit pairs: "P1DT2H" is 86400 + 2 * 3600 = 93600 seconds. Malformed or
// overflowing text gives 0 as a whole, never a partial sum, and so cannot be told from a duration
// of zero.
std::int64_t parse_ics_duration(std::string_view value) {
  std::string_view v = core::trim(value);
  std::int64_t sign = 1;
  if (!v.empty() && v[0] == '-') {
    sign = -1;
    v.remove_prefix(1);
  } else if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
  }
  if (v.empty() || v[0] != 'P') return 0;
  v.remove_prefix(1);
  std::int64_t total = 0;
  std::optional<std::int64_t> number;
  // Hours, minutes and seconds count only after the "T": "PT5M" is 300, while "P5M" is refused.
  bool time_part = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      std::int64_t n = number.value_or(0);
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) return 0;
      number = n;
      continue;
    }
    if (c == 'T' || c == 't') {
      time_part = true;
      continue;
    }
    std::int64_t unit = 0;
    switch (c) {
      case 'W': case 'w': unit = 604800; break;
      case 'D': case 'd': unit = 86400; break;
      case 'H': case 'h': unit = time_part ? 3600 : 0; break;
      case 'M': case 'm': unit = time_part ? 60 : 0; break;
      case 'S': case 's': unit = time_part ? 1 : 0; break;
      default: return 0;
    }
    // Refuses a unit without a number before it, such as "PD", and a time unit in the date part.
    if (unit == 0 || !number) return 0;
    auto sum = mul_add(total, *number, unit);
    if (!sum) return 0;
    total = *sum;
    number.reset();
  }
  // Digits left without a unit, as in "PT15", make the whole value unreadable.
  if (number) return 0;
  // The total is never negative before this, so changing its sign cannot overflow.
  return total * sign;
}

namespace {

// A wall-clock time in the zone a TZID names: an IANA zone, a Windows zone name, the calendar's
// own VTIMEZONE of that TZID; the user's zone when none of them helps or there is no TZID.
std::optional<std::int64_t> wall_to_instant(date::local_seconds wall,
                                            std::optional<std::string_view> tzid,
                                            const CalendarZones& zones) {
  if (tzid && !tzid->empty()) {
    // Once a zone is found its answer is final: a time that the zone skips gives nullopt and is
    // not tried in another zone.
    if (const date::time_zone* zone = iana_zone(*tzid)) return to_instant(wall, zone);
    if (const date::time_zone* zone = windows_zone(*tzid)) return to_instant(wall, zone);
    if (const auto own = zones.find(*tzid); own != zones.end()) {
      // A time before the first change of the calendar's own zone gives nothing here and goes on
      // to the user's zone.
      if (auto instant = calendar_zone_instant(wall, own->second)) return instant;
    }
  }
  return to_instant(wall, user_zone());
}

IcsTime read_ics_time(const IcsProperty* property, const CalendarZones& zones) {
  if (property == nullptr) return std::monostate{};
  std::string_view value = core::trim(property->value);
  auto value_param = property->param("VALUE");
  // Eight digits are a date even without VALUE=DATE, as some calendars omit the parameter. With
  // VALUE=DATE, other text is refused and not tried as a date with time.
  if ((value_param && *value_param == "DATE") || (value.size() == 8 && all_digits(value))) {
    auto day = read_date(value);
    if (!day) return std::monostate{};
    return IcsDate{static_cast<int>(day->year()), static_cast<unsigned>(day->month()),
                   static_cast<unsigned>(day->day())};
  }
  // A final Z means UTC, so TZID is not looked at. The wall time is then already the instant.
  if (!value.empty() && value.back() == 'Z') {
    auto wall = read_date_time(value.substr(0, value.size() - 1));
    if (!wall) return std::monostate{};
    return IcsInstant{wall->time_since_epoch().count()};
  }
  auto wall = read_date_time(value);
  if (!wall) return std::monostate{};
  auto instant = wall_to_instant(*wall, property->param("TZID"), zones);
  if (!instant) return std::monostate{};
  return IcsInstant{*instant};
}

}  // namespace

// Has no calendar around it, so a TZID defined only by a VTIMEZONE is read in the user's zone
// here.
IcsTime parse_ics_datetime(const IcsProperty* property) {
  return read_ics_time(property, CalendarZones{});
}

std::optional<ParsedInvite> parse_ics(std::string_view bytes) {
  const std::string text = core::decode_utf8_lossy(bytes);
  // Names of the open components, innermost last. The tests on its top keep the properties of
  // nested parts apart.
  std::vector<std::string> stack;
  bool event_open = false;
  bool event_seen = false;
  std::string method;
  std::vector<IcsProperty> event;
  CalendarZones zones;
  // Together with `observances` this holds the VTIMEZONE being read; both are emptied at its
  // BEGIN, so nothing carries over from the zone before.
  std::string zone_id;
  std::vector<Observance> observances;
  // Inside a STANDARD or DAYLIGHT part directly within a VTIMEZONE.
  auto in_observance = [&stack] {
    return stack.size() >= 2 && stack[stack.size() - 2] == "VTIMEZONE" &&
           (stack.back() == "STANDARD" || stack.back() == "DAYLIGHT");
  };
  for (const std::string& line : logical_lines(text)) {
    auto property = split_content_line(line);
    if (!property) continue;
    if (property->name == "BEGIN") {
      std::string component = ascii_upper(core::trim(property->value));
      // Only the first VEVENT is ever opened; the properties of later ones are ignored.
      if (component == "VEVENT" && !event_seen) event_open = event_seen = true;
      if (component == "VTIMEZONE") {
        zone_id.clear();
        observances.clear();
      }
      stack.push_back(std::move(component));
      // Must follow the push, because in_observance looks at the component that has just been
      // opened.
      if (in_observance()) observances.emplace_back();
    } else if (property->name == "END") {
      const std::string component = ascii_upper(core::trim(property->value));
      if (component == "VEVENT") event_open = false;
      // Stored at END because TZID may stand below the STANDARD and DAYLIGHT parts. try_emplace
      // keeps the first definition when a TZID is defined twice.
      if (component == "VTIMEZONE" && !zone_id.empty()) zones.try_emplace(zone_id, observances);
      // Closes the innermost component whatever name END carries; an END with nothing open is
      // ignored.
      if (!stack.empty()) stack.pop_back();
    } else if (!stack.empty() && stack.back() == "VTIMEZONE" && property->name == "TZID") {
      zone_id = core::trim(property->value);
    } else if (in_observance() && !observances.empty()) {
      Observance& o = observances.back();
      if (property->name == "DTSTART") o.dtstart = core::trim(property->value);
      if (property->name == "TZOFFSETFROM") o.offset_from = property->value;
      if (property->name == "TZOFFSETTO") o.offset_to = property->value;
      if (property->name == "RRULE" && o.rrule.empty()) o.rrule = property->value;
    } else if (!stack.empty() && stack.back() == "VEVENT" && event_open) {
      // Takes only properties directly inside the event: within a VALARM the top of the stack
      // differs, so an alarm's DURATION is not mistaken for the event's.
      event.push_back(std::move(*property));
    } else if (!stack.empty() && stack.back() == "VCALENDAR" && property->name == "METHOD") {
      method = ascii_upper(core::trim(property->value));
    }
  }

  ParsedInvite invite;
  // Other methods, and a calendar without METHOD, give no invite.
  if (method == "REQUEST") invite.method = InviteMethod::Request;
  else if (method == "CANCEL") invite.method = InviteMethod::Cancel;
  else if (method == "REPLY") invite.method = InviteMethod::Reply;
  else return std::nullopt;
  if (!event_seen) return std::nullopt;
  const IcsProperty* uid = first_named(event, "UID");
  if (uid == nullptr) return std::nullopt;
  auto uid_text = non_empty_trimmed(uid->value);
  if (!uid_text) return std::nullopt;
  invite.uid = *uid_text;

  if (const auto* seq = first_named(event, "SEQUENCE")) {
    // A number that is unreadable or out of range counts as 0 and does not reject the invite.
    invite.sequence = parse_i64(core::trim(seq->value)).value_or(0);
  }
  if (const auto* p = first_named(event, "SUMMARY")) {
    invite.summary = non_empty_trimmed(unescape_ics_text(p->value));
  }
  if (const auto* p = first_named(event, "LOCATION")) {
    invite.location = non_empty_trimmed(unescape_ics_text(p->value));
  }
  if (const auto* p = first_named(event, "ORGANIZER")) {
    invite.organizer_email = ics_mailto_address(p->value);
    if (auto cn = p->param("CN")) invite.organizer_name = non_empty_trimmed(*cn);
  }
  for (const auto& p : event) {
    if (p.name != "ATTENDEE") continue;
    auto email = ics_mailto_address(p.value);
    // Attendees without an address are skipped, so the first entry, which invite_json uses for
    // replies, always has one.
    if (!email) continue;
    Attendee attendee{*email, std::nullopt, std::nullopt};
    if (auto cn = p.param("CN")) attendee.name = non_empty_trimmed(*cn);
    if (auto partstat = p.param("PARTSTAT")) attendee.partstat = ascii_upper(*partstat);
    invite.attendees.push_back(std::move(attendee));
  }

  IcsTime start = read_ics_time(first_named(event, "DTSTART"), zones);
  IcsTime end = read_ics_time(first_named(event, "DTEND"), zones);
  // The type of DTSTART decides between an all-day and a timed event. When it is absent or
  // unreadable neither branch runs, and the invite is still returned without times.
  if (const auto* start_day = std::get_if<IcsDate>(&start)) {
    invite.is_all_day = true;
    auto to_ymd = [](const IcsDate& d) {
      return date::year_month_day{date::year{d.year}, date::month{d.month}, date::day{d.day}};
    };
    date::year_month_day first = to_ymd(*start_day);
    date::year_month_day last = first;
    if (const auto* end_day = std::get_if<IcsDate>(&end)) {
      date::sys_days end_days{to_ymd(*end_day)};
      // DTEND is the day after the last one: 20220301 to 20220303 ends on 2 March. An end that is
      // absent or not after the start leaves a single day.
      if (end_days > date::sys_days{first}) last = date::year_month_day{end_days - date::days{1}};
    }
    invite.start_date = format_date(first);
    invite.end_date = format_date(last);
  } else if (const auto* start_at = std::get_if<IcsInstant>(&start)) {
    invite.starts_at = start_at->unix_seconds;
    if (const auto* end_at = std::get_if<IcsInstant>(&end)) {
      invite.ends_at = end_at->unix_seconds;
    } else {
      // Used when DTEND is not a readable instant. Without a usable DURATION, or when the sum
      // overflows, the event ends when it starts.
      std::int64_t duration = 0;
      if (const auto* d = first_named(event, "DURATION")) duration = parse_ics_duration(d->value);
      std::int64_t ends = 0;
      if (__builtin_add_overflow(start_at->unix_seconds, duration, &ends)) {
        ends = start_at->unix_seconds;
      }
      invite.ends_at = ends;
    }
  }
  if (const auto* p = first_named(event, "RRULE")) invite.rrule = non_empty_trimmed(p->value);
  // Kept as the whole property, parameters included, and not turned into an instant.
  if (const auto* p = first_named(event, "RECURRENCE-ID")) invite.recurrence_id = *p;
  return invite;
}

std::string_view method_name(InviteMethod method) {
  switch (method) {
    case InviteMethod::Request: return "request";
    case InviteMethod::Cancel: return "cancel";
    case InviteMethod::Reply: return "reply";
  }
  // Reached only by a value outside the enumeration; the switch covers its three names.
  return "request";
}

// The ordered type keeps the keys in the order they are set here. Absent values are written as
// null, so every key is present in the output.
nlohmann::ordered_json invite_json(const ParsedInvite& invite,
                                   const std::optional<std::string>& my_response) {
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  auto opt_int = [](const std::optional<std::int64_t>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  const bool reply = invite.method == InviteMethod::Reply;
  // Null when there are no attendees; the two reply fields test it before use.
  const Attendee* first = invite.attendees.empty() ? nullptr : &invite.attendees.front();
  nlohmann::ordered_json j;
  j["method"] = method_name(invite.method);
  j["uid"] = invite.uid;
  j["sequence"] = invite.sequence;
  j["summary"] = opt(invite.summary);
  j["location"] = opt(invite.location);
  j["organizerName"] = opt(invite.organizer_name);
  j["organizerEmail"] = opt(invite.organizer_email);
  j["startsAt"] = opt_int(invite.starts_at);
  j["endsAt"] = opt_int(invite.ends_at);
  j["isAllDay"] = invite.is_all_day;
  j["startDate"] = opt(invite.start_date);
  j["endDate"] = opt(invite.end_date);
  j["rrule"] = opt(invite.rrule);
  j["attendeeCount"] = static_cast<std::uint64_t>(invite.attendees.size());
  j["myResponse"] = my_response ? nlohmann::ordered_json(core::ascii_lower(*my_response))
                                : nlohmann::ordered_json(nullptr);
  // The attendee's name, or the address when no name was given; null unless the invite is a reply.
  j["replyAttendee"] = (reply && first) ? nlohmann::ordered_json(first->name.value_or(first->email))
                                        : nlohmann::ordered_json(nullptr);
  j["replyPartstat"] = (reply && first && first->partstat)
                           ? nlohmann::ordered_json(core::ascii_lower(*first->partstat))
                           : nlohmann::ordered_json(nullptr);
  // Even a request gives false when its organizer has no address.
  j["canRsvp"] = invite.method == InviteMethod::Request && invite.organizer_email.has_value();
  return j;
}

}  // namespace tavrin::content
