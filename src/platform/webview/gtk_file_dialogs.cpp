#include "platform/webview/gtk_file_dialogs.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

namespace zephlor::webview {

namespace {

using platform::DialogMode;
using platform::DialogRequest;

// The answer slot shared by the waiting caller and the main loop.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::filesystem::path> path;

  void finish(std::optional<std::filesystem::path> chosen) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      path = std::move(chosen);
    }
    cv.notify_all();
  }
  std::optional<std::filesystem::path> wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
    return path;
  }
};

struct DialogJob {
  DialogRequest request;
  std::shared_ptr<Answer> answer;
};

GtkFileChooserAction action_of(DialogMode mode) {
  switch (mode) {
    case DialogMode::save_file:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    case DialogMode::pick_folder:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case DialogMode::open_file:
      break;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

void add_filters(GtkFileChooser* chooser, const std::vector<platform::FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions)
      gtk_file_filter_add_pattern(gtk_filter, platform::case_insensitive_pattern(extension).c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  (*answer)->finish(std::move(chosen));
  g_object_unref(dialog);
}

// Runs on the main loop: makes the dialog and shows it without blocking the loop.
gboolean open_dialog(gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  const DialogRequest& request = job->request;
  // From here on the dialog's response answers the caller.
  auto answer = std::move(job->answer);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title.c_str(), nullptr, action_of(request.mode), nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
  if (request.mode == DialogMode::save_file) {
    // Replacing a file the user did not mean to replace loses it; ask first.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.file_name.empty()) gtk_file_chooser_set_current_name(chooser, request.file_name.c_str());
  }
  if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
  add_filters(chooser, request.filters);
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new std::shared_ptr<Answer>(std::move(answer)),
                        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(p); },
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_SOURCE_REMOVE;
}

void drop_job(gpointer data) {
  auto* job = static_cast<DialogJob*>(data);
  // A job the loop never ran (the loop ended first) still answers its caller.
  if (job->answer) job->answer->finish(std::nullopt);
  delete job;
}

class GtkFileDialogs : public platform::FileDialogs {
 public:
  std::optional<std::filesystem::path> show(const DialogRequest& request) override {
    // Waiting here on the loop's own thread would never end.
    if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
    auto answer = std::make_shared<Answer>();
    // Always queued, never run on this thread: GTK widgets belong to the loop's thread.
    g_idle_add_full(G_PRIORITY_DEFAULT, &open_dialog, new DialogJob{request, answer}, &drop_job);
    return answer->wait();
  }
};

}  // namespace

std::shared_ptr<platform::FileDialogs> gtk_file_dialogs() { return std::make_shared<GtkFileDialogs>(); }

}  // namespace zephlor::webview
