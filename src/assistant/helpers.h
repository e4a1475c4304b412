// Small pieces the assistant's commands and prompts share: the date-time line and the calendar
// date as prompts write them, a filter for optional settings texts, and the store queries that
// gather mail for a model (how far back the inbox history reaches, the conversation around a
// message, earlier messages of a conversation for a reply, the account's recent sent mail) with
// the activity entry of a prepared reply.
//
// Thread contract: the text helpers are pure (current_datetime_line reads the clock and the
// process's time zone). The queries run inside the store's closures, on the connection given; the
// read_* forms take the reader for one closure. Every query returns its Db error unchanged.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/db.h"
#include "store/sqlite.h"

namespace tavrin::assistant {

// "Tuesday, 2026-12-08 14:05 (UTC+03:00)": the local weekday (English), date and 24-hour time of
// `when`, and its UTC offset, by the process's time-zone rules.
std::string datetime_line(std::time_t when);
// datetime_line of now.
std::string current_datetime_line();

// The UTC calendar date "2024-02-29" (year unpadded) of a Unix time; days before 1970 round down.
std::string format_ymd(std::int64_t unix_seconds);

// Nothing for nothing and for a text of white space only (Unicode); any other text unchanged.
std::optional<std::string> non_blank_text(std::optional<std::string> text);

// The latest of the oldest stored dates of the inboxes still downloading their history: the point
// back to which every inbox is complete. Nothing when no inbox is still downloading.
core::Result<std::optional<std::int64_t>> inbox_history_horizon(store::Connection& conn);

// The `limit` - 1 latest messages of the message's conversation dated before it, oldest first,
// then the message itself; just the message when it has no conversation. An unknown message: Db
// "Query returned no rows".
core::Result<std::vector<std::int64_t>> thread_context_ids(store::Connection& conn, std::int64_t message_id,
                                                           std::int64_t limit);

// The first 1400 characters of the stored body text of at most 4 other messages of the
// message's conversation and account dated no later than it, newest first. Messages without a
// body row are left out; none for a message without a conversation.
core::Result<std::vector<std::string>> earlier_thread_excerpts(store::Connection& conn, std::int64_t message_id);
core::Result<std::vector<std::string>> read_earlier_thread_excerpts(store::Db& db, std::int64_t message_id);

// Adds the activity entry "reply_prepared" for the message.
core::Result<void> record_reply_prepared(store::Connection& conn, std::string_view account_id,
                                         std::int64_t message_id);

// The ids of the account's 8 newest messages in folders with role `sent`, newest first.
core::Result<std::vector<std::int64_t>> recent_sent_ids(store::Connection& conn, std::string_view account_id);
core::Result<std::vector<std::int64_t>> read_recent_sent_ids(store::Db& db, std::string_view account_id);

}  // namespace tavrin::assistant
