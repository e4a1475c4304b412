/*
 * Writes the date texts used in prompts and runs the queries that collect mail for a model. The
 * local date-time line depends on the process's time zone, while the calendar date is plain
 * integer arithmetic in UTC. Each query prepares a cached statement on the caller's connection,
 * binds its values and returns plain ids or texts, passing errors up through TV_TRY. The read_*
 * forms only wrap the matching query in a reader connection.
 */
#include "assistant/helpers.h"

#include <locale.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "core/unicode.h"
#include "store/activity.h"

namespace tavrin::assistant {

namespace {

// strftime in the "C" locale, so the weekday is English whatever the user's locale is.
std::string format_c_time(const char* pattern, const std::tm& tm) {
  // Created once, on first use, and kept for the life of the process, so it is never freed.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  std::array<char, 128> out{};
  // strftime_l returns 0 when the result does not fit into the buffer, so the string is built from
  // the returned length and would then be empty.
  const std::size_t n = strftime_l(out.data(), out.size(), pattern, &tm, c_locale);
  return std::string(out.data(), n);
}

// The statement must already be bound and must select the id as its first column.
core::Result<std::vector<std::int64_t>> ids_of(store::Statement& stmt) {
  return stmt.query_all([](const store::Row& r) { return r.int64(0); });
}

}  // namespace

std::string datetime_line(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  const long offset_minutes = local.tm_gmtoff / 60;
  // The sign is written separately, since dividing a negative offset would put a minus on both
  // parts: -570 minutes gives magnitude 570, hence 09 and 30 after one '-'.
  const long magnitude = std::labs(offset_minutes);
  return fmt::format("{} (UTC{}{:02}:{:02})", format_c_time("%A, %Y-%m-%d %H:%M", local),
                     offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

std::string current_datetime_line() { return datetime_line(std::time(nullptr)); }

std::string format_ymd(std::int64_t unix_seconds) {
  // Days since 1970-01-01 to the proleptic Gregorian calendar (eras of 400 years).
  std::int64_t days = unix_seconds / 86400;
  // Division truncates towards zero, so -1 gives day 0 and must step back to day -1, while -86400
  // divides evenly and is already right.
  if (unix_seconds % 86400 < 0) --days;
  // Counts days from 0000-03-01, so a leap day is the last day of its counting year. For
  // 2024-02-29, day 19782 becomes z = 739250, era 5, doe 8765, yoe 23 and doy 365.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, and five of them span 153 days. With doy 365, mp is 11, which
  // gives day 29 and month 2.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counting year that began the March before, hence the extra
  // 1: 23 + 2000 + 1 = 2024.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{}-{:02}-{:02}", year, month, day);
}

std::optional<std::string> non_blank_text(std::optional<std::string> text) {
  if (!text || core::trim(*text).empty()) return std::nullopt;
  return text;
}

core::Result<std::optional<std::int64_t>> inbox_history_horizon(store::Connection& conn) {
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT MAX(oldest) FROM ("
      "SELECT MIN(m.date) AS oldest "
      "FROM messages m JOIN folders f ON f.id = m.folder_id "
      "WHERE f.role = 'inbox' AND f.backfill_done = 0 "
      "GROUP BY m.folder_id)"));
  auto row = TV_TRY(stmt.query_row([](const store::Row& r) { return r.opt_int64(0); }));
  // MAX over no groups still yields one row, holding NULL, so a missing row and a null value both
  // end as nothing.
  return row ? *row : std::nullopt;
}

core::Result<std::vector<std::int64_t>> thread_context_ids(store::Connection& conn, std::int64_t message_id,
                                                           std::int64_t limit) {
  struct Anchor {
    std::optional<std::int64_t> thread_id;
    std::int64_t date;
  };
  auto anchor_stmt = TV_TRY(conn.prepare_cached("SELECT thread_id, date FROM messages WHERE id = ?1"));
  anchor_stmt.bind(1, message_id);
  auto anchor = TV_TRY(anchor_stmt.query_row([](const store::Row& r) -> core::Result<Anchor> {
    return Anchor{TV_TRY(r.opt_int64(0)), TV_TRY(r.int64(1))};
  }));
  if (!anchor) return core::AppError::db("Query returned no rows");
  if (!anchor->thread_id) return std::vector<std::int64_t>{message_id};

  // The id test admits the message itself, whose own date is not below the bound. Every other row
  // is strictly earlier, so the message sorts first, LIMIT drops the oldest, and the reversal puts
  // it last.
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT id FROM messages WHERE thread_id = ?1 AND (date < ?2 OR id = ?3) ORDER BY date DESC LIMIT +?4"));
  stmt.bind_all(*anchor->thread_id, anchor->date, message_id, limit);
  auto ids = TV_TRY(ids_of(stmt));
  std::reverse(ids.begin(), ids.end());
  // Limit 0 yields no rows, yet callers still get the message as the last id; the erase keeps it
  // from appearing twice.
  if (ids.empty() || ids.back() != message_id) {
    std::erase(ids, message_id);
    ids.push_back(message_id);
  }
  return ids;
}

core::Result<std::vector<std::string>> earlier_thread_excerpts(store::Connection& conn, std::int64_t message_id) {
  // The join drops messages without a body row, but a row with null text becomes "" and takes one
  // of the four places. A null thread_id equals nothing in SQL, so a message without a
  // conversation finds no others. Unlike thread_context_ids, messages with the same date are
  // included.
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT substr(coalesce(b.body_text,''),1,1400) "
      "FROM messages m JOIN message_bodies b ON b.message_id = m.id "
      "JOIN messages anchor ON anchor.id=?1 AND anchor.thread_id=m.thread_id AND anchor.account_id=m.account_id "
      "WHERE m.id<>anchor.id AND m.date<=anchor.date ORDER BY m.date DESC LIMIT 4"));
  stmt.bind(1, message_id);
  return stmt.query_all([](const store::Row& r) { return r.text_or_empty(0); });
}

core::Result<std::vector<std::string>> read_earlier_thread_excerpts(store::Db& db, std::int64_t message_id) {
  return db.with_read_conn("Tavrin previous messages",
                           [&](store::Connection& conn) { return earlier_thread_excerpts(conn, message_id); });
}

core::Result<void> record_reply_prepared(store::Connection& conn, std::string_view account_id,
                                         std::int64_t message_id) {
  return store::record_activity(conn, account_id, "reply_prepared", message_id);
}

core::Result<std::vector<std::int64_t>> recent_sent_ids(store::Connection& conn, std::string_view account_id) {
  // An account without sent mail, or an unknown one, gives an empty list and not an error.
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT m.id FROM messages m JOIN folders f ON m.folder_id = f.id "
      "WHERE m.account_id = ?1 AND f.role = 'sent' ORDER BY m.date DESC LIMIT 8"));
  stmt.bind(1, account_id);
  return ids_of(stmt);
}

core::Result<std::vector<std::int64_t>> read_recent_sent_ids(store::Db& db, std::string_view account_id) {
  return db.with_read_conn("Tavrin Sent samples",
                           [&](store::Connection& conn) { return recent_sent_ids(conn, account_id); });
}

}  // namespace tavrin::assistant
