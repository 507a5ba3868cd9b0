/*
 * Sets up a WebKit context that cancels downloads as they start, and strips context menus of the
 * stock actions that save or open a window. The context's guard works through a signal connected
 * at creation; a menu has to be passed in each time. There the refused items go first and the
 * separators at the ends after them, since a removal can leave a separator exposed.
 */
#include "platform/webview/web_context.hpp"

namespace zephlor::webview {

namespace {

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

bool is_separator(WebKitContextMenuItem* item) {
  return item != nullptr && webkit_context_menu_item_is_separator(item);
}

// An empty menu has a null first and last item, which is_separator answers with false, so both
// loops end even on a menu of nothing but separators.
void trim_separators(WebKitContextMenu* menu) {
  while (is_separator(webkit_context_menu_first(menu)))
    webkit_context_menu_remove(menu, webkit_context_menu_first(menu));
  while (is_separator(webkit_context_menu_last(menu)))
    webkit_context_menu_remove(menu, webkit_context_menu_last(menu));
}

}  // namespace

WebKitWebContext* new_web_context(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir) {
  WebKitWebsiteDataManager* data =
      data_dir.empty() || cache_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                            cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The context keeps its own reference to the data manager.
  g_object_unref(data);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  return context;
}

bool is_refused_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      return true;
    default:
      return false;
  }
}

void remove_refused_menu_items(WebKitContextMenu* menu) {
  // Removing an item changes the menu's own list, so the loop walks a copy. The copy is shallow:
  // freeing it leaves the items alone.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* at = items; at != nullptr; at = at->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    if (is_refused_menu_action(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  trim_separators(menu);
}

}  // namespace zephlor::webview
