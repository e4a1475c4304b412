// The GTK file dialog asked from a pool thread on a private X display, answered by the test as a
// user would; and the GIO document opener refusing what it must not open.
#include "platform/linux/gtk_file_dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "platform/linux/file_dialog_test_env.h"
#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using Choice = core::Result<std::optional<fs::path>>;

// GTK is initialised once for the whole suite, while each test gets its own fixture object and so
// its own `dir_`.
class FileDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::use_gtk_with_plain_dialogs(); }

  tavrin::testing::TempDir dir_;
};

// The test thread plays the UI thread: it runs the main loop in which the dialog is built, and
// answers it, while the async thread blocks in the dialog call.
TEST_F(FileDialogTest, SaveWithPresetNameAcceptedReturnsThePathAndCancelReturnsNothing) {
  GtkFileDialog dialog;
  // The async policy is required. A deferred call would not start by itself, so no dialog would
  // ever be requested.
  auto asked = std::async(std::launch::async, [&] { return dialog.choose_save_path("report.json"); });
  GtkFileChooserDialog* shown = testing::wait_for_file_dialog();
  ASSERT_NE(shown, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(shown);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  gchar* preset = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(preset, "report.json");
  g_free(preset);
  // The accepted path is the current folder joined with the preset name, so the folder has to be
  // known for the comparison below.
  gtk_file_chooser_set_current_folder(chooser, dir_.path().c_str());
  // Emits the signal synchronously, so `on_response` destroys the dialog within this call; `shown`
  // must not be used again until it is reassigned.
  gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_ACCEPT);
  auto chosen = testing::answer_of(asked);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().display();
  EXPECT_EQ(*chosen, dir_.path() / "report.json");

  auto cancelled = std::async(std::launch::async, [&] { return dialog.choose_save_path("x.json"); });
  shown = testing::wait_for_file_dialog();
  ASSERT_NE(shown, nullptr);
  gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
  auto nothing = testing::answer_of(cancelled);
  ASSERT_TRUE(nothing.has_value());
  // The outer check says the call succeeded, this one that it carries no path: that pair is how a
  // cancel differs from a failure.
  EXPECT_FALSE(nothing->has_value());
}

TEST_F(FileDialogTest, OpenModeHasTheFilterAndReturnsTheChosenFile) {
  fs::path existing = dir_.path() / "old.tavrin";
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // dialog looks for it.
  std::ofstream(existing) << "x";
  GtkFileDialog dialog;
  auto asked = std::async(std::launch::async, [&] {
    return dialog.choose({.open_mode = true, .filter_name = "Tavrin", .extension = "tavrin"});
  });
  GtkFileChooserDialog* shown = testing::wait_for_file_dialog();
  ASSERT_NE(shown, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(shown);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  // GTK makes the first filter added the current one, so the single filter of the request is
  // returned without selecting it.
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Tavrin");
  gtk_file_chooser_set_filename(chooser, existing.c_str());
  // The selection lands once the folder has loaded.
  ASSERT_TRUE(tavrin::testing::run_main_loop_until([&] {
    // Returns a newly allocated string each time, or null while nothing is selected; g_free
    // accepts both.
    gchar* name = gtk_file_chooser_get_filename(chooser);
    bool selected = name != nullptr && existing == name;
    g_free(name);
    return selected;
  }));
  gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_ACCEPT);
  auto chosen = testing::answer_of(asked);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().display();
  EXPECT_EQ(*chosen, existing);
}

// The shell closes a dialog still open as it goes: the waiting backup, restore or work report
// fails with the chooser's closed error instead of reading as a cancel by the user.
TEST_F(FileDialogTest, CloseAllAnswersTheClosedErrorToTheWaitingCaller) {
  // Shared because the chooser keeps its own reference while the test calls `close_all` on the
  // same object.
  auto dialog = std::make_shared<GtkFileDialog>();
  DialogFileChooser chooser(dialog);
  auto asked = std::async(std::launch::async, [&] { return chooser.choose_file_path("a.tavrin", "tavrin", false); });
  // Waiting until the dialog is visible makes this cover the branch that destroys a shown dialog,
  // not the one that stops a queued request.
  ASSERT_NE(testing::wait_for_file_dialog(), nullptr);
  dialog->close_all();
  auto closed = testing::answer_of(asked);
  ASSERT_FALSE(closed.has_value()) << "answered a path or a cancel";
  EXPECT_EQ(closed.error().code(), "tavrin");
  EXPECT_EQ(closed.error().message(), "File chooser closed");
  GList* windows = gtk_window_list_toplevels();
  // A destroyed toplevel leaves GTK's list, so a file dialog found here would mean that
  // `close_all` answered the caller but left its window behind.
  for (GList* w = windows; w != nullptr; w = w->next) EXPECT_FALSE(GTK_IS_FILE_CHOOSER_DIALOG(w->data));
  g_list_free(windows);
}

TEST_F(FileDialogTest, RefusedOnTheUiThread) {
  // The thread that runs the default main context owns it while it dispatches.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  // Called directly on the owning thread. Without the refusal it would wait for an idle source
  // that nobody is left to run.
  auto chosen = GtkFileDialog().choose_save_path("a.json");
  g_main_context_release(g_main_context_default());
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().code(), "dialog");
}

// Each case has to fail with the code "opener", though they are stopped at different points: the
// missing file when its information is queried, the folder as no regular file, the text file by
// its execute bits together with its type.
TEST(GioDocumentOpener, RefusesProgramsAndMissingFiles) {
  tavrin::testing::TempDir dir;
  fs::path script = dir.path() / "run.sh";
  std::ofstream(script) << "#!/bin/sh\necho hi\n";
  fs::path program = dir.path() / "true";
  fs::copy_file("/bin/true", program);
  // Plain text is not a program type, so the mode 0755 set below is what gets it refused.
  fs::path text = dir.path() / "notes.txt";
  std::ofstream(text) << "plain notes\n";
  ::chmod(script.c_str(), 0755);
  ::chmod(program.c_str(), 0755);
  ::chmod(text.c_str(), 0755);
  struct Case {
    const char* what;
    fs::path path;
  };
  for (const auto& [what, path] : {Case{"a script marked executable", script}, Case{"an ELF program", program},
                                   Case{"a text file marked executable", text},
                                   Case{"a missing file", dir.path() / "missing.pdf"},
                                   Case{"a folder", dir.path()}}) {
    SCOPED_TRACE(what);
    auto opened = GioDocumentOpener().open_document(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code(), "opener");
  }
}

// A private desktop database: a viewer script registered for PDF files, a shell for PNG files.
// GIO reads where the database lives once per process, so it is set up before any test runs.
class DesktopDatabase final : public ::testing::Environment {
 public:
  // Lays out the scripts, desktop entries and default associations first and then points the XDG
  // variables at them, so lookups find a complete database.
  void SetUp() override {
    fs::path viewer = dir.path() / "viewer";
    // The viewer writes its first argument to the `opened` file, which lets a test see exactly
    // which path the application was given.
    tavrin::testing::write_file(viewer, "#!/bin/sh\necho \"$1\" > '" + opened().string() + "'\n");
    ::chmod(viewer.c_str(), 0755);
    fs::create_directories(dir.path() / "data" / "applications");
    fs::create_directories(dir.path() / "config");
    tavrin::testing::write_file(dir.path() / "data" / "applications" / "tv-viewer.desktop",
                                "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + viewer.string() +
                                    " %f\nMimeType=application/pdf;\n");
    // The executable of this entry is plain sh, one of the handlers the opener refuses to launch.
    tavrin::testing::write_file(dir.path() / "data" / "applications" / "tv-shell.desktop",
                                "[Desktop Entry]\nType=Application\nName=Shell\nExec=sh %f\nMimeType=image/png;\n");
    tavrin::testing::write_file(
        dir.path() / "config" / "mimeapps.list",
        "[Default Applications]\napplication/pdf=tv-viewer.desktop\nimage/png=tv-shell.desktop\n");
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  }
  fs::path opened() const { return dir.path() / "opened"; }

  tavrin::testing::TempDir dir;
};

// Initialised before main runs, so the environment is registered ahead of the tests. GoogleTest
// takes ownership and deletes it; this pointer is only for access and must not be deleted.
DesktopDatabase* const desktop_database =
    static_cast<DesktopDatabase*>(::testing::AddGlobalTestEnvironment(new DesktopDatabase));

TEST(GioDocumentOpener, OpensWithTheDefaultApplicationButNeverWithAShell) {
  tavrin::testing::TempDir dir;
  fs::path opened = desktop_database->opened();
  fs::path document = dir.path() / "letter.pdf";
  tavrin::testing::write_file(document, "%PDF-1.4\n%%EOF\n");
  auto result = GioDocumentOpener().open_document(document);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  // The launch returns without waiting for the viewer, and the shell creates the output file
  // before echo fills it, so existence alone would let the test read an empty file.
  ASSERT_TRUE(tavrin::testing::run_main_loop_until([&] { return fs::exists(opened) && fs::file_size(opened) > 0; }));
  // The newline comes from echo; the rest must be the document's path unchanged.
  EXPECT_EQ(tavrin::testing::read_file(opened), document.string() + "\n");

  fs::path image = dir.path() / "picture.png";
  tavrin::testing::write_file(image, std::string("\x89PNG\r\n\x1a\n", 8));
  auto refused = GioDocumentOpener().open_document(image);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "opener");
  // All refusals share one code, so the text is what shows that the handler check stopped this and
  // not, say, a missing association for PNG.
  EXPECT_NE(refused.error().display().find("refused to run the file with sh"), std::string::npos)
      << refused.error().display();
}

}  // namespace
}  // namespace tavrin::platform
