// Events: what the native side tells every window (or one window) about changes, and the records
// of the events it emits, each with its name and its exact JSON payload.
//
// A command or worker emits with `emit(sink, MailUpdated::folder(id))`. Emission failures are
// ignored by design: every listener's action is an idempotent reload, so a missed event costs at
// most a stale view until the next one.
//
// Thread contract: EventSink implementations are thread-safe and never block on a page (the shell
// posts the event to the UI thread). The records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "state/open_location.h"

namespace tavrin::ipc {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends the event to every open window.
  virtual void emit_all(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Sends the event to the window with this label only (nothing when there is none).
  virtual void emit_to(std::string_view window_label, std::string_view event,
                       const nlohmann::ordered_json& payload) = 0;
};

// Broadcasts a record below: `kName` with its payload().
template <class Event>
void emit(EventSink& sink, const Event& event) {
  sink.emit_all(Event::kName, event.payload());
}
// Sends a record below to one window only.
template <class Event>
void emit_to(EventSink& sink, std::string_view window_label, const Event& event) {
  sink.emit_to(window_label, Event::kName, event.payload());
}

// ---- Event records -------------------------------------------------------------------------

enum class SyncState { Syncing, Idle, Error };

// sync:status {"accountId", "state": "syncing"|"idle"|"error", "message": text or null}: at the
// start of an account's round ("syncing") and at its end ("idle", or "error" with the error's
// display text).
struct SyncStatus {
  static constexpr std::string_view kName = "sync:status";
  static SyncStatus syncing(std::string account_id);
  static SyncStatus idle(std::string account_id);
  static SyncStatus error(std::string account_id, const core::AppError& error);

  std::string account_id;
  SyncState state = SyncState::Idle;
  std::optional<std::string> message;  // set only with SyncState::Error

  nlohmann::ordered_json payload() const;
};

// sync:progress {"folderId", "done", "total"}: while a folder's new mail or history is fetched.
struct SyncProgress {
  static constexpr std::string_view kName = "sync:progress";
  std::int64_t folder_id = 0;
  std::int64_t done = 0;
  std::int64_t total = 0;
  nlohmann::ordered_json payload() const;
};

// mail:new {"count"}: after new messages were stored for an account.
struct MailNew {
  static constexpr std::string_view kName = "mail:new";
  std::int64_t count = 0;
  nlohmann::ordered_json payload() const;
};

// mail:updated {"folderId"} for one folder, or {} for changes that may touch any folder.
struct MailUpdated {
  static constexpr std::string_view kName = "mail:updated";
  static MailUpdated folder(std::int64_t folder_id) { return MailUpdated{folder_id}; }
  static MailUpdated any() { return MailUpdated{}; }
  std::optional<std::int64_t> folder_id;
  nlohmann::ordered_json payload() const;
};

// folders:updated {}: after folders were created, renamed, deleted or refreshed.
struct FoldersUpdated {
  static constexpr std::string_view kName = "folders:updated";
  nlohmann::ordered_json payload() const;
};

// accounts:updated {}: after account data changed during a sync.
struct AccountsUpdated {
  static constexpr std::string_view kName = "accounts:updated";
  nlohmann::ordered_json payload() const;
};

// drafts:updated {}: after drafts changed (sent, deleted, saved to the server).
struct DraftsUpdated {
  static constexpr std::string_view kName = "drafts:updated";
  nlohmann::ordered_json payload() const;
};

// mail:sent {"draftId"}: after a queued message was accepted by the server.
struct MailSent {
  static constexpr std::string_view kName = "mail:sent";
  std::int64_t draft_id = 0;
  nlohmann::ordered_json payload() const;
};

// The change to messages or a folder that a given-up operation stood for, which the store has
// undone: `action` ("star", "unstar", "read", "unread", "move", "delete", "archive", "junk",
// "rename_folder", "delete_folder"), `messages` how many messages it concerned (message changes
// only), `subject` the message's subject when it concerned one message and the store knows it,
// `folder` the name of the messages' folder or of the folder renamed or deleted.
struct UndoneChange {
  std::string action;
  std::optional<std::int64_t> messages;
  std::optional<std::string> subject;
  std::string folder;
  bool operator==(const UndoneChange&) const = default;
};

// ops:failed {"kind", "message", "code"[, "draftId"][, "change"]}: a pending operation was given
// up, or a message went out but could not be recorded; `kind` is the operation's kind, `message`
// the error's display text, `code` the error's code (which tells the front end what happened: say
// "send_refused", "send_interrupted", "send_unrecorded"), `draftId` the draft of a "send",
// `change` {"action"[, "messages"][, "subject"], "folder"} the change that was undone.
struct OpsFailed {
  static constexpr std::string_view kName = "ops:failed";
  std::string kind;
  std::string message;
  std::string code;
  std::optional<std::int64_t> draft_id;
  std::optional<UndoneChange> change = std::nullopt;
  nlohmann::ordered_json payload() const;
};

// send:waiting {"draftId", "message", "code", "subject"}: a queued message could not go out this
// time and stays queued to be tried again; `message` and `code` are those of the failure,
// `subject` the draft's subject (empty when it has none).
struct SendWaiting {
  static constexpr std::string_view kName = "send:waiting";
  std::int64_t draft_id = 0;
  std::string message;
  std::string code;
  std::string subject;
  nlohmann::ordered_json payload() const;
};

// mail:open-thread {"folderId", "threadId" (may be null), "messageId"}: show this conversation in
// the main window.
struct MailOpenThread {
  static constexpr std::string_view kName = "mail:open-thread";
  static MailOpenThread at(const state::OpenLocation& location);
  std::int64_t folder_id = 0;
  std::optional<std::int64_t> thread_id;
  std::int64_t message_id = 0;
  nlohmann::ordered_json payload() const;
};

// tavrin:changed, payload null: insights, categories, replies, the product AI provider or its
// keys changed.
struct TavrinChanged {
  static constexpr std::string_view kName = "tavrin:changed";
  nlohmann::ordered_json payload() const;
};

// tavrin:triage, payload null: a triage configuration was saved or a triage run stored a result.
struct TavrinTriage {
  static constexpr std::string_view kName = "tavrin:triage";
  nlohmann::ordered_json payload() const;
};

// window:shown, payload null: the main window was brought forward.
struct WindowShown {
  static constexpr std::string_view kName = "window:shown";
  nlohmann::ordered_json payload() const;
};

// ai-chat:closed {"id"}: an AI chat window was destroyed; `id` is the number after "ai-chat-" in
// its label (the session id).
struct AiChatClosed {
  static constexpr std::string_view kName = "ai-chat:closed";
  std::int64_t id = 0;
  nlohmann::ordered_json payload() const;
};

}  // namespace tavrin::ipc
