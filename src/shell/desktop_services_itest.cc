// The services the shell installs at set-up, on a private X display: the link opener reaches the
// mailbox commands, and the backup file dialog shows the "Tavrin" filter with the preset name in
// save mode only.
#include "shell/desktop_services.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <mutex>

#include "mailbox/desktop.h"
#include "support/display.h"
#include "support/main_loop.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tavrin::shell {
namespace {

namespace fs = std::filesystem;
using Choice = core::Result<std::optional<fs::path>>;

class RecordingOpener final : public platform::Opener {
 public:
  core::Result<void> open_url(std::string_view url) override {
    opened.emplace_back(url);
    return core::ok();
  }
  std::vector<std::string> opened;
};

class DesktopServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("GTK_USE_PORTAL", "0", 1);
    tavrin::testing::use_private_desktop();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The private bus stops before this process exits; the shared connection must not raise
    // SIGTERM on the finished test then.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  void TearDown() override { remove_desktop_services(); }
};

TEST_F(DesktopServicesTest, InstalledServicesReachTheCommandsAndGoWithTheShell) {
  RecordingOpener links;
  install_desktop_services(links);
  ASSERT_TRUE(mailbox::open_link("https://example.com/unsubscribe").has_value());
  EXPECT_EQ(links.opened, std::vector<std::string>{"https://example.com/unsubscribe"});
  auto desktop = mailbox::mailbox_desktop();
  EXPECT_NE(desktop.documents, nullptr);
  EXPECT_NE(desktop.save_dialog, nullptr);
  EXPECT_NE(archive::backup_file_chooser(), nullptr);

  remove_desktop_services();
  auto missing = mailbox::open_link("https://example.com/");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "io");
  EXPECT_EQ(archive::backup_file_chooser(), nullptr);
}

TEST_F(DesktopServicesTest, BackupDialogHasTheTavrinFilterAndPresetsTheNameOnlyWhenSaving) {
  RecordingOpener links;
  install_desktop_services(links);
  auto chooser = archive::backup_file_chooser();
  struct Case {
    bool open_mode;
    GtkFileChooserAction action;
    const char* preset;
  };
  for (const auto& [open_mode, action, preset] :
       {Case{false, GTK_FILE_CHOOSER_ACTION_SAVE, "tavrin-1.tavrin"}, Case{true, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr}}) {
    SCOPED_TRACE(open_mode ? "open" : "save");
    auto asked = std::async(std::launch::async, [&] {
      return chooser->choose_file_path("tavrin-1.tavrin", "tavrin", open_mode);
    });
    GtkFileChooserDialog* shown = nullptr;
    ASSERT_TRUE(tavrin::testing::run_main_loop_until([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w != nullptr; w = w->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
          shown = GTK_FILE_CHOOSER_DIALOG(w->data);
        }
      }
      g_list_free(windows);
      return shown != nullptr;
    }));
    auto* dialog = GTK_FILE_CHOOSER(shown);
    EXPECT_EQ(gtk_file_chooser_get_action(dialog), action);
    GtkFileFilter* filter = gtk_file_chooser_get_filter(dialog);
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Tavrin");
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = "backup.tavrin";
    EXPECT_TRUE(gtk_file_filter_filter(filter, &info));
    info.display_name = "backup.json";
    EXPECT_FALSE(gtk_file_filter_filter(filter, &info));
    if (preset != nullptr) {
      gchar* name = gtk_file_chooser_get_current_name(dialog);
      EXPECT_STREQ(name, preset);
      g_free(name);
    }
    gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(tavrin::testing::run_main_loop_until(
        [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    Choice closed = asked.get();
    ASSERT_TRUE(closed.has_value());
    EXPECT_FALSE(closed->has_value());
  }
}

}  // namespace
}  // namespace tavrin::shell
