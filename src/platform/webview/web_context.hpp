// The WebKit context of our windows and the guards that belong to it: where WebKit keeps
// what pages store, no download the user did not ask for, and no context-menu item that
// saves a link's target or opens it in a window of its own.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>

namespace zephlor::webview {

// A new context (the caller owns the reference) that keeps the pages' data (local
// storage, the HSTS store) in `data_dir` and its cache in `cache_dir`; with either
// empty it keeps nothing on disk. Every download it would start is cancelled: nothing in
// this program saves through WebKit, and a page or the context menu must not save files
// without a dialog.
WebKitWebContext* new_web_context(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir);

// True for the stock context-menu items that download to disk or open a new window.
bool is_refused_menu_action(WebKitContextMenuAction action);
// Removes those items from `menu` (a separator left at either end goes too).
void remove_refused_menu_items(WebKitContextMenu* menu);

}  // namespace zephlor::webview
