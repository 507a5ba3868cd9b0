// Test-only host: the same start-up, dispatcher and embedded front end as the desktop
// program, served over HTTP on 127.0.0.1 so pages can be driven by a headless browser.
// Prints "ZEPHLOR_TEST_HOST <url>" once listening; every IPC request must carry the
// run's token. Replies, channel messages and events go to the page over one
// server-sent-event stream per page, in order. Sync commands run one after another on
// one thread, as they would on the window's thread. The self-check page and its
// commands are served beside the front end (host/test_pages.hpp), and the browser flows
// steer the host through POST /__test/<name> (host/test_controls.hpp).
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "app/csp.hpp"
#include "app/embedded_assets.hpp"
#include "app/ipc_host.hpp"
#include "app/modules.hpp"
#include "app/note_scheme.hpp"
#include "app/setup.hpp"
#include "commands/dispatcher.hpp"
#include "host/selftest_commands.hpp"
#include "lib/ai_connection.hpp"
#include "host/test_controls.hpp"
#include "host/test_pages.hpp"
#include "lib/task_pool.hpp"

namespace zephlor {
namespace {

// Each event stream holds a worker for as long as its page is open.
constexpr std::size_t kServerThreads = 32;
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr std::size_t kMaxBody = 64u << 20;

bool same_token(const std::string& given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::cerr << "test host: no random bytes\n";
    std::exit(1);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The event stream of one page.
class StreamOutbox : public PageOutbox {
 public:
  bool post(std::string item) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // Blocks for the next batch, at most `wait`; empty on a time-out or once closed.
  std::vector<std::string> take(std::chrono::seconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return closed_ || !items_.empty(); });
    std::vector<std::string> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  bool closed_ = false;
};

// The engine's event-stream reader scans a line from its start again whenever more of it
// arrives, so one long line costs the page time that grows with the square of its length.
// A long batch goes out as several `data:` lines, cut after a comma between JSON values;
// the reader joins them with a line feed, which JSON takes as white space.
constexpr std::size_t kEventLineBytes = 16 * 1024;

std::string event_lines(const std::string& json) {
  std::string out = "data: ";
  out.reserve(json.size() + json.size() / kEventLineBytes * 8 + 8);
  bool in_string = false;
  bool escaped = false;
  std::size_t line = 0;
  for (const char c : json) {
    out += c;
    ++line;
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' && line >= kEventLineBytes) {
      out += "\ndata: ";
      line = 0;
    }
  }
  return out + "\n\n";
}

// One server-sent event carrying a batch of stream items, or a keep-alive comment.
std::string event_text(const std::vector<std::string>& items) {
  if (items.empty()) return ": keep-alive\n\n";
  std::string data = "[";
  for (std::size_t i = 0; i < items.size(); ++i) data += (i ? "," : "") + items[i];
  return event_lines(data + "]");
}

// Runs jobs one after another on one thread: the host's "main thread".
class SerialQueue {
 public:
  SerialQueue() : thread_([this] { loop(); }) {}
  ~SerialQueue() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    set_current_thread_name("host-main");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

class TestHost {
 public:
  TestHost(AppHandle& handle, const Dispatcher& dispatcher, test::HostServices& services, const test::CommandLog& log,
           IpcRouter& router, std::string token, std::string csp)
      : handle_(handle), router_(router), token_(std::move(token)), csp_(std::move(csp)),
        controls_(handle, dispatcher, services, log) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server_.set_default_headers({{"Cache-Control", "no-store"}});
    server_.set_payload_max_length(kMaxBody);
    // Stream items are small; each must leave at once, not wait for the previous one's acknowledgement.
    server_.set_tcp_nodelay(true);
    // Files go out uncompressed: the library compresses per request (brotli at its slowest
    // setting), which costs seconds for the front end's script and saves nothing on loopback.
    // The request is the server's own mutable object; only this header is dropped.
    server_.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/__ipc/events", [this](const httplib::Request& req, httplib::Response& res) { stream_events(req, res); });
    server_.Post("/__ipc/call", [this](const httplib::Request& req, httplib::Response& res) { accept_call(req, res); });
    server_.Post("/__test/(.+)", [this](const httplib::Request& req, httplib::Response& res) { answer_control(req, res); });
    const auto note = [this](const httplib::Request& req, httplib::Response& res) { answer_note(req, res); };
    const char* note_path = "/__scheme/note/.*";
    server_.Get(note_path, note).Post(note_path, note).Put(note_path, note).Delete(note_path, note);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve_file(req, res); });
    const auto refuse = [](const httplib::Request&, httplib::Response& res) { res.status = 405; };
    server_.Post(".*", refuse).Put(".*", refuse).Delete(".*", refuse).Patch(".*", refuse);
  }

  void post_all(const std::string& item) {
    std::lock_guard lock(mu_);
    for (auto& [id, outbox] : clients_) outbox->post(item);
  }

  // Binds a free port on the loopback address; 0 when that fails.
  int bind() { return server_.bind_to_any_port("127.0.0.1"); }
  void serve() { server_.listen_after_bind(); }

 private:
  void serve_file(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Security-Policy", csp_);
    auto asset = load_test_page(req.path);
    if (!asset) asset = load_frontend_asset(req.path);
    if (!asset) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::move(asset->bytes), asset->mime);
  }

  // The note scheme sees the address as the page wrote it, still percent-encoded.
  void answer_note(const httplib::Request& req, httplib::Response& res) {
    constexpr std::string_view prefix = "/__scheme/note/";
    const std::string target = req.target.substr(0, req.target.find('?'));
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[lower] = value;
    }
    NoteRequest note{req.method, "note://localhost/" + target.substr(prefix.size()), std::move(headers), req.body};
    NoteResponse answer = answer_note_request(handle_, note);
    res.status = answer.status;
    res.set_content(std::move(answer.body), answer.content_type);
  }

  void stream_events(const httplib::Request& req, httplib::Response& res) {
    const std::string client = req.get_param_value("client");
    if (!same_token(req.get_param_value("token"), token_) || client.empty()) {
      res.status = 403;
      return;
    }
    auto outbox = std::make_shared<StreamOutbox>();
    {
      std::lock_guard lock(mu_);
      clients_[client] = outbox;
    }
    auto greeted = std::make_shared<bool>(false);
    res.set_chunked_content_provider(
        "text/event-stream",
        [outbox, greeted](std::size_t, httplib::DataSink& sink) {
          if (!*greeted) {
            *greeted = true;
            const std::string hello = "event: hello\ndata: {}\n\n";
            return sink.write(hello.data(), hello.size());
          }
          auto items = outbox->take(kKeepAlive);
          if (outbox->closed()) return false;
          const std::string text = event_text(items);
          return sink.write(text.data(), text.size());
        },
        [this, outbox, client](bool) {
          outbox->close();
          std::lock_guard lock(mu_);
          if (auto it = clients_.find(client); it != clients_.end() && it->second == outbox) clients_.erase(it);
        });
  }

  void answer_control(const httplib::Request& req, httplib::Response& res) {
    if (!same_token(req.get_header_value("x-zephlor-token"), token_)) {
      res.status = 403;
      return;
    }
    test::ControlReply reply = controls_.handle(req.matches[1].str(), req.body);
    res.status = reply.status;
    res.set_content(std::move(reply.body), "application/json");
  }

  void accept_call(const httplib::Request& req, httplib::Response& res) {
    if (!same_token(req.get_header_value("x-zephlor-token"), token_)) {
      res.status = 403;
      return;
    }
    std::shared_ptr<StreamOutbox> outbox;
    {
      std::lock_guard lock(mu_);
      if (auto it = clients_.find(req.get_header_value("x-zephlor-client")); it != clients_.end()) outbox = it->second;
    }
    if (!outbox) {
      res.status = 409;
      res.set_content("no event stream for this page", "text/plain");
      return;
    }
    main_.post([this, outbox, body = req.body] { router_.handle(outbox, "main", body); });
    res.status = 204;
  }

  AppHandle& handle_;
  IpcRouter& router_;
  const std::string token_;
  const std::string csp_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<StreamOutbox>> clients_;
  SerialQueue main_;
  test::TestControls controls_;
  httplib::Server server_;
};

[[noreturn]] void finish(AppHandle& handle, int code) {
  stop_bridge_on_destroy(handle, WindowEventKind::destroyed);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace
}  // namespace zephlor

int main(int argc, char** argv) {
  using namespace zephlor;
  // As the desktop program does: the key stays out of the bridge's environment.
  const std::string access_key = take_access_key_from_environment();
  AppHandle handle;
  TaskPool pool("ipc-worker");
  Dispatcher dispatcher(handle, pool);
  // Nothing leaves the machine: the opener and the installer launcher only record, and
  // releases come from a loopback server.
  test::HostServices services(default_downloads_dir());
  register_command_modules(dispatcher, services.module_services());
  register_selftest_commands(dispatcher, print_selftest_report);
  test::CommandLog log;
  // "Closing the window" of a test page ends the host like the desktop program.
  IpcRouter router(dispatcher, [&handle, &log](const std::string& cmd, const nlohmann::json& args) -> std::optional<CommandReply> {
    log.record(cmd, args);
    if (cmd == "__app:version") return CommandReply(json_string(kAppVersion));
    if (cmd == "__window:close") finish(handle, 0);
    if (cmd == "__window:is_maximized") return CommandReply(json_text(false));
    if (cmd.starts_with("__window:")) return CommandReply(json_null());
    return std::nullopt;
  });

  const std::string token = random_token();
  TestHost host(handle, dispatcher, services, log, router, token, build_content_security_policy());
  handle.set_event_sink([&host](const std::string& event, const std::string& payload) {
    host.post_all(event_item(event, payload));
  });
  handle.set_exit_request([&handle](int code) { finish(handle, code); });

  AppRuntime runtime;
  SetupOptions setup;
  setup.access_key = access_key;
  setup.bridge.timeouts.scale = test::timeout_scale_from_env();
  if (auto ready = setup_app(handle, runtime, setup); !ready) {
    std::cerr << setup_failure_text(ready.error()) << std::endl;
    return 101;
  }

  const int port = host.bind();
  if (port <= 0) {
    std::cerr << "test host: cannot listen on 127.0.0.1\n";
    finish(handle, 1);
  }
  std::cout << "ZEPHLOR_TEST_HOST http://127.0.0.1:" << port << "/?token=" << token << std::endl;

  // With --exit-on-stdin-eof the host ends when its parent goes away, leaving nothing behind.
  if (argc > 1 && std::string_view(argv[1]) == "--exit-on-stdin-eof") {
    std::thread([&handle] {
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      finish(handle, 0);
    }).detach();
  }
  host.serve();
  finish(handle, 1);
}
