// The web context's guards in a real display (run under Xvfb): WebKit's own context menu
// loses the items that save a link's target or open a new window, and a download is
// cancelled before it writes anything.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/webview/web_context.hpp"
#include "support/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace zephlor::webview {
namespace {

using namespace std::chrono_literals;

// Runs the menu filter and the download guard against real WebKit objects, which is why GTK is
// started once before the first test. The menu test builds a menu by hand, filters it in place and
// reads back the stock actions that are left. The download test starts a real download whose
// signal handlers record the outcome in one shared struct, and turns the main loop until the
// download has ended. Only then does it look at the flags and the disk.
class WebContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

// Lists the stock action of each item in menu order. The list belongs to the menu, so it is walked
// but not freed.
std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> out;
  for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next)
    out.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(at->data)));
  return out;
}

TEST_F(WebContext, DownloadAndNewWindowItemsLeaveTheMenu) {
  // The menu of a link in an editable area, as WebKit builds it.
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
                      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD})
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
  webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
                      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
                      WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW})
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
  webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
  for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE})
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));

  remove_refused_menu_items(menu);
  // Seven of the fourteen items go. The whole middle group is refused, so its two separators end
  // up side by side: the filter drops refused items but does not merge separators. The order of
  // the rest must not change.
  EXPECT_EQ(actions_of(menu), (std::vector<WebKitContextMenuAction>{
                                  WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
                                  WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
                                  WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,  // separator
                                  WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
                                  WEBKIT_CONTEXT_MENU_ACTION_CUT,
                                  WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                  WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                              }));
  g_object_unref(menu);
}

// Filled in by the signal handlers through their data pointer, so it has to stay in place for as
// long as the main loop can call them.
struct DownloadEnd {
  bool failed = false;
  bool finished = false;
  bool cancelled = false;
  std::filesystem::path target;
};

TEST_F(WebContext, ADownloadIsCancelledBeforeItWritesAFile) {
  test::TempDir dir("zephlor-web-context");
  WebKitWebContext* context = new_web_context(dir.path() / "data", dir.path() / "cache");
  GtkWidget* view = webkit_web_view_new_with_context(context);
  // A new widget starts with a floating reference. No container takes this one, so the test claims
  // it here and can release it with a plain unref at the end.
  g_object_ref_sink(view);

  DownloadEnd end;
  end.target = dir.path() / "evil.desktop";
  // A data URI carries its own content, so the download needs neither a server nor a network.
  WebKitDownload* download = webkit_web_view_download_uri(WEBKIT_WEB_VIEW(view), "data:text/plain,[Desktop Entry]");
  // What WebKit does by itself when nobody decides: save under a name of its choosing.
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar*, gpointer data) -> gboolean {
                     // Names a real destination and returns TRUE to mark the signal as handled. If
                     // the context let the download go on, the file would appear at this path and
                     // the last check would fail.
                     const auto* e = static_cast<DownloadEnd*>(data);
                     webkit_download_set_destination(d, e->target.c_str());
                     return TRUE;
                   }),
                   &end);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                     auto* e = static_cast<DownloadEnd*>(data);
                     e->failed = true;
                     // Domain and code are both compared, so a download that broke for some other
                     // reason does not count as cancelled.
                     e->cancelled = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
                   }),
                   &end);
  // WebKit emits this after a failure as well as after a success, so waiting for it covers both
  // outcomes, and the failed handler has already run by then.
  g_signal_connect(download, "finished",
                   G_CALLBACK(+[](WebKitDownload*, gpointer data) { static_cast<DownloadEnd*>(data)->finished = true; }),
                   &end);

  ASSERT_TRUE(test::iterate_until([&] { return end.finished; }, 20s));
  EXPECT_TRUE(end.failed);
  EXPECT_TRUE(end.cancelled);
  EXPECT_FALSE(std::filesystem::exists(end.target));

  g_object_unref(download);
  g_object_unref(view);
  g_object_unref(context);
}

}  // namespace
}  // namespace zephlor::webview
