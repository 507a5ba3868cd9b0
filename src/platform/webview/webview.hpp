// A small desktop web-view framework over GTK 3 and WebKitGTK: one undecorated window
// per label, the front end served from our own secure custom scheme with a content
// security policy, custom schemes with in-process responders, page messages in and an
// ordered stream of items out, window operations and permission checks.
//
// Nothing GTK leaks through this header. Everything runs on the thread that called
// `run` (the main thread) except `Outbox::post` and `App::post_all`, which any thread
// may call.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/page_printer.hpp"
#include "platform/result.hpp"

namespace zephlor::webview {

struct SchemeRequest {
  std::string method;
  std::string uri;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request at once, on the main thread; must not wait for the main thread.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

struct File {
  std::string bytes;
  std::string mime;
};

struct WindowOptions {
  std::string label = "main";
  std::string title;
  int width = 1440;  // at most the work area of the screen it opens on
  int height = 900;
  int min_width = 480;
  int min_height = 600;
  bool decorated = false;
  bool resizable = true;
  bool centered = true;
};

struct AppOptions {
  // Pages are served at "<app_scheme>://localhost/".
  std::string app_scheme = "zephlor";
  std::string entry = "index.html";
  std::string content_security_policy;
  std::function<std::optional<File>(std::string_view path)> files;
  std::optional<File> icon;
  // A development server (an origin, e.g. "http://localhost:1420"): the window loads its
  // pages instead of the entry and they may call commands.
  std::string dev_origin;
  // Extra script run at the start of every page of ours (before the page's own).
  std::string init_script;
  // Where WebKit keeps what pages store (local storage, the HSTS store) and its cache.
  // With either empty it keeps nothing on disk.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  WindowOptions window;
};

// The ordered stream of items to one loaded page.
class Outbox {
 public:
  virtual ~Outbox() = default;
  // Queues `item` (a JSON text) for the page; false once the page or window is gone.
  virtual bool post(std::string item) = 0;
};

enum class WindowEventKind { destroyed, resized };
struct WindowEvent {
  WindowEventKind kind;
  int width = 0;
  int height = 0;
};

class App {
 public:
  // Opens the display. Fails when there is none.
  static Result<std::unique_ptr<App>> create(AppOptions options);
  virtual ~App() = default;

  // Before `run`. The scheme is registered as secure.
  virtual void register_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  // A message from one of our pages (other origins are refused before this).
  using MessageHandler =
      std::function<void(const std::string& label, const std::string& message, std::shared_ptr<Outbox> outbox)>;
  virtual void on_message(MessageHandler handler) = 0;
  using EventHandler = std::function<void(const std::string& label, const WindowEvent& event)>;
  virtual void on_window_event(EventHandler handler) = 0;
  // Runs once after the window exists, before the loop; an error ends `run` with it.
  virtual void set_setup(std::function<Status<>()> setup) = 0;

  // Creates the window, runs the setup and the loop until no window is left. SIGTERM and
  // SIGINT close every window meanwhile, as the user would.
  virtual Status<> run() = 0;

  // Posts an item to every loaded page. Any thread.
  virtual void post_all(const std::string& item) = 0;

  // The origin of our own pages, e.g. "zephlor://localhost".
  virtual std::string app_origin() const = 0;
  virtual bool has_window(const std::string& label) const = 0;
  // Lets pages of `origin` record audio in that window.
  virtual Status<> grant_microphone(const std::string& label, const std::string& origin) = 0;
  // minimize, toggle_maximize, close, start_dragging, start_resize_dragging {direction},
  // is_maximized. Unknown operations are errors. The drags start from the mouse button
  // press on the page that is still held; without one they are refused.
  virtual Result<nlohmann::json> window_operation(const std::string& label, const std::string& operation,
                                                  const nlohmann::json& args) = 0;
  virtual void close_all() = 0;
  // Prints a window's current page to a PDF file. The printer may outlive the loop: it
  // then refuses new prints.
  virtual std::shared_ptr<platform::PagePrinter> page_printer() = 0;
};

// Opens an http(s) address in the user's browser, without a shell.
Status<> open_external(const std::string& uri);

}  // namespace zephlor::webview
