// Test-only desktop program: the desktop program's start-up and window with the
// self-check commands added, opening the self-check page instead of the front end. The
// page prints its report ("SELFTEST <json>") and then closes the window.
#include "app/run.hpp"
#include "host/selftest_commands.hpp"
#include "host/test_pages.hpp"

int main() {
  using namespace zephlor;
  RunOptions options;
  options.extra_commands = [](Dispatcher& dispatcher) { register_selftest_commands(dispatcher, print_selftest_report); };
  options.entry = std::string(kSelfTestPage);
  options.extra_files = [](std::string_view path) -> std::optional<webview::File> {
    auto page = load_test_page(path);
    if (!page) return std::nullopt;
    return webview::File{std::move(page->bytes), std::move(page->mime)};
  };
  run(std::move(options));
}
