// The time limit for a step that a test expects a local peer (a loopback fake, Dovecot, the
// SMTP server, a helper thread) to answer.
//
// A loaded machine (a parallel test run under the sanitizers, other builds beside it) can take
// many seconds to schedule a peer, finish a TLS handshake or write a reply, so a short real limit
// on an answered step fails at random. Such a step gets this limit instead, which only a peer
// that never answers reaches; a test that checks a time-out makes its peer stall for good and
// keeps a short limit for that one step. On a quiet machine the limit costs nothing.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavrin::testing {

inline constexpr std::chrono::milliseconds kAnsweredStep{30'000};

// The limit for answered steps where a test must keep it short: the test shows what happens once
// a silence outlasts it (a reply that comes later still, a silence that ends the exchange), so it
// cannot be kAnsweredStep without the test waiting longer still. Its tolerance: a sanitised suite
// beside four busy processes per core took over two seconds for an answered step; this is five
// times that.
inline constexpr std::chrono::milliseconds kShortAnsweredStep{10'000};

// Polls `done` until it holds or `limit` passed: for work that other threads (an engine, a
// worker, a peer) finish on their own time and that announce it nowhere a test can wait on.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kAnsweredStep) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace tavrin::testing
