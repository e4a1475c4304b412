#include "shell/app_core.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "ipc/fakes.h"
#include "platform/fake/fake_desktop.h"
#include "store/mail_state.h"
#include "store/settings.h"
#include "store/test_support.h"
#include "support/temp_dir.h"

namespace tavrin::shell {
namespace {

using store::testing::make_message;

// Runs posted work only when the test asks, on the test's thread, as the UI thread would.
class FakeUi final : public DesktopUi {
 public:
  void post_to_ui(std::move_only_function<void()> fn) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  void show_main_window() override { ++main_shown; }
  bool main_window_focused() const override { return focused; }
  void show_unread_count(std::int64_t count) override { counts.push_back(count); }

  void run_posted() {
    while (true) {
      std::move_only_function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }

  bool has_posted() {
    std::lock_guard lock(mutex_);
    return !posted_.empty();
  }

  int main_shown = 0;
  bool focused = false;
  std::vector<std::int64_t> counts;

 private:
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> posted_;
};

// Stands in for engine handles by address; records which engines were asked for what.
class RecordingEngines final : public SyncEngines {
 public:
  std::shared_ptr<sync::EngineHandle> start_sync_engine(state::AppState&, const store::Account& account) override {
    std::lock_guard lock(mutex);
    started.push_back(account.id);
    auto owner = std::make_shared<std::string>(account.id);
    return std::shared_ptr<sync::EngineHandle>(owner, reinterpret_cast<sync::EngineHandle*>(owner.get()));
  }
  void request_warm_up(sync::EngineHandle& engine) override {
    std::lock_guard lock(mutex);
    warmed.push_back(*reinterpret_cast<std::string*>(&engine));
  }
  void request_ops_replay(sync::EngineHandle& engine) override {
    std::lock_guard lock(mutex);
    replayed.push_back(*reinterpret_cast<std::string*>(&engine));
  }

  std::mutex mutex;
  std::vector<std::string> started, warmed, replayed;
};

class AppCoreTest : public store::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    state_ = state::new_app_state(db(), dir_.path());
    core_ = std::make_unique<AppCore>(*state_, events_, engines_, pool_, ui_, notifier_);
    add_account("acc", "me@example.org");
    inbox_ = add_folder("acc", "INBOX", "inbox", "Inbox");
  }

  std::int64_t add_message(std::uint32_t uid, std::string subject, std::int64_t date,
                           std::optional<std::string> from_name = std::nullopt) {
    auto m = make_message("acc", inbox_, uid, "m" + std::to_string(uid), std::move(subject), date, "bob@example.org");
    m.from_name = std::move(from_name);
    return store(m).message_id;
  }

  void set(std::string_view key, std::string_view value) {
    w([&](store::Connection& c) { return store::write_setting(c, key, value); });
  }

  // Waits for the pool's work to show up as an emitted event (a hang here means it never came).
  void wait_for_event(std::string_view name) {
    for (int i = 0; i < 2000; ++i) {
      if (!events_.payloads_of(name).empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "no " << name << " event";
  }

  ipc::RecordingEventSink events_;
  RecordingEngines engines_;
  FakeUi ui_;
  platform::FakeNotifier notifier_;
  std::unique_ptr<state::AppState> state_;
  std::unique_ptr<AppCore> core_;
  std::int64_t inbox_ = 0;
  // Last, so that it is destroyed first: its threads finish the jobs they run (a read link's
  // badge refresh posts to the UI after its event) while everything those jobs touch still lives.
  core::CommandPool pool_;
};

TEST_F(AppCoreTest, OpenLinkAtStartIsHeldForThePage) {
  core_->handle_deep_link("tavrin://open?folder=1&thread=2&message=3", false);
  EXPECT_EQ(ui_.main_shown, 0);
  EXPECT_TRUE(events_.emitted().empty());
  EXPECT_EQ(state_->take_pending_open(), (state::OpenLocation{1, 2, 3}));
  EXPECT_EQ(state_->take_pending_open(), std::nullopt);

  core_->handle_deep_link("tavrin://open?folder=1&thread=2", false);
  EXPECT_EQ(state_->take_pending_open(), std::nullopt);
}

TEST_F(AppCoreTest, OpenLinkFromARunningInstanceShowsTheWindowAndOpensTheThread) {
  const std::int64_t message = add_message(1, "one", 100);
  const std::int64_t thread = scalar("SELECT thread_id FROM messages WHERE id = " + std::to_string(message));
  core_->handle_deep_link(fmt::format("tavrin://open/?folder={}&thread={}&message={}", inbox_, thread, message), true);
  EXPECT_EQ(ui_.main_shown, 1);
  wait_for_event("mail:open-thread");
  EXPECT_EQ(events_.payloads_of("mail:open-thread"),
            std::vector<std::string>{fmt::format(R"({{"folderId":{},"threadId":{},"messageId":{}}})", inbox_, thread,
                                                 message)});
  EXPECT_EQ(state_->take_pending_open(), std::nullopt);

  // A malformed open link still brings the window up, and opens nothing.
  core_->handle_deep_link("tavrin://open?folder=3&thread=9", true);
  EXPECT_EQ(ui_.main_shown, 2);
  EXPECT_EQ(events_.payloads_of("mail:open-thread").size(), 1u);
}

// An open link clicked after its message is gone (deleted here, another account's mail stored
// after it, another conversation begun) opens nothing: neither the newcomer nor the conversation
// that may now have the link's conversation id.
TEST_F(AppCoreTest, OpenLinkForAMessageThatIsGoneOpensNothing) {
  const std::int64_t announced = add_message(1, "one", 100);
  const std::int64_t thread = scalar("SELECT thread_id FROM messages WHERE id = " + std::to_string(announced));
  w([&](store::Connection& c) { return store::delete_messages_local(c, {announced}); });
  add_account("payroll", "me@payroll.example");
  store(make_message("payroll", add_folder("payroll", "INBOX", "inbox", "Inbox"), 1, "payslip", "Payslip", 200));
  add_message(2, "two", 300);

  core_->open_linked_message({inbox_, thread, announced});
  EXPECT_TRUE(events_.emitted().empty());
}

TEST_F(AppCoreTest, ReadLinkMarksReadQueuesFlagsAndRefreshesTheBadge) {
  std::int64_t a = add_message(1, "one", 100);
  std::int64_t b = add_message(2, "two", 200);
  std::int64_t kept = add_message(3, "three", 300);
  core_->start_all_account_syncs();
  ASSERT_EQ(engines_.started, std::vector<std::string>{"acc"});

  core_->handle_deep_link("tavrin://read?ids=" + std::to_string(a) + ",x," + std::to_string(b), true);
  wait_for_event("mail:updated");
  EXPECT_EQ(events_.payloads_of("mail:updated"), std::vector<std::string>{"{}"});
  EXPECT_EQ(ui_.main_shown, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE is_read = 1"), 2);
  EXPECT_EQ(scalar("SELECT is_read FROM messages WHERE id = " + std::to_string(kept)), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_ops WHERE kind = 'set_flag'"), 1);
  EXPECT_EQ(engines_.replayed, std::vector<std::string>{"acc"});
  // The badge refresh follows the event on the pool thread.
  for (int i = 0; i < 2000 && !ui_.has_posted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ui_.run_posted();
  EXPECT_EQ(ui_.counts, std::vector<std::int64_t>{1});
}

// A notification's "Mark as read" clicked after its message is gone (deleted here, another
// account's mail stored after it) changes no other message and queues nothing.
TEST_F(AppCoreTest, ReadLinkForAMessageThatIsGoneChangesNoOtherMessageAndQueuesNothing) {
  const std::int64_t announced = add_message(1, "one", 100);
  core_->start_all_account_syncs();
  w([&](store::Connection& c) { return store::delete_messages_local(c, {announced}); });
  add_account("payroll", "me@payroll.example");
  const auto theirs = add_folder("payroll", "INBOX", "inbox", "Inbox");
  const auto newcomer = store(make_message("payroll", theirs, 1, "payslip", "Payslip", 200)).message_id;

  core_->handle_deep_link("tavrin://read?ids=" + std::to_string(announced), true);
  wait_for_event("mail:updated");
  EXPECT_EQ(scalar("SELECT is_read FROM messages WHERE id = " + std::to_string(newcomer)), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pending_ops"), 0);
  EXPECT_TRUE(engines_.replayed.empty());
}

TEST_F(AppCoreTest, NewMailNotificationShowsTheNewestMessage) {
  std::int64_t first = add_message(1, "older", 100, "Alice");
  std::int64_t newest = add_message(2, "Hi & <you>", 300);
  std::int64_t third = add_message(3, "middle", 200, "Carol");
  std::int64_t thread = scalar("SELECT thread_id FROM messages WHERE id = " + std::to_string(newest));
  set("locale", "de");

  core_->notify_new_mail({first, newest, third});
  ui_.run_posted();
  auto shown = notifier_.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "bob@example.org");
  EXPECT_EQ(shown[0].body, "Hi & <you>  (+2)");
  EXPECT_EQ(shown[0].default_link,
            "tavrin://open?folder=" + std::to_string(inbox_) + "&thread=" + std::to_string(thread) +
                "&message=" + std::to_string(newest));
  EXPECT_EQ(shown[0].action_label, "Gelesen");
  EXPECT_EQ(shown[0].action_link, "tavrin://read?ids=" + std::to_string(first) + "," + std::to_string(newest) +
                                      "," + std::to_string(third));

  // With a second account the message's account is named.
  add_account("acc2", "other@example.org");
  core_->notify_new_mail({first});
  ui_.run_posted();
  shown = notifier_.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Alice");
  EXPECT_EQ(shown[1].body, "older\nme@example.org");
}

TEST_F(AppCoreTest, NewMailNotificationIsSuppressed) {
  std::int64_t id = add_message(1, "s", 100);
  struct Case {
    const char* name;
    std::optional<const char*> notifications;
    bool focused;
    std::vector<std::int64_t> ids;
    bool shown;
  } const kCases[] = {
      {"setting off", "off", false, {id}, false},
      {"setting Off counts as on", "Off", false, {id}, true},
      {"main window focused", std::nullopt, true, {id}, false},
      {"empty batch", std::nullopt, false, {}, false},
      {"no such message", std::nullopt, false, {id + 100}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    w([](store::Connection& conn) -> store::Result<void> {
      TV_TRY(conn.execute("DELETE FROM settings"));
      return core::ok();
    });
    if (c.notifications) set("notifications", *c.notifications);
    ui_.focused = c.focused;
    auto before = notifier_.shown().size();
    core_->notify_new_mail(c.ids);
    ui_.run_posted();
    EXPECT_EQ(notifier_.shown().size() - before, c.shown ? 1u : 0u);
  }
}

TEST_F(AppCoreTest, WarmUpAsksEveryEngine) {
  add_account("acc2", "other@example.org");
  core_->start_all_account_syncs();
  core_->warm_up_body_workers();
  EXPECT_EQ(engines_.warmed, (std::vector<std::string>{"acc", "acc2"}));
  EXPECT_EQ(state_->engines.size(), 2u);
}

TEST(Autostart, FollowsTheSetting) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    bool enabled_before;
    bool query_fails;
    bool enabled_after;
    int enables;
    int disables;
  } const kCases[] = {
      {"1 while disabled", "1", false, false, true, 1, 0},
      {"1 while enabled", "1", true, false, true, 0, 0},
      {"0 while enabled", "0", true, false, false, 0, 1},
      {"true while enabled", "true", true, false, false, 0, 1},
      {"absent while enabled", std::nullopt, true, false, false, 0, 1},
      {"absent while disabled", std::nullopt, false, false, false, 0, 0},
      {"query fails, wanted", "1", false, true, true, 1, 0},
      {"query fails, not wanted", "0", true, true, true, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    platform::FakeAutostart autostart;
    if (c.enabled_before) (void)autostart.enable();
    int enables_before = autostart.enable_calls();
    autostart.fail_query(c.query_fails);
    reconcile_autostart(autostart, c.setting);
    EXPECT_EQ(autostart.enabled(), c.enabled_after);
    EXPECT_EQ(autostart.enable_calls() - enables_before, c.enables);
    EXPECT_EQ(autostart.disable_calls(), c.disables);
  }
}

TEST(UpdaterCleanup, RemovesLeftOverInstallerFilesOnly) {
  tavrin::testing::TempDir tmp("tavrin-tmp");
  tavrin::testing::write_file(tmp / "tavrin-updater-1234.deb", "x");
  tavrin::testing::write_file(tmp / "tavrin-updater-", "x");
  tavrin::testing::write_file(tmp / "other-tavrin-updater-1", "x");
  std::filesystem::create_directories(tmp / "tavrin-updater-dir" / "inside");
  remove_updater_temp_files(tmp.path());
  EXPECT_FALSE(std::filesystem::exists(tmp / "tavrin-updater-1234.deb"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "tavrin-updater-"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "other-tavrin-updater-1"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "tavrin-updater-dir" / "inside"));
  remove_updater_temp_files(tmp / "missing");
}

}  // namespace
}  // namespace tavrin::shell
