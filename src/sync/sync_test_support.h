// Helpers shared by the engine's integration tests: a private Dovecot with one account, the store
// and an EngineContext pointed at it, recording stand-ins for the desktop, and quick ways to fill
// server mailboxes. Test-only; not part of the library's interface.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipc/events.h"
#include "state/app_state.h"
#include "store/test_support.h"
#include "support/answer_limits.h"
#include "support/dovecot.h"
#include "support/temp_dir.h"
#include "support/imap_options.h"
#include "support/test_ca.h"
#include "sync/engine.h"
#include "sync/operations.h"

namespace tavrin::sync::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kUser = "ann@example.test";
inline constexpr std::string_view kPassword = "pw";

// Connection limits short enough that a broken test fails fast.
inline net::imap::ConnectOptions fast_connect() {
  net::imap::ConnectOptions o;
  o.tls.extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
  // Dovecot answers every step; a loaded machine can still take seconds to schedule it.
  o.timeouts.connect = tavrin::testing::kImapAnsweredStep;
  o.timeouts.greeting = tavrin::testing::kImapAnsweredStep;
  o.timeouts.tls = tavrin::testing::kImapAnsweredStep;
  o.timeouts.sign_in = tavrin::testing::kImapAnsweredStep;
  o.timeouts.command_inactivity = 30s;
  return o;
}

// Records what the engine asks of the desktop.
class RecordingHost : public EngineHost {
 public:
  void notify_new_mail(const std::vector<std::int64_t>& ids) override {
    std::lock_guard lock(mutex_);
    notified_.push_back(ids);
  }
  void refresh_unread_badge() override {
    std::lock_guard lock(mutex_);
    ++badge_refreshes_;
  }
  bool main_window_visible() override { return visible; }

  std::vector<std::vector<std::int64_t>> notified() const {
    std::lock_guard lock(mutex_);
    return notified_;
  }
  int badge_refreshes() const {
    std::lock_guard lock(mutex_);
    return badge_refreshes_;
  }

  bool visible = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::int64_t>> notified_;
  int badge_refreshes_ = 0;
};

// Records every broadcast event and lets a test wait until one it looks for has arrived.
class WaitingEventSink : public ipc::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
    }
    changed_.notify_all();
  }
  void emit_to(std::string_view, std::string_view event, const nlohmann::ordered_json& payload) override {
    emit_all(event, payload);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Compact payload texts of one event, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.payload.dump());
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits until `done(events)` holds; false when `limit` passed first.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }
  // Waits for a sync:status event with this "state".
  bool wait_for_status(std::string_view state, std::chrono::milliseconds limit) {
    return wait_until(
        [&](const std::vector<Event>& events) {
          for (const auto& e : events)
            if (e.name == "sync:status" && e.payload["state"] == state) return true;
          return false;
        },
        limit);
  }
  // Waits for an event with this name and payload (compact JSON).
  bool wait_for(std::string_view name, std::string_view payload, std::chrono::milliseconds limit) {
    return wait_until(
        [&](const std::vector<Event>& events) {
          for (const auto& e : events)
            if (e.name == name && e.payload.dump() == payload) return true;
          return false;
        },
        limit);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A short raw message.
inline std::string raw_message(int n, std::string_view subject_prefix = "Message") {
  return fmt::format(
      "From: Bob Sender <bob@example.org>\r\nTo: {}\r\nSubject: {} {}\r\nMessage-ID: <m{}.{}@example.org>\r\n"
      "Date: Mon, 1 Jan 2024 {:02}:{:02}:00 +0000\r\n\r\nBody of message {}.\r\n",
      kUser, subject_prefix, n, subject_prefix, n, (n / 60) % 24, n % 60, n);
}

// Puts `count` messages (numbered from `first`) into `mailbox` in one `doveadm import` from a
// maildir written here, far faster than one `doveadm save` per message.
inline void import_messages(tavrin::testing::Dovecot& dovecot, std::string_view mailbox, int count, int first = 1,
                            std::string_view subject_prefix = "Message",
                            const std::function<std::string(int)>& make = {}) {
  tavrin::testing::TempDir source("tavrin-import");
  namespace fs = std::filesystem;
  std::string sub = mailbox == "INBOX" ? std::string() : fmt::format(".{}", mailbox);
  fs::path box = source.path() / "src" / sub;
  for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(box / d);
  for (int i = 0; i < count; ++i) {
    int n = first + i;
    tavrin::testing::write_file(box / "cur" / fmt::format("{}.{:06}.tavrin:2,", 1700000000 + n, n),
                                make ? make(n) : raw_message(n, subject_prefix));
  }
  // doveadm reads the source as the mail user.
  for (const auto& entry : fs::recursive_directory_iterator(source.path())) ::chmod(entry.path().c_str(), 0777);
  ::chmod(source.path().c_str(), 0777);
  auto out = dovecot.doveadm({"import", "-u", std::string(kUser), "-s", "maildir:" + (source.path() / "src").string(),
                              "", "mailbox", std::string(mailbox), "all"});
  ASSERT_TRUE(out.has_value()) << dovecot.log();
}

using tavrin::testing::eventually;

// Options of a Dovecot whose per-mailbox rights a test can take away and give back.
inline tavrin::testing::DovecotOptions with_rights() {
  tavrin::testing::DovecotOptions options;
  options.acl = true;
  return options;
}

// A private Dovecot with one account, a store holding that account, and an EngineContext. The
// store and the engine's data live in `data_folder`, by default the fixture's own folder.
class MailFixture {
 public:
  explicit MailFixture(tavrin::testing::DovecotOptions options = {}, std::filesystem::path data_folder = {})
      : data_dir(data_folder.empty() ? dir.path() : std::move(data_folder)) {
    dovecot = tavrin::testing::Dovecot::start(std::move(options));
    if (!dovecot) return;
    dovecot->add_user(kUser, kPassword);
    account = store::testing::make_account("acct-1", std::string(kUser));
    account.imap_host = "127.0.0.1";
    account.imap_port = dovecot->tls_port();
    open_store("tavrin.db");
  }

  // Replaces the store with a new one, <data folder>/<file_name>, holding only the account (for a
  // benchmark that repeats a first synchronisation). Contexts made before keep the old store.
  void open_store(std::string_view file_name, store::BodyIndexTimings body_index = {}) {
    store::DbOptions db_options;
    db_options.slow_log = [](std::string_view) {};
    db_options.body_index = body_index;
    db = std::make_unique<store::Db>(
        store::testing::must(store::Db::open(data_dir / file_name, std::move(db_options))));
    store::testing::must(db->with_conn([&](store::Connection& c) { return store::insert_account(c, account); }));
  }

  EngineServices services() {
    EngineServices s{*db};
    s.events = &events;
    s.host = &host;
    s.data_dir = data_dir;
    s.connect = fast_connect();
    s.credentials = [](const store::Account&, accounts::AccessTokenCache::Locked&) {
      return core::Result<net::LoginCredential>(net::LoginCredential::password(std::string(kPassword)));
    };
    return s;
  }

  EngineContext context() {
    return EngineContext{
        .account = account,
        .slot = make_session_slot({"127.0.0.1", dovecot->tls_port(), std::string(kUser)},
                                  [] { return core::Result<net::LoginCredential>(net::LoginCredential::password("pw")); },
                                  fast_connect()),
        .db = *db,
        .events = &events,
        .host = &host,
        .data_dir = data_dir};
  }

  // Makes the store's writer refuse every write, as a read-only file does, or take writes again.
  void set_query_only(bool on) {
    store::testing::must(db->with_conn([&](store::Connection& c) {
      return c.execute_batch(on ? "PRAGMA query_only = ON" : "PRAGMA query_only = OFF");
    }));
  }

  std::int64_t add_folder(std::string_view imap_name, std::optional<std::string> role) {
    return store::testing::must(db->with_conn([&](store::Connection& c) -> core::Result<std::int64_t> {
      TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name, sort_order) "
                       "VALUES (?1, ?2, ?3, ?2, 0)",
                       account.id, imap_name, role));
      return c.last_insert_rowid();
    }));
  }

  // The first column of the first row as an integer; -1 for no row or NULL.
  template <class... A>
  std::int64_t scalar(std::string_view sql, const A&... args) {
    return store::testing::must(db->with_conn([&](store::Connection& c) -> core::Result<std::int64_t> {
      auto stmt = TV_TRY(c.prepare(sql));
      stmt.bind_all(args...);
      auto v = TV_TRY(stmt.query_row([](const store::Row& r) -> core::Result<std::int64_t> {
        return TV_TRY(r.opt_int64(0)).value_or(-1);
      }));
      return v.value_or(-1);
    }));
  }
  template <class... A>
  std::vector<std::string> texts(std::string_view sql, const A&... args) {
    return store::testing::must(db->with_conn([&](store::Connection& c) -> core::Result<std::vector<std::string>> {
      auto stmt = TV_TRY(c.prepare(sql));
      stmt.bind_all(args...);
      return stmt.query_all([](const store::Row& r) { return r.text_or_empty(0); });
    }));
  }

  tavrin::testing::TempDir dir{"tavrin-engine"};
  std::filesystem::path data_dir;
  std::unique_ptr<tavrin::testing::Dovecot> dovecot;
  std::unique_ptr<store::Db> db;
  store::Account account;
  WaitingEventSink events;
  RecordingHost host;
};

// The fixture account's engine running in an application state's engine map, as set-up starts
// it, for tests of commands that reach the engine; ended (taken out of the map, then dropped,
// which joins its threads) when this goes.
class EngineInState {
 public:
  EngineInState(state::AppState& state, MailFixture& fx) : state_(state), account_id_(fx.account.id) {
    std::lock_guard lock(state_.engines_mutex);
    state_.engines[account_id_] = start_sync_engine(fx.services(), fx.account);
  }
  ~EngineInState() {
    std::shared_ptr<EngineHandle> engine;
    {
      std::lock_guard lock(state_.engines_mutex);
      engine = std::move(state_.engines[account_id_]);
      state_.engines.erase(account_id_);
    }
  }
  EngineInState(const EngineInState&) = delete;
  EngineInState& operator=(const EngineInState&) = delete;

  EngineHandle& handle() {
    std::lock_guard lock(state_.engines_mutex);
    return *state_.engines.at(account_id_);
  }

 private:
  state::AppState& state_;
  std::string account_id_;
};

// The store at `path` opened afresh in a forked child, which ends with status 3 when it cannot be.
inline store::Db open_store_in_child(const std::filesystem::path& path) {
  store::DbOptions options;
  options.slow_log = [](std::string_view) {};
  auto db = store::Db::open(path, std::move(options));
  if (!db) ::_exit(3);
  return std::move(*db);
}

// Replays the fixture account's queued operations in a child process (forked from this one, which
// must run no thread of its own then) that kills itself with SIGKILL when a send reaches the step
// `kill_at` (OpServices::reached); with an empty `kill_at` it runs to the end. Answers the child's
// wait status.
inline int replay_in_child(MailFixture& f, const std::string& kill_at) {
  const auto db_path = f.data_dir / "tavrin.db";
  const auto account = f.account;
  const auto port = f.dovecot->tls_port();
  const pid_t pid = ::fork();
  if (pid == 0) {
    {
      auto db = open_store_in_child(db_path);
      EngineContext ctx{.account = account,
                        .slot = make_session_slot(
                            {"127.0.0.1", port, std::string(kUser)},
                            [] { return core::Result<net::LoginCredential>(net::LoginCredential::password("pw")); },
                            fast_connect()),
                        .db = db};
      OpServices services;
      services.reached = [&](std::string_view step) {
        if (step == kill_at) ::raise(SIGKILL);
      };
      replay_pending_ops(ctx, services);
    }
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// Runs the fixture account's engine in a child process (forked from this one, which must run no
// thread of its own then) until it is killed; answers its pid, or -1.
inline pid_t engine_in_child(MailFixture& f) {
  const auto db_path = f.data_dir / "tavrin.db";
  const auto account = f.account;
  auto services = f.services();
  const pid_t pid = ::fork();
  if (pid == 0) {
    services.db = open_store_in_child(db_path);
    services.events = nullptr;
    services.host = nullptr;
    services.timeouts.sync_tick = std::chrono::hours(1);
    auto engine = start_sync_engine(services, account);
    for (;;) ::pause();
  }
  return pid;
}

}  // namespace tavrin::sync::testing
