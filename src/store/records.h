// The records that cross the store's boundary: what the message-content layer hands to message
// and body storage, and what the store's queries give back to the commands. Plain values with no
// behaviour; safe to copy between threads. Their JSON forms live in store/json_forms.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::store {

// A sender or recipient. `name` is absent when the address had no display name.
struct Address {
  std::optional<std::string> name;
  std::string addr;

  bool operator==(const Address&) const = default;
};

// Whether a message's body is available locally (column messages.body_state).
enum class BodyState : std::int64_t {
  NotDownloaded = 0,  // body never fetched
  Stored = 1,         // body row holds HTML or text
  Empty = 2,          // downloaded, but the message had neither HTML nor text
};

// A fetched message on its way from the header parser to `store_message`. Field names follow the
// `messages` columns they fill. The identifiers keep their angle brackets here; storage and
// threading normalise them.
struct NewMessage {
  std::string account_id;
  std::int64_t folder_id = 0;
  std::uint32_t uid = 0;
  std::optional<std::int64_t> size;             // RFC822.SIZE; absent when not sent
  std::optional<std::string> message_id;        // "<id>"
  std::optional<std::string> in_reply_to;       // "<id>", first identifier of In-Reply-To
  std::vector<std::string> references_ids;      // every References identifier, "<id>", in order
  std::optional<std::string> subject;           // decoded, unchanged
  std::optional<std::string> from_name;
  std::optional<std::string> from_addr;
  std::vector<Address> to_addrs;
  std::vector<Address> cc_addrs;
  std::optional<std::string> reply_to_addr;
  std::int64_t date = 0;                        // Unix seconds; 0 when unknown
  std::optional<std::string> snippet;           // always absent from the header parser
  bool is_read = false;
  bool is_starred = false;
  bool has_attachments = false;
  std::optional<std::string> list_unsubscribe;  // raw List-Unsubscribe value, trimmed
  bool list_unsubscribe_one_click = false;
  std::optional<std::string> auth_spf;
  std::optional<std::string> auth_dkim;
  std::optional<std::string> auth_dmarc;

  bool operator==(const NewMessage&) const = default;
};

// One attachment given to `store_body`, built from an extracted part after its bytes were written
// to `cache_path`.
struct BodyAttachment {
  std::string cache_path;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> content_id;
  std::int64_t size = 0;  // bytes of the decoded content
  bool is_inline = false;

  bool operator==(const BodyAttachment&) const = default;
};

// A stored body (row of message_bodies); either part may be absent.
struct StoredBody {
  std::optional<std::string> body_html;
  std::optional<std::string> body_text;

  bool operator==(const StoredBody&) const = default;
};

// An attachment of a message as the front end sees it (non-inline rows of `attachments`).
struct AttachmentInfo {
  std::int64_t id = 0;
  std::int64_t message_id = 0;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::int64_t size = 0;  // NULL reads as 0
  bool is_inline = false;

  bool operator==(const AttachmentInfo&) const = default;
};

// An attachment with the file that holds its bytes once downloaded.
struct AttachmentFile {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::int64_t size = 0;  // NULL reads as 0
  std::optional<std::string> cache_path;

  bool operator==(const AttachmentFile&) const = default;
};

// Where one attachment row's bytes are, for serving or opening it.
struct AttachmentLocation {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> cache_path;

  bool operator==(const AttachmentLocation&) const = default;
};

// A cached AI translation of one message into one language.
struct StoredTranslation {
  std::optional<std::string> body_html;
  std::optional<std::string> body_text;
  std::optional<std::string> subject;
  bool truncated = false;  // only the start of the message is translated

  bool operator==(const StoredTranslation&) const = default;
};

// An account row.
struct Account {
  std::string id;
  std::string email;
  std::optional<std::string> imap_user;
  std::optional<std::string> display_name;
  std::string provider;
  std::string imap_host;
  std::uint16_t imap_port = 993;
  std::string smtp_host;
  std::uint16_t smtp_port = 587;
  std::string smtp_security = "starttls";  // "starttls" or "tls"
  std::string auth_kind = "password";      // "password" or "oauth"
  std::optional<std::string> signature;

  bool operator==(const Account&) const = default;
};

// A draft row (without its server Message-ID, see load_draft_remote_ids). NULL text columns read
// as empty text.
struct Draft {
  std::int64_t id = 0;
  std::string account_id;
  std::optional<std::int64_t> reply_to_message_id;
  std::string mode = "new";  // "new", "reply", "reply_all" or "forward"
  std::string to;
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string body;
  std::optional<std::int64_t> origin_message_id;

  bool operator==(const Draft&) const = default;
};

// What a reply answers, as the reply keeps it: the answered message's Message-ID (normalised, none
// when it had none) and its reference list (JSON array text, as messages.references_ids).
struct ReplyTarget {
  std::optional<std::string> message_id;
  std::optional<std::string> references;

  bool operator==(const ReplyTarget&) const = default;
};

// A file staged on a draft, without its bytes.
struct DraftAttachment {
  std::int64_t id = 0;
  std::int64_t draft_id = 0;
  std::string filename;
  std::string mime_type;
  std::int64_t size = 0;

  bool operator==(const DraftAttachment&) const = default;
};

// The bytes of a staged file, for sending.
struct DraftAttachmentData {
  std::string filename;
  std::string mime_type;
  std::string data;

  bool operator==(const DraftAttachmentData&) const = default;
};

// The settings of a new account as the front end types them.
struct AddAccountInput {
  std::string email;
  std::string provider;
  std::string imap_host;
  std::string smtp_host;
  std::string smtp_security;
  std::optional<std::string> imap_user;
  std::optional<std::string> display_name;
  std::optional<std::uint16_t> imap_port;
  std::optional<std::uint16_t> smtp_port;

  bool operator==(const AddAccountInput&) const = default;
};

// One turn of a conversation with the assistant.
struct AiTurn {
  std::string role;
  std::string content;

  bool operator==(const AiTurn&) const = default;
};

// A folder of one account, or a merged folder of the all-accounts views (negative id,
// account_id "*", empty imap_name).
struct Folder {
  std::int64_t id = 0;
  std::string account_id;
  std::string imap_name;
  std::optional<std::string> role;  // FolderRole text; absent for a user folder
  std::string display_name;
  std::int64_t unread_count = 0;
  std::int64_t sort_order = 0;
  std::optional<std::string> delimiter;

  bool operator==(const Folder&) const = default;
};

// One row of a conversation list (message_id absent) or a message list (latest_message_id absent).
struct ThreadRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> message_id;
  std::optional<std::int64_t> latest_message_id;
  std::string account_id;
  std::string from_name;
  std::string from_addr;
  std::string subject;
  std::string snippet;
  std::int64_t date = 0;
  bool is_read = false;
  bool is_starred = false;
  bool has_attachments = false;
  std::int64_t message_count = 0;

  bool operator==(const ThreadRow&) const = default;
};

// One message of an opened conversation.
struct ThreadMessage {
  std::int64_t id = 0;
  std::int64_t folder_id = 0;
  std::optional<std::int64_t> thread_id;
  std::string subject;
  Address from;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::int64_t date = 0;
  std::string snippet;
  bool is_read = false;
  bool is_starred = false;
  bool has_attachments = false;
  std::int64_t body_state = 0;  // BodyState as stored
  bool can_unsubscribe = false;
  // With the row id and folder, what the message is (message_identity.h): the page keeps what it
  // shows on a message by these, since a row id may be taken by a message stored later.
  std::optional<std::int64_t> uidvalidity;
  std::int64_t uid = 0;

  bool operator==(const ThreadMessage&) const = default;
};

// An opened conversation: its messages oldest first, copies of one mail shown once.
struct ThreadView {
  std::int64_t id = 0;
  std::string subject;
  std::vector<ThreadMessage> messages;

  bool operator==(const ThreadView&) const = default;
};

// Messages of one folder, with what the server needs to address them: one queued server
// operation is built from each group.
struct FolderMessages {
  std::int64_t folder_id = 0;
  std::string account_id;
  std::string imap_name;
  std::optional<std::int64_t> uidvalidity;  // the folder's UIDVALIDITY when the group was made
  std::vector<std::uint32_t> uids;          // in the order of the given message ids

  bool operator==(const FolderMessages&) const = default;
};

}  // namespace tavrin::store
