/*
 * Picks WebKit's drawing method by looking for a render node among a directory's entries.
 */
#include "platform/webview/drawing_mode.hpp"

#include <cstdlib>
#include <system_error>

namespace zephlor::webview {

bool has_render_node(const std::filesystem::path& dri_dir) {
  std::error_code error;
  // A missing or unreadable directory sets error, which ends the loop and counts as no render
  // node.
  for (std::filesystem::directory_iterator at(dri_dir, error), end; !error && at != end; at.increment(error)) {
    if (at->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void draw_on_cpu_without_gpu(const std::filesystem::path& dri_dir) {
  if (!has_render_node(dri_dir)) setenv(kCpuDrawingEnv, "1", /*overwrite=*/0);
}

}  // namespace zephlor::webview
