/*
 * Runs a GTK window around a WebKit view and carries messages between its page and the program.
 * Requests arrive through the registered schemes and messages through a script handler, which
 * passes each on with the page's outbox; answers are queued there from any thread and run as
 * script on the main loop. Schemes must be registered before run, which creates the window, calls
 * the setup and then enters the loop. Signal handlers share a GtkWindowState that outlives its
 * window, and a null window pointer in it means closed.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/webview/gtk_pdf_print.hpp"
#include "platform/webview/web_context.hpp"
#include "platform/webview/webview.hpp"
#include "platform/window_size.hpp"

namespace zephlor::webview {

namespace {

// Has to match the name used under messageHandlers in the bootstrap script and the detail of the
// script-message-received signal in create_window.
constexpr const char* kMessageHandler = "zephlor";
constexpr const char* kNoHeldPress = "no mouse button is held down on the window";

// Defines the page's end of the message stream before any page script runs. Items wait
// in a queue until the page attached its handler.
//
// WebKit runs the script that brings the items as a user gesture, and whatever the page
// does on a reply (the rest of an awaited call) would share it: copying to the
// clipboard, opening windows. So the items are handed on from a task of their own,
// woken through a message port, which carries no gesture.
constexpr const char* kBootstrapScript = R"JS((() => {
  const queue = [];
  let handler = null;
  const wake = new MessageChannel();
  const hand_on = () => { if (handler && queue.length) handler(queue.splice(0)); };
  wake.port1.onmessage = hand_on;
  Object.defineProperty(window, "__ZEPHLOR_IPC__", { value: Object.freeze({
    kind: "webkit",
    receive(items) { queue.push(...items); wake.port2.postMessage(null); },
    attach(fn) { handler = fn; hand_on(); },
    post(message) { window.webkit.messageHandlers.zephlor.postMessage(message); },
  }) });
})();)JS";

std::string origin_of(const std::string& uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return {};
  const auto path = uri.find_first_of("/?#", scheme_end + 3);
  return uri.substr(0, path);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(g_ascii_tolower(c));
  return text;
}

// The work area (the screen less its panels) of the monitor a new window opens on: the
// one under the pointer, where a centred window is placed; empty when there is none.
platform::WindowSize work_area_size() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  GdkMonitor* monitor = nullptr;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  // A display need not have a primary monitor, so the first one in the list is the last resort.
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

struct GtkWindowState;

// One loaded page's outbox. Items are queued under a lock and drained in one idle call
// on the main thread, so they reach the page in posting order.
class PageOutbox : public Outbox, public std::enable_shared_from_this<PageOutbox> {
 public:
  // The reference keeps the view object valid for as long as the outbox exists, even when a holder
  // of the outbox outlives the window.
  explicit PageOutbox(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
  ~PageOutbox() override { g_object_unref(view_); }

  bool post(std::string item) override {
    bool schedule = false;
    {
      std::lock_guard lock(mu_);
      if (!alive_) return false;
      queue_.push_back(std::move(item));
      // Only the first post since the last drain schedules an idle call; later ones rely on the
      // call already pending. Three posts before the loop turns lead to one drain and one script.
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) {
      // The idle source owns a shared_ptr of its own, so the outbox cannot vanish before the
      // drain. The destroy notify deletes it when the source goes.
      auto* self = new std::shared_ptr<PageOutbox>(shared_from_this());
      g_idle_add_full(G_PRIORITY_DEFAULT, &PageOutbox::drain_cb, self,
                      [](gpointer p) { delete static_cast<std::shared_ptr<PageOutbox>*>(p); });
    }
    return true;
  }

  // From here on post returns false, and a drain that is still pending sends nothing. Items not
  // yet sent are dropped, as they were meant for a page that is gone.
  void close() {
    std::lock_guard lock(mu_);
    alive_ = false;
    queue_.clear();
  }

 private:
  static gboolean drain_cb(gpointer data) {
    (*static_cast<std::shared_ptr<PageOutbox>*>(data))->drain();
    return G_SOURCE_REMOVE;
  }

  void drain() {
    std::vector<std::string> items;
    {
      std::lock_guard lock(mu_);
      // Cleared under the same lock that empties the queue. A post that comes later therefore
      // schedules a drain of its own, and no item is left waiting without one.
      scheduled_ = false;
      if (!alive_) return;
      // Swapping keeps the lock short: the script is built and run without blocking other threads
      // that post.
      items.swap(queue_);
    }
    if (items.empty()) return;
    // In a document that lacks the bootstrap object the expression stops at the && instead of
    // throwing.
    std::string script = "window.__ZEPHLOR_IPC__ && window.__ZEPHLOR_IPC__.receive([";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) script += ',';
      // Items go in as JavaScript source, so each has to be a complete JSON text. The items
      // {"a":1} and 2 become receive([{"a":1},2]).
      script += items[i];
    }
    script += "]);";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  WebKitWebView* view_;
  std::mutex mu_;
  std::vector<std::string> queue_;
  bool scheduled_ = false;
  bool alive_ = true;
};

class GtkApp;

// What the page printer shares with the app: whether the loop still runs, and the app.
struct LoopState {
  // Atomic because print_to_pdf reads it on its caller's thread while run sets it on the main
  // thread.
  std::atomic<bool> running{false};
  // Not owning. It may be followed only on the main thread and while running is true, since the
  // app can be destroyed before this struct.
  GtkApp* app = nullptr;
};

// Signal handlers receive this object's address as their data, so it must stay at one place on the
// heap. It remains in the app's list after its window is destroyed.
struct GtkWindowState {
  GtkApp* app = nullptr;
  std::string label;
  // Set to null by on_destroy; lookups and the count of open windows go by it.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<PageOutbox> outbox;  // of the page now loaded
  // Filled by grant_microphone and matched against the page's origin when it asks to record. Empty
  // means every such request is denied.
  std::set<std::string> microphone_origins;
  // The size last reported, kept so that a mere move raises no resize event.
  int last_width = 0;
  int last_height = 0;
  // The button press on the view that is still held, if any. Window drags start from it:
  // Wayland compositors only move a window for the press that began the gesture, and a
  // drag with no button held would stick to the pointer on X11.
  GdkEvent* held_press = nullptr;

  void forget_press() {
    if (held_press) gdk_event_free(held_press);
    held_press = nullptr;
  }
  ~GtkWindowState() { forget_press(); }
};

// WebKit gets a raw pointer to this as callback data, so an entry must stay allocated while the
// context can still call back. An empty handler means the app's own files are served.
struct SchemeEntry {
  GtkApp* app;
  std::string scheme;
  SchemeHandler handler;
};

// Scheme entries, window states and signal sources all hold this object's plain address, so it
// must stay where it was made and outlive the loop.
class GtkApp : public App {
 public:
  explicit GtkApp(AppOptions options) : options_(std::move(options)) { loop_->app = this; }
  ~GtkApp() override {
    // A queued print job or a printer may still hold the shared LoopState; false keeps both from
    // reaching for the app.
    loop_->running = false;
    for (auto& entry : schemes_) delete entry;
    if (context_) g_object_unref(context_);
  }

  void register_scheme(const std::string& scheme, SchemeHandler handler) override {
    // Only recorded here. WebKit learns of the schemes in create_window, so one added after that
    // would not be served.
    schemes_.push_back(new SchemeEntry{this, scheme, std::move(handler)});
  }
  void on_message(MessageHandler handler) override { on_message_ = std::move(handler); }
  void on_window_event(EventHandler handler) override { on_event_ = std::move(handler); }
  void set_setup(std::function<Status<>()> setup) override { setup_ = std::move(setup); }

  std::string app_origin() const override { return options_.app_scheme + "://localhost"; }

  bool has_window(const std::string& label) const override { return find(label) != nullptr; }

  void post_all(const std::string& item) override {
    // The outboxes are copied out first, so the map's lock is not held while each outbox takes its
    // own.
    std::vector<std::shared_ptr<PageOutbox>> outboxes;
    {
      std::lock_guard lock(outbox_mu_);
      for (auto& [label, outbox] : live_outboxes_) outboxes.push_back(outbox);
    }
    for (auto& outbox : outboxes) outbox->post(item);
  }

  Status<> grant_microphone(const std::string& label, const std::string& origin) override {
    GtkWindowState* state = find(label);
    if (!state || !state->view) return make_err("window " + label + " has no web view");
    if (origin_of(origin + "/") != origin || origin.empty()) return make_err("not an origin: " + origin);
    state->microphone_origins.insert(origin);
    return ok_status();
  }

  Result<nlohmann::json> window_operation(const std::string& label, const std::string& op,
                                          const nlohmann::json& args) override;

  // Destroying a window runs on_destroy at once, but that only clears the pointer and leaves
  // windows_ untouched, so the loop stays valid.
  void close_all() override {
    for (auto& state : windows_) {
      if (state->window) gtk_widget_destroy(state->window);
    }
  }

  Status<> run() override;

  std::shared_ptr<platform::PagePrinter> page_printer() override;

  // Runs on the main thread: the print of one queued job.
  void print_now(const std::string& label, const std::string& path, const platform::PdfPrintSettings& settings,
                 platform::PdfPrintCallbacks callbacks);

 private:
  // Passes over closed windows, whose states are still in the list, and gives null for an unknown
  // label.
  GtkWindowState* find(const std::string& label) const {
    for (const auto& state : windows_) {
      if (state->label == label && state->window) return state.get();
    }
    return nullptr;
  }

  bool is_our_page(const std::string& uri) const {
    const std::string origin = origin_of(uri);
    return origin == app_origin() || (!options_.dev_origin.empty() && origin == options_.dev_origin);
  }

  void create_window();
  void serve_app_file(WebKitURISchemeRequest* request);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data);
  static gboolean on_terminate_signal(gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);

  void replace_outbox(GtkWindowState& state);

  AppOptions options_;
  std::vector<SchemeEntry*> schemes_;
  MessageHandler on_message_;
  EventHandler on_event_;
  std::function<Status<>()> setup_;
  std::vector<std::unique_ptr<GtkWindowState>> windows_;
  // Guards live_outboxes_ alone. The other containers have no lock and belong to the main thread.
  std::mutex outbox_mu_;
  // Holds the same outboxes as the window states, under their labels, so that post_all need not
  // read windows_ from another thread.
  std::map<std::string, std::shared_ptr<PageOutbox>> live_outboxes_;
  std::shared_ptr<LoopState> loop_ = std::make_shared<LoopState>();
  WebKitWebContext* context_ = nullptr;
};

// Owns copies of all it needs, because print_to_pdf has usually returned by the time the job runs.
struct PrintJob {
  std::shared_ptr<LoopState> loop;
  std::string label;
  std::string path;
  platform::PdfPrintSettings settings;
  platform::PdfPrintCallbacks callbacks;
};

// Holds the LoopState rather than the app, so it can still find out that the loop has ended when
// the app no longer exists.
class GtkPagePrinter : public platform::PagePrinter {
 public:
  explicit GtkPagePrinter(std::shared_ptr<LoopState> loop) : loop_(std::move(loop)) {}

  Status<> print_to_pdf(const std::string& label, const std::string& path, const platform::PdfPrintSettings& settings,
                        platform::PdfPrintCallbacks callbacks) override {
    if (!loop_->running) return make_err("the window's event loop is not running");
    // Always queued: GTK widgets belong to the loop's thread. A job the loop never runs
    // is freed with its callbacks uncalled.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<PrintJob*>(data);
          // Checked again because the loop may have stopped between queueing and now.
          if (job->loop->running && job->loop->app)
            job->loop->app->print_now(job->label, job->path, job->settings, std::move(job->callbacks));
          return G_SOURCE_REMOVE;
        },
        new PrintJob{loop_, label, path, settings, std::move(callbacks)},
        [](gpointer data) { delete static_cast<PrintJob*>(data); });
    // Success means only that the job was queued; how the print went is told through the
    // callbacks.
    return ok_status();
  }

 private:
  std::shared_ptr<LoopState> loop_;
};

std::shared_ptr<platform::PagePrinter> GtkApp::page_printer() { return std::make_shared<GtkPagePrinter>(loop_); }

// The window is looked up by label at this point, not when the job was queued, as it may have
// closed since. The caller already has its status, so that failure goes through start_failed.
void GtkApp::print_now(const std::string& label, const std::string& path, const platform::PdfPrintSettings& settings,
                       platform::PdfPrintCallbacks callbacks) {
  GtkWindowState* state = find(label);
  if (!state || !state->view) {
    callbacks.start_failed("window " + label + " has no web view");
    return;
  }
  start_pdf_print(state->view, path, settings, std::move(callbacks));
}

void respond(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  // Copies the body, so the stream does not depend on the response, which the caller may destroy
  // before WebKit has read everything.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!response.content_type.empty()) {
    // WebKit takes the bare MIME type here ("text/css; charset=utf-8" would fail the
    // stylesheet type check); the parameters travel in the header.
    const std::string essence = response.content_type.substr(0, response.content_type.find(';'));
    // Content without parameters has no semicolon; find then gives npos and substr keeps the whole
    // text.
    webkit_uri_scheme_response_set_content_type(reply, essence.c_str());
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  }
  // Appended rather than replaced, so a name listed twice is sent twice.
  for (const auto& [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkApp::serve_app_file(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is asked for as "/". Without a files function every request ends in the 404 below.
  std::optional<File> file = options_.files ? options_.files(path ? path : "/") : std::nullopt;
  SchemeResponse response;
  // Set before the file is checked, so the 404 answer carries the policy as well.
  response.headers.emplace_back("Content-Security-Policy", options_.content_security_policy);
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (!file) {
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body = "not found";
  } else {
    response.content_type = file->mime;
    response.body = std::move(file->bytes);
  }
  respond(request, response);
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  if (!entry->handler) {
    entry->app->serve_app_file(request);
    return;
  }
  SchemeRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  req.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    const char* name = nullptr;
    const char* value = nullptr;
    // Lower-casing folds names that differ only in case into one key; when a name comes more than
    // once, the last value stays.
    soup_message_headers_iter_init(&iter, headers);
    while (soup_message_headers_iter_next(&iter, &name, &value)) req.headers[lower(name)] = value;
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[8192];
    // The body is collected in blocks of at most 8192 bytes until a read gives 0 at the end or a
    // negative number on an error.
    gssize n = 0;
    while ((n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0) req.body.append(buffer, n);
    g_object_unref(body);
  }
  respond(request, entry->handler(req));
}

void GtkApp::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* state = static_cast<GtkWindowState*>(data);
  GtkApp* app = state->app;
  const char* uri = webkit_web_view_get_uri(state->view);
  // The address the view shows at this moment decides whether the message is heard. Messages from
  // other origins, or with no outbox or handler to take them, are dropped without an answer.
  if (!uri || !app->is_our_page(uri) || !state->outbox || !app->on_message_) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only strings pass; a page has to serialise an object before posting it.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  // The handler gets the outbox of the page that is loaded now. If the page is replaced before the
  // answer is ready, that outbox is closed and the answer cannot reach the next page.
  app->on_message_(state->label, message, state->outbox);
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
  auto* state = static_cast<GtkWindowState*>(data);
  // FALSE leaves the remaining kind of decision, about responses, to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = target ? target : "";
  // Both conditions count: a request for a new window is refused even when it points at one of our
  // own pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && state->app->is_our_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links to the web open in the user's browser; everything else goes nowhere.
  if ((uri.starts_with("http://") || uri.starts_with("https://")) && webkit_navigation_action_is_user_gesture(action)) {
    (void)open_external(uri);
  }
  // Reached after a link was handed to the browser too, so the view stays on its present page.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// WebKit's own menu (the editable areas show it) offers to download a link's target or
// open it in a window of its own; neither belongs in this window.
gboolean GtkApp::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  remove_refused_menu_items(menu);
  // FALSE lets WebKit show the menu with what is left in it.
  return FALSE;
}

gboolean GtkApp::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* state = static_cast<GtkWindowState*>(data);
  bool allow = false;
  // Requests of another kind, such as for notifications or the location, leave allow false and are
  // denied.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* uri = webkit_web_view_get_uri(view);
    // A request for microphone and camera together is refused as a whole.
    allow = webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) && uri &&
            state->microphone_origins.contains(origin_of(uri));
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Closes the old outbox before the new one exists, so late answers to the old page fail instead of
// landing in the new one. The map is then updated to match, which is what post_all sees.
void GtkApp::replace_outbox(GtkWindowState& state) {
  if (state.outbox) state.outbox->close();
  state.outbox = state.view ? std::make_shared<PageOutbox>(state.view) : nullptr;
  std::lock_guard lock(outbox_mu_);
  if (state.outbox) {
    live_outboxes_[state.label] = state.outbox;
  } else {
    live_outboxes_.erase(state.label);
  }
}

// Waits for the commit rather than the start of a load: a load that fails before it leaves the old
// page in place, and that page keeps its outbox.
void GtkApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document: calls of the old one can no longer be answered.
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* state = static_cast<GtkWindowState*>(data);
    state->app->replace_outbox(*state);
  }
}

gboolean GtkApp::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* state = static_cast<GtkWindowState*>(data);
  // GTK sends configure events for moves too, so only a change of width or height is passed on.
  if (event->width != state->last_width || event->height != state->last_height) {
    state->last_width = event->width;
    state->last_height = event->height;
    if (state->app->on_event_) {
      state->app->on_event_(state->label, WindowEvent{WindowEventKind::resized, event->width, event->height});
    }
  }
  // FALSE lets GTK go on to handle the new size itself.
  return FALSE;
}

gboolean GtkApp::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* state = static_cast<GtkWindowState*>(data);
  state->forget_press();
  // The event belongs to GTK and ends with this call, so a copy is kept. A double click ends in an
  // event of another type, which clears the held press and stores none.
  if (event->type == GDK_BUTTON_PRESS) state->held_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  return FALSE;  // the page still gets the press
}

gboolean GtkApp::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* state = static_cast<GtkWindowState*>(data);
  // Letting go of another button keeps the press: with button 1 held, a release of button 3
  // changes nothing.
  if (state->held_press && state->held_press->button.button == event->button) state->forget_press();
  return FALSE;
}

// SIGTERM and SIGINT end the program the way closing the window does, from the loop, so
// that the shut-down (stopping the bridge) runs and the exit code is 0.
gboolean GtkApp::on_terminate_signal(gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  bool any_window = false;
  // States of closed windows stay in the list, so its length does not tell whether a window is
  // open.
  for (const auto& state : app->windows_) any_window = any_window || state->window != nullptr;
  if (any_window) {
    app->close_all();
  } else {
    // With no window left, no destroy signal will come to end the loop, so it is ended here.
    gtk_main_quit();
  }
  // Keeps the source installed; run removes it by its id once the loop is over.
  return G_SOURCE_CONTINUE;
}

void GtkApp::on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<GtkWindowState*>(data);
  GtkApp* app = state->app;
  // Cleared before anything else, so that has_window already says no when the event handler below
  // runs.
  state->window = nullptr;
  state->forget_press();
  if (state->outbox) state->outbox->close();
  {
    std::lock_guard lock(app->outbox_mu_);
    app->live_outboxes_.erase(state->label);
  }
  // Called after the lock is released: a handler that calls post_all would otherwise wait for a
  // lock its own thread holds.
  if (app->on_event_) app->on_event_(state->label, WindowEvent{WindowEventKind::destroyed});
  bool any_left = false;
  for (const auto& other : app->windows_) any_left = any_left || other->window != nullptr;
  // Closing the last window is what makes gtk_main in run return.
  if (!any_left) gtk_main_quit();
}

// The order matters: schemes, bootstrap script and signal handlers are all in place before the
// first page loads. The handlers get the state's raw address, which stays the same when the
// unique_ptr moves into windows_ at the end.
void GtkApp::create_window() {
  const WindowOptions& opt = options_.window;
  auto state = std::make_unique<GtkWindowState>();
  state->app = this;
  state->label = opt.label;

  // A context of our own rather than WebKit's default one, which would keep the pages'
  // data in folders others may read and accept downloads.
  if (!context_) context_ = new_web_context(options_.data_dir, options_.cache_dir);
  WebKitWebContext* context = context_;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (SchemeEntry* entry : schemes_) {
    webkit_web_context_register_uri_scheme(context, entry->scheme.c_str(), &GtkApp::on_scheme_request, entry, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, entry->scheme.c_str());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bootstrap comes first, so the extra script can already use __ZEPHLOR_IPC__. Both go into
  // the top frame only; embedded frames do not get the object.
  std::string init = kBootstrapScript;
  init += options_.init_script;
  WebKitUserScript* script = webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive unheard.
  g_signal_connect(content, "script-message-received::zephlor", G_CALLBACK(&GtkApp::on_script_message), state.get());
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  // The context and the content manager can be given only while the view is being constructed,
  // hence g_object_new with properties.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  state->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(state->view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // Off: pages may copy only on a user gesture and read the clipboard only while handling a
  // paste the user made (WebKit allows that itself; a pasted image is read so). Every other
  // read asks for permission, which on_permission_request refuses.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // The variable's presence is enough; an empty value turns the developer tools on too.
  webkit_settings_set_enable_developer_extras(settings, g_getenv("ZEPHLOR_DEVTOOLS") != nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = window;
  gtk_window_set_title(GTK_WINDOW(window), opt.title.c_str());
  const platform::WindowSize size = platform::fit_window_size({opt.width, opt.height}, {opt.min_width, opt.min_height},
                                                              work_area_size());
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
  GdkGeometry hints{};
  hints.min_width = opt.min_width;
  hints.min_height = opt.min_height;
  // The default size sets only how the window opens; this hint keeps later resizing from going
  // below the minimum.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window), opt.decorated ? TRUE : FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), opt.resizable ? TRUE : FALSE);
  if (opt.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (options_.icon) {
    // The stream reads the icon's bytes in place, without copying, and is released before this
    // block ends.
    GInputStream* in = g_memory_input_stream_new_from_data(options_.icon->bytes.data(),
                                                           static_cast<gssize>(options_.icon->bytes.size()), nullptr);
    // Bytes that cannot be decoded give null, and the window is then shown without this icon.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      g_object_unref(pixbuf);
    }
    g_object_unref(in);
  }
  gtk_container_add(GTK_CONTAINER(window), view);

  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), state.get());
  g_signal_connect(view, "permission-request", G_CALLBACK(&GtkApp::on_permission_request), state.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(&GtkApp::on_context_menu), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), state.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(&GtkApp::on_configure), state.get());
  g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkApp::on_button_press), state.get());
  g_signal_connect(view, "button-release-event", G_CALLBACK(&GtkApp::on_button_release), state.get());
  g_signal_connect(window, "destroy", G_CALLBACK(&GtkApp::on_destroy), state.get());

  // Gives the window an outbox before its first page commits; on_load_changed then replaces it
  // with the page's own.
  replace_outbox(*state);
  const std::string start =
      options_.dev_origin.empty() ? app_origin() + "/" + options_.entry : options_.dev_origin + "/";
  webkit_web_view_load_uri(state->view, start.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  // From here on find can see the window, so the setup that run calls next can work with it by
  // label.
  windows_.push_back(std::move(state));
}

Status<> GtkApp::run() {
  // Our own pages come from an entry with no handler of its own.
  schemes_.insert(schemes_.begin(), new SchemeEntry{this, options_.app_scheme, nullptr});
  create_window();
  // GLib delivers these from the loop and not inside the signal handler, so the callback may use
  // GTK. A signal that arrives during the setup waits until the loop runs.
  const guint on_term = g_unix_signal_add(SIGTERM, &GtkApp::on_terminate_signal, this);
  const guint on_int = g_unix_signal_add(SIGINT, &GtkApp::on_terminate_signal, this);
  Status<> status = ok_status();
  if (setup_) status = setup_();
  if (status) {
    // Prints are accepted from here until gtk_main returns; one asked for during the setup is
    // refused.
    loop_->running = true;
    gtk_main();
    loop_->running = false;
  }
  // Both sources carry this app's plain address, so they must not stay installed after the run.
  g_source_remove(on_term);
  g_source_remove(on_int);
  return status;
}

Result<nlohmann::json> GtkApp::window_operation(const std::string& label, const std::string& op,
                                                const nlohmann::json& args) {
  GtkWindowState* state = find(label);
  if (!state) return make_err("window not found");
  GtkWindow* window = GTK_WINDOW(state->window);
  // Takes the held press that a drag starts from; the compositor owns the gesture then.
  auto take_press = [&]() -> GdkEvent* {
    GdkEvent* press = state->held_press;
    // The state gives up the event, so whoever takes it must free it, and the next drag needs a
    // new press.
    state->held_press = nullptr;
    return press;
  };
  if (op == "minimize") {
    gtk_window_iconify(window);
  } else if (op == "toggle_maximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  } else if (op == "close") {
    // Runs on_destroy before it returns. The state itself stays allocated in windows_, but its
    // window pointer is null afterwards.
    gtk_widget_destroy(state->window);
  } else if (op == "is_maximized") {
    // The one operation with a value of its own; the others answer with JSON null.
    return nlohmann::json(gtk_window_is_maximized(window) != FALSE);
  } else if (op == "start_dragging") {
    GdkEvent* press = take_press();
    if (!press) return make_err(kNoHeldPress);
    // Refers into the event, which is why the event is freed only after the drag has begun.
    const GdkEventButton& b = press->button;
    gdk_window_begin_move_drag_for_device(gtk_widget_get_window(state->window), gdk_event_get_device(press),
                                          static_cast<gint>(b.button), static_cast<gint>(b.x_root),
                                          static_cast<gint>(b.y_root), b.time);
    gdk_event_free(press);
  } else if (op == "start_resize_dragging") {
    static const std::map<std::string, GdkWindowEdge> edges = {
        {"North", GDK_WINDOW_EDGE_NORTH},         {"South", GDK_WINDOW_EDGE_SOUTH},
        {"East", GDK_WINDOW_EDGE_EAST},           {"West", GDK_WINDOW_EDGE_WEST},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST}, {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}};
    // Arguments that are not an object, a missing direction and one that is not a string all end
    // up as edges.end(), the same as an unknown name. The names are case-sensitive.
    const auto dir = args.is_object() ? args.find("direction") : args.end();
    const auto edge = (dir != args.end() && dir->is_string()) ? edges.find(dir->get<std::string>()) : edges.end();
    // Tested before the press is taken, so a wrong direction leaves the press available for
    // another try.
    if (edge == edges.end()) return make_err("unknown resize direction");
    GdkEvent* press = take_press();
    if (!press) return make_err(kNoHeldPress);
    const GdkEventButton& b = press->button;
    gdk_window_begin_resize_drag_for_device(gtk_widget_get_window(state->window), edge->second,
                                            gdk_event_get_device(press), static_cast<gint>(b.button),
                                            static_cast<gint>(b.x_root), static_cast<gint>(b.y_root), b.time);
    gdk_event_free(press);
  } else {
    return make_err("unknown window operation " + op);
  }
  return nlohmann::json(nullptr);
}

}  // namespace

Result<std::unique_ptr<App>> App::create(AppOptions options) {
  // Unlike gtk_init, which ends the process when no display opens, this form returns false and
  // lets the caller report it.
  if (!gtk_init_check(nullptr, nullptr)) return make_err("cannot open the display");
  return std::unique_ptr<App>(new GtkApp(std::move(options)));
}

Status<> open_external(const std::string& uri) {
  if (!uri.starts_with("http://") && !uri.starts_with("https://")) return make_err("not a web address: " + uri);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return make_err(text);
  }
  return ok_status();
}

}  // namespace zephlor::webview
