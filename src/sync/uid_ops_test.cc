/*
 * Pins down how a list of UIDs becomes IMAP sequence sets: sorted, without repeats, runs joined as
 * ranges, and cut into several strings when one would grow too long.
 */
#include "sync/uid_ops.h"

#include <gtest/gtest.h>

namespace tavrin::sync {
namespace {

TEST(BuildUidSets, RangesSortedWithoutRepeats) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> uids;
    std::vector<std::string> sets;
  } const kCases[] = {
      {"empty", {}, {}},
      {"single", {42}, {"42"}},
      {"repeated", {7, 7}, {"7"}},
      {"mixed order with a run", {9, 3, 5, 4, 5, 7}, {"3:5,7,9"}},
      {"two runs", {1, 2, 10, 11, 12}, {"1:2,10:12"}},
      {"largest uid", {4294967295u, 4294967294u}, {"4294967294:4294967295"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_uid_sets(c.uids), c.sets);
  }
}

TEST(BuildUidSets, ThousandConsecutiveUidsInAnyOrderAreOneRange) {
  std::vector<std::uint32_t> uids;
  // Counting down ends when u reaches 0, which an unsigned counter can still represent.
  for (std::uint32_t u = 1000; u >= 1; --u) uids.push_back(u);
  EXPECT_EQ(build_uid_sets(uids), std::vector<std::string>{"1:1000"});
}

TEST(BuildUidSets, ScatteredUidsSplitIntoAscendingSetsOfAtMost900Characters) {
  std::vector<std::uint32_t> uids;
  // The step of 2 prevents ranges. Each UID takes six digits and a comma, so 128 of them fill 895
  // characters and the 15000 must be split.
  for (std::uint32_t u = 100000; u < 130000; u += 2) uids.push_back(u);
  auto sets = build_uid_sets(uids);
  ASSERT_GT(sets.size(), 1u);
  std::vector<std::uint32_t> back;
  for (const auto& set : sets) {
    EXPECT_LE(set.size(), kUidSetLimit);
    EXPECT_NE(set.front(), ',');
    EXPECT_NE(set.back(), ',');
    std::size_t pos = 0;
    while (pos < set.size()) {
      auto end = set.find(',', pos);
      if (end == std::string::npos) end = set.size();
      // stoul stops at a colon, so an unexpected range would lose UIDs and fail the comparison
      // below.
      back.push_back(static_cast<std::uint32_t>(std::stoul(set.substr(pos, end - pos))));
      pos = end + 1;
    }
  }
  EXPECT_EQ(back, uids);
}

}  // namespace
}  // namespace tavrin::sync
