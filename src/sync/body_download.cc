#include "sync/body_download.h"

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "content/body.h"
#include "content/headers.h"
#include "core/unicode.h"
#include "net/imap/connect.h"
#include "store/mail_state.h"
#include "store/messages.h"

namespace tavrin::sync {

using core::AppError;
using core::Result;
using Steady = std::chrono::steady_clock;

namespace {

std::uint64_t ms_between(Steady::time_point from, Steady::time_point to) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

struct Location {
  std::string imap_name;
  std::uint32_t uid = 0;
  std::int64_t body_state = 0;
};

Result<std::optional<Location>> load_message_location(store::Db& db, std::int64_t message_id) {
  return db.with_conn([&](store::Connection& conn) -> Result<std::optional<Location>> {
    auto state = TV_TRY(store::effective_body_state(conn, message_id));
    if (!state) return std::optional<Location>();
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT f.imap_name, m.uid\nFROM messages m JOIN folders f ON f.id = m.folder_id\nWHERE m.id = ?1"));
    stmt.bind_all(message_id);
    auto row = TV_TRY(stmt.query_row([](const store::Row& r) -> Result<std::pair<std::string, std::int64_t>> {
      return std::pair{TV_TRY(r.text(0)), TV_TRY(r.int64(1))};
    }));
    if (!row) return std::optional<Location>();
    return std::optional<Location>(Location{row->first, static_cast<std::uint32_t>(row->second), *state});
  });
}

Result<std::optional<std::string>> download_message(EngineContext& ctx, const Location& where,
                                                    Steady::time_point deadline, BodyFetchPhases& phases) {
  auto start = Steady::now();
  ctx.slot.cred_ms = 0;
  TV_TRY(open_account_session(ctx.slot));
  phases.login = ms_between(start, Steady::now());
  phases.cred = ctx.slot.cred_ms;

  auto select_start = Steady::now();
  bool was_selected = ctx.slot.selected_folder && *ctx.slot.selected_folder == where.imap_name;
  auto* session = TV_TRY(select_folder(ctx.slot, where.imap_name));
  phases.select = ms_between(select_start, Steady::now());

  auto fetch_start = Steady::now();
  auto bytes = TV_TRY(fetch_full_message(*session, where.uid, deadline));
  if (!bytes && was_selected) {
    // A folder selected during an earlier request may not know of the message yet: the NOOP lets
    // the server report what arrived since, and the fetch is tried once more.
    auto noop = session->noop(deadline);
    if (!noop) return net::imap::map_imap_error(noop.error());
    bytes = TV_TRY(fetch_full_message(*session, where.uid, deadline));
  }
  phases.fetch = ms_between(fetch_start, Steady::now());
  return bytes;
}

Result<void> write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return AppError::io(fmt::format("cannot create {}", path.string()));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return AppError::io(fmt::format("cannot write {}", path.string()));
  return core::ok();
}

bool is_timeout(const AppError& error) {
  return error.is_other("network") && error.message() == "io: timed out waiting for the server";
}

}  // namespace

BodyFetchPhases& BodyFetchPhases::operator+=(const BodyFetchPhases& other) {
  db += other.db;
  cred += other.cred;
  login += other.login;
  select += other.select;
  fetch += other.fetch;
  store += other.store;
  bytes += other.bytes;
  return *this;
}

std::string BodyFetchPhases::display() const {
  return fmt::format("db {}ms, cred {}ms, login {}ms, select {}ms, fetch {}ms, store {}ms, {}KiB", db, cred, login,
                     select, fetch, store, bytes / 1024);
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t start = pos;
    char32_t c = core::next_code_point(name, pos);
    bool keep = core::is_alphanumeric(c) || c == U'.' || c == U'-' || c == U'_' || c == U' ' || c == U'(' ||
                c == U')';
    if (keep && c != U'\uFFFD') {
      out.append(name.substr(start, pos - start));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::string attachment_file_name(std::size_t index, const std::optional<std::string>& name) {
  std::string full = fmt::format("{}_{}", index, sanitize_file_name(name ? *name : "attachment"));
  if (full.size() <= kMaxFileNameBytes) return full;
  // Keep the extension (when it is short) so that the file still opens with the right program.
  std::string_view extension;
  auto dot = full.rfind('.');
  if (dot != std::string::npos && full.size() - dot <= 16) extension = std::string_view(full).substr(dot);
  std::size_t budget = kMaxFileNameBytes - extension.size();
  std::string_view head(full.data(), budget);
  // Cut on a character boundary: drop continuation bytes of a character cut in two.
  while (!head.empty() && (static_cast<unsigned char>(full[head.size()]) & 0xC0) == 0x80) head.remove_suffix(1);
  return std::string(head) + std::string(extension);
}

Result<std::optional<std::string>> fetch_full_message(net::ImapSession& session, std::uint32_t uid,
                                                     Steady::time_point deadline) {
  std::optional<std::string> bytes;
  auto fetched = session.fetch(std::to_string(uid), "(UID BODY.PEEK[])", true,
                               [&](net::imap::FetchData&& data) {
                                 if (data.uid != uid) return;
                                 for (auto& body : data.bodies) {
                                   if (body.section.empty() && body.data) bytes = std::move(*body.data);
                                 }
                               },
                               deadline);
  if (!fetched) return net::imap::map_imap_error(fetched.error());
  return bytes;
}

Result<void> fetch_message_body(EngineContext& ctx, std::chrono::milliseconds limit, std::int64_t message_id,
                                BodyFetchPhases& phases) {
  auto start = Steady::now();
  auto location = load_message_location(ctx.db, message_id);
  phases.db = ms_between(start, Steady::now());
  if (!location || !*location) return AppError::other("mail", "message no longer exists");
  if ((*location)->body_state == 1) return core::ok();

  auto deadline = Steady::now() + limit;
  if (limit <= std::chrono::milliseconds::zero()) return AppError::other("network", "timed out fetching message body");
  auto downloaded = download_message(ctx, **location, deadline, phases);
  if (!downloaded) {
    if (Steady::now() >= deadline && is_timeout(downloaded.error()))
      return AppError::other("network", "timed out fetching message body");
    return std::unexpected(std::move(downloaded).error());
  }
  ctx.slot.last_used = ctx.clock->steady_now();
  if (!*downloaded) return AppError::other("mail", "server returned no message body");
  const std::string& raw = **downloaded;
  phases.bytes = raw.size();

  auto store_start = Steady::now();
  auto body = content::extract_body(raw);
  auto folder = ctx.data_dir / "attachments" / std::to_string(message_id);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::vector<store::BodyAttachment> attachments;
  if (!body.attachments.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return AppError::from_errno(ec.value(), folder.string());
    for (std::size_t i = 0; i < body.attachments.size(); ++i) {
      const auto& part = body.attachments[i];
      auto path = folder / attachment_file_name(i, part.filename);
      TV_TRY(write_file(path, part.data));
      attachments.push_back(store::BodyAttachment{path.string(), part.filename, part.mime_type, part.content_id,
                                                  part.size, part.is_inline});
    }
  }
  auto headers = content::parse_fetched_headers(ctx.account.id, 0, 0, raw, std::nullopt, std::nullopt, false, false,
                                                false);
  TV_TRY(ctx.db.with_conn([&](store::Connection& conn) -> Result<void> {
    auto tx = TV_TRY(store::Transaction::begin(conn));
    TV_TRY(store::store_body(conn, message_id, body.html, body.text, body.snippet, attachments));
    TV_TRY(conn.execute_cached(
        "UPDATE messages SET reply_to_addr = COALESCE(reply_to_addr, ?2), auth_spf = COALESCE(auth_spf, ?3), "
        "auth_dkim = COALESCE(auth_dkim, ?4), auth_dmarc = COALESCE(auth_dmarc, ?5) WHERE id = ?1",
        message_id, headers.reply_to_addr, headers.auth_spf, headers.auth_dkim, headers.auth_dmarc));
    return tx.commit();
  }));
  phases.store = ms_between(store_start, Steady::now());
  return core::ok();
}

}  // namespace tavrin::sync
