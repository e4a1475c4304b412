/*
 * Lets a thread other than the UI thread ask for a GTK file dialog and sleep until it is answered,
 * and opens documents through GIO after a chain of refusals. A request becomes a shared Pending:
 * `choose` queues it, `show_dialog` builds the dialog on the UI thread, and `on_response` or
 * `close_all` stores the answer that wakes the caller. The caller, the queued idle source and the
 * dialog's signal handler hold references of their own, so a Pending outlives whichever finishes
 * first. GioDocumentOpener shares none of this state.
 */
#include "platform/linux/gtk_file_dialog.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace tavrin::platform {

namespace {

namespace fs = std::filesystem;
using Choice = core::Result<std::optional<fs::path>>;

}  // namespace

// One dialog in flight: the request, the shown dialog (UI thread), and the answer the waiting
// caller picks up; the first answer counts.
struct GtkFileDialog::Pending {
  FileDialogRequest request;
  GtkWidget* dialog = nullptr;  // UI thread only
  // Set by `close_all`, so that a `show_dialog` still waiting in the queue does not show a dialog
  // whose caller has already been answered.
  bool closed = false;          // UI thread only
  std::mutex mutex;
  std::condition_variable answered;
  // Guarded by `mutex`. Disengaged means no answer yet; an engaged value holding an empty path
  // means the user cancelled.
  std::optional<Choice> choice;

  void answer(Choice c) {
    {
      std::lock_guard lock(mutex);
      if (choice) return;
      choice = std::move(c);
    }
    // One wake-up is enough because only the `choose` call that made this Pending waits on it.
    answered.notify_one();
  }
};

namespace {

using Pending = GtkFileDialog::Pending;

// A reference to a pending dialog held by a GLib callback.
void release_pending(gpointer data, GClosure* = nullptr) { delete static_cast<std::shared_ptr<Pending>*>(data); }
// Every pointer made here must reach `release_pending` exactly once; both registrations below pass
// it as their destroy notifier.
gpointer hold(const std::shared_ptr<Pending>& pending) { return new std::shared_ptr<Pending>(pending); }
std::shared_ptr<Pending>& held(gpointer data) { return *static_cast<std::shared_ptr<Pending>*>(data); }

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto& pending = held(data);
  // Any response other than accept, such as the cancel button or closing the window, keeps this
  // empty path.
  Choice choice = std::optional<fs::path>();
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name == nullptr) {
      choice = core::AppError::io("the chosen file is not a local file");
    } else {
      choice = std::optional<fs::path>(fs::path(name));
      g_free(name);
    }
  }
  // Cleared before the destruction so that a later `close_all` does not destroy the widget a
  // second time. `pending` stays valid below, since GLib keeps the closure and its data until the
  // running handler returns.
  pending->dialog = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  pending->answer(std::move(choice));
}

// On the UI thread: builds and shows the dialog; `on_response` answers later.
gboolean show_dialog(gpointer data) {
  auto& pending = held(data);
  if (pending->closed) return G_SOURCE_REMOVE;
  const FileDialogRequest& request = pending->request;
  GtkFileChooserAction action = request.open_mode ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  request.open_mode ? "_Open" : "_Save", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (!request.open_mode) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_name.empty()) gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
  }
  if (!request.extension.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, fmt::format("*.{}", request.extension).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  pending->dialog = dialog;
  // The handler gets its own reference because the one in `data` is released once this idle source
  // is removed.
  g_signal_connect_data(dialog, "response", G_CALLBACK(&on_response), hold(pending), &release_pending, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

Choice GtkFileDialog::choose(const FileDialogRequest& request) {
  // The dialog is built and answered by the thread that runs the default context, so waiting there
  // would block the very loop that has to deliver the answer.
  if (g_main_context_is_owner(g_main_context_default())) {
    return core::AppError::other("dialog", "the file dialog cannot be waited for on the UI thread");
  }
  auto pending = std::make_shared<Pending>();
  pending->request = request;
  {
    // Registered before the idle source is queued, so `close_all` also finds a request whose
    // dialog does not exist yet.
    std::lock_guard lock(mutex_);
    open_.push_back(pending);
  }
  // An idle source always runs on the thread that runs the default context: g_main_context_invoke
  // would run the function right here whenever that context happens to be free.
  g_idle_add_full(G_PRIORITY_DEFAULT, &show_dialog, hold(pending), [](gpointer data) { release_pending(data); });
  Choice choice = [&] {
    std::unique_lock lock(pending->mutex);
    // The predicate covers an answer stored before the wait begins, and spurious wake-ups.
    pending->answered.wait(lock, [&] { return pending->choice.has_value(); });
    // Moving out the value leaves the optional engaged, so a late second answer is still dropped.
    return std::move(*pending->choice);
  }();
  std::lock_guard lock(mutex_);
  std::erase(open_, pending);
  return choice;
}

void GtkFileDialog::close_all() {
  std::vector<std::shared_ptr<Pending>> open;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps each Pending alive while the loop runs, as an answered caller may erase its
    // own entry meanwhile; it also keeps `mutex_` free during the GTK calls.
    open = open_;
  }
  for (auto& pending : open) {
    pending->closed = true;
    // Destroying a dialog emits no response, so the closed error below is the first answer and not
    // a cancel.
    if (pending->dialog != nullptr) gtk_widget_destroy(std::exchange(pending->dialog, nullptr));
    pending->answer(file_chooser_closed());
  }
}

Choice GtkFileDialog::choose_save_path(std::string_view default_name) {
  // The extension stays empty, which is what makes `show_dialog` add no filter.
  return choose(FileDialogRequest{.default_name = std::string(default_name)});
}

Choice DialogFileChooser::choose_file_path(std::string_view default_name, std::string_view extension, bool open_mode) {
  return dialog_->choose({.open_mode = open_mode,
                          .default_name = open_mode ? std::string() : std::string(default_name),
                          .filter_name = "Tavrin",
                          .extension = std::string(extension)});
}

namespace {

// Types that are programs or start programs, whatever application is registered for them.
constexpr std::array<const char*, 9> kProgramTypes = {
    "application/x-executable",  "application/x-sharedlib",        "application/x-desktop",
    "application/x-shellscript", "application/x-ms-dos-executable", "application/x-msdownload",
    "application/x-ms-shortcut", "application/x-java-archive",      "application/vnd.microsoft.portable-executable",
};

// Handlers that run the file they are given as a program.
constexpr std::array<std::string_view, 12> kRunningHandlers = {
    "sh", "bash", "dash", "zsh", "env", "python3", "python", "perl", "ruby", "java", "wine", "mono",
};

core::AppError refused(const fs::path& path, std::string_view why) {
  return core::AppError::other("opener", fmt::format("{}: {}", path.string(), why));
}

}  // namespace

core::Result<void> GioDocumentOpener::open_document(const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  // Symbolic links are followed with these flags, so the type and mode checked below are those of
  // the target.
  GFileInfo* info = g_file_query_info(
      file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE "," G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_UNIX_MODE,
      G_FILE_QUERY_INFO_NONE, nullptr, &error);
  if (info == nullptr) {
    std::string message = error != nullptr ? error->message : "cannot read the file";
    if (error != nullptr) g_error_free(error);
    g_object_unref(file);
    return core::AppError::other("opener", message);
  }
  std::string type = g_file_info_get_content_type(info) != nullptr ? g_file_info_get_content_type(info) : "";
  bool regular = g_file_info_get_file_type(info) == G_FILE_TYPE_REGULAR;
  guint32 mode = g_file_info_get_attribute_uint32(info, G_FILE_ATTRIBUTE_UNIX_MODE);
  g_object_unref(info);

  // The checks sit in a lambda so that each early return still passes the single release of `file`
  // below.
  auto result = [&]() -> core::Result<void> {
    if (!regular) return refused(path, "not a regular file");
    for (const char* program : kProgramTypes) {
      // Matches subtypes as well as the listed type itself, and does so whatever the file's mode
      // is.
      if (g_content_type_is_a(type.c_str(), program)) return refused(path, fmt::format("refused to open a program ({})", type));
    }
    // A file marked executable whose type can be run (scripts, text) may be started by its handler.
    if ((mode & 0111) != 0 && g_content_type_can_be_executable(type.c_str())) {
      // Both conditions are needed: a text file with mode 0755 has 0755 & 0111 = 0111 and is
      // refused, with 0644 the result is 0 and it goes on, and a PDF goes on even with 0755
      // because its type is not one that can be executed.
      return refused(path, fmt::format("refused to open an executable file ({})", type));
    }
    // FALSE also accepts applications that take only file paths and no URIs.
    GAppInfo* app = g_app_info_get_default_for_type(type.c_str(), FALSE);
    if (app == nullptr) return refused(path, fmt::format("no application opens {} files", type));
    const char* exe = g_app_info_get_executable(app);
    // Only the last path component is compared, so a handler given as /bin/sh is caught just like
    // plain sh.
    std::string program = exe != nullptr ? fs::path(exe).filename().string() : "";
    for (std::string_view runner : kRunningHandlers) {
      if (program == runner) {
        g_object_unref(app);
        return refused(path, fmt::format("refused to run the file with {}", program));
      }
    }
    GList* files = g_list_append(nullptr, file);
    GError* launch_error = nullptr;
    bool launched = g_app_info_launch(app, files, nullptr, &launch_error);
    // Frees the list nodes only; `file` is still owned by the enclosing function.
    g_list_free(files);
    g_object_unref(app);
    if (!launched) {
      std::string message = launch_error != nullptr ? launch_error->message : "cannot start the application";
      if (launch_error != nullptr) g_error_free(launch_error);
      return refused(path, message);
    }
    return core::ok();
  }();
  g_object_unref(file);
  return result;
}

}  // namespace tavrin::platform
