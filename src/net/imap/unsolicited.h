// The untagged responses that arrive with a command without being claimed by it (EXISTS, EXPUNGE,
// FETCH of flag changes, ALERT …), kept for the caller until the next command starts. A server may
// send any number of them, so the queue is bounded: a response whose meaning a later one carries
// alone gives way to it, and what is kept may take at most kMaxUnsolicitedBytes of memory.
//
// Collapsing: within the run of mailbox-state responses at the end of the queue, a new EXISTS,
// RECENT or FLAGS replaces the earlier one of its kind and a new OK with a UIDVALIDITY, UIDNEXT,
// UNSEEN, HIGHESTMODSEQ or PERMANENTFLAGS code the earlier one with the same code (the latest
// value wins, and it moves to the end, after anything that came between); a response equal to the
// one kept last is dropped, except EXPUNGE, each of which removes another message.
//
// Thread contract: none; owned and used by one session.
#pragma once

#include <cstddef>
#include <deque>

#include "net/imap/response.h"

namespace tavrin::net::imap {

// The memory the unclaimed responses of one command may take (16 MiB): far more than the changes a
// real mailbox reports while one command runs, and no more than one line of the longest length
// the parser accepts.
inline constexpr std::size_t kMaxUnsolicitedBytes = std::size_t{16} << 20;

class UnsolicitedQueue {
 public:
  // Keeps `response`, collapsing it as above. False, keeping nothing of it, when what is kept would
  // then take more than kMaxUnsolicitedBytes.
  bool push(Untagged response);
  void clear();

  // Oldest first.
  const std::deque<Untagged>& items() const { return items_; }
  // The memory the kept responses take, as counted against the bound.
  std::size_t bytes() const { return bytes_; }

 private:
  std::deque<Untagged> items_;
  std::size_t bytes_ = 0;
};

// The memory one response takes: its object and the text, lists and bodies it owns.
std::size_t footprint(const Untagged& response);

}  // namespace tavrin::net::imap
