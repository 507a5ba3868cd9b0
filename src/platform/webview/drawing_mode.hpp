// How WebKit draws the pages of this process. Where the machine has no GPU render node,
// GL is Mesa's software rasteriser, and WebKit's own CPU drawing is then both faster and
// far lighter (about 150 MB less across the web process on a software-only display).
#pragma once

#include <filesystem>

namespace zephlor::webview {

// The environment variable WebKit reads to draw on the CPU instead of through GL.
inline constexpr const char* kCpuDrawingEnv = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// True when `dri_dir` holds a GPU render node (renderD*).
bool has_render_node(const std::filesystem::path& dri_dir);

// Asks WebKit to draw on the CPU when `dri_dir` has no render node; a value the user set
// stays. Call before any thread starts: it changes the environment the web processes
// inherit.
void draw_on_cpu_without_gpu(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace zephlor::webview
