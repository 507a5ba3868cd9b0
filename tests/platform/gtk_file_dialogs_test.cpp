// The GTK file dialogs in a real display (run under Xvfb): a dialog asked for from a
// worker thread opens on the main loop with its title, mode and filters, and closing or
// cancelling it answers the waiting thread with nothing.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/webview/gtk_file_dialogs.hpp"
#include "support/main_loop.hpp"

namespace zephlor::webview {
namespace {

using namespace std::chrono_literals;

GtkWidget* visible_file_chooser(const std::string& title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (GTK_IS_FILE_CHOOSER(widget) && gtk_widget_get_visible(widget) &&
        title == gtk_window_get_title(GTK_WINDOW(widget)))
      found = widget;
  }
  g_list_free(windows);
  return found;
}

class GtkDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  // Shows `request` from a worker thread, lets `act` answer the dialog on the main loop
  // and returns what the worker got.
  template <class Act>
  std::optional<std::filesystem::path> answer(const platform::DialogRequest& request, Act act) {
    auto dialogs = gtk_file_dialogs();
    std::atomic<bool> returned{false};
    std::optional<std::filesystem::path> result;
    std::thread worker([&] {
      result = dialogs->show(request);
      returned = true;
    });
    GtkWidget* dialog = nullptr;
    const bool opened = test::iterate_until([&] { return (dialog = visible_file_chooser(request.title)) != nullptr; }, 10s);
    EXPECT_TRUE(opened) << "the dialog did not open";
    if (opened) act(GTK_FILE_CHOOSER(dialog));
    EXPECT_TRUE(test::iterate_until([&] { return returned.load(); }, 10s)) << "the worker got no answer";
    worker.join();
    return result;
  }
};

TEST_F(GtkDialogs, AnOpenDialogShowsItsFiltersAndClosingItDismissesIt) {
  platform::DialogRequest request;
  request.title = "打开模型";
  request.filters = {{"CAD 模型", {"step", "x_t"}}, {"所有文件", {"*"}}};
  const auto chosen = answer(request, [](GtkFileChooser* chooser) {
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    ASSERT_EQ(g_slist_length(filters), 2u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "CAD 模型");
    // A model written in capitals is listed.
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = "PART.STEP";
    EXPECT_TRUE(gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &info));
    info.display_name = "part.stp";
    EXPECT_FALSE(gtk_file_filter_filter(GTK_FILE_FILTER(filters->data), &info));
    g_slist_free(filters);
    gtk_window_close(GTK_WINDOW(chooser));
  });
  EXPECT_FALSE(chosen);
}

TEST_F(GtkDialogs, ASaveDialogAsksBeforeOverwriting) {
  platform::DialogRequest request;
  request.mode = platform::DialogMode::save_file;
  request.title = "模型另存为";
  request.start_folder = std::filesystem::temp_directory_path();
  const auto chosen = answer(request, [](GtkFileChooser* chooser) {
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  });
  EXPECT_FALSE(chosen);
}

TEST_F(GtkDialogs, TheLoopsOwnThreadGetsNoDialogInsteadOfAHang) {
  g_main_context_acquire(nullptr);
  platform::DialogRequest request;
  request.title = "never";
  EXPECT_FALSE(gtk_file_dialogs()->show(request));
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace zephlor::webview
