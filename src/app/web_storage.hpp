// Where the web view keeps what WebKit stores for our pages: local storage and the HSTS
// store (data), and its cache. Both hold what the pages remember (the note mode, the
// layout, an entered debug passcode), so they are closed to other users as our own data
// folder is.
#pragma once

#include <filesystem>
#include <optional>

namespace zephlor {

struct WebStorageDirs {
  std::filesystem::path data;   // <XDG data>/zephlor
  std::filesystem::path cache;  // <XDG cache>/zephlor
};

// The web view's folders, where earlier runs kept them, each created owner-only (0700)
// with its parents, or closed to group and others when it exists already. None when
// either folder has no base or cannot be made private: the web view then keeps nothing
// on disk.
std::optional<WebStorageDirs> prepare_web_storage_dirs();

}  // namespace zephlor
