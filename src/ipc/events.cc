/*
 * Turns event structs into the JSON payloads sent to pages and offers a few shortcuts for building
 * them. The objects are ordered_json, so keys come out in the order they are assigned here, and
 * moving an assignment changes the emitted text. Missing values follow two conventions: some keys
 * are written as null, others are left out, so a reader of the payload has to know which applies.
 */
#include "ipc/events.h"

#include <utility>

namespace tavrin::ipc {

namespace {

using Json = nlohmann::ordered_json;

std::string_view state_text(SyncState state) {
  switch (state) {
    case SyncState::Syncing:
      return "syncing";
    case SyncState::Idle:
      return "idle";
    case SyncState::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators; it keeps the function from ending without a
  // result.
  return "idle";
}

}  // namespace

SyncStatus SyncStatus::syncing(std::string account_id) {
  return SyncStatus{std::move(account_id), SyncState::Syncing, std::nullopt};
}

SyncStatus SyncStatus::idle(std::string account_id) {
  return SyncStatus{std::move(account_id), SyncState::Idle, std::nullopt};
}

// Of the three shortcuts, the one that fills message, using the error's display text; the other
// two leave it empty, which payload writes as null.
SyncStatus SyncStatus::error(std::string account_id, const core::AppError& error) {
  return SyncStatus{std::move(account_id), SyncState::Error, error.display()};
}

Json SyncStatus::payload() const {
  Json j = Json::object();
  j["accountId"] = account_id;
  j["state"] = state_text(state);
  j["message"] = message ? Json(*message) : Json(nullptr);
  return j;
}

Json SyncProgress::payload() const {
  Json j = Json::object();
  j["folderId"] = folder_id;
  j["done"] = done;
  j["total"] = total;
  return j;
}

Json MailNew::payload() const {
  Json j = Json::object();
  j["count"] = count;
  return j;
}

Json MailUpdated::payload() const {
  Json j = Json::object();
  // Left out rather than null: without a folder the payload is an empty object.
  if (folder_id) j["folderId"] = *folder_id;
  return j;
}

// An empty object, not null, unlike the payload-free events further down.
Json FoldersUpdated::payload() const { return Json::object(); }

Json AccountsUpdated::payload() const { return Json::object(); }

Json DraftsUpdated::payload() const { return Json::object(); }

Json MailSent::payload() const {
  Json j = Json::object();
  j["draftId"] = draft_id;
  return j;
}

Json OpsFailed::payload() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["message"] = message;
  j["code"] = code;
  if (draft_id) j["draftId"] = *draft_id;
  // The nested object appears only when a change is set. Inside it action and folder are written
  // unconditionally, while messages and subject are each left out when empty.
  if (change) {
    Json c = Json::object();
    c["action"] = change->action;
    if (change->messages) c["messages"] = *change->messages;
    if (change->subject) c["subject"] = *change->subject;
    c["folder"] = change->folder;
    j["change"] = std::move(c);
  }
  return j;
}

Json SendWaiting::payload() const {
  Json j = Json::object();
  j["draftId"] = draft_id;
  j["message"] = message;
  j["code"] = code;
  j["subject"] = subject;
  return j;
}

// Copies the ids one to one; a location without a thread stays without one and ends up as a null
// threadId.
MailOpenThread MailOpenThread::at(const state::OpenLocation& location) {
  return MailOpenThread{location.folder_id, location.thread_id, location.message_id};
}

Json MailOpenThread::payload() const {
  Json j = Json::object();
  j["folderId"] = folder_id;
  j["threadId"] = thread_id ? Json(*thread_id) : Json(nullptr);
  j["messageId"] = message_id;
  return j;
}

// The nullptr converts to a JSON null, so this event carries no object at all.
Json TavrinChanged::payload() const { return nullptr; }

Json TavrinTriage::payload() const { return nullptr; }

Json WindowShown::payload() const { return nullptr; }

Json AiChatClosed::payload() const {
  Json j = Json::object();
  j["id"] = id;
  return j;
}

}  // namespace tavrin::ipc
