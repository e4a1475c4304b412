// The outgoing message builder: the bytes of a draft, of an RSVP answer and of an unsubscribe
// request (RFC 5322 with MIME, lines ended by CR LF, plain text only), and the small rules the
// compose commands share (sender mailbox, recipient mailbox, signature block; recipient fields
// are read by address_list.h). Also the account-level entry to SMTP sending, which takes its
// settings from a stored account.
//
// Pure functions except for the time and the unique ids, which come from a BuildContext so that
// tests can fix them. Thread-safe. Every error is AppError::other with the code "send".
//
// Every message gets a Message-ID (a given one, else "vund-<uuid>@<sender domain>"), so that its
// Sent copy and the replies to it can be threaded. Header values never carry CR or LF.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "net/login_credential.h"
#include "net/smtp.h"
#include "store/records.h"

namespace tavrin::compose {

// A file to attach; the bytes are owned by the caller.
struct OutgoingAttachment {
  std::string filename;
  std::string mime_type;
  std::string data;
};

// References and In-Reply-To of a reply, written exactly as given (already in angle brackets).
struct ReplyHeaders {
  std::vector<std::string> references;
  std::optional<std::string> in_reply_to;
};

// What changes from one build to the next: the clock for the Date header and the source of
// unique ids (a version-4 UUID text) for the Message-ID and the MIME boundaries.
struct BuildContext {
  const core::Clock* clock = &core::system_clock();
  std::function<std::string()> new_uuid;  // empty: core::new_uuid_v4
};

// Host part of the Message-IDs this program makes for drafts.
inline constexpr std::string_view kLocalDraftDomain = "drafts.tavrin.local";

// "vund-<random version-4 UUID>@" + kLocalDraftDomain: the Message-ID a draft claims for its copies
// in the server's Drafts folder.
std::string new_draft_message_id();

// "" for no signature or one that is only white space, else "\n\n-- \n" + the trimmed text.
std::string signature_block(const std::optional<std::string>& signature);

// The single recipient of an invitation answer (the organizer) or of an unsubscribe request,
// read as one mailbox. Error: "invalid recipient <text>: <reason>" (text without outer white
// space).
core::Result<net::Mailbox> recipient_mailbox(std::string_view text);

// The account's mailbox: its email read as an address, named by its display name when that is set
// and not empty (taken as it stands, outer quotes removed). Error: "invalid sender: <reason>".
core::Result<net::Mailbox> sender_mailbox(const store::Account& account);

// The message of a draft. Recipients are the mailboxes and groups of To, Cc and Bcc as
// split_address_list reads them, pieces without "@" left out; the Bcc header stays in the bytes
// (the sender drops it from what it transmits). `message_id` (with or without angle brackets) is
// used when given, else a new one is made. Errors: "invalid sender: <reason>";
// "no valid recipients" when all three fields are empty and `allow_no_recipients` is false;
// "invalid recipient <the mailbox's whole text>: <reason>". With `allow_no_recipients` and no
// recipient, the message has no To, Cc or Bcc header (a draft copy for the server).
core::Result<std::string> build_outgoing_message(const store::Account& account, const store::Draft& draft,
                                                 const ReplyHeaders& reply,
                                                 const std::vector<OutgoingAttachment>& attachments,
                                                 const std::optional<std::string>& message_id,
                                                 bool allow_no_recipients, const BuildContext& context = {});

// The answer to an invitation: multipart/alternative of the text body and the calendar text as
// "text/calendar; charset=utf-8; method=REPLY". Errors: "invalid sender: …",
// "invalid recipient <organizer>: <reason>".
core::Result<std::string> build_rsvp_reply_message(const store::Account& account, std::string_view organizer,
                                                   std::string_view subject, std::string_view text_body,
                                                   std::string_view ics, const BuildContext& context = {});

// A mail to an unsubscribe address with an empty body. Errors: "invalid sender: …",
// "invalid recipient <to>: <reason>".
core::Result<std::string> build_unsubscribe_message(const store::Account& account, std::string_view to,
                                                    std::string_view subject, const BuildContext& context = {});

// Code "send", "cannot build message: <description>".
core::AppError map_build_error(std::string_view description);

// What SMTP sending reads of a stored account.
net::SmtpAccount smtp_account(const store::Account& account);

// net::smtp_transport with the SMTP settings of a stored account (the account dialogs'
// connection test: then `verify()` with options.idle_timeout = Timeouts::smtp_test).
core::Result<net::SmtpTransport> smtp_transport(const store::Account& account, const net::LoginCredential& secret,
                                                const net::SmtpOptions& options = {});

// net::send_raw_message with the SMTP settings of a stored account.
core::Result<void> send_raw_message(const store::Account& account, const net::LoginCredential& secret,
                                    std::string_view raw, const net::SmtpOptions& options = {});

}  // namespace tavrin::compose
