#include "net/imap/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/base64.h"

namespace tavrin::net::imap {

std::string ImapError::text() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + detail;
    case Kind::Timeout:
      return "io: timed out waiting for the server";
    case Kind::Cancelled:
      return "io: cancelled";
    case Kind::ConnectionLost:
      return "connection lost";
    case Kind::Bad:
      return "bad response: " + detail;
    case Kind::No:
      return "no response: " + detail;
    case Kind::Parse:
      return "parse: " + detail;
    case Kind::Validate:
      return "validate: " + detail;
    case Kind::Append:
      return "could not append mail to mailbox";
    case Kind::Overdue:
      return "io: " + detail;
  }
  return detail;
}

namespace {

ImapError from_net(const NetError& e) {
  switch (e.kind) {
    case NetError::Kind::Timeout:
      return ImapError{ImapError::Kind::Timeout, e.text, std::nullopt};
    case NetError::Kind::Closed:
      return ImapError{ImapError::Kind::ConnectionLost, e.text, std::nullopt};
    case NetError::Kind::Cancelled:
      return ImapError{ImapError::Kind::Cancelled, e.text, std::nullopt};
    case NetError::Kind::Io:
    case NetError::Kind::Resolve:
    case NetError::Kind::Tls:
    case NetError::Kind::NotTls:
    case NetError::Kind::BadName:
      return ImapError{ImapError::Kind::Io, e.text, std::nullopt};
  }
  return ImapError{ImapError::Kind::Io, e.text, std::nullopt};
}

ImapError status_error(const StatusResponse& s) {
  auto kind = s.status == Status::Bad ? ImapError::Kind::Bad : ImapError::Kind::No;
  return ImapError{kind, s.text, s.code};
}

std::optional<std::uint32_t> code_u32(const ResponseCode& code) {
  auto n = code.number();
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<CopyUid> copy_uid_of(const std::optional<ResponseCode>& code) {
  if (!code || code->name != "COPYUID" || code->args.size() < 3) return std::nullopt;
  auto v = code_u32(*code);
  if (!v) return std::nullopt;
  return CopyUid{*v, code->args[1], code->args[2]};
}

// Bytes asked of the connection at a time.
constexpr std::size_t kChunk = 64 * 1024;

// The read buffer's next capacity: doubling, except that it stops once at what the longest line
// the framer accepts needs (with the read that goes past it), so that a line refused at the bound
// never leaves the buffer twice as large. Only a literal grows it further, and never past what the
// largest response the framer accepts needs.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed) {
  constexpr std::size_t kLineCapacity = kMaxLineLength + kChunk;
  constexpr std::size_t kResponseCapacity = kMaxResponseSize + kChunk;
  std::size_t next = std::max(needed, 2 * capacity);
  if (capacity < kLineCapacity && needed <= kLineCapacity) next = std::min(next, kLineCapacity);
  return std::min(next, std::max(needed, kResponseCapacity));
}

// The most UIDs one search answers: as many as one line of the longest length the parser accepts
// can name, so that a server repeating SEARCH responses cannot make a search hold them without end.
constexpr std::size_t kMaxSearchIds = kMaxLineLength / 2;

// One item of a sequence set ("5", "1:4", "7:*") as its two ends, "*" standing for `last`; none
// for an item that is not one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> set_item_ends(std::string_view item,
                                                                     std::uint32_t last) {
  auto end_of = [&](std::string_view text) -> std::optional<std::uint32_t> {
    if (text == "*") return last;
    std::uint32_t n = 0;
    auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || at != text.data() + text.size()) return std::nullopt;
    return n;
  };
  const auto colon = item.find(':');
  auto low = end_of(item.substr(0, colon));
  auto high = colon == std::string_view::npos ? low : end_of(item.substr(colon + 1));
  if (!low || !high) return std::nullopt;
  return std::pair{std::min(*low, *high), std::max(*low, *high)};
}

// Calls `visit(item)` for each comma-separated item of `set`.
template <class Visit>
void for_each_set_item(std::string_view set, Visit&& visit) {
  while (!set.empty()) {
    const auto comma = set.find(',');
    visit(set.substr(0, comma));
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
}

// The error of a command that ran into the bound sized for it (`allowed` from its start) rather
// than fell silent.
ImapError overdue_or(ImapError error, Deadline bound, std::chrono::milliseconds allowed) {
  if (error.kind != ImapError::Kind::Timeout || Deadline::clock::now() < bound) return error;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(allowed).count();
  return ImapError{ImapError::Kind::Overdue,
                   fmt::format("the server's answer did not end within {} s", seconds),
                   std::nullopt};
}

}  // namespace

bool set_names(std::string_view set, std::uint32_t n, std::uint32_t last) {
  bool named = false;
  for_each_set_item(set, [&](std::string_view item) {
    auto ends = set_item_ends(item, last);
    if (ends && ends->first <= n && n <= ends->second) named = true;
  });
  return named;
}

std::uint64_t messages_named(std::string_view set, std::uint32_t exists) {
  const std::uint64_t most = std::max<std::uint32_t>(exists, 1);
  std::uint64_t count = 0;
  for_each_set_item(set, [&](std::string_view item) {
    if (item.find('*') != std::string_view::npos) {
      count += most;
    } else if (auto ends = set_item_ends(item, 0)) {
      count += std::uint64_t{ends->second} - ends->first + 1;
    }
  });
  return std::clamp<std::uint64_t>(count, 1, most);
}

std::string xoauth2_initial_response(std::string_view user, std::string_view token) {
  std::string raw = fmt::format("user={}\x01"
                                "auth=Bearer {}\x01\x01",
                                user, token);
  return core::base64_encode(raw);
}

Session::Session(TlsStream stream, ImapTimeouts timeouts, std::optional<core::CancelToken> cancel)
    : stream_(std::move(stream)), timeouts_(timeouts), cancel_(std::move(cancel)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

TlsStream& Session::stream() { return stream_; }

Deadline Session::next_deadline(std::optional<Deadline> overall) const {
  auto inactivity = deadline_after(timeouts_.command_inactivity);
  if (overall && *overall < inactivity) return *overall;
  return inactivity;
}

std::string Session::next_tag() {
  unsolicited_.clear();
  return fmt::format("A{}", ++tag_counter_);
}

ImapResult<void> Session::keep_unsolicited(Untagged&& untagged) {
  if (unsolicited_.push(std::move(untagged))) return {};
  return std::unexpected(ImapError{
      ImapError::Kind::Parse,
      fmt::format("untagged responses the command did not claim passed {} MiB", kMaxUnsolicitedBytes >> 20),
      std::nullopt});
}

ImapResult<Response> Session::read_response(Deadline deadline) {
  for (;;) {
    std::string_view pending(buffer_.data() + head_, buffer_.size() - head_);
    auto framed = framer_.next(pending);
    if (!framed) {
      // Where the next response starts is lost: nothing more may be read or sent here.
      stream_.close();
      return std::unexpected(ImapError{ImapError::Kind::Parse,
                                       fmt::format("{} at offset {}", framed.error().message, framed.error().offset),
                                       std::nullopt});
    }
    if (*framed) {
      std::size_t length = **framed;
      auto parsed = parse_response(pending.substr(0, length));
      head_ += length;
      framer_.reset();
      if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
      }
      if (buffer_.capacity() > kKeptInputCapacity && buffer_.size() - head_ <= kKeptInputCapacity / 2) {
        buffer_.erase_front(head_);
        head_ = 0;
        buffer_.shrink_to_fit();
      }
      if (!parsed) {
        stream_.close();
        return std::unexpected(ImapError{ImapError::Kind::Parse,
                                         fmt::format("{} at offset {}", parsed.error().message, parsed.error().offset),
                                         std::nullopt});
      }
      return std::move(*parsed);
    }
    // What was taken already goes before the buffer would grow, so that it holds the response
    // being read and little more.
    if (head_ > 0 && (head_ >= buffer_.size() / 2 || buffer_.size() + kChunk > buffer_.capacity())) {
      buffer_.erase_front(head_);
      head_ = 0;
    }
    // The stream looks at the deadline only when it has to wait for data: a server that sends
    // without a pause would never let it, so the deadline is checked before each read as well.
    if (Deadline::clock::now() >= deadline) {
      return std::unexpected(ImapError{ImapError::Kind::Timeout, "timed out", std::nullopt});
    }
    std::size_t old = buffer_.size();
    if (old + kChunk > buffer_.capacity()) buffer_.reserve(grown_capacity(buffer_.capacity(), old + kChunk));
    buffer_.resize(old + kChunk);
    auto got = stream_.read_some(buffer_.data() + old, kChunk, deadline);
    if (!got) {
      buffer_.resize(old);
      return std::unexpected(from_net(got.error()));
    }
    buffer_.resize(old + *got);
  }
}

void Session::track(Untagged& u) {
  if (auto* e = std::get_if<Exists>(&u.data)) {
    mailbox_.exists = e->count;
  } else if (auto* r = std::get_if<Recent>(&u.data)) {
    mailbox_.recent = r->count;
  } else if (std::get_if<Expunge>(&u.data) != nullptr) {
    if (mailbox_.exists > 0) --mailbox_.exists;
  } else if (auto* f = std::get_if<Flags>(&u.data)) {
    mailbox_.flags = f->flags;
  } else if (auto* s = std::get_if<StatusResponse>(&u.data)) {
    if (s->status == Status::Bye) bye_received_ = true;
    if (s->code) {
      const auto& c = *s->code;
      if (c.name == "UIDVALIDITY") mailbox_.uidvalidity = code_u32(c);
      else if (c.name == "UIDNEXT") mailbox_.uidnext = code_u32(c);
      else if (c.name == "UNSEEN") mailbox_.unseen = code_u32(c);
      else if (c.name == "HIGHESTMODSEQ") mailbox_.highest_modseq = c.number();
      else if (c.name == "PERMANENTFLAGS") mailbox_.permanent_flags = c.args;
    }
  }
}

ImapResult<void> Session::send_command(const Command& command, const std::string& tag,
                                       const Claimer& claim, std::optional<Deadline> deadline) {
  if (command.error()) return std::unexpected(ImapError{ImapError::Kind::Validate, *command.error(), std::nullopt});
  const auto& segments = command.segments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string chunk = i == 0 ? tag + " " + segments[0] : segments[i];
    if (i + 1 == segments.size()) chunk += "\r\n";
    if (auto w = stream_.write_all(chunk, next_deadline(deadline)); !w) return std::unexpected(from_net(w.error()));
    if (i + 1 == segments.size()) break;
    // A synchronising literal: the server must ask for it first.
    Deadline quiet_until = next_deadline(deadline);
    for (;;) {
      auto r = read_response(quiet_until);
      if (!r) return std::unexpected(r.error());
      if (std::holds_alternative<Continuation>(*r)) break;
      if (auto* t = std::get_if<Tagged>(&*r)) {
        if (t->tag == tag) return std::unexpected(status_error(t->status));
        continue;
      }
      auto& u = std::get<Untagged>(*r);
      track(u);
      const Claim claimed = claim(u);
      if (claimed == Claim::Answer) {
        quiet_until = next_deadline(deadline);
      } else if (claimed == Claim::None) {
        if (auto kept = keep_unsolicited(std::move(u)); !kept) return kept;
      }
    }
  }
  return {};
}

ImapResult<StatusResponse> Session::await_tagged(const std::string& tag, const Claimer& claim,
                                                 std::optional<Deadline> deadline) {
  // Only a response the command claims as its answer restarts the inactivity limit: a server
  // sending nothing but responses nobody asked for cannot hold the command open for ever.
  Deadline quiet_until = next_deadline(deadline);
  for (;;) {
    auto r = read_response(quiet_until);
    if (!r) return std::unexpected(r.error());
    if (auto* t = std::get_if<Tagged>(&*r)) {
      if (t->tag != tag) continue;  // a stray answer to an abandoned command
      if (t->status.status == Status::Ok) return std::move(t->status);
      return std::unexpected(status_error(t->status));
    }
    if (std::holds_alternative<Continuation>(*r)) continue;
    auto& u = std::get<Untagged>(*r);
    track(u);
    const Claim claimed = claim(u);
    if (claimed == Claim::Answer) {
      quiet_until = next_deadline(deadline);
    } else if (claimed == Claim::None) {
      if (auto kept = keep_unsolicited(std::move(u)); !kept) return std::unexpected(kept.error());
    }
  }
}

ImapResult<StatusResponse> Session::execute_claiming(const Command& command, const Claimer& claim,
                                                     std::optional<Deadline> deadline) {
  std::string tag = next_tag();
  if (auto sent = send_command(command, tag, claim, deadline); !sent)
    return std::unexpected(sent.error());
  return await_tagged(tag, claim, deadline);
}

ImapResult<StatusResponse> Session::execute_within(const Command& command, const Claimer& claim,
                                                   std::chrono::milliseconds allowed) {
  const Deadline bound = deadline_after(allowed);
  auto r = execute_claiming(command, claim, bound);
  if (!r) return std::unexpected(overdue_or(r.error(), bound, allowed));
  return r;
}

ImapResult<StatusResponse> Session::execute(const Command& command, const std::function<bool(Untagged&)>& on_untagged,
                                            std::optional<Deadline> deadline) {
  const Claimer claim = [&](Untagged& u) { return on_untagged && on_untagged(u) ? Claim::Answer : Claim::None; };
  // A command that claims nothing is held open only by silence, which the inactivity limit ends;
  // one whose answers restart that limit gets the bound of a command about one message.
  if (deadline || !on_untagged) return execute_claiming(command, claim, deadline);
  return execute_within(command, claim, fetch_bound({}));
}

std::chrono::milliseconds Session::fetch_bound(const std::vector<std::string_view>& sets) const {
  std::uint64_t messages = sets.empty() ? 1 : 0;
  for (auto set : sets) messages += messages_named(set, mailbox_.exists);
  const auto periods =
      1 + (messages + kFetchMessagesPerInactivity - 1) / kFetchMessagesPerInactivity;
  return timeouts_.command_inactivity * static_cast<std::int64_t>(periods);
}

bool Session::answers_fetch(const FetchData& data, const std::vector<std::string_view>& sets,
                            bool by_uid) const {
  // A UID FETCH names no message by sequence number, and its answers carry their UIDs; the largest
  // UID in use is not known here, so "*" reaches to the top.
  if (by_uid && !data.uid) return false;
  const std::uint32_t n = by_uid ? *data.uid : data.seq;
  const std::uint32_t last = by_uid ? UINT32_MAX : mailbox_.exists;
  return std::any_of(sets.begin(), sets.end(),
                     [&](std::string_view set) { return set_names(set, n, last); });
}

ImapResult<void> Session::run(const Command& command, const std::function<bool(Untagged&)>& on_untagged,
                              std::optional<Deadline> deadline) {
  auto r = execute(command, on_untagged, deadline);
  if (!r) return std::unexpected(r.error());
  return {};
}

ImapResult<StatusResponse> Session::read_greeting(Deadline deadline) {
  auto r = read_response(deadline);
  if (!r) return std::unexpected(r.error());
  if (auto* u = std::get_if<Untagged>(&*r)) {
    if (auto* s = std::get_if<StatusResponse>(&u->data)) {
      track(*u);
      return *s;
    }
  }
  return std::unexpected(ImapError{ImapError::Kind::Parse, "the greeting is not a status response", std::nullopt});
}

ImapResult<StatusResponse> Session::starttls(Deadline deadline) {
  auto ok = execute(Command("STARTTLS"), {}, deadline);
  if (!ok) return ok;
  // Anything the server sent after its OK arrived in the clear: accepting it would let a man in
  // the middle prefix the protected session with responses of his choosing.
  if (head_ < buffer_.size()) {
    return std::unexpected(
        ImapError{ImapError::Kind::Parse, "the server sent unencrypted data after STARTTLS", std::nullopt});
  }
  buffer_.clear();
  head_ = 0;
  return ok;
}

ImapResult<void> Session::login(std::string_view user, std::string_view password, Deadline deadline) {
  Command c("LOGIN");
  c.string(user).string(password);
  return run(c, {}, deadline);
}

ImapResult<void> Session::authenticate_xoauth2(std::string_view user, std::string_view token, Deadline deadline) {
  for (char ch : user)
    if (ch == '\r' || ch == '\n' || ch == '\x01' || ch == '\0')
      return std::unexpected(ImapError{ImapError::Kind::Validate, "the user name cannot be sent", std::nullopt});
  for (char ch : token)
    if (ch == '\r' || ch == '\n' || ch == '\x01' || ch == '\0')
      return std::unexpected(ImapError{ImapError::Kind::Validate, "the access token cannot be sent", std::nullopt});
  std::string tag = next_tag();
  if (auto w = stream_.write_all(tag + " AUTHENTICATE XOAUTH2\r\n", deadline); !w)
    return std::unexpected(from_net(w.error()));
  int challenges = 0;
  for (;;) {
    auto r = read_response(deadline);
    if (!r) return std::unexpected(r.error());
    if (std::holds_alternative<Continuation>(*r)) {
      // The first challenge asks for the initial response; any later one carries the server's
      // error report, answered with an empty line so that the server ends with its tagged NO.
      std::string answer = challenges++ == 0 ? xoauth2_initial_response(user, token) + "\r\n" : "\r\n";
      if (auto w = stream_.write_all(answer, deadline); !w) return std::unexpected(from_net(w.error()));
      continue;
    }
    if (auto* t = std::get_if<Tagged>(&*r)) {
      if (t->tag != tag) continue;
      if (t->status.status == Status::Ok) return {};
      return std::unexpected(status_error(t->status));
    }
    auto& u = std::get<Untagged>(*r);
    track(u);
    if (auto kept = keep_unsolicited(std::move(u)); !kept) return kept;
  }
}

ImapResult<Capabilities> Session::capability() {
  Capabilities caps;
  auto r = execute(Command("CAPABILITY"), [&](Untagged& u) {
    if (auto* c = std::get_if<Capabilities>(&u.data)) {
      caps = std::move(*c);
      return true;
    }
    return false;
  });
  if (!r) return std::unexpected(r.error());
  if (caps.names.empty() && r->code && r->code->name == "CAPABILITY") caps.names = r->code->args;
  return caps;
}

ImapResult<void> Session::noop(std::optional<Deadline> deadline) {
  return run(Command("NOOP"), {}, deadline);
}

ImapResult<void> Session::logout() {
  auto r = execute(Command("LOGOUT"), [](Untagged& u) {
    auto* s = std::get_if<StatusResponse>(&u.data);
    return s != nullptr && s->status == Status::Bye;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

ImapResult<MailboxInfo> Session::select_like(std::string_view verb, std::string_view mailbox,
                                             std::optional<Deadline> deadline) {
  Command c(verb);
  c.string(mailbox);
  mailbox_ = MailboxInfo{};
  mailbox_.name = std::string(mailbox);
  auto r = execute(c, [](Untagged& u) {
    // Mailbox data of the selection itself is tracked, not handed on as unsolicited.
    return std::holds_alternative<Exists>(u.data) || std::holds_alternative<Recent>(u.data) ||
           std::holds_alternative<Flags>(u.data) ||
           (std::holds_alternative<StatusResponse>(u.data) && std::get<StatusResponse>(u.data).status == Status::Ok &&
            std::get<StatusResponse>(u.data).code.has_value() &&
            std::get<StatusResponse>(u.data).code->name != "ALERT");
  }, deadline);
  if (!r) {
    mailbox_ = MailboxInfo{};
    return std::unexpected(r.error());
  }
  mailbox_.read_only = (r->code && r->code->name == "READ-ONLY") || verb == "EXAMINE";
  return mailbox_;
}

ImapResult<MailboxInfo> Session::select(std::string_view mailbox, std::optional<Deadline> deadline) {
  return select_like("SELECT", mailbox, deadline);
}
ImapResult<MailboxInfo> Session::examine(std::string_view mailbox) { return select_like("EXAMINE", mailbox, std::nullopt); }

ImapResult<StatusData> Session::status(std::string_view mailbox, std::string_view items) {
  Command c("STATUS");
  c.string(mailbox).raw(items);
  StatusData out;
  out.mailbox = std::string(mailbox);
  auto r = execute(c, [&](Untagged& u) {
    auto* s = std::get_if<StatusData>(&u.data);
    if (s == nullptr || s->mailbox != mailbox) return false;
    for (auto& item : s->items) {
      bool replaced = false;
      for (auto& have : out.items)
        if (have.first == item.first) {
          have.second = item.second;
          replaced = true;
        }
      if (!replaced) out.items.push_back(item);
    }
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

ImapResult<std::vector<ListEntry>> Session::list(std::string_view reference, std::string_view pattern,
                                                 bool return_special_use) {
  Command c("LIST");
  c.string(reference).string(pattern);
  if (return_special_use) c.raw("RETURN (SPECIAL-USE)");
  std::vector<ListEntry> out;
  auto r = execute(c, [&](Untagged& u) {
    auto* e = std::get_if<ListEntry>(&u.data);
    if (e == nullptr || e->lsub) return false;
    out.push_back(std::move(*e));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

ImapResult<void> Session::fetch(std::string_view set, std::string_view items, bool by_uid,
                                const std::function<void(FetchData&&)>& sink, std::optional<Deadline> deadline) {
  Command c(by_uid ? "UID FETCH" : "FETCH");
  c.sequence_set(set).raw(items);
  const std::vector<std::string_view> sets{set};
  const auto allowed = fetch_bound(sets);
  const Deadline bound = deadline.value_or(deadline_after(allowed));
  auto r = execute_claiming(
      c,
      [&](Untagged& u) {
        auto* f = std::get_if<FetchData>(&u.data);
        if (f == nullptr) return Claim::None;
        const bool answer = answers_fetch(*f, sets, by_uid);
        sink(std::move(*f));
        return answer ? Claim::Answer : Claim::Taken;
      },
      bound);
  if (!r) return std::unexpected(deadline ? r.error() : overdue_or(r.error(), bound, allowed));
  return {};
}

ImapResult<void> Session::fetch_pipelined(const std::vector<std::string>& sets, std::string_view items, bool by_uid,
                                          const std::function<void(std::size_t, FetchData&&)>& sink,
                                          const std::function<bool(std::size_t)>& done,
                                          std::optional<Deadline> deadline) {
  std::vector<std::string> tags;
  std::string wire;
  for (const auto& set : sets) {
    Command c(by_uid ? "UID FETCH" : "FETCH");
    c.sequence_set(set).raw(items);
    if (c.error()) return std::unexpected(ImapError{ImapError::Kind::Validate, *c.error(), std::nullopt});
    tags.push_back(next_tag());
    wire += tags.back() + " " + c.segments().front() + "\r\n";
  }
  if (tags.empty()) return {};
  const std::vector<std::string_view> wanted(sets.begin(), sets.end());
  const auto allowed = fetch_bound(wanted);
  const Deadline bound = deadline.value_or(deadline_after(allowed));
  // Past the bound the error says so, unless it was the caller's own deadline.
  auto failed = [&](ImapError error) {
    return std::unexpected(deadline ? std::move(error)
                                    : overdue_or(std::move(error), bound, allowed));
  };
  if (auto w = stream_.write_all(wire, next_deadline(bound)); !w)
    return failed(from_net(w.error()));
  // A server may complete pipelined commands in any order: each completion is matched to its own
  // command by its tag, and `done` still runs in command order, once every command before it has
  // completed too. FETCH data is handed on as the first command not yet done.
  // Only an answer of these commands (a completion, or FETCH data of a message one of them names)
  // restarts the inactivity limit, as in fetch().
  std::vector<bool> completed(tags.size(), false);
  std::size_t open = tags.size();
  std::size_t next_done = 0;
  std::optional<ImapError> refused;
  bool stopped = false;
  Deadline quiet_until = next_deadline(bound);
  while (open > 0) {
    auto r = read_response(quiet_until);
    if (!r) return failed(r.error());
    if (auto* t = std::get_if<Tagged>(&*r)) {
      auto it = std::find(tags.begin(), tags.end(), t->tag);
      const auto index = static_cast<std::size_t>(it - tags.begin());
      if (it == tags.end() || completed[index]) continue;  // a stray answer to an abandoned command
      completed[index] = true;
      --open;
      quiet_until = next_deadline(bound);
      if (t->status.status != Status::Ok && !refused) refused = status_error(t->status);
      while (next_done < tags.size() && completed[next_done]) {
        if (!refused && !stopped && !done(next_done)) stopped = true;
        ++next_done;
      }
      continue;
    }
    if (std::holds_alternative<Continuation>(*r)) continue;
    auto& u = std::get<Untagged>(*r);
    track(u);
    if (auto* f = std::get_if<FetchData>(&u.data)) {
      if (answers_fetch(*f, wanted, by_uid)) quiet_until = next_deadline(bound);
      if (!refused && !stopped) sink(std::min(next_done, tags.size() - 1), std::move(*f));
      continue;
    }
    if (auto kept = keep_unsolicited(std::move(u)); !kept) return std::unexpected(kept.error());
  }
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

ImapResult<std::vector<FetchData>> Session::uid_fetch(std::string_view set, std::string_view items) {
  std::vector<FetchData> out;
  auto r = fetch(set, items, true, [&](FetchData&& f) { out.push_back(std::move(f)); });
  if (!r) return std::unexpected(r.error());
  return out;
}

ImapResult<std::vector<std::uint32_t>> Session::run_search(const Command& command) {
  std::vector<std::uint32_t> ids;
  bool too_many = false;
  auto r = execute(command, [&](Untagged& u) {
    auto* s = std::get_if<SearchData>(&u.data);
    if (s == nullptr) return false;
    // SEARCH data past the bound is left unclaimed: it no longer holds the command open, and the
    // search fails below however the command ends.
    if (too_many || ids.size() + s->ids.size() > kMaxSearchIds) {
      too_many = true;
      return false;
    }
    ids.insert(ids.end(), s->ids.begin(), s->ids.end());
    return true;
  });
  if (too_many) {
    return std::unexpected(ImapError{ImapError::Kind::Parse,
                                     fmt::format("SEARCH answers name more than {} messages", kMaxSearchIds),
                                     std::nullopt});
  }
  if (!r) return std::unexpected(r.error());
  return ids;
}

ImapResult<std::vector<std::uint32_t>> Session::uid_search_header(std::string_view field, std::string_view value) {
  Command c("UID SEARCH HEADER");
  c.string(field).string(value);
  return run_search(c);
}

ImapResult<std::vector<std::uint32_t>> Session::uid_search(std::string_view criteria) {
  Command c("UID SEARCH");
  c.raw(criteria);
  return run_search(c);
}

ImapResult<void> Session::uid_store(std::string_view set, std::string_view item) {
  Command c("UID STORE");
  c.sequence_set(set).raw(item);
  // The new flags come back as FETCH data, which answers the command only for the messages it set.
  // A server that keeps answering for them would restart the inactivity limit for ever: the
  // command gets the bound a FETCH of the same messages gets.
  const std::vector<std::string_view> sets{set};
  auto r = execute_within(
      c,
      [&](Untagged& u) {
        auto* f = std::get_if<FetchData>(&u.data);
        if (f == nullptr) return Claim::None;
        return answers_fetch(*f, sets, true) ? Claim::Answer : Claim::Taken;
      },
      fetch_bound(sets));
  if (!r) return std::unexpected(r.error());
  return {};
}

ImapResult<std::optional<CopyUid>> Session::copy_like(std::string_view verb, std::string_view set,
                                                      std::string_view mailbox) {
  Command c(verb);
  c.sequence_set(set).string(mailbox);
  std::optional<CopyUid> copied;
  // Each COPYUID (and each EXPUNGE of a MOVE) answers the command: a server that repeats them
  // without end meets the bound a FETCH of the same messages gets.
  auto r = execute_within(
      c,
      [&](Untagged& u) {
        if (auto* s = std::get_if<StatusResponse>(&u.data); s != nullptr && s->status == Status::Ok) {
          if (auto cu = copy_uid_of(s->code)) {
            copied = cu;
            return Claim::Answer;
          }
        }
        // The source's EXPUNGE answers of a MOVE belong to the command.
        return verb == "UID MOVE" && std::holds_alternative<Expunge>(u.data) ? Claim::Answer : Claim::None;
      },
      fetch_bound({set}));
  if (!r) return std::unexpected(r.error());
  if (auto cu = copy_uid_of(r->code)) copied = cu;
  return copied;
}

ImapResult<std::optional<CopyUid>> Session::uid_move(std::string_view set, std::string_view mailbox) {
  return copy_like("UID MOVE", set, mailbox);
}

ImapResult<std::optional<CopyUid>> Session::uid_copy(std::string_view set, std::string_view mailbox) {
  return copy_like("UID COPY", set, mailbox);
}

ImapResult<void> Session::uid_expunge(std::string_view set) {
  Command c("UID EXPUNGE");
  c.sequence_set(set);
  auto r = execute_within(
      c,
      [](Untagged& u) {
        return std::holds_alternative<Expunge>(u.data) || std::holds_alternative<Vanished>(u.data) ? Claim::Answer
                                                                                                     : Claim::None;
      },
      fetch_bound({set}));
  if (!r) return std::unexpected(r.error());
  return {};
}

ImapResult<void> Session::expunge() {
  // It may remove any message of the mailbox.
  auto r = execute_within(
      Command("EXPUNGE"),
      [](Untagged& u) { return std::holds_alternative<Expunge>(u.data) ? Claim::Answer : Claim::None; },
      fetch_bound({"1:*"}));
  if (!r) return std::unexpected(r.error());
  return {};
}

ImapResult<std::optional<AppendUid>> Session::append(std::string_view mailbox, std::string_view flags,
                                                     std::optional<std::string_view> internal_date,
                                                     std::string_view message) {
  Command c("APPEND");
  c.string(mailbox);
  if (!flags.empty()) c.raw(flags);
  if (internal_date) c.string(*internal_date);
  c.literal(message);
  auto r = execute(c);
  if (!r) {
    auto e = r.error();
    if (e.kind == ImapError::Kind::No || e.kind == ImapError::Kind::Bad) e.kind = ImapError::Kind::Append;
    return std::unexpected(std::move(e));
  }
  if (r->code && r->code->name == "APPENDUID" && r->code->args.size() >= 2) {
    if (auto v = code_u32(*r->code)) return AppendUid{*v, r->code->args[1]};
  }
  return std::optional<AppendUid>{};
}

ImapResult<void> Session::create(std::string_view mailbox) {
  Command c("CREATE");
  c.string(mailbox);
  return run(c);
}

ImapResult<void> Session::rename(std::string_view from, std::string_view to) {
  Command c("RENAME");
  c.string(from).string(to);
  return run(c);
}

ImapResult<void> Session::remove(std::string_view mailbox) {
  Command c("DELETE");
  c.string(mailbox);
  return run(c);
}

ImapResult<void> Session::idle_start() {
  idle_tag_ = next_tag();
  if (auto w = stream_.write_all(idle_tag_ + " IDLE\r\n", next_deadline(std::nullopt)); !w)
    return std::unexpected(from_net(w.error()));
  const Deadline quiet_until = next_deadline(std::nullopt);
  for (;;) {
    auto r = read_response(quiet_until);
    if (!r) return std::unexpected(r.error());
    if (std::holds_alternative<Continuation>(*r)) return {};
    if (auto* t = std::get_if<Tagged>(&*r)) {
      if (t->tag != idle_tag_) continue;
      idle_tag_.clear();
      if (t->status.status == Status::Ok)
        return std::unexpected(ImapError{ImapError::Kind::Parse, "IDLE ended before it began", std::nullopt});
      return std::unexpected(status_error(t->status));
    }
    auto& u = std::get<Untagged>(*r);
    track(u);
    if (auto kept = keep_unsolicited(std::move(u)); !kept) return kept;
  }
}

ImapResult<IdleWake> Session::idle_wait(Deadline deadline) {
  for (;;) {
    auto r = read_response(deadline);
    if (!r) {
      if (r.error().kind == ImapError::Kind::Timeout) return IdleWake::TimedOut;
      return std::unexpected(r.error());
    }
    if (std::holds_alternative<Continuation>(*r)) continue;
    if (auto* t = std::get_if<Tagged>(&*r)) {
      if (t->tag == idle_tag_) {
        idle_tag_.clear();
        if (t->status.status == Status::Ok) return IdleWake::NewData;
        return std::unexpected(status_error(t->status));
      }
      continue;
    }
    auto& u = std::get<Untagged>(*r);
    track(u);
    auto* s = std::get_if<StatusResponse>(&u.data);
    bool keepalive = s != nullptr && s->status == Status::Ok;
    if (s != nullptr && s->status == Status::Bye) {
      (void)unsolicited_.push(std::move(u));
      return std::unexpected(ImapError{ImapError::Kind::ConnectionLost, "BYE", std::nullopt});
    }
    if (keepalive) continue;
    if (auto kept = keep_unsolicited(std::move(u)); !kept) return std::unexpected(kept.error());
    return IdleWake::NewData;
  }
}

ImapResult<void> Session::idle_done() {
  if (idle_tag_.empty()) return {};  // the server already ended the IDLE
  if (auto w = stream_.write_all("DONE\r\n", next_deadline(std::nullopt)); !w)
    return std::unexpected(from_net(w.error()));
  std::string tag = std::move(idle_tag_);
  idle_tag_.clear();
  auto r = await_tagged(
      tag, [](Untagged&) { return Claim::None; }, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace tavrin::net::imap
