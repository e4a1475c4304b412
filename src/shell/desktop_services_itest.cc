// The services the shell installs at set-up, on a private X display: the link opener reaches the
// mailbox commands, and the backup file dialog shows the "Tavrin" filter with the preset name in
// save mode only.
#include "shell/desktop_services.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "mailbox/desktop.h"
#include "platform/linux/file_dialog_test_env.h"
#include "shell/recording_opener.h"

namespace tavrin::shell {
namespace {

namespace fs = std::filesystem;
using Choice = core::Result<std::optional<fs::path>>;

class DesktopServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::testing::use_gtk_with_plain_dialogs(); }
  // Runs after a failed assertion too, so installed services do not carry over into the next test.
  // Where the test has already removed them, this is a second removal, which finds no dialog to
  // close.
  void TearDown() override { remove_desktop_services(); }
};

TEST_F(DesktopServicesTest, InstalledServicesReachTheCommandsAndGoWithTheShell) {
  RecordingOpener links;
  install_desktop_services(links);
  ASSERT_TRUE(mailbox::open_link("https://example.com/unsubscribe").has_value());
  EXPECT_EQ(links.opened(), std::vector<std::string>{"https://example.com/unsubscribe"});
  auto desktop = mailbox::mailbox_desktop();
  EXPECT_NE(desktop.documents, nullptr);
  EXPECT_NE(desktop.save_dialog, nullptr);
  EXPECT_NE(platform::installed_file_chooser(), nullptr);

  remove_desktop_services();
  // With the services replaced by empty ones there is no link opener left, so the command has to
  // answer with an error of code "io" rather than reach `links`.
  auto missing = mailbox::open_link("https://example.com/");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "io");
  EXPECT_EQ(platform::installed_file_chooser(), nullptr);
}

TEST_F(DesktopServicesTest, BackupDialogHasTheTavrinFilterAndPresetsTheNameOnlyWhenSaving) {
  RecordingOpener links;
  install_desktop_services(links);
  auto chooser = platform::installed_file_chooser();
  // `preset` is the name expected in the dialog; null means the name is not read, as GTK keeps a
  // current name for save dialogs only.
  struct Case {
    bool open_mode;
    GtkFileChooserAction action;
    const char* preset;
  };
  for (const auto& [open_mode, action, preset] :
       {Case{false, GTK_FILE_CHOOSER_ACTION_SAVE, "tavrin-1.tavrin"}, Case{true, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr}}) {
    SCOPED_TRACE(open_mode ? "open" : "save");
    // The call returns only when the dialog is answered, so it runs on a second thread and leaves
    // this one free to find the dialog and respond. The lambda borrows `chooser` and `open_mode`;
    // the future from std::async waits in its destructor, so the call ends before they go.
    auto asked = std::async(std::launch::async, [&] {
      return chooser->choose_file_path("tavrin-1.tavrin", "tavrin", open_mode);
    });
    GtkFileChooserDialog* shown = platform::testing::wait_for_file_dialog();
    ASSERT_NE(shown, nullptr);
    auto* dialog = GTK_FILE_CHOOSER(shown);
    EXPECT_EQ(gtk_file_chooser_get_action(dialog), action);
    GtkFileFilter* filter = gtk_file_chooser_get_filter(dialog);
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Tavrin");
    GtkFileFilterInfo info{};
    // `contains` tells GTK which fields of the info are filled in. The display name is enough to
    // try the filter, so no real file is needed.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = "backup.tavrin";
    EXPECT_TRUE(gtk_file_filter_filter(filter, &info));
    info.display_name = "backup.json";
    EXPECT_FALSE(gtk_file_filter_filter(filter, &info));
    if (preset != nullptr) {
      gchar* name = gtk_file_chooser_get_current_name(dialog);
      EXPECT_STREQ(name, preset);
      // GTK hands over a newly allocated string, which the caller must free.
      g_free(name);
    }
    gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
    Choice closed = platform::testing::answer_of(asked);
    // A cancelled dialog is not an error: the outer result holds a value, and the optional path
    // inside it is empty.
    ASSERT_TRUE(closed.has_value());
    EXPECT_FALSE(closed->has_value());
  }
}

}  // namespace
}  // namespace tavrin::shell
