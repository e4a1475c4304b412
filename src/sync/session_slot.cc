/*
 * Signs in to an IMAP account and keeps the session in a SessionSlot for the calls that follow.
 * open_account_session fills an empty slot for select_folder, use_condstore and, through the
 * latter, probe_folder_status; warm_up_session fills it from hedge_pending_login instead, which
 * can race two sign-ins. The racing threads share only a Race, guarded by its mutex, and the slot
 * itself is written by the calling thread alone. IMAP errors are mapped to AppError on the way
 * out, so callers can tell a lost connection from a folder that would not open.
 */
#include "sync/session_slot.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"

namespace tavrin::sync {

using core::AppError;
using Steady = std::chrono::steady_clock;

namespace {

// A start that lies in the future counts as 0 instead of wrapping to a huge unsigned number.
std::uint64_t ms_since(Steady::time_point start) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// One sign-in racing on a thread of its own.
struct Attempt {
  core::CancelToken cancel;
  std::thread thread;
  bool done = false;  // guarded by Race::mutex
  std::optional<core::Result<net::ImapSession>> result;  // guarded by Race::mutex
  Steady::time_point finished;  // guarded by Race::mutex
};

// The attempt threads hold references into this struct, so finish must join them before it goes
// out of scope.
struct Race {
  std::mutex mutex;
  std::condition_variable changed;
  Attempt attempts[2];
};

// The thread gets its own copy of fn. The result is stored before done is set, both under the
// mutex, so whoever sees done as true may dereference result.
void launch(Race& race, int index, const SignInFn& fn) {
  Attempt& a = race.attempts[index];
  a.thread = std::thread([&race, &a, fn] {
    auto result = fn(a.cancel);
    {
      std::lock_guard lock(race.mutex);
      a.result.emplace(std::move(result));
      a.done = true;
      a.finished = Steady::now();
    }
    race.changed.notify_all();
  });
}

// Cancels every attempt but the winner (whose session keeps its connection) and waits for all
// threads.
void finish(Race& race, int winner = -1) {
  for (int i = 0; i < 2; ++i) {
    Attempt& a = race.attempts[i];
    // The second attempt has no thread when the race ended before a user was waiting.
    if (!a.thread.joinable()) continue;
    if (i != winner) a.cancel.cancel();
    // The caller must not hold race.mutex here: the thread takes it to store its result, and the
    // join would never end.
    a.thread.join();
  }
}

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

}  // namespace

bool is_connection_failure(const AppError& error) {
  // Errors of other kinds are ruled out before their code is looked at. The "folder" code made by
  // folder_error is not in the list, so a folder that cannot be opened does not count as a lost
  // connection.
  if (error.kind() != AppError::Kind::Other) return false;
  auto code = error.code();
  return code == "network" || code == "tls" || code == "auth" || code == "oauth" || code == "oauth_expired";
}

SignInTarget sign_in_target(std::string_view email, const std::optional<std::string>& imap_user,
                            std::string_view imap_host, std::uint16_t imap_port) {
  SignInTarget t;
  t.host = std::string(imap_host);
  t.port = imap_port;
  t.user = imap_user && !imap_user->empty() ? *imap_user : std::string(email);
  return t;
}

SessionSlot make_session_slot(SignInTarget target, CredentialResolver resolve_credentials,
                              net::imap::ConnectOptions connect_options, SessionTimeouts timeouts,
                              const core::Clock* clock) {
  SessionSlot slot;
  slot.target = std::move(target);
  slot.resolve_credentials = std::move(resolve_credentials);
  slot.connect_options = std::move(connect_options);
  slot.timeouts = timeouts;
  slot.clock = clock;
  // Read from the slot's own clock, as warm_up_session subtracts this value from that clock's
  // time; a reading from another clock would make the idle time meaningless.
  slot.last_used = clock->steady_now();
  return slot;
}

SignInResult sign_in_account(const SignInTarget& target, const CredentialResolver& resolve_credentials,
                             net::imap::ConnectOptions options, std::optional<core::CancelToken> cancel) {
  auto start = Steady::now();
  auto credential = resolve_credentials();
  std::uint64_t cred_ms = ms_since(start);
  // Without a credential no connection is tried, but the time spent resolving is still reported.
  if (!credential) return SignInResult{std::unexpected(std::move(credential).error()), cred_ms};
  if (cancel) options.cancel = *cancel;
  return SignInResult{net::imap::imap_connect(target.host, target.port, target.user, *credential, options), cred_ms};
}

core::Result<net::ImapSession*> open_account_session(SessionSlot& slot, std::optional<net::Deadline> deadline) {
  if (slot.session) return &*slot.session;
  auto options = slot.connect_options;
  // The earlier limit wins: with 30 s left in the options and 10 s in `deadline`, the sign-in gets
  // 10 s. Without a `deadline` the options keep their own.
  if (deadline && (!options.deadline || *deadline < *options.deadline)) options.deadline = deadline;
  auto signed_in = sign_in_account(slot.target, slot.resolve_credentials, std::move(options));
  slot.cred_ms = signed_in.cred_ms;
  if (!signed_in.session) return std::unexpected(std::move(signed_in.session).error());
  slot.keep_session(std::move(*signed_in.session));
  return &*slot.session;
}

core::Result<bool> use_condstore(SessionSlot& slot) {
  // Opening comes first, so on success slot.session is set even when the answer is already
  // remembered; probe_folder_status relies on that.
  auto* session = TV_TRY(open_account_session(slot));
  if (slot.condstore) return *slot.condstore;
  // A command the server refuses leaves the session as it was, without CONDSTORE; any other
  // failure is the connection's.
  auto refused = [](const net::imap::ImapError& e) {
    return e.kind == net::imap::ImapError::Kind::No || e.kind == net::imap::ImapError::Kind::Bad;
  };
  bool usable = false;
  if (auto capabilities = session->capability()) {
    usable = capabilities->has("CONDSTORE") && capabilities->has("ENABLE");
  } else if (!refused(capabilities.error())) {
    return net::imap::map_imap_error(capabilities.error());
  }
  if (usable) {
    auto enabled = session->run(net::imap::Command("ENABLE CONDSTORE"));
    if (!enabled && !refused(enabled.error())) return net::imap::map_imap_error(enabled.error());
    usable = enabled.has_value();
  }
  // A refusal is remembered as false and not asked again on this session. The error returns above
  // skip this line, so after them the next call asks anew.
  slot.condstore = usable;
  return usable;
}

HedgeOutcome hedge_pending_login(const SignInFn& first, const SignInFn& second, Steady::time_point first_started,
                                 const RequestWatch& watch, Steady::time_point deadline) {
  Race race;
  launch(race, 0, first);
  HedgeOutcome outcome;
  // Called with race.mutex released, since finish joins the threads.
  auto timed_out = [&] {
    finish(race);
    outcome.error = AppError::other("network", "timed out signing in");
    return std::move(outcome);
  };

  // Phase one: the background sign-in alone, while the queue is watched.
  for (;;) {
    bool first_done;
    {
      std::unique_lock lock(race.mutex);
      // The wait is cut into slices of at most 10 ms because a new request does not notify
      // `changed`; the queue is seen only by calling watch between slices.
      race.changed.wait_until(lock, std::min(deadline, Steady::now() + std::chrono::milliseconds(10)),
                              [&] { return race.attempts[0].done; });
      first_done = race.attempts[0].done;
    }
    QueueSignal signal = watch ? watch() : QueueSignal::None;
    // A result with no signal is taken at once. When both are there, a coin decides: either the
    // result is taken, or the signal is acted on, so that a stop drops the finished sign-in and a
    // waiting user leads to phase two, where a finished success can still win.
    bool take_first = first_done && (signal == QueueSignal::None || coin());
    if (take_first) {
      finish(race, 0);
      auto& result = *race.attempts[0].result;
      if (result) outcome.session.emplace(std::move(*result));
      else outcome.error = std::move(result).error();
      return outcome;
    }
    if (signal == QueueSignal::Stop) {
      finish(race);
      outcome.stopped = true;
      return outcome;
    }
    if (signal == QueueSignal::UserWaiting) break;
    // Checked last, so a result or signal found in the same pass still counts although the
    // deadline has come.
    if (Steady::now() >= deadline) return timed_out();
  }

  // Phase two: a user waits; a spare sign-in races the background one.
  std::uint64_t background_ms = ms_since(first_started);
  auto hedge_start = Steady::now();
  launch(race, 1, second);
  std::string winner;
  int winner_index = -1;
  for (;;) {
    std::unique_lock lock(race.mutex);
    // One failure alone does not end the wait, as the other attempt may still succeed; it takes a
    // success or two finished attempts.
    race.changed.wait_until(lock, std::min(deadline, Steady::now() + std::chrono::milliseconds(10)), [&] {
      return (race.attempts[0].done && *race.attempts[0].result) || (race.attempts[1].done && *race.attempts[1].result) ||
             (race.attempts[0].done && race.attempts[1].done);
    });
    bool ok0 = race.attempts[0].done && race.attempts[0].result->has_value();
    bool ok1 = race.attempts[1].done && race.attempts[1].result->has_value();
    if (ok0 || ok1) {
      int pick = ok0 && ok1 ? (coin() ? 0 : 1) : (ok0 ? 0 : 1);
      outcome.session.emplace(std::move(**race.attempts[pick].result));
      winner = pick == 0 ? "first" : "second";
      winner_index = pick;
      // Released before the finish below, whose joins need the threads to be able to take the
      // mutex.
      lock.unlock();
      break;
    }
    if (race.attempts[0].done && race.attempts[1].done) {
      // The failure that came later is reported: if attempt 0 failed at 3 s and attempt 1 at 5 s,
      // the error is that of attempt 1. Equal times also give attempt 1.
      int last = race.attempts[0].finished > race.attempts[1].finished ? 0 : 1;
      AppError error = race.attempts[last].result->error();
      winner = fmt::format("none ({} ({}))", error.code(), error.display());
      outcome.error = std::move(error);
      lock.unlock();
      break;
    }
    lock.unlock();
    if (Steady::now() >= deadline) return timed_out();
  }
  // With no winner the index is still -1, so neither attempt is spared the cancel; both have
  // finished by then and the joins return quickly.
  finish(race, winner_index);
  core::append_log_line("vund-slow.log",
                        fmt::format("login hedged for a click: background login pending {}ms, settled {}ms later, "
                                    "winner={}",
                                    background_ms, ms_since(hedge_start), winner));
  return outcome;
}

namespace {

// A "network" error passes through unwrapped so that is_connection_failure still recognises it;
// wrapped as "folder" it would look like trouble with one folder.
AppError folder_error(std::string_view folder, AppError mapped) {
  if (mapped.is_other("network")) return mapped;
  return AppError::other("folder", fmt::format("cannot open {}: {}", folder, mapped.message()));
}

// Shared body of select_folder and select_change_folder, which differ in the `map` that words a
// failed SELECT and in whether a deadline can be given.
core::Result<net::ImapSession*> select_mapped(SessionSlot& slot, std::string_view folder,
                                              std::optional<net::Deadline> deadline,
                                              AppError (*map)(std::string_view, const net::imap::ImapError&)) {
  if (slot.session && slot.selected_folder && *slot.selected_folder == folder) return &*slot.session;
  auto session = TV_TRY(open_account_session(slot, deadline));
  auto selected = session->select(folder, deadline);
  if (!selected) return map(folder, selected.error());
  slot.selected_folder = std::string(folder);
  return session;
}

}  // namespace

AppError map_select_error(std::string_view folder, const net::imap::ImapError& error) {
  return folder_error(folder, net::imap::map_imap_error(error));
}

AppError map_change_select_error(std::string_view folder, const net::imap::ImapError& error) {
  return folder_error(folder, net::imap::map_command_error(error));
}

core::Result<net::ImapSession*> select_folder(SessionSlot& slot, std::string_view folder,
                                              std::optional<net::Deadline> deadline) {
  return select_mapped(slot, folder, deadline, map_select_error);
}

core::Result<net::ImapSession*> select_change_folder(SessionSlot& slot, std::string_view folder) {
  return select_mapped(slot, folder, std::nullopt, map_change_select_error);
}

net::imap::ImapResult<void> keepalive_noop(net::ImapSession& session, std::chrono::milliseconds limit) {
  return session.noop(net::deadline_after(limit));
}

core::Result<void> warm_up_session(SessionSlot& slot, const RequestWatch& watch, const InboxLookup& inbox) {
  // The idle time must exceed the limit: with the default of 60 s, a session idle for exactly 60 s
  // is not checked.
  if (slot.session && slot.clock->steady_now() - slot.last_used > slot.timeouts.idle_before_noop) {
    if (keepalive_noop(*slot.session, slot.timeouts.noop_check)) {
      slot.last_used = slot.clock->steady_now();
    } else {
      // Leaves the slot empty, so the sign-in further down replaces the dead session within the
      // same warm-up.
      slot.drop_session();
    }
  }
  auto found = TV_TRY(inbox());
  if (!found) return core::ok();
  const std::string& inbox_name = *found;
  if (slot.session && slot.selected_folder == inbox_name) return core::ok();
  auto started = Steady::now();
  // One end time for both steps: a sign-in that takes 45 s of the default 60 s leaves 15 s for the
  // SELECT.
  const auto limit_end = started + slot.timeouts.hedged_sign_in;
  if (!slot.session) {
    // Copies what it needs from the slot, because it runs on other threads while the slot belongs
    // to this one. For the same reason only the session is passed on, and slot.cred_ms keeps its
    // earlier value.
    SignInFn attempt = [target = slot.target, resolve = slot.resolve_credentials,
                        options = slot.connect_options](const core::CancelToken& cancel) {
      return sign_in_account(target, resolve, options, cancel).session;
    };
    auto outcome = hedge_pending_login(attempt, attempt, started, watch, limit_end);
    if (outcome.error) return std::unexpected(std::move(*outcome.error));
    // A stopped outcome has neither error nor session, and the slot stays empty.
    if (outcome.session) {
      slot.keep_session(std::move(*outcome.session));
      slot.last_used = slot.clock->steady_now();
    }
  }
  // Pending requests go before the SELECT. After a stop this return also matters because
  // select_folder would start a sign-in of its own on the empty slot.
  if (watch && watch() != QueueSignal::None) return core::ok();
  auto selected = select_folder(slot, inbox_name, limit_end);
  if (!selected) {
    // Past the shared limit, whatever error the SELECT gave is reported as the time-out.
    if (Steady::now() >= limit_end) return AppError::other("network", "timed out signing in");
    return std::unexpected(std::move(selected).error());
  }
  slot.last_used = slot.clock->steady_now();
  return core::ok();
}

core::Result<FolderStatus> probe_folder_status(SessionSlot& slot, std::string_view imap_name) {
  const bool condstore = TV_TRY(use_condstore(slot));
  auto* session = &*slot.session;
  auto status = session->status(imap_name, condstore ? "(UIDVALIDITY UIDNEXT MESSAGES UNSEEN HIGHESTMODSEQ)"
                                                     : "(UIDVALIDITY UIDNEXT MESSAGES UNSEEN)");
  if (!status) return net::imap::map_imap_error(status.error());
  auto item = [&](std::string_view name) {
    auto v = status->item(name);
    // A missing item or one above 4294967295 becomes 0 rather than being cut to its low 32 bits.
    // HIGHESTMODSEQ skips this helper, as it needs all 64 bits and keeps "none" apart from 0.
    return v && *v <= UINT32_MAX ? static_cast<std::uint32_t>(*v) : 0u;
  };
  return FolderStatus{item("UIDVALIDITY"), item("UIDNEXT"), item("MESSAGES"), item("UNSEEN"),
                      status->item("HIGHESTMODSEQ")};
}

bool status_unchanged(const StoredFolderStatus& stored, const FolderStatus& status) {
  // Tested first because the four counters can all match while a flag has changed: stored 118
  // against a probed 120 means changed. A probe without the number leaves the decision to the
  // counters.
  if (status.highest_modseq &&
      (!stored.highest_modseq || static_cast<std::uint64_t>(*stored.highest_modseq) != *status.highest_modseq))
    return false;
  // A value never stored counts as changed, so a folder without a full stored status is not taken
  // as up to date.
  return stored.uidvalidity && stored.uidnext && stored.exists && stored.unseen &&
         *stored.uidvalidity == status.uidvalidity && *stored.uidnext == status.uidnext &&
         *stored.exists == status.messages && *stored.unseen == status.unseen;
}

}  // namespace tavrin::sync
