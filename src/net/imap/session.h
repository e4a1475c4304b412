// The IMAP client session: one connection (TlsStream), its read buffer and tags, and the commands
// the program sends. Every call blocks until the command's tagged answer (or a failure); unless the
// call takes its own deadline it waits at most `ImapTimeouts::command_inactivity` from the
// command's start or from the latest response that answers it (untagged responses the command
// does not claim do not restart that wait), and a command that claims untagged answers ends, too,
// within a bound sized from its work however they keep coming (Overdue). Untagged responses that arrive with any command update
// `mailbox()` and are kept in `unsolicited()` until the next command unless the command itself
// consumed them (FETCH data of a FETCH, LIST of a LIST …); unsolicited.h says how they are bounded.
// Single-threaded: one thread uses a session at a time; the cancel token given at construction may
// be fired from another thread to cut a blocking call short. Dropping a session closes the
// connection without LOGOUT.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/imap/command.h"
#include "net/imap/parser.h"
#include "net/imap/read_buffer.h"
#include "net/imap/response.h"
#include "net/imap/timeouts.h"
#include "net/imap/unsolicited.h"
#include "net/tls_stream.h"

namespace tavrin::net::imap {

// A failed IMAP exchange. `text()` is the client's error text used in messages:
//   Io             "io: <description>"          (socket or TLS failure)
//   Timeout        "io: timed out waiting for the server"
//   Cancelled      "io: cancelled"
//   ConnectionLost "connection lost"            (the server closed the connection mid-command)
//   Bad            "bad response: <server text>" (tagged BAD)
//   No             "no response: <server text>"  (tagged NO)
//   Parse          "parse: <what> at offset <n>" (the connection is closed: where the next
//                  response starts is lost, so every later call fails with ConnectionLost)
//   Validate       "validate: <what>"            (an argument that cannot be sent; nothing sent)
//   Append         "could not append mail to mailbox"
//   Overdue        "io: the server's answer did not end within <n> s" (a command past the bound
//                  sized from what it asked for; the server may still be sending)
struct ImapError {
  enum class Kind {
    Io,
    Timeout,
    Cancelled,
    ConnectionLost,
    Bad,
    No,
    Parse,
    Validate,
    Append,
    Overdue
  };
  Kind kind;
  std::string detail;
  std::optional<ResponseCode> code;  // the response code of a NO/BAD answer, e.g. TRYCREATE

  std::string text() const;
};

template <class T>
using ImapResult = std::expected<T, ImapError>;

// What SELECT/EXAMINE report, kept up to date by later EXISTS/EXPUNGE/RECENT responses.
struct MailboxInfo {
  std::string name;
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> unseen;
  std::optional<std::uint64_t> highest_modseq;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
  bool read_only = false;
};

// COPYUID / APPENDUID response codes (UIDPLUS).
struct CopyUid {
  std::uint32_t uidvalidity = 0;
  std::string source_uids;
  std::string dest_uids;
};
struct AppendUid {
  std::uint32_t uidvalidity = 0;
  std::string uids;
};

// A read buffer above this capacity (1 MiB) grew for a large response, a message body, and gives
// its memory back once that response has been taken.
inline constexpr std::size_t kKeptInputCapacity = std::size_t{1} << 20;

// How an IDLE wait ended.
enum class IdleWake { NewData, TimedOut };

class Session {
 public:
  // Wraps a connected stream. No bytes are exchanged here.
  explicit Session(TlsStream stream, ImapTimeouts timeouts = {}, std::optional<core::CancelToken> cancel = std::nullopt);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // --- connection steps (used by imap_connect) ---
  // Reads the first response (the greeting) before `deadline`. Any status is accepted.
  ImapResult<StatusResponse> read_greeting(Deadline deadline);
  // STARTTLS and the handshake on the same connection. Fails with Parse when the server sent
  // bytes after its OK that would otherwise be taken as protected (plaintext injection).
  ImapResult<StatusResponse> starttls(Deadline deadline);
  TlsStream& stream();
  // LOGIN user password; both go out as strings (quoted or literal).
  ImapResult<void> login(std::string_view user, std::string_view password, Deadline deadline);
  // AUTHENTICATE XOAUTH2 with the SASL response for `user` and `token`; a second challenge (the
  // server's error report) is answered with an empty line.
  ImapResult<void> authenticate_xoauth2(std::string_view user, std::string_view token, Deadline deadline);

  // --- commands ---
  ImapResult<Capabilities> capability();
  ImapResult<void> noop(std::optional<Deadline> deadline = std::nullopt);
  ImapResult<void> logout();
  ImapResult<MailboxInfo> select(std::string_view mailbox, std::optional<Deadline> deadline = std::nullopt);
  ImapResult<MailboxInfo> examine(std::string_view mailbox);
  // STATUS mailbox (items); only the STATUS answer for exactly `mailbox` counts.
  ImapResult<StatusData> status(std::string_view mailbox, std::string_view items = "(UIDVALIDITY UIDNEXT MESSAGES UNSEEN)");
  // LIST reference pattern [RETURN (SPECIAL-USE)].
  ImapResult<std::vector<ListEntry>> list(std::string_view reference, std::string_view pattern,
                                          bool return_special_use = false);
  // [UID] FETCH set items; `items` is the program's own item list, e.g. "(UID FLAGS)". `sink`
  // receives each FETCH response in arrival order (also those for other messages: a server reports
  // flag changes of any message so). Only a response for a message the set names (by UID for a UID
  // FETCH, else by sequence number) restarts the inactivity limit. Without a `deadline`, the whole
  // command is bounded by the inactivity limit times (1 + the messages it can answer for, in
  // kFetchMessagesPerInactivity): past it, it fails with Overdue.
  ImapResult<void> fetch(std::string_view set, std::string_view items, bool by_uid,
                         const std::function<void(FetchData&&)>& sink,
                         std::optional<Deadline> deadline = std::nullopt);
  // Pipelined [UID] FETCH: one command per set, all sent before any answer is read, then the
  // answers read as they come, so that the server never waits for the client between commands.
  // Each completion is matched to its command by its tag, in whatever order the server sends
  // them. `sink` receives each FETCH response with the index of the first command not yet done;
  // `done(index)` runs in command order, as soon as that command and every one before it have
  // their tagged OK, before later answers are read, and answers whether to go on. After a NO/BAD
  // answer, or `done` answering false, neither is called again, but the answers of the commands
  // already sent are still read so that the session stays usable; the first NO/BAD is returned (a
  // stop asked for by `done` is not an error). A failure of the connection ends the call at once.
  // The inactivity limit and the bound without a `deadline` are fetch()'s, over all the sets.
  ImapResult<void> fetch_pipelined(const std::vector<std::string>& sets, std::string_view items, bool by_uid,
                                   const std::function<void(std::size_t, FetchData&&)>& sink,
                                   const std::function<bool(std::size_t)>& done,
                                   std::optional<Deadline> deadline = std::nullopt);
  ImapResult<std::vector<FetchData>> uid_fetch(std::string_view set, std::string_view items);
  // The UID SEARCH commands fail with Parse "SEARCH answers name more than 8388608 messages" when
  // their SEARCH responses together name more UIDs than one line of kMaxLineLength could.
  // UID SEARCH HEADER <field> <value>.
  ImapResult<std::vector<std::uint32_t>> uid_search_header(std::string_view field, std::string_view value);
  // UID SEARCH with the program's own criteria text (e.g. "UNSEEN SINCE 1-Jan-2024").
  ImapResult<std::vector<std::uint32_t>> uid_search(std::string_view criteria);
  // UID STORE set item, item being e.g. "+FLAGS (\Deleted)" or "-FLAGS.SILENT (\Seen)". FETCH
  // responses are taken; only those for a message of the set restart the inactivity limit, and
  // the command ends within the bound a FETCH of the set gets (Overdue "the server's answer did
  // not end within <n> s").
  ImapResult<void> uid_store(std::string_view set, std::string_view item);
  // UID MOVE / UID COPY / UID EXPUNGE of a set, and EXPUNGE (every message of the mailbox): each
  // ends within the bound a FETCH of those messages gets, however many COPYUID, EXPUNGE or VANISHED
  // answers the server sends (Overdue).
  ImapResult<std::optional<CopyUid>> uid_move(std::string_view set, std::string_view mailbox);
  ImapResult<std::optional<CopyUid>> uid_copy(std::string_view set, std::string_view mailbox);
  ImapResult<void> uid_expunge(std::string_view set);
  ImapResult<void> expunge();
  // APPEND mailbox flags [date] {n} bytes. `flags` is the program's own list, e.g. "(\Seen)";
  // `internal_date` when given is sent as a quoted string.
  ImapResult<std::optional<AppendUid>> append(std::string_view mailbox, std::string_view flags,
                                              std::optional<std::string_view> internal_date, std::string_view message);
  ImapResult<void> create(std::string_view mailbox);
  ImapResult<void> rename(std::string_view from, std::string_view to);
  ImapResult<void> remove(std::string_view mailbox);  // DELETE

  // IDLE: idle_start sends IDLE and waits for the continuation request; idle_wait waits until the
  // server reports something other than an OK status line or a continuation (NewData) or the
  // deadline passes (TimedOut); idle_done sends DONE and reads the tagged answer.
  ImapResult<void> idle_start();
  ImapResult<IdleWake> idle_wait(Deadline deadline);
  ImapResult<void> idle_done();

  // Sends a built command and reads to its tagged answer. `on_untagged` sees each untagged
  // response first and returns true when it consumed it. `deadline` bounds the whole command;
  // otherwise up to command_inactivity may pass after each consumed response, and with an
  // `on_untagged` the whole command ends within the bound of a FETCH of one message (Overdue), so
  // that SELECT, EXAMINE, STATUS, LIST, SEARCH … cannot be held open by answers. Fails with Parse
  // "untagged responses the command did not claim passed 16 MiB" when the unclaimed ones outgrow
  // kMaxUnsolicitedBytes.
  ImapResult<StatusResponse> execute(const Command& command,
                                     const std::function<bool(Untagged&)>& on_untagged = {},
                                     std::optional<Deadline> deadline = std::nullopt);

  // execute() for commands whose answer carries nothing the caller needs.
  ImapResult<void> run(const Command& command, const std::function<bool(Untagged&)>& on_untagged = {},
                       std::optional<Deadline> deadline = std::nullopt);

  // Reads one response (deadline for the whole response).
  ImapResult<Response> read_response(Deadline deadline);

  const MailboxInfo& mailbox() const { return mailbox_; }
  // Untagged responses not consumed by the latest command or IDLE (EXISTS, EXPUNGE, FETCH, ALERT …),
  // oldest first, repeats collapsed (unsolicited.h). Each new command starts with an empty list, so
  // a session that lives for days holds no more than one command's worth.
  const std::deque<Untagged>& unsolicited() const { return unsolicited_.items(); }
  // The memory those responses take, at most kMaxUnsolicitedBytes.
  std::size_t unsolicited_bytes() const { return unsolicited_.bytes(); }
  bool bye_received() const { return bye_received_; }
  // Bytes read from the server that do not yet make a whole response.
  bool has_buffered_input() const { return head_ < buffer_.size(); }
  // The memory the read buffer holds: while a line is read, at most kMaxLineLength and one read
  // more (a longer line fails with Parse); only literals take more, and never more than
  // kMaxResponseSize and one read. Once a response that grew it past kKeptInputCapacity has been
  // taken, the buffer gives that memory back.
  std::size_t input_capacity() const { return buffer_.capacity(); }
  const ImapTimeouts& timeouts() const { return timeouts_; }
  const std::optional<core::CancelToken>& cancel_token() const { return cancel_; }

 private:
  // How a command takes an untagged response: not at all (it is kept as unsolicited), as data it
  // hands on that does not answer it (the inactivity limit goes on), or as an answer to it.
  enum class Claim { None, Taken, Answer };
  using Claimer = std::function<Claim(Untagged&)>;

  ImapResult<void> send_command(const Command& command, const std::string& tag,
                                const Claimer& claim, std::optional<Deadline> deadline);
  ImapResult<StatusResponse> await_tagged(const std::string& tag, const Claimer& claim,
                                          std::optional<Deadline> deadline);
  ImapResult<StatusResponse> execute_claiming(const Command& command, const Claimer& claim,
                                              std::optional<Deadline> deadline);
  // execute_claiming() ended at `allowed` from the start, however the answers it claims keep
  // coming; running into that bound fails with Overdue "the server's answer did not end within <n> s".
  ImapResult<StatusResponse> execute_within(const Command& command, const Claimer& claim,
                                            std::chrono::milliseconds allowed);
  // How long a FETCH of `sets` given no deadline may take (see fetch()); no sets: a FETCH of one
  // message.
  std::chrono::milliseconds fetch_bound(const std::vector<std::string_view>& sets) const;
  // Whether a FETCH response answers a FETCH of `sets`.
  bool answers_fetch(const FetchData& data, const std::vector<std::string_view>& sets,
                     bool by_uid) const;
  void track(Untagged& untagged);
  ImapResult<MailboxInfo> select_like(std::string_view verb, std::string_view mailbox, std::optional<Deadline> deadline);
  ImapResult<std::vector<std::uint32_t>> run_search(const Command& command);
  ImapResult<std::optional<CopyUid>> copy_like(std::string_view verb, std::string_view set, std::string_view mailbox);
  Deadline next_deadline(std::optional<Deadline> overall) const;
  // The tag of a new command; forgets the unsolicited responses of the one before.
  std::string next_tag();
  // Keeps an untagged response no command claimed; Parse when the queue is full.
  ImapResult<void> keep_unsolicited(Untagged&& untagged);

  TlsStream stream_;
  ImapTimeouts timeouts_;
  std::optional<core::CancelToken> cancel_;
  ReadBuffer buffer_;
  std::size_t head_ = 0;
  ResponseFramer framer_;
  std::uint32_t tag_counter_ = 0;
  std::string idle_tag_;
  MailboxInfo mailbox_;
  UnsolicitedQueue unsolicited_;
  bool bye_received_ = false;
};

// Whether the sequence set `set` (as the program sends it: "5", "1:4,9", "7:*") names `n`, "*"
// standing for `last`.
bool set_names(std::string_view set, std::uint32_t n, std::uint32_t last);

// How many messages a FETCH of `set` can answer for in a mailbox of `exists` messages: as many as
// its items span, an item with "*" the whole mailbox, never more than the mailbox holds and at
// least one.
std::uint64_t messages_named(std::string_view set, std::uint32_t exists);

// A FETCH that is given no deadline of its own must end within the inactivity limit once, and once
// more for every this many messages it can answer for, however the server keeps answering.
inline constexpr std::uint64_t kFetchMessagesPerInactivity = 100;

// The base64 SASL XOAUTH2 initial response: "user=" user ^A "auth=Bearer " token ^A ^A.
std::string xoauth2_initial_response(std::string_view user, std::string_view token);

}  // namespace tavrin::net::imap

namespace tavrin::net {
using ImapSession = imap::Session;
}
