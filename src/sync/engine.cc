/*
 * Starts, feeds and tears down the worker threads that keep one mail account in step with its
 * server. Requests travel as messages: the helpers below put them on the sync or the body channel,
 * a worker takes them off, and body requests get their answer through a one-shot reply. The
 * workers share the two channels, two cancel tokens, a running count and one token cache, while
 * each context gets its own session slot. Shutdown relies on order: a worker closes and drains its
 * channel before it counts itself as ended, and the sync worker's end is what ends the IDLE
 * watcher.
 */
#include "sync/engine.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>
#include <utility>

#include "core/log.h"
#include "store/mail_state.h"
#include "sync/body_worker.h"
#include "sync/idle_watcher.h"
#include "sync/message_sender.h"
#include "sync/operations.h"
#include "sync/sync_worker.h"

namespace tavrin::sync {

using core::AppError;
using core::Result;

// The threads hold a raw pointer to this object, so it must stay at one address and outlive them.
// Moving the unique_ptr into the handle keeps the address.
struct EngineHandle::Parts {
  std::string account_id;
  // Shared ownership, because the sync worker's context and the message sender's callback keep
  // copies of these channel pointers.
  std::shared_ptr<RequestChannel> sync_channel = std::make_shared<RequestChannel>();
  std::shared_ptr<RequestChannel> body_channel = std::make_shared<RequestChannel>();
  // Fired at teardown: cuts every blocking network call of the three workers short.
  core::CancelToken teardown;
  // Fired when the sync worker ends (or at teardown): ends the IDLE watcher's wait at once.
  core::CancelToken idle_cancel;
  // Workers that have not yet ended: set to 3 at start, lowered once by each thread as its last
  // step.
  std::atomic<int> running{0};
  // Declared last: destroyed (stop requested, joined) first.
  std::jthread idle;
  std::jthread body;
  std::jthread sync;
};

namespace {

// How often a cancellable wait for the body worker looks at its cancel token.
constexpr std::chrono::milliseconds kCancelPollStep{50};

// Closes a worker's channel once its worker has ended, and drops what is still queued so that
// any waiting requester learns at once that no answer will come.
void close_and_drain(RequestChannel& channel) {
  // Closing comes first: a request sent between a drain and a later close would stay queued and
  // its requester would wait for the full time-out.
  channel.close();
  while (channel.try_receive()) {
  }
}

CredentialSource default_credential_source() {
  return [](const store::Account& account, accounts::AccessTokenCache::Locked& cache) {
    // Built once, at the first credential lookup, then shared by every engine that uses the
    // default source.
    static const accounts::CredentialServices services = accounts::default_credential_services();
    return accounts::resolve_login_credentials(account, cache, services);
  };
}

}  // namespace

std::shared_ptr<spdlog::logger> engine_log() { return core::logger("vund_lib::mail::sync"); }

EngineHandle::EngineHandle(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

EngineHandle::~EngineHandle() {
  if (!parts_) return;
  // Stop wakes workers that wait on their channels; the two tokens then cut short those that are
  // inside a network call.
  request_stop(*this);
  parts_->teardown.cancel();
  parts_->idle_cancel.cancel();
  // Assigning an empty jthread requests stop and joins the old thread, so all three have ended
  // before the channels and tokens they use are destroyed.
  parts_->sync = {};
  parts_->body = {};
  parts_->idle = {};
}

const std::string& EngineHandle::account_id() const { return parts_->account_id; }
RequestChannel& EngineHandle::sync_sender() { return *parts_->sync_channel; }
RequestChannel& EngineHandle::body_sender() { return *parts_->body_channel; }
bool EngineHandle::finished() const { return parts_->running.load() == 0; }

std::shared_ptr<EngineHandle> start_sync_engine(EngineServices services, store::Account account) {
  auto parts = std::make_unique<EngineHandle::Parts>();
  parts->account_id = account.id;
  // Stays valid after `parts` is moved into the handle below, since only the ownership moves.
  EngineHandle::Parts* p = parts.get();

  const bool visible = services.host != nullptr && services.host->main_window_visible();

  auto token_cache = std::make_shared<accounts::AccessTokenCache>();
  CredentialSource source = services.credentials ? services.credentials : default_credential_source();
  // Runs later on worker threads, so it captures copies. The lock is held through the whole
  // lookup, which makes workers that need a credential at the same moment take turns on the one
  // cache.
  CredentialResolver resolver = [token_cache, account, source]() -> Result<net::LoginCredential> {
    auto locked = token_cache->lock();
    return source(account, locked);
  };
  SignInTarget target = sign_in_target(account.email, account.imap_user, account.imap_host, account.imap_port);

  // Called once each for the body worker, the sync worker and the message sender, so none of them
  // shares a session slot with another.
  auto make_context = [&](std::shared_ptr<RequestChannel> body_sender) {
    net::imap::ConnectOptions connect = services.connect;
    connect.cancel = p->teardown;
    return EngineContext{.account = account,
                         .slot = make_session_slot(target, resolver, connect, services.session_timeouts, services.clock),
                         .db = services.db,
                         .events = services.events,
                         .host = services.host,
                         .data_dir = services.data_dir,
                         .timeouts = services.timeouts,
                         .clock = services.clock,
                         .body_worker_sender = std::move(body_sender),
                         .cancel = p->teardown};
  };

  // Set before the first thread starts; a worker that ended at once would otherwise lower the
  // count below zero.
  p->running = 3;

  net::imap::ConnectOptions idle_connect = services.connect;
  // Not the teardown token: after a plain request_stop only the sync worker's end fires this one,
  // and the watcher must end then too.
  idle_connect.cancel = p->idle_cancel;
  IdleWatcherTimings timings;
  timings.reissue = services.timeouts.imap_idle_reissue;
  p->idle = std::jthread([p, target, resolver, idle_connect, timings](std::stop_token stop) {
    run_idle_watcher(target, resolver, idle_connect, p->sync_channel, timings, stop);
    --p->running;
  });

  p->body = std::jthread([p, ctx = make_context(nullptr)](std::stop_token stop) mutable {
    run_body_worker(std::move(ctx), p->body_channel, stop);
    close_and_drain(*p->body_channel);
    --p->running;
  });

  // Messages go out on a thread of their own, so that a slow outgoing server holds back no other
  // change; each outcome wakes the sync worker, whose replay carries it on.
  EngineContext sync_ctx = make_context(p->body_channel);
  sync_ctx.sender = std::make_shared<MessageSender>(
      [send_ctx = make_context(nullptr)](const SendJob& job) mutable { return send_queued_message(send_ctx, job); },
      [channel = p->sync_channel] { channel->send(ReplayOps{}); });
  p->sync = std::jthread([p, ctx = std::move(sync_ctx)](std::stop_token stop) mutable {
    run_sync_worker(ctx, *p->sync_channel, stop);
    // A message in flight ends first: answered, or cut short at teardown.
    ctx.sender.reset();
    // Done after the sender is gone, so a ReplayOps sent by its last outcome is drained here as
    // well.
    close_and_drain(*p->sync_channel);
    p->idle_cancel.cancel();
    --p->running;
  });

  auto handle = std::make_shared<EngineHandle>(std::move(parts));
  if (visible) request_warm_up(*handle);
  return handle;
}

void request_sync_now(EngineHandle& handle) { handle.sync_sender().send(SyncNow{}); }
void request_ops_replay(EngineHandle& handle) { handle.sync_sender().send(ReplayOps{}); }
void request_warm_up(EngineHandle& handle) { handle.body_sender().send(WarmUp{}); }

void request_stop(EngineHandle& handle) {
  handle.sync_sender().send(Stop{});
  handle.body_sender().send(Stop{});
}

Result<void> request_message_body(EngineHandle& handle, std::int64_t message_id, const core::Timeouts& timeouts,
                                  const std::optional<core::CancelToken>& cancel) {
  auto [reply, answer] = core::make_oneshot<Result<void>>();
  const auto now = std::chrono::steady_clock::now();
  if (!handle.body_sender().send(FetchBody{message_id, std::move(reply), now}))
    return AppError::other("sync", "sync engine is not running");
  // The limit counts from the moment of the request, not from each step. With a limit of 120 ms
  // and a cancel token, the waits end at about 50, 100 and 120 ms; without a token there is one
  // wait to the end.
  const auto end = now + timeouts.engine_request;
  for (;;) {
    // With a cancel token the wait goes in short steps, so that a cancellation ends it promptly.
    auto step_end = cancel ? std::min(end, std::chrono::steady_clock::now() + kCancelPollStep) : end;
    auto outcome = answer.wait_until(step_end);
    // An answer is looked at before the cancel token and the deadline, so a result that has
    // arrived wins over both. Giving up does not withdraw the request from the body worker.
    if (outcome) return std::move(*outcome);
    if (outcome.error() == core::OneshotError::dropped)
      return AppError::other("sync", "sync engine dropped the request");
    if (cancel && cancel->is_cancelled()) return AppError::other("sync", "cancelled");
    if (std::chrono::steady_clock::now() >= end) return AppError::other("sync", "timed out fetching message body");
  }
}

void prefetch_bodies(EngineHandle& handle, const std::vector<std::int64_t>& message_ids,
                     const core::Timeouts& timeouts) {
  auto [reply, answer] = core::make_oneshot<Result<void>>();
  std::vector<BodyReply> replies;
  replies.push_back(std::move(reply));
  // The reply serves only as an end signal: the worker drops it when the prefetch is over, which
  // ends the wait below, so that outcome is ignored.
  if (!handle.body_sender().send(Prefetch{message_ids, std::move(replies)})) return;
  (void)answer.wait_for(timeouts.engine_request);
}

Result<void> ensure_message_body_downloaded(store::Db& db, const EngineMap& engines, std::int64_t message_id,
                                            const core::Timeouts& timeouts,
                                            const std::optional<core::CancelToken>& cancel) {
  auto state = TV_TRY(db.with_conn([&](store::Connection& conn) { return store::effective_body_state(conn, message_id); }));
  // Only state 0 leads to a download; no state or any other value returns success at once.
  if (!state || *state != 0) return core::ok();
  auto account = TV_TRY(db.with_conn([&](store::Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = TV_TRY(conn.prepare_cached("SELECT account_id FROM messages WHERE id = ?1"));
    stmt.bind_all(message_id);
    return stmt.query_row([](const store::Row& r) { return r.text(0); });
  }));
  if (!account) return core::ok();
  auto it = engines.find(*account);
  // The store reads are finished by now, so no connection is held during the wait. Success from
  // this function therefore does not prove that the body is stored.
  if (it != engines.end() && it->second) (void)request_message_body(*it->second, message_id, timeouts, cancel);
  return core::ok();
}

std::int64_t unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The cast drops fractions, so 12.9 s gives 12, and a clock at -5 s gives 0.
  return seconds.count() < 0 ? 0 : seconds.count();
}

}  // namespace tavrin::sync
