/*
 * Checks the decisions around a session that need no server: whether a probed folder status equals
 * the stored one, which user name signs in, and how a failed SELECT is classed. Each test passes
 * literal values to one function and compares the answer, so the tests share no state and can run
 * in any order.
 */
#include "sync/session_slot.h"

#include <gtest/gtest.h>

namespace tavrin::sync {
namespace {

TEST(FolderStatus, UnchangedOnlyWhenAllFourStoredValuesAndTheModSequenceMatch) {
  // The values are UIDVALIDITY, UIDNEXT, messages, unseen and the mod-sequence, in that order. The
  // mod-sequence counts only when the probe has one: a stored 800 is ignored without it, but
  // against 900 both 899 and no value mean changed.
  const FolderStatus probe{100, 57, 40, 3, std::nullopt};
  const FolderStatus probe_with_modseq{100, 57, 40, 3, 900};
  struct Case {
    const char* name;
    StoredFolderStatus stored;
    FolderStatus probe;
    bool unchanged;
  } const kCases[] = {
      {"all equal", {100, 57, 40, 3, std::nullopt}, probe, true},
      {"never stored", {}, probe, false},
      {"uidvalidity cleared by a rename", {std::nullopt, 57, 40, 3, std::nullopt}, probe, false},
      {"unseen missing", {100, 57, 40, std::nullopt, std::nullopt}, probe, false},
      {"one message expunged", {100, 57, 41, 3, std::nullopt}, probe, false},
      {"new mail", {100, 56, 39, 2, std::nullopt}, probe, false},
      {"uidvalidity changed", {99, 57, 40, 3, std::nullopt}, probe, false},
      {"a recorded mod-sequence without CONDSTORE counts for nothing", {100, 57, 40, 3, 800}, probe, true},
      {"counts and mod-sequence equal", {100, 57, 40, 3, 900}, probe_with_modseq, true},
      {"a flag changed elsewhere moves only the mod-sequence", {100, 57, 40, 3, 899}, probe_with_modseq, false},
      {"no mod-sequence recorded yet", {100, 57, 40, 3, std::nullopt}, probe_with_modseq, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_unchanged(c.stored, c.probe), c.unchanged);
  }
  // A server that never sends UNSEEN: stored as 0, equal next time.
  EXPECT_TRUE(status_unchanged({1, 2, 3, 0, std::nullopt}, FolderStatus{1, 2, 3, 0, std::nullopt}));
}

// A given login name wins over the address and needs no @ sign.
TEST(SignInTarget, UserNameFallsBackToTheAddress) {
  EXPECT_EQ(sign_in_target("a@x.test", std::nullopt, "imap.x.test", 993).user, "a@x.test");
  EXPECT_EQ(sign_in_target("a@x.test", std::string(""), "imap.x.test", 993).user, "a@x.test");
  EXPECT_EQ(sign_in_target("a@x.test", std::string("alogin"), "imap.x.test", 143).user, "alogin");
}

// Only folder errors name the folder; a lost connection says nothing about it, so "INBOX" does not
// appear in that message.
TEST(SelectError, NetworkPassesOtherwiseFolder) {
  using net::imap::ImapError;
  EXPECT_EQ(map_select_error("INBOX", ImapError{ImapError::Kind::ConnectionLost, "", std::nullopt}),
            core::AppError::other("network", "connection lost"));
  EXPECT_EQ(map_select_error("Old", ImapError{ImapError::Kind::No, "gone", std::nullopt}),
            core::AppError::other("folder", "cannot open Old: no response: gone"));
  EXPECT_EQ(map_select_error("Old", ImapError{ImapError::Kind::Validate, "x", std::nullopt}),
            core::AppError::other("folder", "cannot open Old: validate: x"));
}

}  // namespace
}  // namespace tavrin::sync
