// Which failures count as a stale kept session.
#include "sync/sync_worker.h"

#include <gtest/gtest.h>

namespace tavrin::sync {
namespace {

TEST(IsStaleFailure, OnlyTransportCodesOnAReusedSession) {
  struct Case {
    const char* name;
    bool reused;
    core::AppError error;
    bool stale;
  };
  // The first two rows are the ones that expect true. Each later row breaks one condition: a fresh
  // session, another code, an error that is no domain error though its text reads "network", or a
  // code in different letter case.
  const Case kCases[] = {
      {"network on reused", true, core::AppError::other("network", "connection lost"), true},
      {"tls on reused", true, core::AppError::other("tls", "handshake"), true},
      {"network on fresh", false, core::AppError::other("network", "connection lost"), false},
      {"auth on reused", true, core::AppError::other("auth", "sign-in failed: x"), false},
      {"imap on reused", true, core::AppError::other("imap", "no response: x"), false},
      {"io error is not a domain error", true, core::AppError::io("network"), false},
      {"code compared exactly", true, core::AppError::other("Network", "x"), false},
  };
  for (const auto& c : kCases) {
    // Puts the row's name into a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_stale_failure(c.reused, c.error), c.stale);
  }
}

}  // namespace
}  // namespace tavrin::sync
