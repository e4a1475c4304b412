// Opening a message whose body is not stored yet, on a warm body worker (signed in, inbox
// selected): the time from the request to the stored body (answer received), for a 50 KB message
// on a private Dovecot. Prints "bench body_open_warm_median <ms> ms" and the slowest run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "store/messages.h"
#include "sync/body_worker.h"
#include "sync/sync_test_support.h"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;

std::string fifty_kb_message(int n) {
  std::string body;
  while (body.size() < 50 * 1024) body += fmt::format("Line {} of a long message with some text in it.\r\n", body.size());
  return fmt::format("From: Bob <bob@example.org>\r\nTo: {}\r\nSubject: Long {}\r\nMessage-ID: <long{}@example.org>\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\n\r\n{}",
                     sync::testing::kUser, n, n, body);
}

}  // namespace

int main() {
  sync::testing::MailFixture f;
  if (!f.dovecot) return 1;
  auto inbox = f.add_folder("INBOX", "inbox");
  auto add = [&](int n) {
    auto raw = fifty_kb_message(n);
    f.dovecot->save(sync::testing::kUser, "INBOX", raw);
    auto uid = f.dovecot->uids(sync::testing::kUser, "INBOX").back();
    auto m = store::testing::make_message(f.account.id, inbox, uid, fmt::format("long{}@example.org", n), "Long",
                                          1700000000 + n);
    m.size = static_cast<std::int64_t>(raw.size());
    return (*f.db->with_conn([&](store::Connection& c) { return store::store_message(c, m, false); }))->message_id;
  };

  constexpr int kRuns = 20;
  std::vector<std::int64_t> ids;
  for (int i = 0; i <= kRuns; ++i) ids.push_back(add(i));

  auto channel = std::make_shared<sync::RequestChannel>();
  std::thread worker([ctx = f.context(), channel]() mutable { sync::run_body_worker(std::move(ctx), channel, {}); });
  auto fetch = [&](std::int64_t id) {
    auto [reply, answer] = core::make_oneshot<core::Result<void>>();
    auto start = std::chrono::steady_clock::now();
    channel->send(sync::FetchBody{id, std::move(reply), start});
    auto outcome = answer.wait_for(60s);
    if (!outcome || !*outcome) std::fprintf(stderr, "body request failed\n");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  channel->send(sync::WarmUp{});
  fetch(ids[0]);  // the session is signed in and the inbox selected from here on

  std::vector<double> times;
  for (int i = 1; i <= kRuns; ++i) times.push_back(fetch(ids[i]));
  channel->send(sync::Stop{});
  worker.join();

  std::sort(times.begin(), times.end());
  std::printf("bench body_open_warm_median %.2f ms\n", times[times.size() / 2]);
  std::printf("bench body_open_warm_max %.2f ms\n", times.back());
  return 0;
}
