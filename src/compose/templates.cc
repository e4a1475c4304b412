/*
 * Turns a stored message into a new draft that answers or forwards it. get_reply_template first
 * gives a missing body the chance to arrive, then runs build_reply_draft on the database
 * connection. That function reads the message, its account and its body, has small string helpers
 * shape recipients, subject and quote, and inserts the result. The fetch has to come first,
 * because the quote is built once from whatever text is stored at that moment.
 */
#include "compose/templates.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "compose/builder/outgoing.h"
#include "core/unicode.h"
#include "store/bodies.h"
#include "store/drafts.h"
#include "store/json_forms.h"
#include "store/queries.h"
#include "store/threading.h"
#include "sync/engine.h"

namespace tavrin::compose {

namespace {

using core::AppError;
using core::Result;
using store::Connection;

// The columns of a message row that a template needs. load_source fills it by position, so the
// fields must stay in the order of its SELECT list.
struct SourceMessage {
  std::string account_id;
  std::optional<std::string> subject;
  std::optional<std::string> from_name;
  std::optional<std::string> from_addr;
  // JSON text as stored, like cc_addrs; reply_all_recipients parses both.
  std::optional<std::string> to_addrs;
  std::optional<std::string> cc_addrs;
  // Unix seconds, handed unchanged to format_quote_date.
  std::int64_t date = 0;
};

// An unknown id gives an empty optional, not an error; the command later turns that into "message
// not found".
Result<std::optional<SourceMessage>> load_source(Connection& conn, std::int64_t message_id) {
  auto stmt =
      TV_TRY(conn.prepare_cached("SELECT account_id, subject, from_name, from_addr, to_addrs, "
                                 "cc_addrs, date FROM messages WHERE id = ?1"));
  stmt.bind_all(message_id);
  return stmt.query_row([](const store::Row& r) -> Result<SourceMessage> {
    return SourceMessage{TV_TRY(r.text(0)),     TV_TRY(r.opt_text(1)), TV_TRY(r.opt_text(2)),
                         TV_TRY(r.opt_text(3)), TV_TRY(r.opt_text(4)), TV_TRY(r.opt_text(5)),
                         TV_TRY(r.int64(6))};
  });
}

struct Identity {
  std::string email;
  std::optional<std::string> signature;
};

Result<Identity> load_identity(Connection& conn, std::string_view account_id) {
  auto stmt = TV_TRY(conn.prepare_cached("SELECT email, signature FROM accounts WHERE id = ?1"));
  stmt.bind_all(account_id);
  auto row = TV_TRY(stmt.query_row([](const store::Row& r) -> Result<Identity> {
    return Identity{TV_TRY(r.text(0)), TV_TRY(r.opt_text(1))};
  }));
  // Unlike in load_source, a missing row is an error here: the id came from a stored message, and
  // without the account there is neither an own address nor a signature.
  if (!row) return AppError::db("Query returned no rows");
  return std::move(*row);
}

// Everybody the message went to or came from, minus the account itself, each address once
// (first spelling kept), compared after lower-casing.
std::string reply_all_recipients(const SourceMessage& m, std::string_view own_email) {
  // Sender, then To, then Cc: this order is the order of the result and decides which spelling of
  // a repeated address is kept.
  std::vector<std::string> all;
  if (m.from_addr) all.push_back(*m.from_addr);
  for (const auto& a : store::addresses_from_json(m.to_addrs)) all.push_back(a.addr);
  for (const auto& a : store::addresses_from_json(m.cc_addrs)) all.push_back(a.addr);
  // Starting with the own address makes the duplicate check below drop it as well, in whatever
  // letter case it appears.
  std::vector<std::string> seen{core::to_lower(own_email)};
  std::vector<std::string> kept;
  for (auto& addr : all) {
    std::string lower = core::to_lower(addr);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    kept.push_back(std::move(addr));
  }
  return fmt::format("{}", fmt::join(kept, ", "));
}

// Modes match exactly, so "Reply" gets no recipients, just like "forward". A plain reply goes to
// the sender even when that is the own address.
std::string template_recipients(const SourceMessage& m, std::string_view mode,
                                std::string_view own_email) {
  if (mode == "reply_all") return reply_all_recipients(m, own_email);
  if (mode == "reply") return m.from_addr.value_or("");
  return "";
}

// The lower-cased copy only serves the prefix test; the subject keeps its own spelling. When
// forwarding, "FWD: x" stays as it is, while "Fw: x" becomes "Fwd: Fw: x". Each mode other than
// "forward" takes the "Re:" path.
std::string template_subject(const std::optional<std::string>& source, std::string_view mode) {
  const std::string subject = source.value_or("");
  const std::string lower = core::to_lower(subject);
  if (mode == "forward")
    return lower.starts_with("fwd:") ? subject : fmt::format("Fwd: {}", subject);
  // A subject that is only a prefix ("Re:") gets another one, so the reply never looks empty.
  if (store::normalize_subject(subject) && lower.starts_with("re:")) return subject;
  return fmt::format("Re: {}", subject);
}

std::string quote(const SourceMessage& m, std::string_view text) {
  // A name without an address is not used: the header then says "unknown sender".
  std::string who = !m.from_addr  ? "unknown sender"
                    : m.from_name ? fmt::format("{} <{}>", *m.from_name, *m.from_addr)
                                  : *m.from_addr;
  std::string out = fmt::format("\n\nOn {}, {} wrote:\n", format_quote_date(m.date), who);
  // Each pass takes one line off the front. A final line feed leaves nothing behind and so adds no
  // empty quoted line: "a\r\nb\n" gives "> a" and "> b". A blank line in the middle still gets its
  // "> ", and empty text leaves just the header.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Drops the CR of a CR LF line end, which the search for the line feed leaves on the line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += "> ";
    out += line;
    out += '\n';
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return out;
}

}  // namespace

std::string format_quote_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds(unix_seconds)};
  // Rounds down, not towards zero, so times before 1970 work: -1 falls on 1969-12-31 with 23:59:59
  // left over. Truncation would give 1970-01-01 and a negative time of day.
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     time.hours().count(), time.minutes().count());
}

Result<std::optional<store::Draft>> build_reply_draft(Connection& conn, std::int64_t message_id,
                                                      std::string_view mode) {
  auto source = TV_TRY(load_source(conn, message_id));
  if (!source) return std::optional<store::Draft>();
  auto identity = TV_TRY(load_identity(conn, source->account_id));
  auto body = TV_TRY(store::load_body(conn, message_id));
  // Both a missing body row and a row without plain text count as empty text; the draft then
  // carries the quote header with no lines under it.
  std::string text = body && body->body_text ? *body->body_text : std::string();
  std::string draft_body = signature_block(identity.signature) + quote(*source, text);
  // The draft and its reply target belong in one transaction: the commit is reached only when both
  // writes succeeded. The reads above need no part in it.
  auto tx = TV_TRY(store::Transaction::begin(conn));
  auto draft = TV_TRY(store::insert_draft(conn, source->account_id, mode, message_id,
                                          template_recipients(*source, mode, identity.email),
                                          template_subject(source->subject, mode), draft_body));
  // Done for each mode, forwards included, while the answered message is still in the store to be
  // read.
  TV_TRY(store::keep_reply_target(conn, draft.id, message_id));
  TV_TRY(tx.commit());
  return std::optional<store::Draft>(std::move(draft));
}

Result<void> fetch_body_if_missing(state::AppState& state, std::int64_t message_id) {
  sync::EngineMap engines;
  {
    // The scope ends before the download call, so the mutex is not held during a wait that can
    // last as long as the engine's time-out.
    std::lock_guard lock(state.engines_mutex);
    engines = state.engines;
  }
  return sync::ensure_message_body_downloaded(state.db, engines, message_id);
}

Result<nlohmann::ordered_json> get_reply_template(ipc::CommandContext& ctx, std::int64_t message_id,
                                                  std::string mode) {
  // Must stay outside the with_conn closure below: it uses the database itself and may wait for
  // the engine, which would keep the connection busy all that time.
  TV_TRY(fetch_body_if_missing(ctx.state, message_id));
  auto draft = TV_TRY(ctx.state.db.with_conn(
      [&](Connection& conn) { return build_reply_draft(conn, message_id, mode); }));
  if (!draft) return AppError::other("mail", "message not found");
  return store::to_json(*draft);
}

}  // namespace tavrin::compose
