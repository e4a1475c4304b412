/*
 * Checks how UnsolicitedQueue folds repeated untagged responses and how it holds to its byte
 * bound. Small builders wrap each kind of response in an Untagged, so a table can state what is
 * pushed and what must remain, in order. The first test compares the surviving items, and the byte
 * count with the sum of their footprints. The second fills the queue until push refuses, then
 * checks that the refused item was not kept and that clear makes room again.
 */
#include "net/imap/unsolicited.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::net::imap {
namespace {

Untagged exists(std::uint32_t n) { return Untagged{Exists{n}}; }
Untagged recent(std::uint32_t n) { return Untagged{Recent{n}}; }
Untagged expunge(std::uint32_t n) { return Untagged{Expunge{n}}; }
Untagged ok(std::string text, std::optional<ResponseCode> code = std::nullopt) {
  return Untagged{StatusResponse{Status::Ok, std::move(code), std::move(text)}};
}
// The text is the same for every n, so two of these differ only in the code's argument: folding
// them has to go by the code's name, since they are not equal.
Untagged uidnext(std::string n) { return ok("next", ResponseCode{"UIDNEXT", {std::move(n)}}); }
Untagged flags_of(std::uint32_t seq, std::string flag) {
  FetchData f;
  f.seq = seq;
  f.flags = std::vector<std::string>{std::move(flag)};
  return Untagged{std::move(f)};
}

TEST(UnsolicitedQueue, CollapsesRepeatsWhoseLatestCarriesTheMeaning) {
  struct Case {
    const char* name;
    std::vector<Untagged> pushed;
    std::vector<Untagged> kept;
  } const kCases[] = {
      {"the latest EXISTS wins", {exists(3), exists(4), exists(5)}, {exists(5)}},
      {"EXISTS and RECENT alternating keep one of each, latest last",
       {exists(3), recent(1), exists(4), recent(2)},
       {exists(4), recent(2)}},
      {"an EXPUNGE between keeps the order: the later EXISTS counts after it",
       {exists(3), expunge(1), exists(4)},
       {exists(3), expunge(1), exists(4)}},
      {"the latest OK of a mailbox code wins", {uidnext("5"), exists(2), uidnext("6")}, {exists(2), uidnext("6")}},
      {"each EXPUNGE removes another message", {expunge(1), expunge(1)}, {expunge(1), expunge(1)}},
      {"the same status line again is dropped", {ok("x"), ok("x"), ok("y"), ok("x")}, {ok("x"), ok("y"), ok("x")}},
      {"the same FETCH again is dropped, another kept",
       {flags_of(1, "\\Seen"), flags_of(1, "\\Seen"), flags_of(2, "\\Seen")},
       {flags_of(1, "\\Seen"), flags_of(2, "\\Seen")}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UnsolicitedQueue queue;
    std::size_t bytes = 0;
    // A repeat that folds into a kept entry must still report success; a false from push means the
    // bound.
    for (const auto& u : c.pushed) EXPECT_TRUE(queue.push(u));
    for (const auto& u : c.kept) bytes += footprint(u);
    EXPECT_EQ(std::vector<Untagged>(queue.items().begin(), queue.items().end()), c.kept);
    // Entries that were replaced or dropped must have given their bytes back, or the count would
    // exceed the sum over the kept ones.
    EXPECT_EQ(queue.bytes(), bytes);
  }
}

TEST(UnsolicitedQueue, RefusesWhatWouldPassTheBound) {
  UnsolicitedQueue queue;
  // Each costs at least its object, so the bound trips within this many.
  const std::uint32_t most = kMaxUnsolicitedBytes / sizeof(Untagged) + 1;
  std::uint32_t pushed = 0;
  bool refused = false;
  while (!refused && pushed < most) {
    refused = !queue.push(expunge(++pushed));
    ASSERT_LE(queue.bytes(), kMaxUnsolicitedBytes);
  }
  ASSERT_TRUE(refused);
  EXPECT_GT(queue.bytes() + footprint(expunge(1)), kMaxUnsolicitedBytes);
  // The refused push was counted too: if the 10th is refused, 9 items remain.
  EXPECT_EQ(queue.items().size(), pushed - 1);
  // A long text counts with what it owns.
  const Untagged long_line = ok(std::string(kMaxUnsolicitedBytes, 'x'));
  UnsolicitedQueue other;
  EXPECT_FALSE(other.push(long_line));
  EXPECT_TRUE(other.items().empty());
  queue.clear();
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_TRUE(queue.push(expunge(1)));
}

}  // namespace
}  // namespace tavrin::net::imap
