/*
 * Queues unclaimed untagged responses and keeps a running estimate of the memory they hold. Each
 * pushed response is first classified: a mailbox-state report may displace an older one, while
 * others are only compared with the newest entry. Its footprint, summed by a visitor over the
 * response variant, is then tested against the limit before it is stored.
 */
#include "net/imap/unsolicited.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::net::imap {

namespace {

// A capacity up to 15 is taken to fit inside the string object, which the owner's size already
// covers. Above that the heap block counts with its terminator: capacity 31 costs 32 bytes.
std::size_t text_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

std::size_t texts_bytes(const std::vector<std::string>& list) {
  // Capacity, not size, because unused slots occupy memory too.
  std::size_t n = list.capacity() * sizeof(std::string);
  for (const auto& s : list) n += text_bytes(s);
  return n;
}

std::size_t texts_bytes(const std::optional<std::vector<std::string>>& list) { return list ? texts_bytes(*list) : 0; }

// What each kind owns beyond the object itself.
struct Owned {
  std::size_t operator()(const StatusResponse& s) const {
    std::size_t n = text_bytes(s.text);
    if (s.code) n += text_bytes(s.code->name) + texts_bytes(s.code->args);
    return n;
  }
  std::size_t operator()(const Capabilities& c) const { return texts_bytes(c.names); }
  std::size_t operator()(const Exists&) const { return 0; }
  std::size_t operator()(const Recent&) const { return 0; }
  std::size_t operator()(const Expunge&) const { return 0; }
  std::size_t operator()(const FetchData& f) const {
    std::size_t n = texts_bytes(f.flags) + texts_bytes(f.gm_labels);
    if (f.internal_date) n += text_bytes(*f.internal_date);
    n += f.bodies.capacity() * sizeof(BodySection);
    for (const auto& b : f.bodies) n += text_bytes(b.section) + (b.data ? text_bytes(*b.data) : 0);
    return n;
  }
  std::size_t operator()(const ListEntry& e) const { return texts_bytes(e.attributes) + text_bytes(e.name); }
  std::size_t operator()(const StatusData& s) const {
    std::size_t n = text_bytes(s.mailbox) + s.items.capacity() * sizeof(s.items[0]);
    for (const auto& item : s.items) n += text_bytes(item.first);
    return n;
  }
  std::size_t operator()(const SearchData& s) const { return s.ids.capacity() * sizeof(std::uint32_t); }
  std::size_t operator()(const Flags& f) const { return texts_bytes(f.flags); }
  std::size_t operator()(const Enabled& e) const { return texts_bytes(e.names); }
  std::size_t operator()(const Vanished& v) const { return text_bytes(v.uids); }
  std::size_t operator()(const OtherData& o) const { return text_bytes(o.keyword) + text_bytes(o.rest); }
};

enum class StateKind { None, Exists, Recent, Flags, Code };

// Which mailbox state a response reports, where a later report of the same state replaces it;
// `code` names the response code of a Code report.
StateKind state_kind(const Untagged& u, std::string_view& code) {
  if (std::holds_alternative<Exists>(u.data)) return StateKind::Exists;
  if (std::holds_alternative<Recent>(u.data)) return StateKind::Recent;
  if (std::holds_alternative<Flags>(u.data)) return StateKind::Flags;
  const auto* s = std::get_if<StatusResponse>(&u.data);
  // A NO, BAD or code-less OK is an event rather than a state, so it never displaces an earlier
  // entry.
  if (s == nullptr || s->status != Status::Ok || !s->code) return StateKind::None;
  const std::string& name = s->code->name;
  if (name == "UIDVALIDITY" || name == "UIDNEXT" || name == "UNSEEN" || name == "HIGHESTMODSEQ" ||
      name == "PERMANENTFLAGS") {
    // The view points into the response's own string, so it must not be used once that response is
    // moved or erased.
    code = name;
    return StateKind::Code;
  }
  return StateKind::None;
}

}  // namespace

std::size_t footprint(const Untagged& response) { return sizeof(Untagged) + std::visit(Owned{}, response.data); }

bool UnsolicitedQueue::push(Untagged response) {
  std::string_view code;
  const StateKind kind = state_kind(response, code);
  if (kind == StateKind::None) {
    if (!items_.empty() && items_.back() == response && !std::holds_alternative<Expunge>(response.data)) return true;
  } else {
    // Only the run of state reports at the end is searched: each kind appears there once.
    for (auto it = items_.end(); it != items_.begin();) {
      --it;
      std::string_view have_code;
      const StateKind have = state_kind(*it, have_code);
      // Stopping here keeps reports on their side of an event: with EXISTS 10, EXPUNGE 3 queued,
      // EXISTS 12 is appended and EXISTS 10 stays. With EXISTS 10, RECENT 1 queued, it leaves
      // RECENT 1, EXISTS 12.
      if (have == StateKind::None) break;
      // Both codes are empty unless the kind is Code, so other kinds match on kind alone.
      if (have == kind && have_code == code) {
        // Released before the limit test, so a replacement isn't charged on top of what it
        // replaces.
        bytes_ -= footprint(*it);
        items_.erase(it);
        break;
      }
    }
  }
  // Measured before the move below, which empties the response of its text and lists.
  const std::size_t cost = footprint(response);
  // Reaching the limit exactly is still accepted.
  if (bytes_ + cost > kMaxUnsolicitedBytes) return false;
  bytes_ += cost;
  items_.push_back(std::move(response));
  return true;
}

void UnsolicitedQueue::clear() {
  items_.clear();
  bytes_ = 0;
}

}  // namespace tavrin::net::imap
