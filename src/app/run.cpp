/*
 * Carries the desktop program from its environment to its exit. `run` has a helper thread assemble
 * the window options, creates the web view, and connects the dispatcher, router, event sink,
 * `note` scheme and setup hook to it before it enters the window loop. Page messages go through
 * the router to the dispatcher, with a `WebviewOutbox` for the way back, and events go out through
 * `post_all`. Many callbacks refer to locals of `run`, so those have to live until the process
 * ends.
 */
#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/csp.hpp"
#include "app/dev_server.hpp"
#include "app/embedded_assets.hpp"
#include "app/ipc_host.hpp"
#include "app/modules.hpp"
#include "app/note_scheme.hpp"
#include "app/setup.hpp"
#include "app/web_storage.hpp"
#include "commands/dispatcher.hpp"
#include "lib/ai_connection.hpp"
#include "lib/task_pool.hpp"
#include "platform/webview/drawing_mode.hpp"
#include "platform/webview/gtk_file_dialogs.hpp"
#include "platform/webview/webview.hpp"

namespace zephlor {

namespace {

// 8388608 bytes; the error text in `build_context_on_big_stack` spells out the same size, so
// change both together.
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr int kFatalExitCode = 101;
// Being set is enough, even to an empty value, because `run` only compares the pointer with null.
constexpr const char* kStartupTraceEnv = "ZEPHLOR_STARTUP_TRACE";

[[noreturn]] void fatal(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  // `_Exit` runs no destructors or exit handlers and may leave buffered output unwritten, so both
  // streams are flushed by hand first.
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(kFatalExitCode);
}

void print_error_line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::optional<webview::File> frontend_file(std::string_view path) {
  auto asset = load_frontend_asset(path);
  if (!asset) return std::nullopt;
  return webview::File{std::move(asset->bytes), std::move(asset->mime)};
}

// A development server is only loaded and trusted when this run was started against it.
std::string dev_origin_from_env() {
  const char* url = std::getenv(kDevUrlEnv);
  // Unset and empty both mean no development server, without a word. A value that
  // `dev_server_origin` refuses is reported and then treated the same way.
  if (!url || !*url) return "";
  auto origin = dev_server_origin(url);
  if (!origin) {
    std::string line = "[dev] ";
    line.append(kDevUrlEnv).append(" ignored: ").append(origin.error());
    print_error_line(line);
    return "";
  }
  return *origin;
}

webview::AppOptions build_context(const RunOptions& run) {
  webview::AppOptions options;
  options.app_scheme = "zephlor";
  options.entry = run.entry;
  options.content_security_policy = build_content_security_policy();
  // `extra_files` is copied into the callback, which therefore does not depend on `run` staying
  // alive. The embedded front end is asked first, so an extra file cannot replace an embedded one.
  options.files = [extra = run.extra_files](std::string_view path) {
    auto file = frontend_file(path);
    if (!file && extra) file = extra(path);
    return file;
  };
  options.icon = frontend_file("icons/128x128.png");
  options.dev_origin = dev_origin_from_env();
  // Both folders are set or neither is, since one failure makes the whole result empty.
  if (auto storage = prepare_web_storage_dirs()) {
    options.data_dir = storage->data;
    options.cache_dir = storage->cache;
  }
  // `grant_microphone` and `window_operations` look the window up by this same label.
  options.window.label = "main";
  options.window.title = kProductName;
  return options;
}

// Carries the input and the result across the thread boundary. It lives on the waiting thread's
// stack, which is sound because that thread joins before it leaves the function.
struct ContextJob {
  const RunOptions* run = nullptr;
  std::optional<webview::AppOptions> options;
};

void* build_context_thread(void* data) {
  set_current_thread_name("app-context");
  auto* job = static_cast<ContextJob*>(data);
  job->options = build_context(*job->run);
  return nullptr;
}

// Builds the application context on its own thread with a large stack and waits for it.
webview::AppOptions build_context_on_big_stack(const RunOptions& run) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  ContextJob job;
  job.run = &run;
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, &build_context_thread, &job);
  // The attributes matter only while the thread is being created, so they can go at once, on
  // success and failure alike.
  pthread_attr_destroy(&attr);
  if (created != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.options) {
    print_error_line("failed to create the application context");
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
  }
  return std::move(*job.options);
}

// The microphone may be used by our own pages and, during development, the dev server's.
void grant_microphone(webview::App& app) {
  if (!app.has_window("main")) return;
  std::vector<std::string> origins{app.app_origin()};
  const std::string dev = ZEPHLOR_DEV_SERVER;
  if (!dev.empty()) origins.push_back(dev);
  for (const auto& origin : origins) {
    // A refusal is printed and the loop goes on, so one origin's failure neither costs the other
    // its grant nor stops start-up.
    if (auto granted = app.grant_microphone("main", origin); !granted) {
      print_error_line("[microphone] could not grant access to " + origin + ": " + granted.error());
    }
  }
}

// Lets the router post through `PageOutbox` without knowing the web view. It shares ownership of
// the inner outbox, which thus lasts as long as this adapter, and passes its result on unchanged.
class WebviewOutbox : public PageOutbox {
 public:
  explicit WebviewOutbox(std::shared_ptr<webview::Outbox> inner) : inner_(std::move(inner)) {}
  bool post(std::string item) override { return inner_->post(std::move(item)); }

 private:
  std::shared_ptr<webview::Outbox> inner_;
};

webview::SchemeResponse note_scheme_response(AppHandle& handle, const webview::SchemeRequest& request) {
  NoteRequest note{request.method, request.uri, request.headers, request.body};
  NoteResponse answer = answer_note_request(handle, note);
  return webview::SchemeResponse{answer.status, answer.content_type, std::move(answer.body), {}};
}

// The operations the window answers itself.
HostOperation window_operations(webview::App& app) {
  return [&app](const std::string& cmd, const nlohmann::json& args) -> std::optional<CommandReply> {
    if (cmd == "__app:version") return CommandReply(json_string(kAppVersion));
    constexpr std::string_view prefix = "__window:";
    // No value tells the router that the command is not the window's. With the prefix, the rest is
    // the operation: "__window:close" is passed on as "close".
    if (!cmd.starts_with(prefix)) return std::nullopt;
    auto result = app.window_operation("main", cmd.substr(prefix.size()), args);
    if (!result) return CommandReply(reject_text(result.error()));
    return CommandReply(json_text(*result));
  };
}

}  // namespace

void run(RunOptions run_options) {
  // Before any thread or child starts: the key stays in this process only, and the web
  // processes inherit the drawing mode.
  const std::string access_key = take_access_key_from_environment();
  webview::draw_on_cpu_without_gpu();
  webview::AppOptions options = build_context_on_big_stack(run_options);

  auto created = webview::App::create(std::move(options));
  if (!created) fatal("error while running Zephlor: " + created.error());
  // Refers into `created`, which therefore has to stay in scope for as long as the window runs.
  webview::App& app = **created;

  AppHandle handle;
  TaskPool pool("ipc-worker");
  Dispatcher dispatcher(handle, pool);
  // The window system's own file dialogs.
  ModuleServices services = program_services();
  // Dialogs and printer are replaced before registration, because that is when the modules are
  // handed their services.
  services.dialogs = webview::gtk_file_dialogs();
  services.printer = app.page_printer();
  register_command_modules(dispatcher, services);
  if (run_options.extra_commands) run_options.extra_commands(dispatcher);
  IpcRouter router(dispatcher, window_operations(app));
  handle.set_event_sink(
      [&app](const std::string& event, const std::string& payload) { app.post_all(event_item(event, payload)); });
  // Ends the process on the spot from whichever thread asks, without unwinding `run`; hence the
  // flushes before it.
  handle.set_exit_request([](int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  });

  // Declared out here because the setup hook stores the stuck watch in it, and the watch has to
  // outlast the hook's call.
  AppRuntime runtime;
  app.register_scheme("note", [&handle](const webview::SchemeRequest& request) {
    return note_scheme_response(handle, request);
  });
  // The data and log folders are left unset, so `setup_app` falls back to `app_data_dir()` and a
  // "logs" folder inside it. Its error, if any, travels back through the return value.
  app.set_setup([&] {
    SetupOptions setup;
    setup.access_key = access_key;
    setup.grant_microphone = [&app] { grant_microphone(app); };
    return setup_app(handle, runtime, setup);
  });
  app.on_window_event([&](const std::string&, const webview::WindowEvent& event) {
    // Stops the bridge and returns early, so that no size is posted for a window that no longer
    // exists.
    if (event.kind == webview::WindowEventKind::destroyed) {
      stop_bridge_on_destroy(handle, WindowEventKind::destroyed);
      return;
    }
    stop_bridge_on_destroy(handle, WindowEventKind::other);
    app.post_all(event_item("__window:resized", json_text({{"width", event.width}, {"height", event.height}}).text));
  });
  // For the start-up benchmark: say when the page's first command arrives.
  bool trace_first_command = std::getenv(kStartupTraceEnv) != nullptr;
  // The trace flag is captured by reference, so clearing it lasts from one message to the next and
  // the line is printed once.
  app.on_message([&router, &trace_first_command](const std::string& label, const std::string& message,
                                                 std::shared_ptr<webview::Outbox> outbox) {
    if (trace_first_command) {
      trace_first_command = false;
      std::fputs("[startup] first command\n", stderr);
      std::fflush(stderr);
    }
    // Each message gets its own adapter, in a shared pointer that a later reply can keep alive.
    router.handle(std::make_shared<WebviewOutbox>(std::move(outbox)), label, message);
  });

  // An error from the loop is worded as a failed setup hook and ends the process with the fatal
  // exit code.
  if (auto ran = app.run(); !ran) fatal(setup_failure_text(ran.error()));
  // The window is gone. Commands still running on the pool must not hold the exit up.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace zephlor
