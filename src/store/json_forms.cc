/*
 * Turns store records into JSON for the front end and reads drafts, new account inputs and AI
 * turns back from it. Each record writer fills an ordered_json key by key, and since that type
 * keeps insertion order, the order of the assignments is the order of the output. to_json_text
 * passes the result to core::dump_json and is instantiated here for a fixed list of types. The
 * readers go field by field through TV_TRY, so the first bad field ends the read and is the one
 * reported.
 */
#include "store/json_forms.h"

#include <fmt/format.h>

#include "core/json.h"

namespace tavrin::store {

namespace {

using Json = nlohmann::ordered_json;

// An empty optional becomes JSON null, so the key stays in the object instead of being left out.
// Both branches are spelled as Json because the conditional operator needs one common type.
template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json addresses(const std::vector<Address>& list) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed Json
  // would be null.
  Json out = Json::array();
  for (const auto& a : list) out.push_back(to_json(a));
  return out;
}

}  // namespace

Json to_json(const Address& a) {
  Json out = Json::object();
  out["name"] = nullable(a.name);
  out["addr"] = a.addr;
  return out;
}

Json to_json(const Account& a) {
  Json out = Json::object();
  out["id"] = a.id;
  out["email"] = a.email;
  out["imapUser"] = nullable(a.imap_user);
  out["displayName"] = nullable(a.display_name);
  out["provider"] = a.provider;
  out["imapHost"] = a.imap_host;
  out["imapPort"] = a.imap_port;
  out["smtpHost"] = a.smtp_host;
  out["smtpPort"] = a.smtp_port;
  out["smtpSecurity"] = a.smtp_security;
  out["authKind"] = a.auth_kind;
  out["signature"] = nullable(a.signature);
  return out;
}

Json to_json(const Folder& f) {
  Json out = Json::object();
  out["id"] = f.id;
  out["accountId"] = f.account_id;
  out["imapName"] = f.imap_name;
  out["role"] = nullable(f.role);
  out["displayName"] = f.display_name;
  out["unreadCount"] = f.unread_count;
  out["sortOrder"] = f.sort_order;
  out["delimiter"] = nullable(f.delimiter);
  return out;
}

Json to_json(const ThreadRow& t) {
  Json out = Json::object();
  out["id"] = t.id;
  // Both ids are written even when one is empty: a row with only latest_message_id 9 gives
  // "messageId":null,"latestMessageId":9.
  out["messageId"] = nullable(t.message_id);
  out["latestMessageId"] = nullable(t.latest_message_id);
  out["accountId"] = t.account_id;
  out["fromName"] = t.from_name;
  out["fromAddr"] = t.from_addr;
  out["subject"] = t.subject;
  out["snippet"] = t.snippet;
  out["date"] = t.date;
  out["isRead"] = t.is_read;
  out["isStarred"] = t.is_starred;
  out["hasAttachments"] = t.has_attachments;
  out["messageCount"] = t.message_count;
  return out;
}

Json to_json(const ThreadMessage& m) {
  Json out = Json::object();
  out["id"] = m.id;
  out["folderId"] = m.folder_id;
  out["threadId"] = nullable(m.thread_id);
  out["subject"] = m.subject;
  out["from"] = to_json(m.from);
  out["to"] = addresses(m.to);
  out["cc"] = addresses(m.cc);
  out["date"] = m.date;
  out["snippet"] = m.snippet;
  out["isRead"] = m.is_read;
  out["isStarred"] = m.is_starred;
  out["hasAttachments"] = m.has_attachments;
  // Written as the record holds it; the adjustment that effective_body_state makes for empty
  // bodies is not applied here.
  out["bodyState"] = m.body_state;
  out["canUnsubscribe"] = m.can_unsubscribe;
  out["uidValidity"] = nullable(m.uidvalidity);
  out["uid"] = m.uid;
  return out;
}

Json to_json(const ThreadView& v) {
  Json out = Json::object();
  out["id"] = v.id;
  out["subject"] = v.subject;
  // Resolves to the vector template in the header, which calls the ThreadMessage writer for each
  // element, so messages keep the order of the vector and an empty view gives [].
  out["messages"] = to_json(v.messages);
  return out;
}

Json to_json(const AttachmentInfo& a) {
  Json out = Json::object();
  out["id"] = a.id;
  out["messageId"] = a.message_id;
  out["filename"] = nullable(a.filename);
  out["mimeType"] = nullable(a.mime_type);
  out["size"] = a.size;
  out["isInline"] = a.is_inline;
  return out;
}

// The keys here are the ones draft_from_json reads, so a written draft can be read back. A renamed
// or added field has to change in both places. The recipients are plain strings, unlike the
// address arrays of a ThreadMessage.
Json to_json(const Draft& d) {
  Json out = Json::object();
  out["id"] = d.id;
  out["accountId"] = d.account_id;
  out["replyToMessageId"] = nullable(d.reply_to_message_id);
  out["mode"] = d.mode;
  out["to"] = d.to;
  out["cc"] = d.cc;
  out["bcc"] = d.bcc;
  out["subject"] = d.subject;
  out["body"] = d.body;
  out["originMessageId"] = nullable(d.origin_message_id);
  return out;
}

Json to_json(const DraftAttachment& a) {
  Json out = Json::object();
  out["id"] = a.id;
  out["draftId"] = a.draft_id;
  out["filename"] = a.filename;
  out["mimeType"] = a.mime_type;
  out["size"] = a.size;
  return out;
}

// The header only declares this template, so other source files can link just the instantiations
// listed below.
template <class T>
std::string to_json_text(const T& record) {
  return core::dump_json(to_json(record));
}

// A new record type, or a vector of one, needs its own line here, or its callers fail at link
// time. The to_json overload alone is not enough.
template std::string to_json_text(const Address&);
template std::string to_json_text(const Account&);
template std::string to_json_text(const Folder&);
template std::string to_json_text(const ThreadRow&);
template std::string to_json_text(const ThreadMessage&);
template std::string to_json_text(const ThreadView&);
template std::string to_json_text(const AttachmentInfo&);
template std::string to_json_text(const Draft&);
template std::string to_json_text(const DraftAttachment&);
template std::string to_json_text(const std::vector<Account>&);
template std::string to_json_text(const std::vector<Folder>&);
template std::string to_json_text(const std::vector<ThreadRow>&);
template std::string to_json_text(const std::vector<AttachmentInfo>&);
template std::string to_json_text(const std::vector<DraftAttachment>&);

// Fields are checked in the order written, so an object lacking both mode and subject reports
// mode.
core::Result<Draft> draft_from_json(const nlohmann::json& o) {
  Draft d;
  d.id = TV_TRY(core::required_int(o, "id"));
  d.account_id = TV_TRY(core::required_string(o, "accountId"));
  d.reply_to_message_id = TV_TRY(core::optional_int(o, "replyToMessageId"));
  d.mode = TV_TRY(core::required_string(o, "mode"));
  // Required means that the key must be present with a string value; an empty string passes, as it
  // must for a draft without cc or bcc.
  d.to = TV_TRY(core::required_string(o, "to"));
  d.cc = TV_TRY(core::required_string(o, "cc"));
  d.bcc = TV_TRY(core::required_string(o, "bcc"));
  d.subject = TV_TRY(core::required_string(o, "subject"));
  d.body = TV_TRY(core::required_string(o, "body"));
  d.origin_message_id = TV_TRY(core::optional_int(o, "originMessageId"));
  return d;
}

namespace {

// Has three outcomes: an error for a wrong type or range, an empty optional when no port is given,
// and otherwise the port.
core::Result<std::optional<std::uint16_t>> optional_port(const nlohmann::json& o, std::string_view key) {
  auto value = TV_TRY(core::optional_int(o, key));
  if (!value) return std::optional<std::uint16_t>();
  // The range is tested on the wide integer before narrowing. Without this, 70000 would wrap to
  // 4464 in the cast and pass as a valid port. Both ends are accepted, 0 and 65535.
  if (*value < 0 || *value > 65535) {
    return core::AppError::other("json", fmt::format("invalid value for field `{}`: expected a port from 0 to 65535", key));
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*value));
}

}  // namespace

// The ports are read last, so an input with no imapHost and an smtpPort of 70000 reports the
// missing host, not the port.
core::Result<AddAccountInput> add_account_input_from_json(const nlohmann::json& o) {
  AddAccountInput in;
  in.email = TV_TRY(core::required_string(o, "email"));
  in.provider = TV_TRY(core::required_string(o, "provider"));
  in.imap_host = TV_TRY(core::required_string(o, "imapHost"));
  in.smtp_host = TV_TRY(core::required_string(o, "smtpHost"));
  in.smtp_security = TV_TRY(core::required_string(o, "smtpSecurity"));
  in.imap_user = TV_TRY(core::optional_string(o, "imapUser"));
  in.display_name = TV_TRY(core::optional_string(o, "displayName"));
  in.imap_port = TV_TRY(optional_port(o, "imapPort"));
  in.smtp_port = TV_TRY(optional_port(o, "smtpPort"));
  return in;
}

// The role is accepted as any string; its value is not compared with a list of known roles here.
core::Result<AiTurn> ai_turn_from_json(const nlohmann::json& o) {
  AiTurn turn;
  turn.role = TV_TRY(core::required_string(o, "role"));
  turn.content = TV_TRY(core::required_string(o, "content"));
  return turn;
}

core::Result<Draft> draft_from_json_text(std::string_view text) {
  // Repeated keys have to be caught while parsing: once the text is a json object, each key holds
  // a single value and draft_from_json could no longer tell.
  auto parsed = TV_TRY(core::parse_json_strict(text));
  return draft_from_json(parsed);
}

}  // namespace tavrin::store
