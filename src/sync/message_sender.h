// The engine's sender: a thread of its own on which the account's queued messages (a draft, an
// invitation answer, an unsubscribe request by mail) go to the outgoing server one at a time. An
// outgoing server may take minutes to answer the end of a message; meanwhile the replay carries
// the account's other changes to the IMAP server instead of waiting. The replay hands a message
// over (start), meets it as still in flight on its later runs (busy), and takes its outcome once
// the send has ended (take_outcome); the sender wakes the sync worker for that (`done`).
//
// Thread contract: start, busy and take_outcome are called by the sync worker only; the send
// function and `done` run on the sender's thread, one send at a time. A send is cut short only
// by what the send function watches (the engine's cancel token). The destructor waits for a send
// in flight to end and drops a message handed over but not yet started; a row's send is thus
// either wholly done on this thread or not begun.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "store/records.h"

namespace tavrin::sync {

// A queued row whose message is to be sent, with the account as the replay read it.
struct SendJob {
  std::int64_t op_id = 0;
  std::string kind;
  nlohmann::json payload;
  store::Account account;
};

// How the send of a row ended.
struct SendOutcome {
  // The row's payload marked "sent" (the steps after the send are still to be done), nothing when
  // there was nothing to send (the draft is gone), or the failure of the send.
  core::Result<std::optional<nlohmann::json>> sent = std::optional<nlohmann::json>();
  // Set when the server accepted the message but the store could not record it (then `sent` is
  // the store's error): the payload marked "sent", to be remembered so that it never goes again.
  std::optional<nlohmann::json> unrecorded;
};

class MessageSender {
 public:
  using SendFn = std::move_only_function<SendOutcome(const SendJob&)>;

  // Starts the thread. `send` sends one message; `done` is called after each outcome is kept.
  MessageSender(SendFn send, std::move_only_function<void()> done);
  ~MessageSender();
  MessageSender(const MessageSender&) = delete;
  MessageSender& operator=(const MessageSender&) = delete;

  // Hands `job` to the thread. False, and nothing handed over, while busy.
  bool start(SendJob job);
  // True from start until the outcome has been taken.
  bool busy() const;
  // The outcome of row `op_id` once its send has ended; the sender is then free. Nothing while
  // the send runs. An outcome kept for another row is dropped (the sender is then free): the
  // replay meets the queue oldest first and every later message waits for the one in flight, so
  // that row is no longer queued.
  std::optional<SendOutcome> take_outcome(std::int64_t op_id);

 private:
  void run(std::stop_token stop);

  SendFn send_;                           // sender's thread only
  std::move_only_function<void()> done_;  // sender's thread only
  mutable std::mutex mutex_;
  std::condition_variable_any handed_over_;
  std::optional<std::int64_t> row_;     // guarded by mutex_: the row from start to take_outcome
  std::optional<SendJob> job_;          // guarded by mutex_: handed over, not yet begun
  std::optional<SendOutcome> outcome_;  // guarded by mutex_
  std::jthread thread_;                 // last: starts once everything above exists
};

}  // namespace tavrin::sync
