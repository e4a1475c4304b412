/*
 * Prepares a stored message for display and handles its images and attachments. get_message_body
 * has the body downloaded if needed, reads it back from the store, picks the translation or the
 * original, sanitises it, and then adds attachments, invitation, security report and translation
 * state to one JSON object. Sender addresses are lower-cased both when allowed and when looked up,
 * so the two sides must stay alike. Opening and saving share one lookup that refuses a file
 * outside the data folder before anything touches it.
 */
#include "mailbox/body.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "content/ics.h"
#include "content/language.h"
#include "content/sanitize.h"
#include "content/security_report.h"
#include "core/private_files.h"
#include "core/unicode.h"
#include "mailbox/desktop.h"
#include "mailbox/invites.h"
#include "store/bodies.h"
#include "store/json_forms.h"
#include "store/mail_state.h"
#include "store/settings.h"
#include "store/stored_files.h"
#include "sync/engine.h"

namespace tavrin::mailbox {

namespace {

using nlohmann::ordered_json;
using store::Connection;

// What one store callback gathers for display. `locale` is also the key under which the
// translation was looked up, and an empty `body` means that no body is stored.
struct DisplayBody {
  std::string locale;
  std::optional<std::string> from_addr;
  std::optional<store::StoredBody> body;
  bool always_show_images = false;
  bool sender_allowed = false;
  std::optional<store::StoredTranslation> translation;
};

core::Result<DisplayBody> load_display_body(Connection& conn, std::int64_t message_id) {
  DisplayBody out;
  out.body = TV_TRY(store::load_body(conn, message_id));
  {
    // The sender is optional: if this query fails, the address stays empty and the message is
    // still shown. The reads below use TV_TRY instead, so their failure ends the command.
    auto stmt = conn.prepare("SELECT from_addr FROM messages WHERE id = ?1");
    if (stmt) {
      stmt->bind(1, message_id);
      auto row = stmt->query_row([](const store::Row& r) { return r.opt_text(0); });
      // Three layers are unwrapped here: the query's result, the row, and the column, which may be
      // NULL. An absent row and a NULL address both leave from_addr empty.
      if (row && *row) out.from_addr = **row;
    }
  }
  auto policy = TV_TRY(store::read_setting(conn, "images_policy"));
  // The match is exact, so `Always` or ` always` does not switch images on.
  out.always_show_images = policy && *policy == "always";
  if (out.from_addr) {
    auto stmt = TV_TRY(conn.prepare_cached("SELECT 1 FROM remote_image_senders WHERE addr = ?1"));
    // allow_remote_images stores addresses in lower case, so the lookup must lower-case as well or
    // a sender written with capitals would never match.
    stmt.bind(1, core::to_lower(*out.from_addr));
    out.sender_allowed = TV_TRY(stmt.step());
  }
  out.locale = TV_TRY(store::read_setting(conn, "locale")).value_or("en");
  // The translation is looked up for this exact locale. One saved under `en` is not found once the
  // setting is `en-GB`.
  out.translation = TV_TRY(store::load_translation(conn, message_id, out.locale));
  return out;
}

// The MIME type is tested by prefix because it may carry parameters, as in `text/calendar;
// method=REQUEST`. The file name is a second chance for parts sent with a general type.
bool is_calendar_part(const store::AttachmentInfo& a) {
  const std::string mime = a.mime_type.value_or("");
  return mime.starts_with("text/calendar") || mime == "application/ics" ||
         core::to_lower(a.filename.value_or("")).ends_with(".ics");
}

core::AppError outside_data_folder() { return core::AppError::other("mail", "attachment file is outside the data folder"); }

// The invitation of the message, or nothing on any failure: a broken calendar part never stops
// the message from being shown.
std::optional<ordered_json> load_invite(store::Db& db, const std::filesystem::path& data_dir, std::int64_t message_id) {
  // The file is read and parsed between two short store calls, so neither happens inside a
  // connection callback.
  auto target = db.with_conn([&](Connection& conn) { return invite_reply_target(conn, message_id); });
  if (!target || !*target) return std::nullopt;
  auto bytes = read_cached_file(data_dir, (*target)->first);
  if (!bytes) return std::nullopt;
  auto invite = content::parse_ics(*bytes);
  if (!invite) return std::nullopt;
  auto partstat = db.with_conn(
      [&](Connection& conn) { return store::load_rsvp_partstat(conn, (*target)->second, invite->uid); });
  std::optional<std::string> my_response;
  // A failed or empty lookup of the stored answer only leaves it out; the invitation itself is
  // still returned.
  if (partstat && *partstat) my_response = **partstat;
  return content::invite_json(*invite, my_response);
}

ordered_json translate_info(bool showing, const std::optional<std::string>& subject, bool cached, bool truncated) {
  ordered_json out = ordered_json::object();
  out["showing"] = showing;
  // The translated subject is given only while the translation is showing, so a caller that shows
  // the original gets null and keeps the original subject.
  out["subject"] = showing && subject ? ordered_json(*subject) : ordered_json(nullptr);
  out["cached"] = cached;
  out["truncated"] = truncated;
  return out;
}

}  // namespace

core::Result<std::string> read_cached_file(const std::filesystem::path& data_dir, const std::filesystem::path& stored) {
  auto bytes = TV_TRY(store::read_stored_file(data_dir, stored));
  // An empty result, as opposed to an error, means that the path was refused as lying outside the
  // data folder.
  if (!bytes) return outside_data_folder();
  return std::move(*bytes);
}

core::Result<ordered_json> get_message_body(ipc::CommandContext& ctx, std::int64_t message_id,
                                            std::optional<bool> show_images, std::optional<bool> translated) {
  store::Db& db = ctx.state.db;
  auto state = TV_TRY(db.with_conn([&](Connection& conn) { return store::effective_body_state(conn, message_id); }));
  if (!state) return core::AppError::other("mail", "message not found");
  // State 0 is the only one that asks the engine for the body. Any other state goes straight to
  // what the store holds, so such a message can be shown with no engine running.
  if (*state == 0) {
    auto account = TV_TRY(db.with_conn([&](Connection& conn) -> core::Result<std::string> {
      auto stmt = TV_TRY(conn.prepare("SELECT account_id FROM messages WHERE id = ?1"));
      stmt.bind(1, message_id);
      auto row = TV_TRY(stmt.query_row([](const store::Row& r) { return r.text(0); }));
      // The state and the account are read in separate store calls, so the message can be deleted
      // between them.
      if (!row) return core::AppError::db("message row vanished");
      return std::move(*row);
    }));
    auto engine = engine_for_account(ctx.state, account);
    if (!engine) return core::AppError::other("sync", "sync engine is not running");
    // Called outside any store callback because it can block for a download. Nothing is taken from
    // its result; the body is read from the store below.
    TV_TRY(sync::request_message_body(*engine, message_id));
  }

  auto display = TV_TRY(db.with_conn([&](Connection& conn) { return load_display_body(conn, message_id); }));
  // A cached translation is shown unless the caller passes false. Without a cached one the
  // original is shown, whatever was asked for.
  const bool showing = display.translation.has_value() && translated.value_or(true);
  std::optional<std::string> html;
  std::optional<std::string> text;
  if (showing) {
    html = display.translation->body_html;
    text = display.translation->body_text;
  } else if (display.body) {
    html = display.body->body_html;
    text = display.body->body_text;
  }

  // Any one of the three is enough. Passing false therefore does not block images for an allowed
  // sender or under the `always` policy.
  const bool images = show_images.value_or(false) || display.always_show_images || display.sender_allowed;
  std::string shown;
  unsigned blocked = 0;
  bool plain_chosen = false;
  // HTML wins over plain text. With neither, `shown` stays empty and the message is displayed as
  // blank, not as an error.
  if (html) {
    auto clean = content::sanitize_html(*html, message_id, images);
    shown = std::move(clean.html);
    blocked = clean.blocked_images;
  } else if (text) {
    shown = content::plain_text_to_html(*text);
    plain_chosen = true;
  }

  auto attachments = TV_TRY(db.with_conn([&](Connection& conn) { return store::load_attachments(conn, message_id); }));
  auto invite = load_invite(db, ctx.state.data_dir, message_id);
  // Calendar parts are dropped only when the invitation could be loaded; otherwise the user would
  // see neither the invitation nor the file.
  if (invite) std::erase_if(attachments, is_calendar_part);

  // The sender history behind the report scans the messages table; it runs on the reader so that
  // the synchronisation's writes never wait behind it.
  auto security = TV_TRY(db.with_read_conn(
      "get_message_body", [&](Connection& conn) { return content::analyze_security(conn, message_id, shown); }));

  ordered_json translate = nullptr;
  // A calendar message of method `reply` does not suppress the translation state; any other
  // invitation does. This must be read before `invite` is moved into the answer.
  const bool invite_blocks = invite && (*invite)["method"] != "reply";
  if (invite_blocks) {
    translate = nullptr;
  } else if (display.translation) {
    translate = translate_info(showing, display.translation->subject, true, display.translation->truncated);
  } else if (plain_chosen && content::is_foreign_language(*text, display.locale)) {
    // An offer to translate, with nothing cached yet. It is made only for a plain text body, and
    // plain_chosen also guarantees that `text` holds a value.
    translate = translate_info(false, std::nullopt, false, false);
  }

  ordered_json out = ordered_json::object();
  out["messageId"] = message_id;
  out["html"] = shown;
  out["blockedImages"] = blocked;
  out["fromAddr"] = display.from_addr ? ordered_json(*display.from_addr) : ordered_json(nullptr);
  out["attachments"] = store::to_json(attachments);
  out["invite"] = invite ? std::move(*invite) : ordered_json(nullptr);
  out["security"] = security ? content::security_report_json(*security) : ordered_json(nullptr);
  out["translate"] = std::move(translate);
  return out;
}

core::Result<void> allow_remote_images(ipc::CommandContext& ctx, std::string sender_addr) {
  const std::string addr = core::to_lower(sender_addr);
  return ctx.state.db.with_conn([&](Connection& conn) -> core::Result<void> {
    TV_TRY(conn.execute("INSERT OR REPLACE INTO remote_image_senders (addr, allowed_at)\nVALUES (?1, unixepoch())",
                        addr));
    return core::ok();
  });
}

namespace {

// The attachment's row with its cache path resolved, when that file lies inside the data folder.
core::Result<store::AttachmentLocation> downloaded_attachment(state::AppState& state, std::int64_t attachment_id) {
  auto location =
      TV_TRY(state.db.with_conn([&](Connection& conn) { return store::load_attachment_file(conn, attachment_id); }));
  if (!location) return core::AppError::other("mail", "attachment not found");
  if (!location->cache_path) return core::AppError::other("mail", "attachment is not downloaded yet");
  auto confined = TV_TRY(store::confined_stored_path(state.data_dir, *location->cache_path));
  if (!confined) return outside_data_folder();
  // Callers must use this resolved path, the one that was checked, and not the string kept in the
  // row.
  location->cache_path = confined->string();
  return std::move(*location);
}

}  // namespace

core::Result<void> open_attachment(ipc::CommandContext& ctx, std::int64_t attachment_id) {
  auto location = TV_TRY(downloaded_attachment(ctx.state, attachment_id));
  return open_document(*location.cache_path);
}

core::Result<std::optional<std::string>> save_attachment(ipc::CommandContext& ctx, std::int64_t attachment_id) {
  auto location = TV_TRY(downloaded_attachment(ctx.state, attachment_id));
  auto dialog = mailbox_desktop().save_dialog;
  if (!dialog) return core::AppError::join("no save dialog");
  auto chosen = dialog->choose_save_path(location.filename.value_or("attachment"));
  if (!chosen) {
    // A dialog failure with code `io` keeps that code; every other one is reported as `internal`.
    if (chosen.error().code() == "io") return core::AppError::other("io", chosen.error().display());
    return core::AppError::other("internal", chosen.error().display());
  }
  // Cancelling is a success with no path, and no file has been touched by then.
  if (!*chosen) return std::optional<std::string>();
  // The copy is the user's own file: it gets the mode of any new file of theirs, not the private
  // mode of the cached file (which copying the file would carry over).
  std::ifstream in(*location.cache_path, std::ios::binary);
  if (!in) return core::AppError::io(std::strerror(errno), errno);
  // The bytes are held in memory before the destination is opened for writing, so the copy does
  // not depend on the two paths being different.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return core::AppError::io("cannot read " + *location.cache_path);
  if (auto ec = core::write_file_with_mode(**chosen, bytes, core::kUsualFileMode))
    return core::AppError::io(ec.message(), ec.value());
  // A path may hold bytes that are not valid UTF-8, which JSON text cannot carry, so the returned
  // string can differ from the real path in such a name.
  return std::optional<std::string>(core::decode_utf8_lossy((*chosen)->string()));
}

}  // namespace tavrin::mailbox
